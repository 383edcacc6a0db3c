// Errors of the multicast DNS layer: the message format and the connection.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "util/src/error_base.hpp"

namespace mdns {

// Each entry is a payload-free error kind paired with its message text. The same list produces the
// enum entries below and the message and debug cases in error.cpp, so adding one entry adds all of
// them.
#define FL_MDNS_ERROR_UNIT(X)                                                           \
  X(ErrJoiningMulticastGroup, "mDNS: failed to join multicast group")                   \
  X(ErrConnectionClosed, "mDNS: connection is closed")                                  \
  X(ErrContextElapsed, "mDNS: context has elapsed")                                     \
  X(ErrNilConfig, "mDNS: config must not be nil")                                       \
  X(ErrNotStarted, "parsing/packing of this type isn't available yet")                  \
  X(ErrSectionDone, "parsing/packing of this section has completed")                    \
  X(ErrSectionHeader, "parsing/packing of this section is header")                      \
  X(ErrBaseLen, "insufficient data for base length type")                               \
  X(ErrCalcLen, "insufficient data for calculated length type")                         \
  X(ErrReserved, "segment prefix is reserved")                                          \
  X(ErrTooManyPtr, "too many pointers (>10)")                                           \
  X(ErrInvalidPtr, "invalid pointer")                                                   \
  X(ErrNilResourceBody, "nil resource body")                                            \
  X(ErrResourceLen, "insufficient data for resource body length")                       \
  X(ErrSegTooLong, "segment length too long")                                           \
  X(ErrZeroSegLen, "zero length segment")                                               \
  X(ErrResTooLong, "resource length too long")                                          \
  X(ErrTooManyQuestions, "too many Questions to pack (>65535)")                         \
  X(ErrTooManyAnswers, "too many Answers to pack (>65535)")                             \
  X(ErrTooManyAuthorities, "too many Authorities to pack (>65535)")                     \
  X(ErrTooManyAdditionals, "too many Additionals to pack (>65535)")                     \
  X(ErrNonCanonicalName, "name is not in canonical format (it must end with a .)")      \
  X(ErrStringTooLong, "character string exceeds maximum length (255)")                  \
  X(ErrCompressedSrv, "compressed name in SRV resource data")                           \
  X(ErrEmptyBuilderMsg, "empty builder msg")

// The payload-free kinds come first, followed by the four kinds that carry data.
enum class ErrorKind : uint8_t { FL_MDNS_ERROR_UNIT(FL_ERROR_ENUM_ENTRY) Io, Utf8, ParseIp, Other };

// ParseIp carries the address parser's text; Other a free text.
class Error final
    : public util::ErrorBase<Error, ErrorKind, util::IoError, util::Error::Utf8Failure, std::string> {
 public:
  using ErrorBase::ErrorBase;
  // Each factory pairs a kind with its payload type: Io with IoError, Utf8 with Utf8Failure, and
  // ParseIp and Other with a string.
  static Error io(util::IoError e) { return {Kind::Io, std::move(e)}; }
  // Wraps a raw error_code in IoError, so both forms give the same Io error.
  static Error io(std::error_code ec) { return io(util::IoError(ec)); }
  static Error utf8(util::Error::Utf8Failure f) { return {Kind::Utf8, std::move(f)}; }
  static Error parse_ip(std::string text) { return {Kind::ParseIp, std::move(text)}; }
  static Error other(std::string text) { return {Kind::Other, std::move(text)}; }

  std::string message() const override;
  std::string debug() const override;
};

// Every fallible mDNS call returns either its value or an Error.
template <class T>
using Result = std::expected<T, Error>;
using util::fail;

}  // namespace mdns
