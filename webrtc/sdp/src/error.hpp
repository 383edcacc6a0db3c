// Errors of the SDP layer: refusals of the reader and of the codec lookup.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "util/src/error.hpp"
#include "util/src/error_base.hpp"

namespace sdp {

#define FL_SDP_ERROR_UNIT(X)                          \
  X(CodecNotFound, "codec not found")                 \
  X(MissingWhitespace, "missing whitespace")          \
  X(MissingColon, "missing colon")                    \
  X(PayloadTypeNotFound, "payload type not found")

enum class ErrorKind : uint8_t {
  FL_SDP_ERROR_UNIT(FL_ERROR_ENUM_ENTRY)
  Io,
  Utf8,
  SdpInvalidSyntax,
  SdpInvalidValue,
  SdpEmptyTimeDescription,
  ParseInt,
  ParseUrl,
  ParseExtMap,
  SyntaxError,
};

// A position inside a text, for SyntaxError.
struct SyntaxPosition {
  std::string s;
  size_t p = 0;  // in Unicode characters
  bool operator==(const SyntaxPosition&) const = default;
};

class Error final : public util::ErrorBase<Error, ErrorKind, util::IoError, util::Error::Utf8Failure, std::string,
                                           util::Error::ParseIntKind, SyntaxPosition> {
 public:
  using ErrorBase::ErrorBase;

  // "stream did not contain valid UTF-8", the one I/O failure the reader reports.
  static Error invalid_utf8_stream();
  static Error utf8(util::Error::Utf8Failure f) { return {Kind::Utf8, std::move(f)}; }
  static Error invalid_syntax(std::string text) { return {Kind::SdpInvalidSyntax, std::move(text)}; }
  static Error invalid_value(std::string text) { return {Kind::SdpInvalidValue, std::move(text)}; }
  static Error parse_int(util::Error::ParseIntKind k) { return {Kind::ParseInt, k}; }
  static Error parse_url(std::string message) { return {Kind::ParseUrl, std::move(message)}; }
  static Error parse_ext_map(std::string text) { return {Kind::ParseExtMap, std::move(text)}; }
  static Error syntax_error(std::string s, size_t p) { return {Kind::SyntaxError, SyntaxPosition{std::move(s), p}}; }

  // The text payload (invalid syntax or value, URL message, extmap text); empty otherwise.
  std::string_view text() const;

  std::string message() const override;
  std::string debug() const override;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace sdp
