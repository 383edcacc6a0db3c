/*
 * Turns the peer-connection layer's Error into text. message() gives the readable form and debug()
 * a kind-name-and-payload form. Both switch on the kind: plain kinds take the fixed text or name
 * from the unit lists, the two transition kinds format their payload through the state-naming
 * functions, and wrapped lower-layer errors go to of_wrapped. The state names come in pairs,
 * to_string for messages and debug_name for debug forms.
 */
#include "webrtc/src/error.hpp"

#include <fmt/format.h>

#include "util/src/utf8.hpp"

namespace webrtc {

namespace {

// The message or debug form of whichever lower-layer error the payload holds.
template <class F>
std::string of_wrapped(const Error& e, F f) {
  // Tries each lower-layer type in turn and applies f to the first one the payload yields. f is
  // the caller's lambda, either message() or debug() of that error.
  if (auto* x = e.get<util::Error>()) return f(*x);
  if (auto* x = e.get<ice::Error>()) return f(*x);
  if (auto* x = e.get<srtp::Error>()) return f(*x);
  if (auto* x = e.get<dtls::Error>()) return f(*x);
  if (auto* x = e.get<data::Error>()) return f(*x);
  if (auto* x = e.get<sctp::Error>()) return f(*x);
  if (auto* x = e.get<sdp::Error>()) return f(*x);
  if (auto* x = e.get<interceptor::Error>()) return f(*x);
  if (auto* x = e.get<rtcp::Error>()) return f(*x);
  if (auto* x = e.get<rtp::Error>()) return f(*x);
  // Empty when the payload holds none of these types.
  return {};
}

}  // namespace

// For messages, Started reads "Running" and Stopped reads "Closed"; debug_name keeps the
// enumerator names.
std::string_view to_string(RTPReceiverState s) {
  switch (s) {
    case RTPReceiverState::Unstarted: return "Unstarted";
    case RTPReceiverState::UnstartedPaused: return "UnstartedPaused";
    case RTPReceiverState::Started: return "Running";
    case RTPReceiverState::Paused: return "Paused";
    case RTPReceiverState::Stopped: return "Closed";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "Unstarted";
}

std::string_view debug_name(RTPReceiverState s) {
  switch (s) {
    case RTPReceiverState::Unstarted: return "Unstarted";
    case RTPReceiverState::UnstartedPaused: return "UnstartedPaused";
    case RTPReceiverState::Started: return "Started";
    case RTPReceiverState::Paused: return "Paused";
    case RTPReceiverState::Stopped: return "Stopped";
  }
  return "Unstarted";
}

// Lowercase hyphenated names for every state except Unspecified.
std::string_view to_string(RTCSignalingState s) {
  switch (s) {
    case RTCSignalingState::Unspecified: return "Unspecified";
    case RTCSignalingState::Stable: return "stable";
    case RTCSignalingState::HaveLocalOffer: return "have-local-offer";
    case RTCSignalingState::HaveRemoteOffer: return "have-remote-offer";
    case RTCSignalingState::HaveLocalPranswer: return "have-local-pranswer";
    case RTCSignalingState::HaveRemotePranswer: return "have-remote-pranswer";
    case RTCSignalingState::Closed: return "closed";
  }
  return "Unspecified";
}

std::string_view debug_name(RTCSignalingState s) {
  switch (s) {
    case RTCSignalingState::Unspecified: return "Unspecified";
    case RTCSignalingState::Stable: return "Stable";
    case RTCSignalingState::HaveLocalOffer: return "HaveLocalOffer";
    case RTCSignalingState::HaveRemoteOffer: return "HaveRemoteOffer";
    case RTCSignalingState::HaveLocalPranswer: return "HaveLocalPranswer";
    case RTCSignalingState::HaveRemotePranswer: return "HaveRemotePranswer";
    case RTCSignalingState::Closed: return "Closed";
  }
  return "Unspecified";
}

std::string Error::message() const {
  switch (kind()) {
    // Each entry of the three unit lists becomes a case returning its fixed text.
    FL_WEBRTC_ERROR_UNIT(FL_ERROR_TEXT_CASE)
    case Kind::ErrRTPReceiverStateChangeInvalid: {
      // The pointer is dereferenced unchecked because receiver_state_change_invalid is what pairs
      // this kind with a ReceiverTransition payload. Example: from Started to Paused gives
      // "invalid RTP Receiver transition from Running to Paused".
      const auto& t = *get<ReceiverTransition>();
      return fmt::format("invalid RTP Receiver transition from {} to {}", to_string(t.from), to_string(t.to));
    }
    case Kind::ErrSignalingStateProposedTransitionInvalid: {
      const auto& t = *get<SignalingTransition>();
      // Example: from HaveLocalOffer with is_local false gives "invalid proposed signaling state
      // transition from have-local-offer applying remote " followed by the SDP type's to_string
      // text.
      return fmt::format("invalid proposed signaling state transition from {} applying {} {}", to_string(t.from),
                         t.is_local ? "local" : "remote", to_string(t.applying));
    }
    case Kind::Util:
    case Kind::Ice:
    case Kind::Srtp:
    case Kind::Dtls:
    case Kind::Data:
    case Kind::Sctp:
    case Kind::Sdp:
    case Kind::Interceptor:
    case Kind::Rtcp:
    // A wrapped error's message passes through unchanged, with no layer prefix; debug() adds the
    // kind's name around it.
    case Kind::Rtp: return of_wrapped(*this, [](const auto& e) { return e.message(); });
    case Kind::Utf8: return "utf-8 error: " + util::utf8_failure_text(*get<util::Error::Utf8Failure>());
    case Kind::CertificateGeneration:
    // These two kinds print their stored text exactly as given.
    case Kind::New: return *get<std::string>();
    case Kind::MpscSend: return "mpsc send: " + *get<std::string>();
    // Only the parse-failure kind is stored, so a ParseIntError is rebuilt here to produce its
    // text.
    case Kind::ParseInt: return "parse int: " + util::ParseIntError(*get<util::Error::ParseIntKind>()).message();
    case Kind::ParseUrl: return "parse url: " + *get<std::string>();
    case Kind::InvalidPEM: return "invalid PEM: " + *get<std::string>();
  }
  // Reached only for a kind value outside the enumeration.
  return {};
}

std::string Error::debug() const {
  switch (kind()) {
    // Each entry of the unit lists becomes a case returning its kind's name.
    FL_WEBRTC_ERROR_UNIT(FL_ERROR_NAME_CASE)
    case Kind::ErrRTPReceiverStateChangeInvalid: {
      const auto& t = *get<ReceiverTransition>();
      // fmt turns the doubled braces into literal ones, e.g. "ErrRTPReceiverStateChangeInvalid {
      // from: Started, to: Paused }".
      return fmt::format("ErrRTPReceiverStateChangeInvalid {{ from: {}, to: {} }}", debug_name(t.from),
                         debug_name(t.to));
    }
    case Kind::ErrSignalingStateProposedTransitionInvalid: {
      const auto& t = *get<SignalingTransition>();
      // fmt prints the bool as "true" or "false".
      return fmt::format("ErrSignalingStateProposedTransitionInvalid {{ from: {}, applying: {}, is_local: {} }}",
                         debug_name(t.from), debug_name(t.applying), t.is_local);
    }
    // The inner error's debug form is wrapped in the kind's name, e.g. "Util(...)"; an empty
    // payload still yields "Util()".
    case Kind::Util: return "Util(" + of_wrapped(*this, [](const auto& e) { return e.debug(); }) + ")";
    case Kind::Ice: return "Ice(" + of_wrapped(*this, [](const auto& e) { return e.debug(); }) + ")";
    case Kind::Srtp: return "Srtp(" + of_wrapped(*this, [](const auto& e) { return e.debug(); }) + ")";
    case Kind::Dtls: return "Dtls(" + of_wrapped(*this, [](const auto& e) { return e.debug(); }) + ")";
    case Kind::Data: return "Data(" + of_wrapped(*this, [](const auto& e) { return e.debug(); }) + ")";
    case Kind::Sctp: return "Sctp(" + of_wrapped(*this, [](const auto& e) { return e.debug(); }) + ")";
    case Kind::Sdp: return "Sdp(" + of_wrapped(*this, [](const auto& e) { return e.debug(); }) + ")";
    case Kind::Interceptor: return "Interceptor(" + of_wrapped(*this, [](const auto& e) { return e.debug(); }) + ")";
    case Kind::Rtcp: return "Rtcp(" + of_wrapped(*this, [](const auto& e) { return e.debug(); }) + ")";
    case Kind::Rtp: return "Rtp(" + of_wrapped(*this, [](const auto& e) { return e.debug(); }) + ")";
    case Kind::Utf8: return "Utf8(" + util::utf8_failure_debug(*get<util::Error::Utf8Failure>()) + ")";
    // String payloads are quoted with debug_quote, unlike message(), which prints them raw.
    case Kind::CertificateGeneration: return "CertificateGeneration(" + util::debug_quote(*get<std::string>()) + ")";
    case Kind::MpscSend: return "MpscSend(" + util::debug_quote(*get<std::string>()) + ")";
    case Kind::ParseInt:
      return "ParseInt(" + util::ParseIntError(*get<util::Error::ParseIntKind>()).debug() + ")";
    case Kind::ParseUrl: return "ParseUrl(" + util::debug_quote(*get<std::string>()) + ")";
    case Kind::InvalidPEM: return "InvalidPEM(" + util::debug_quote(*get<std::string>()) + ")";
    // Uses the lowercase "new(", matching the factory new_ rather than the kind name New.
    case Kind::New: return "new(" + util::debug_quote(*get<std::string>()) + ")";
  }
  return {};
}

}  // namespace webrtc
