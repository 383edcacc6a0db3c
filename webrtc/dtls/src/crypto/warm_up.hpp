// Readies the cryptography of a handshake before the first one starts.
#pragma once

namespace dtls {

// Runs each cryptographic step of a DTLS 1.2 ECDHE-ECDSA handshake once on throwaway keys
// (P-256 and X25519 key agreement, an ECDSA signature and its check against a certificate,
// the PRF, AES-128-GCM records). The first handshake of a process then does not pay OpenSSL's
// first-use costs (algorithm and decoder look-ups, code paged in) while its peer waits. Safe
// to call from any thread, at any time, as often as wanted; failures are ignored (the real
// handshake reports its own).
void warm_up_crypto();

}  // namespace dtls
