// Errors of the data-channel layer.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "sctp/src/error.hpp"
#include "util/src/error_base.hpp"

namespace data {

// Each kind picks which payload type the error holds: the three Invalid kinds carry the offending
// byte, Util and Sctp a wrapped error, Utf8 a failure, New free text.
enum class ErrorKind : uint8_t {
  UnexpectedEndOfBuffer,
  InvalidMessageType,
  InvalidChannelType,
  InvalidPayloadProtocolIdentifier,
  ErrStreamClosed,
  Util,
  Sctp,
  Utf8,
  New,
};

// expected is the number of bytes a decode needed at that point, and actual is how many were left.
struct BufferShortfall {
  size_t expected = 0;
  size_t actual = 0;
  bool operator==(const BufferShortfall&) const = default;
};

// The template arguments after ErrorKind list every payload type a kind may carry; uint8_t is
// shared by the three kinds that report one bad byte.
class Error final : public util::ErrorBase<Error, ErrorKind, BufferShortfall, uint8_t, util::Error, sctp::Error,
                                           util::Error::Utf8Failure, std::string> {
 public:
  using ErrorBase::ErrorBase;
  static Error unexpected_end_of_buffer(size_t expected, size_t actual) {
    return {Kind::UnexpectedEndOfBuffer, BufferShortfall{expected, actual}};
  }
  static Error invalid_message_type(uint8_t b) { return {Kind::InvalidMessageType, b}; }
  static Error invalid_channel_type(uint8_t b) { return {Kind::InvalidChannelType, b}; }
  static Error invalid_payload_protocol_identifier(uint8_t b) { return {Kind::InvalidPayloadProtocolIdentifier, b}; }
  static Error util(util::Error e) { return {Kind::Util, std::move(e)}; }
  static Error sctp(sctp::Error e) { return {Kind::Sctp, std::move(e)}; }
  static Error utf8(util::Error::Utf8Failure f) { return {Kind::Utf8, std::move(f)}; }
  // The trailing underscore is there only because new is a C++ keyword.
  static Error new_(std::string text) { return {Kind::New, std::move(text)}; }

  std::string message() const override;
  std::string debug() const override;
};

// A data-layer result carries either the value or one of these errors.
template <class T>
using Result = std::expected<T, Error>;
using util::fail;

}  // namespace data
