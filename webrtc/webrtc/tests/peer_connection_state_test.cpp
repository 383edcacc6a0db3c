// State enumerations with their texts, the signaling transition table and the derivation of
// the overall connection state.
#include <gtest/gtest.h>

#include "webrtc/src/peer_connection/signaling.hpp"
#include "webrtc/src/peer_connection/state.hpp"

namespace {

using namespace webrtc;

// Each row feeds one byte to every from-byte conversion and to a plain cast, so a change in any
// enumeration's numbering shows up as a wrong text in that column. Bytes past an enumeration's
// last value (7 for some, 8 and 200 for all) must read "Unspecified".
TEST(PeerConnectionStates, TextsAndStoredBytes) {
  struct Row {
    uint8_t byte;
    // One expected text per enumeration. The ICE connection and ICE transport columns swap
    // disconnected and failed at bytes 5 and 6, and DTLS has closed at 4.
    std::string_view pc, ice, ice_transport, dtls, signaling;
  };
  const Row rows[] = {
      {0, "Unspecified", "Unspecified", "Unspecified", "Unspecified", "Unspecified"},
      {1, "new", "new", "new", "new", "stable"},
      {2, "connecting", "checking", "checking", "connecting", "have-local-offer"},
      {3, "connected", "connected", "connected", "connected", "have-remote-offer"},
      {4, "disconnected", "completed", "completed", "closed", "have-local-pranswer"},
      {5, "failed", "disconnected", "failed", "failed", "have-remote-pranswer"},
      {6, "closed", "failed", "disconnected", "Unspecified", "closed"},
      {7, "Unspecified", "closed", "closed", "Unspecified", "Unspecified"},
      {8, "Unspecified", "Unspecified", "Unspecified", "Unspecified", "Unspecified"},
      {200, "Unspecified", "Unspecified", "Unspecified", "Unspecified", "Unspecified"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.byte);
    EXPECT_EQ(to_string(peer_connection_state_from_byte(r.byte)), r.pc);
    // The cast and the from-byte conversion must agree, so the peer connection state's from-byte
    // mapping keeps the enumeration's own numbers.
    EXPECT_EQ(to_string(static_cast<RTCPeerConnectionState>(r.byte)), r.pc);
    EXPECT_EQ(to_string(ice_connection_state_from_byte(r.byte)), r.ice);
    EXPECT_EQ(to_string(static_cast<RTCIceTransportState>(r.byte)), r.ice_transport);
    EXPECT_EQ(to_string(dtls_transport_state_from_byte(r.byte)), r.dtls);
    EXPECT_EQ(to_string(signaling_state_from_byte(r.byte)), r.signaling);
  }
  // An out-of-range byte is mapped to Unspecified, not cast into a value with no enumerator.
  EXPECT_EQ(signaling_state_from_byte(200), RTCSignalingState::Unspecified);
  // debug_name gives the enumerator's own name, while to_string gives the hyphenated text checked
  // above.
  EXPECT_EQ(debug_name(RTCSignalingState::HaveRemoteOffer), "HaveRemoteOffer");
  EXPECT_EQ(to_string(RTCIceGatheringState::Complete), "complete");
}

// The translation goes by meaning, not by number. Failed is byte 5 in the transport enumeration
// but comes out as connection value 6, and an unknown transport value 9 becomes Unspecified.
TEST(PeerConnectionStates, TransportStateTranslatesByName) {
  using T = RTCIceTransportState;
  using C = RTCIceConnectionState;
  const std::pair<T, C> rows[] = {{T::New, C::New},           {T::Checking, C::Checking},
                                  {T::Connected, C::Connected}, {T::Completed, C::Completed},
                                  {T::Failed, C::Failed},     {T::Disconnected, C::Disconnected},
                                  {T::Closed, C::Closed},     {T::Unspecified, C::Unspecified},
                                  {static_cast<T>(9), C::Unspecified}};
  for (auto [t, c] : rows) EXPECT_EQ(ice_connection_state_from_transport(t), c) << to_string(t);
  // The two enumerations number failed and disconnected the other way round.
  EXPECT_EQ(static_cast<int>(ice_connection_state_from_transport(T::Failed)), 6);
}

// The rows are grouped by the rule they exercise, and the rules are tried in order. For example,
// Checking with DTLS Connected gives Connected because rule 6 comes before rule 7, and Closed with
// DTLS Connected falls through to New.
TEST(PeerConnectionStates, AggregationRules) {
  using P = RTCPeerConnectionState;
  using I = RTCIceConnectionState;
  using D = RTCDtlsTransportState;
  struct Row {
    bool closed;
    I ice;
    D dtls;
    P want;
  };
  const Row rows[] = {
      // 1: closed wins over everything.
      {true, I::Failed, D::Failed, P::Closed},
      {true, I::Connected, D::Connected, P::Closed},
      // 2, 3: either side failed.
      {false, I::Failed, D::Connected, P::Failed},
      {false, I::Connected, D::Failed, P::Failed},
      {false, I::Disconnected, D::Failed, P::Failed},
      // 4: checking while DTLS handshakes.
      {false, I::Checking, D::Connecting, P::Connecting},
      // 5: disconnected, also with DTLS still up.
      {false, I::Disconnected, D::Connected, P::Disconnected},
      // 6: DTLS up over a pair that ICE keeps checking, has connected or has completed.
      {false, I::Connected, D::Connected, P::Connected},
      {false, I::Completed, D::Connected, P::Connected},
      {false, I::Checking, D::Connected, P::Connected},
      // 7: checking otherwise.
      {false, I::Checking, D::New, P::New},
      // 8: anything else.
      {false, I::Connected, D::New, P::New},
      {false, I::Connected, D::Connecting, P::New},
      {false, I::New, D::New, P::New},
      {false, I::Closed, D::Connected, P::New},
      {false, I::Unspecified, D::Unspecified, P::New},
  };
  // On a failure the message prints the inputs, so the row that broke can be found.
  for (const auto& r : rows)
    EXPECT_EQ(aggregate_connection_state(r.closed, r.ice, r.dtls), r.want)
        << r.closed << " " << r.ice << " " << r.dtls;
}

// All combinations of current state, side, SDP type and proposed next state are tried against the
// nine allowed rows. A row matches only if the proposed next state is also the table's.
TEST(SignalingTransitions, TableAndRefusals) {
  using S = RTCSignalingState;
  using T = RTCSdpType;
  using Op = StateChangeOp;
  struct Row {
    S current;
    Op op;
    T type;
    S next;
  };
  const Row allowed[] = {
      {S::Stable, Op::SetLocal, T::Offer, S::HaveLocalOffer},
      {S::Stable, Op::SetRemote, T::Offer, S::HaveRemoteOffer},
      {S::HaveLocalOffer, Op::SetLocal, T::Offer, S::HaveLocalOffer},
      {S::HaveLocalOffer, Op::SetRemote, T::Pranswer, S::HaveRemotePranswer},
      {S::HaveLocalOffer, Op::SetRemote, T::Answer, S::Stable},
      {S::HaveRemoteOffer, Op::SetLocal, T::Answer, S::Stable},
      {S::HaveRemoteOffer, Op::SetLocal, T::Pranswer, S::HaveLocalPranswer},
      {S::HaveLocalPranswer, Op::SetLocal, T::Answer, S::Stable},
      {S::HaveRemotePranswer, Op::SetRemote, T::Answer, S::Stable},
  };
  // Every other combination of state, side, type and next state is refused.
  size_t accepted = 0;
  // The bounds reach every byte from 0 to 6, which by the first test are all the named signaling
  // states plus Unspecified.
  for (uint8_t c = 0; c <= 6; ++c)
    for (auto op : {Op::SetLocal, Op::SetRemote})
      for (uint8_t t = 0; t <= 4; ++t)
        for (uint8_t n = 0; n <= 6; ++n) {
          const S cur = static_cast<S>(c), next = static_cast<S>(n);
          const T type = static_cast<T>(t);
          bool in_table = false;
          // An allowed change with a different proposed next state is not in the table, so the
          // check must refuse it.
          for (const auto& r : allowed) in_table |= r.current == cur && r.op == op && r.type == type && r.next == next;
          auto got = check_next_signaling_state(cur, next, op, type);
          if (in_table) {
            ++accepted;
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, next);
          } else {
            ASSERT_FALSE(got.has_value());
            // Only a rollback from Stable gets its own error kind. A rollback from any other
            // state, or any other refusal, gets the generic invalid-transition kind.
            const auto want = cur == S::Stable && type == T::Rollback
                                  ? ErrorKind::ErrSignalingStateCannotRollback
                                  : ErrorKind::ErrSignalingStateProposedTransitionInvalid;
            EXPECT_EQ(got.error().kind(), want);
          }
        }
  // Exactly nine acceptances proves each table row was reached by the loops and accepted once.
  EXPECT_EQ(accepted, 9u);

  // Rollback from Stable is refused with a fixed text.
  EXPECT_EQ(check_next_signaling_state(S::Stable, S::Stable, Op::SetRemote, T::Rollback).error().message(),
            "can't rollback from stable state");
  // Staying in have-remote-offer through a second remote offer is refused, though have-local-offer
  // may take a second local offer. The message names the state's text, the side and the type.
  EXPECT_EQ(check_next_signaling_state(S::HaveRemoteOffer, S::HaveRemoteOffer, Op::SetRemote, T::Offer)
                .error()
                .message(),
            "invalid proposed signaling state transition from have-remote-offer applying remote offer");
  // A remote answer in Stable is refused, since an answer needs an offer pending on the other side
  // first.
  EXPECT_EQ(check_next_signaling_state(S::Stable, S::Stable, Op::SetRemote, T::Answer).error().message(),
            "invalid proposed signaling state transition from stable applying remote answer");
}

}  // namespace
