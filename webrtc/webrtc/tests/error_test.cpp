/*
 * Checks three views of webrtc::Error over a table of kinds and constructors: the display text
 * from message(), the debug form from debug(), and whether cause() is set. It then checks that a
 * DTLS error wrapped by Error::dtls reads the same as the unwrapped one.
 */
#include "webrtc/src/error.hpp"

#include <gtest/gtest.h>

#include "webrtc/src/peer_connection/sdp/session_description.hpp"

namespace {

using namespace webrtc;

TEST(WebrtcError, TextsDebugFormsAndCauses) {
  // One expected outcome per row: the error, its exact text, its exact debug form, and whether
  // cause() returns non-null.
  struct Case {
    Error e;
    std::string text;
    std::string debug;
    bool has_cause;
  };
  // The text and the debug form can name the same value differently. The receiver state Started
  // reads Running in the text but Started in the debug form, and HaveLocalOffer reads
  // have-local-offer in the text. Only the sctp and util wrappers carry a cause in this table;
  // parse_int and mpsc_send do not.
  const Case cases[] = {
      {Error(ErrorKind::ErrUnknownType), "unknown", "ErrUnknownType", false},
      {Error(ErrorKind::ErrRTPTransceiverCannotChangeMid), "errRTPSenderTrackNil", "ErrRTPTransceiverCannotChangeMid", false},
      {Error(ErrorKind::ErrRTPSenderTrackNil), "Track must not be nil", "ErrRTPSenderTrackNil", false},
      {Error(ErrorKind::ErrRegisterHeaderExtensionNoFreeID),
       "no header extension ID was free to use(this means the maximum of 15 extensions have been registered)",
       "ErrRegisterHeaderExtensionNoFreeID", false},
      {Error(ErrorKind::ErrRTPTooShort), "not long enough to be a RTP Packet", "ErrRTPTooShort", false},
      {Error::receiver_state_change_invalid(RTPReceiverState::Started, RTPReceiverState::Unstarted),
       "invalid RTP Receiver transition from Running to Unstarted",
       "ErrRTPReceiverStateChangeInvalid { from: Started, to: Unstarted }", false},
      {Error::signaling_transition_invalid(RTCSignalingState::Stable, RTCSdpType::Answer, true),
       "invalid proposed signaling state transition from stable applying local answer",
       "ErrSignalingStateProposedTransitionInvalid { from: Stable, applying: Answer, is_local: true }", false},
      {Error::signaling_transition_invalid(RTCSignalingState::HaveLocalOffer, RTCSdpType::Offer, false),
       "invalid proposed signaling state transition from have-local-offer applying remote offer",
       "ErrSignalingStateProposedTransitionInvalid { from: HaveLocalOffer, applying: Offer, is_local: false }", false},
      {Error::mpsc_send("channel closed"), "mpsc send: channel closed", "MpscSend(\"channel closed\")", false},
      {Error::new_(""), "", "new(\"\")", false},
      {Error::sctp(sctp::Error(sctp::Error::Kind::ErrStreamClosed)), "Stream closed", "Sctp(ErrStreamClosed)", true},
      {Error::util(util::Error(util::Error::Kind::ErrBufferFull)), "buffer: full", "Util(ErrBufferFull)", true},
      {Error::parse_int(util::Error::ParseIntKind::InvalidDigit), "parse int: invalid digit found in string",
       "ParseInt(ParseIntError { kind: InvalidDigit })", false},
      {Error::invalid_pem("x"), "invalid PEM: x", "InvalidPEM(\"x\")", false},
  };
  // EXPECT_EQ reports and carries on, so every row is checked even after a mismatch.
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.text);
    EXPECT_EQ(c.e.debug(), c.debug);
    // Streaming the debug form tells the failing row apart from the others.
    EXPECT_EQ(c.e.cause() != nullptr, c.has_cause) << c.debug;
  }
  // A wrapped error shows exactly as it would alone, and is the cause.
  auto inner = dtls::Error(dtls::Error::Kind::ErrConnClosed);
  auto wrapped = Error::dtls(inner);
  EXPECT_EQ(wrapped.message(), inner.message());
  EXPECT_EQ(wrapped.cause()->message(), inner.message());
}

}  // namespace
