// The error type of the SRTP layer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "rtcp/src/error.hpp"
#include "util/src/error.hpp"
#include "util/src/error_base.hpp"

namespace srtp {

// Kinds with no payload. Each X(name, text) becomes one enum entry here and, in error.cpp, a
// message case and a name case.
#define FL_SRTP_ERROR_UNIT(X)                                                                   \
  X(ErrDuplicated, "duplicated packet")                                                         \
  X(ErrShortSrtpMasterKey, "SRTP master key is not long enough")                                \
  X(ErrShortSrtpMasterSalt, "SRTP master salt is not long enough")                              \
  X(ErrNoSuchSrtpProfile, "no such SRTP Profile")                                               \
  X(ErrNonZeroKdrNotSupported, "indexOverKdr > 0 is not supported yet")                         \
  X(ErrExporterWrongLabel, "exporter called with wrong label")                                  \
  X(ErrNoConfig, "no config provided")                                                          \
  X(ErrNoConn, "no conn provided")                                                              \
  X(ErrFailedToVerifyAuthTag, "failed to verify auth tag")                                      \
  X(ErrTooShortRtcp, "packet is too short to be rtcp packet")                                   \
  X(ErrPayloadDiffers, "payload differs")                                                       \
  X(ErrStartedChannelUsedIncorrectly, "started channel used incorrectly, should only be closed") \
  X(ErrStreamNotInited, "stream has not been inited, unable to close")                          \
  X(ErrStreamAlreadyClosed, "stream is already closed")                                         \
  X(ErrStreamAlreadyInited, "stream is already inited")                                         \
  X(ErrFailedTypeAssertion, "failed to cast child")                                             \
  X(UnsupportedIndexOverKdr, "index_over_kdr > 0 is not supported yet")

// Spliced into the enum between the payload kinds, so the enum mixes both sorts; reordering any
// list changes the enumerator values.
#define FL_SRTP_ERROR_UNIT_LATE(X)                                                  \
  X(SessionRtpRtcpTypeMismatch, "Session RTP/RTCP type must be same as input buffer") \
  X(SessionEof, "Session EOF")

// Only the RTP tag failure; the RTCP one sits in the next list, after RtcpInvalidLengthAuthTag.
#define FL_SRTP_ERROR_UNIT_TAGS(X)                                  \
  X(RtpFailedToVerifyAuthTag, "failed to verify rtp auth tag")

#define FL_SRTP_ERROR_UNIT_CLOSED(X)                      \
  X(RtcpFailedToVerifyAuthTag, "failed to verify rtcp auth tag") \
  X(SessionSrtpAlreadyClosed, "SessionSRTP has been closed")     \
  X(InvalidRtpStream, "this stream is not a RTPStream")          \
  X(InvalidRtcpStream, "this stream is not a RTCPStream")

// The numeric values follow the expansion order of the lists and the plain entries between them.
enum class ErrorKind : uint8_t {
  FL_SRTP_ERROR_UNIT(FL_ERROR_ENUM_ENTRY)  //
  SrtpMasterKeyLength,
  SrtpSaltLength,
  ExtMapParse,
  SrtpSsrcDuplicated,
  SrtcpSsrcDuplicated,
  SsrcMissingFromSrtcp,
  StreamWithSsrcExists,
  FL_SRTP_ERROR_UNIT_LATE(FL_ERROR_ENUM_ENTRY)  //
  SrtpTooSmall,
  SrtcpTooSmall,
  FL_SRTP_ERROR_UNIT_TAGS(FL_ERROR_ENUM_ENTRY)  //
  RtcpInvalidLengthAuthTag,
  FL_SRTP_ERROR_UNIT_CLOSED(FL_ERROR_ENUM_ENTRY)  //
  Io,
  KeyingMaterial,
  MpscSend,
  Util,
  Rtcp,
  AesGcm,
  Other,
};

// Two sizes: expected then actual (key and salt lengths), or actual then minimum (short packets).
struct Sizes {
  // Its meaning depends on the kind: the expected size for length errors, the actual size for
  // short-packet errors.
  uint64_t first = 0;
  uint64_t second = 0;
  bool operator==(const Sizes&) const = default;
};

// The SSRC and the sequence number or SRTCP index of a refused duplicate.
struct SsrcIndex {
  uint32_t ssrc = 0;
  // 64 bits wide so that it can hold an SRTCP index; an SRTP sequence number is widened to fit.
  uint64_t index = 0;
  bool operator==(const SsrcIndex&) const = default;
};

// Each error holds one kind and at most one payload of the listed types. The factories below pair
// each kind with its payload so that message() and debug() can read it back.
class Error final
    : public util::ErrorBase<Error, ErrorKind, Sizes, SsrcIndex, uint32_t, std::string, util::IoError,
                             util::KeyingMaterialExporterError, util::Error, rtcp::Error> {
 public:
  using ErrorBase::ErrorBase;

  // The expected length comes first, then the actual one.
  static Error srtp_master_key_length(size_t expected, size_t actual) {
    return {Kind::SrtpMasterKeyLength, Sizes{expected, actual}};
  }
  static Error srtp_salt_length(size_t expected, size_t actual) { return {Kind::SrtpSaltLength, Sizes{expected, actual}}; }
  static Error ext_map_parse(std::string text) { return {Kind::ExtMapParse, std::move(text)}; }
  // The 16-bit sequence number is stored in the 64-bit index field.
  static Error srtp_ssrc_duplicated(uint32_t ssrc, uint16_t seq) { return {Kind::SrtpSsrcDuplicated, SsrcIndex{ssrc, seq}}; }
  static Error srtcp_ssrc_duplicated(uint32_t ssrc, uint64_t index) {
    return {Kind::SrtcpSsrcDuplicated, SsrcIndex{ssrc, index}};
  }
  static Error ssrc_missing_from_srtcp(uint32_t ssrc) { return {Kind::SsrcMissingFromSrtcp, ssrc}; }
  static Error stream_with_ssrc_exists(uint32_t ssrc) { return {Kind::StreamWithSsrcExists, ssrc}; }
  // The actual size comes first, then the minimum, the reverse of the length factories above.
  static Error srtp_too_small(size_t actual, size_t minimum) { return {Kind::SrtpTooSmall, Sizes{actual, minimum}}; }
  static Error srtcp_too_small(size_t actual, size_t minimum) { return {Kind::SrtcpTooSmall, Sizes{actual, minimum}}; }
  static Error rtcp_invalid_length_auth_tag(size_t actual, size_t minimum) {
    return {Kind::RtcpInvalidLengthAuthTag, Sizes{actual, minimum}};
  }
  static Error io(util::IoError e) { return {Kind::Io, std::move(e)}; }
  static Error keying_material(util::KeyingMaterialExporterError e) { return {Kind::KeyingMaterial, std::move(e)}; }
  static Error mpsc_send(std::string text) { return {Kind::MpscSend, std::move(text)}; }
  static Error util(util::Error e) { return {Kind::Util, std::move(e)}; }
  static Error rtcp(rtcp::Error e) { return {Kind::Rtcp, std::move(e)}; }
  static Error aes_gcm(std::string text) { return {Kind::AesGcm, std::move(text)}; }
  static Error other(std::string text) { return {Kind::Other, std::move(text)}; }

  std::string message() const override;
  std::string debug() const override;
};

// Every fallible call here returns Result or Status, and failures are built with util::fail.
template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

using util::fail;

}  // namespace srtp
