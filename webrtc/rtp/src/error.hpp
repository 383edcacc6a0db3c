// Errors of the RTP packet model.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "util/src/error.hpp"
#include "util/src/error_base.hpp"

namespace rtp {

// Each X(kind, text) entry is a kind that carries no payload. The same list expands into the enum
// below and into the cases of message() and debug(), so one entry gives the kind, its text and its
// debug name together. The texts are compared by callers and tests, so editing one changes
// observable output.
#define FL_RTP_ERROR_UNIT(X)                                                                                   \
  X(ErrHeaderSizeInsufficient, "RTP header size insufficient")                                                 \
  X(ErrHeaderSizeInsufficientForExtension, "RTP header size insufficient for extension")                       \
  X(ErrBufferTooSmall, "buffer too small")                                                                     \
  X(ErrHeaderExtensionsNotEnabled, "extension not enabled")                                                    \
  X(ErrHeaderExtensionNotFound, "extension not found")                                                         \
  X(ErrRfc8285oneByteHeaderIdrange, "header extension id must be between 1 and 14 for RFC 5285 extensions")    \
  X(ErrRfc8285oneByteHeaderSize,                                                                               \
    "header extension payload must be 16bytes or less for RFC 5285 one byte extensions")                       \
  X(ErrRfc8285twoByteHeaderIdrange, "header extension id must be between 1 and 255 for RFC 5285 extensions")   \
  X(ErrRfc8285twoByteHeaderSize,                                                                               \
    "header extension payload must be 255bytes or less for RFC 5285 two byte extensions")                      \
  X(ErrRfc3550headerIdrange, "header extension id must be 0 for none RFC 5285 extensions")                     \
  X(ErrShortPacket, "packet is not large enough")                                                              \
  X(ErrNilPacket, "invalid nil packet")                                                                        \
  X(ErrTooManyPDiff, "too many PDiff")                                                                         \
  X(ErrTooManySpatialLayers, "too many spatial layers")                                                        \
  X(ErrUnhandledNaluType, "NALU Type is unhandled")                                                            \
  X(ErrH265CorruptedPacket, "corrupted h265 packet")                                                           \
  X(ErrInvalidH265PacketType, "invalid h265 packet type")                                                      \
  X(ErrPayloadTooSmallForObuExtensionHeader, "payload is too small for OBU extension header")                  \
  X(ErrPayloadTooSmallForObuPayloadSize, "payload is too small for OBU payload size")                          \
  X(HeaderExtensionPayloadNot32BitWords, "extension_payload must be in 32-bit words")                          \
  X(AudioLevelOverflow, "audio level overflow")                                                                \
  X(PayloadIsNotLargeEnough, "payload is not large enough")

enum class ErrorKind : uint8_t {
  // The payload-free kinds come first in enum order, followed by the four kinds that carry data;
  // message() and debug() each keep an explicit case for these four.
  FL_RTP_ERROR_UNIT(FL_ERROR_ENUM_ENTRY) StapASizeLargerThanBuffer,
  NaluTypeIsNotHandled,
  Util,
  Other,
};

// Payload of StapASizeLargerThanBuffer: the size an aggregation packet declared and the bytes
// actually left, both printed in the message.
struct StapASizes {
  size_t declared = 0;
  size_t buffer = 0;
  bool operator==(const StapASizes&) const = default;
};

// The template arguments list the payload types an Error can hold. Each factory below stores one
// of them, and message() and debug() fetch it with get<T>() for the matching kind, so a kind and
// its payload type must stay paired.
class Error final : public util::ErrorBase<Error, ErrorKind, StapASizes, uint8_t, util::Error, std::string> {
 public:
  using ErrorBase::ErrorBase;
  static Error stap_a_size_larger_than_buffer(size_t declared, size_t buffer) {
    return {Kind::StapASizeLargerThanBuffer, StapASizes{declared, buffer}};
  }
  // The raw NAL unit type byte is kept so the message can print it as a number.
  static Error nalu_type_is_not_handled(uint8_t nalu_type) { return {Kind::NaluTypeIsNotHandled, nalu_type}; }
  // Wraps a utility-layer error; message() and debug() defer to the wrapped error's own text.
  static Error util(util::Error e) { return {Kind::Util, std::move(e)}; }
  static Error other(std::string text) { return {Kind::Other, std::move(text)}; }

  // This error boxed into the shared utility error (variant Std).
  util::Error into_util_error() const { return util::Error::wrap(*this); }

  std::string message() const override;
  std::string debug() const override;
};

// Every fallible operation of the packet model returns this alias, with Error on the failure side.
template <class T>
using Result = std::expected<T, Error>;

}  // namespace rtp
