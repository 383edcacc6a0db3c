// Whether a new offer/answer exchange is needed, decided on the operations queue and reported
// once per rising edge to the negotiation-needed handler.
#pragma once

#include <cstdint>

namespace webrtc {

// No check queued; one queued or running; a further run asked for while one is.
enum class NegotiationNeededState : uint8_t { Empty = 0, Running = 1, Queued = 2 };

}  // namespace webrtc
