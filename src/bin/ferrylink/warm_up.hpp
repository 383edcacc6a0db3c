// Work done once while the answer is being made, so that the session's first checks and its
// handshake do not wait for it.
#pragma once

namespace ferrylink {

// Readies the cryptography of connectivity checks (message integrity) and of the DTLS
// handshake on throwaway keys. Blocking; meant for a thread that would otherwise wait.
void warm_up_session_crypto();

}  // namespace ferrylink
