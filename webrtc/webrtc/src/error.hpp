// Errors of the peer-connection layer. Holds the kinds that description reading and answer
// building report so far; the peer connection adds its own kinds here, in the same list.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "ice/src/error.hpp"
#include "sdp/src/error.hpp"
#include "util/src/error.hpp"
#include "util/src/error_base.hpp"

namespace webrtc {

#define FL_WEBRTC_ERROR_UNIT(X)                                                                                    \
  X(ErrNonCertificate, "no certificate")                                                                           \
  X(ErrNoRemoteDescription, "remote description is not set")                                                      \
  X(ErrSessionDescriptionNoFingerprint, "set_remote_description called with no fingerprint")                       \
  X(ErrSessionDescriptionInvalidFingerprint, "set_remote_description called with an invalid fingerprint")          \
  X(ErrSessionDescriptionConflictingFingerprints,                                                                  \
    "set_remote_description called with multiple conflicting fingerprint")                                         \
  X(ErrSenderWithNoCodecs, "unable to populate media section, RTPSender created with no codecs")                   \
  X(ErrICECandidatesConversionFailed, "unable to convert ICE candidates to ICECandidates")                          \
  X(ErrPeerConnRemoteDescriptionWithoutMidValue, "remoteDescription contained media section without mid value")    \
  X(ErrPeerConnTransceiverMidNil, "cannot find transceiver with mid")                                              \
  X(ErrSDPZeroTransceivers, "add_transceiver_sdp() called with 0 transceivers")                                    \
  X(ErrSDPMediaSectionMediaDataChanInvalid, "invalid Media Section. Media + DataChannel both enabled")              \
  X(ErrSDPMediaSectionMultipleTrackInvalid,                                                                        \
    "invalid Media Section. Can not have multiple tracks in one MediaSection in UnifiedPlan")

enum class ErrorKind : uint8_t {
  FL_WEBRTC_ERROR_UNIT(FL_ERROR_ENUM_ENTRY)
  Util,
  Ice,
  Sdp,
  ParseInt,
  ParseUrl,
};

class Error final
    : public util::ErrorBase<Error, ErrorKind, util::Error, ice::Error, sdp::Error, util::Error::ParseIntKind, std::string> {
 public:
  using ErrorBase::ErrorBase;
  static Error util(util::Error e) { return {Kind::Util, std::move(e)}; }
  static Error ice(ice::Error e) { return {Kind::Ice, std::move(e)}; }
  static Error sdp(sdp::Error e) { return {Kind::Sdp, std::move(e)}; }
  static Error parse_int(util::Error::ParseIntKind k) { return {Kind::ParseInt, k}; }
  static Error parse_url(std::string message) { return {Kind::ParseUrl, std::move(message)}; }

  std::string message() const override;
  std::string debug() const override;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace webrtc
