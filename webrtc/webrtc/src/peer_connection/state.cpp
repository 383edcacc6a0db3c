/*
 * Turns the connection-related state enums into lower-case names, reads stored bytes back into
 * states, translates the ICE transport's state into the connection's ICE state, and folds the ICE
 * and DTLS states into one overall state. Each function is a pure switch or comparison with no
 * shared state.
 */
#include "webrtc/src/peer_connection/state.hpp"

namespace webrtc {

std::string_view to_string(RTCPeerConnectionState s) {
  switch (s) {
    case RTCPeerConnectionState::New: return "new";
    case RTCPeerConnectionState::Connecting: return "connecting";
    case RTCPeerConnectionState::Connected: return "connected";
    case RTCPeerConnectionState::Disconnected: return "disconnected";
    case RTCPeerConnectionState::Failed: return "failed";
    case RTCPeerConnectionState::Closed: return "closed";
    // Any value outside the listed ones, Unspecified included, prints as "Unspecified"; each
    // to_string below does the same.
    default: return "Unspecified";
  }
}

std::string_view to_string(RTCIceConnectionState s) {
  switch (s) {
    case RTCIceConnectionState::New: return "new";
    case RTCIceConnectionState::Checking: return "checking";
    case RTCIceConnectionState::Connected: return "connected";
    case RTCIceConnectionState::Completed: return "completed";
    case RTCIceConnectionState::Disconnected: return "disconnected";
    case RTCIceConnectionState::Failed: return "failed";
    case RTCIceConnectionState::Closed: return "closed";
    default: return "Unspecified";
  }
}

std::string_view to_string(RTCIceTransportState s) {
  switch (s) {
    case RTCIceTransportState::New: return "new";
    case RTCIceTransportState::Checking: return "checking";
    case RTCIceTransportState::Connected: return "connected";
    case RTCIceTransportState::Completed: return "completed";
    case RTCIceTransportState::Failed: return "failed";
    case RTCIceTransportState::Disconnected: return "disconnected";
    case RTCIceTransportState::Closed: return "closed";
    default: return "Unspecified";
  }
}

std::string_view to_string(RTCDtlsTransportState s) {
  switch (s) {
    case RTCDtlsTransportState::New: return "new";
    case RTCDtlsTransportState::Connecting: return "connecting";
    case RTCDtlsTransportState::Connected: return "connected";
    case RTCDtlsTransportState::Closed: return "closed";
    case RTCDtlsTransportState::Failed: return "failed";
    default: return "Unspecified";
  }
}

std::string_view to_string(RTCIceGatheringState s) {
  switch (s) {
    case RTCIceGatheringState::New: return "new";
    case RTCIceGatheringState::Gathering: return "gathering";
    case RTCIceGatheringState::Complete: return "complete";
    default: return "Unspecified";
  }
}

namespace {

// The state stored as `b`; Unspecified beyond `last`, the state numbered highest.
template <class State>
State state_from_byte(uint8_t b, State last) {
  // Bytes 0 through last cast straight across, so byte 0 reads as Unspecified; for DTLS, whose
  // last is Failed numbered 5, byte 5 is Failed and byte 6 is Unspecified.
  return b <= static_cast<uint8_t>(last) ? static_cast<State>(b) : State::Unspecified;
}

}  // namespace

// Each wrapper passes its enum's highest state: Closed for the signaling, peer connection and ICE
// connection states, Failed for DTLS.
RTCSignalingState signaling_state_from_byte(uint8_t b) { return state_from_byte(b, RTCSignalingState::Closed); }
RTCPeerConnectionState peer_connection_state_from_byte(uint8_t b) {
  return state_from_byte(b, RTCPeerConnectionState::Closed);
}
RTCIceConnectionState ice_connection_state_from_byte(uint8_t b) {
  return state_from_byte(b, RTCIceConnectionState::Closed);
}
RTCDtlsTransportState dtls_transport_state_from_byte(uint8_t b) {
  return state_from_byte(b, RTCDtlsTransportState::Failed);
}

// Mapped case by case rather than cast, because the two enums number failed and disconnected in
// opposite order: casting transport Failed (5) would read as Disconnected.
RTCIceConnectionState ice_connection_state_from_transport(RTCIceTransportState s) {
  switch (s) {
    case RTCIceTransportState::New: return RTCIceConnectionState::New;
    case RTCIceTransportState::Checking: return RTCIceConnectionState::Checking;
    case RTCIceTransportState::Connected: return RTCIceConnectionState::Connected;
    case RTCIceTransportState::Completed: return RTCIceConnectionState::Completed;
    case RTCIceTransportState::Failed: return RTCIceConnectionState::Failed;
    case RTCIceTransportState::Disconnected: return RTCIceConnectionState::Disconnected;
    case RTCIceTransportState::Closed: return RTCIceConnectionState::Closed;
    default: return RTCIceConnectionState::Unspecified;
  }
}

RTCPeerConnectionState aggregate_connection_state(bool is_closed, RTCIceConnectionState ice,
                                                  RTCDtlsTransportState dtls) {
  using P = RTCPeerConnectionState;
  using I = RTCIceConnectionState;
  using D = RTCDtlsTransportState;
  // Order decides: closed outranks failure, and an ICE failure outranks both a DTLS failure and a
  // disconnect.
  if (is_closed) return P::Closed;
  if (ice == I::Failed) return P::Failed;
  if (dtls == D::Failed) return P::Failed;
  // Only ICE checking together with DTLS connecting reports Connecting; ICE connected while DTLS
  // still connects falls through to New.
  if (ice == I::Checking && dtls == D::Connecting) return P::Connecting;
  if (ice == I::Disconnected) return P::Disconnected;
  // ICE may still check further pairs, or have finished, once DTLS runs over the selected one.
  if ((ice == I::Checking || ice == I::Connected || ice == I::Completed) && dtls == D::Connected) return P::Connected;
  // Example: ICE new with DTLS new, or ICE closed with any DTLS state but failed, lands here as
  // New.
  return P::New;
}

}  // namespace webrtc
