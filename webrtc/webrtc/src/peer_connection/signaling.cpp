/*
 * Decides whether applying a local or remote description of a given type may move the signaling
 * state to a proposed next state, by looking the whole four-part transition up in a fixed table.
 */
#include "webrtc/src/peer_connection/signaling.hpp"

#include <array>

namespace webrtc {

namespace {

struct Row {
  RTCSignalingState current;
  StateChangeOp op;
  RTCSdpType type;
  RTCSignalingState next;
};

using S = RTCSignalingState;
using T = RTCSdpType;
using Op = StateChangeOp;

// Rollback appears in no row, so a rollback from any state but stable falls through to the
// invalid-transition error.
constexpr std::array<Row, 9> kTransitions{{
    {S::Stable, Op::SetLocal, T::Offer, S::HaveLocalOffer},
    {S::Stable, Op::SetRemote, T::Offer, S::HaveRemoteOffer},
    {S::HaveLocalOffer, Op::SetLocal, T::Offer, S::HaveLocalOffer},
    {S::HaveLocalOffer, Op::SetRemote, T::Pranswer, S::HaveRemotePranswer},
    {S::HaveLocalOffer, Op::SetRemote, T::Answer, S::Stable},
    {S::HaveRemoteOffer, Op::SetLocal, T::Answer, S::Stable},
    {S::HaveRemoteOffer, Op::SetLocal, T::Pranswer, S::HaveLocalPranswer},
    {S::HaveLocalPranswer, Op::SetLocal, T::Answer, S::Stable},
    {S::HaveRemotePranswer, Op::SetRemote, T::Answer, S::Stable},
}};

}  // namespace

Result<RTCSignalingState> check_next_signaling_state(RTCSignalingState current, RTCSignalingState next,
                                                     StateChangeOp op, RTCSdpType type) {
  if (current == S::Stable && type == T::Rollback) return fail(Error(ErrorKind::ErrSignalingStateCannotRollback));
  // Example: Stable, SetLocal, Offer with next HaveLocalOffer matches the first row and returns
  // HaveLocalOffer; the same call with next Stable matches no row.
  for (const auto& r : kTransitions)
    if (r.current == current && r.op == op && r.type == type && r.next == next) return next;
  return fail(Error::signaling_transition_invalid(current, type, op == Op::SetLocal));
}

}  // namespace webrtc
