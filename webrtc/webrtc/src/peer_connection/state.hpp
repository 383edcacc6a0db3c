// The states a peer connection keeps and reports (besides the signaling state, which lives
// with the error type): the overall connection state, the ICE connection state and the ICE
// gathering state, the transport states they are derived from, and the one function that
// derives the overall state.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

#include "webrtc/src/error.hpp"
#include "webrtc/src/peer_connection/sdp/answer.hpp"

namespace webrtc {

enum class RTCPeerConnectionState : uint8_t {
  Unspecified = 0,
  New = 1,
  Connecting = 2,
  Connected = 3,
  Disconnected = 4,
  Failed = 5,
  Closed = 6,
};
// "new", "connecting", "connected", "disconnected", "failed", "closed"; "Unspecified"
std::string_view to_string(RTCPeerConnectionState s);

// The ICE state as the peer connection keeps it (failed and disconnected numbered in the
// opposite order from the transport's state).
enum class RTCIceConnectionState : uint8_t {
  Unspecified = 0,
  New = 1,
  Checking = 2,
  Connected = 3,
  Completed = 4,
  Disconnected = 5,
  Failed = 6,
  Closed = 7,
};
// "new", "checking", "connected", "completed", "disconnected", "failed", "closed"; "Unspecified"
std::string_view to_string(RTCIceConnectionState s);

// The state of the ICE transport, reported on every change of its agent.
enum class RTCIceTransportState : uint8_t {
  Unspecified = 0,
  New = 1,
  Checking = 2,
  Connected = 3,
  Completed = 4,
  Failed = 5,
  Disconnected = 6,
  Closed = 7,
};
// "new", "checking", "connected", "completed", "failed", "disconnected", "closed"; "Unspecified"
std::string_view to_string(RTCIceTransportState s);

// The state of the DTLS transport.
enum class RTCDtlsTransportState : uint8_t {
  Unspecified = 0,
  New = 1,
  Connecting = 2,
  Connected = 3,
  Closed = 4,
  Failed = 5,
};
// "new", "connecting", "connected", "closed", "failed"; "Unspecified"
std::string_view to_string(RTCDtlsTransportState s);

// "new", "gathering", "complete"; "Unspecified"
std::string_view to_string(RTCIceGatheringState s);

// Stored bytes read back by value; a byte beyond the last value reads as Unspecified.
RTCSignalingState signaling_state_from_byte(uint8_t b);
RTCPeerConnectionState peer_connection_state_from_byte(uint8_t b);
RTCIceConnectionState ice_connection_state_from_byte(uint8_t b);
RTCDtlsTransportState dtls_transport_state_from_byte(uint8_t b);

// The transport's state translated by name; Unspecified for Unspecified or an unknown byte.
RTCIceConnectionState ice_connection_state_from_transport(RTCIceTransportState s);

// The overall state, first matching rule:
//   closed → Closed; ICE failed → Failed; DTLS failed → Failed;
//   ICE checking and DTLS connecting → Connecting; ICE disconnected → Disconnected;
//   ICE checking, connected or completed and DTLS connected → Connected;
//   anything else (ICE up while DTLS still handshakes, ICE new/closed) → New.
RTCPeerConnectionState aggregate_connection_state(bool is_closed, RTCIceConnectionState ice,
                                                  RTCDtlsTransportState dtls);

inline std::ostream& operator<<(std::ostream& os, RTCPeerConnectionState s) { return os << to_string(s); }
inline std::ostream& operator<<(std::ostream& os, RTCIceConnectionState s) { return os << to_string(s); }
inline std::ostream& operator<<(std::ostream& os, RTCIceTransportState s) { return os << to_string(s); }
inline std::ostream& operator<<(std::ostream& os, RTCDtlsTransportState s) { return os << to_string(s); }

}  // namespace webrtc
