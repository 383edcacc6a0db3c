// Which signaling transitions an applied description may cause.
#pragma once

#include "webrtc/src/error.hpp"
#include "webrtc/src/peer_connection/sdp/session_description.hpp"

namespace webrtc {

// Which side a description is applied to.
enum class StateChangeOp : uint8_t { SetLocal = 0, SetRemote = 1 };

// `next` when (current, op, type, next) is an allowed transition; a rollback from stable is
// ErrSignalingStateCannotRollback on either side; anything else (a rollback elsewhere
// included) is ErrSignalingStateProposedTransitionInvalid naming current, type and side.
Result<RTCSignalingState> check_next_signaling_state(RTCSignalingState current, RTCSignalingState next,
                                                     StateChangeOp op, RTCSdpType type);

}  // namespace webrtc
