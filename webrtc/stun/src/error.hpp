// Errors of the STUN message layer.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "util/src/error.hpp"

namespace stun {

#define FL_STUN_ERROR_UNIT(X)                                                      \
  X(ErrAttributeNotFound, "attribute not found")                                   \
  X(ErrTransactionStopped, "transaction is stopped")                               \
  X(ErrTransactionNotExists, "transaction not exists")                             \
  X(ErrTransactionExists, "transaction exists with same id")                       \
  X(ErrAgentClosed, "agent is closed")                                             \
  X(ErrTransactionTimeOut, "transaction is timed out")                             \
  X(ErrNoDefaultReason, "no default reason for ErrorCode")                         \
  X(ErrUnexpectedEof, "unexpected EOF")                                            \
  X(ErrAttributeSizeInvalid, "attribute size is invalid")                          \
  X(ErrAttributeSizeOverflow, "attribute size overflow")                           \
  X(ErrDecodeToNil, "attempt to decode to nil message")                            \
  X(ErrUnexpectedHeaderEof, "unexpected EOF: not enough bytes to read header")     \
  X(ErrIntegrityMismatch, "integrity check failed")                                \
  X(ErrFingerprintMismatch, "fingerprint check failed")                            \
  X(ErrFingerprintBeforeIntegrity, "FINGERPRINT before MESSAGE-INTEGRITY attribute") \
  X(ErrBadUnknownAttrsSize, "bad UNKNOWN-ATTRIBUTES size")                         \
  X(ErrBadIpLength, "invalid length of IP value")                                  \
  X(ErrNoConnection, "no connection provided")                                     \
  X(ErrClientClosed, "client is closed")                                           \
  X(ErrNoAgent, "no agent is set")                                                 \
  X(ErrCollectorClosed, "collector is closed")                                     \
  X(ErrUnsupportedNetwork, "unsupported network")                                  \
  X(ErrInvalidUrl, "invalid url")                                                  \
  X(ErrSchemeType, "unknown scheme type")                                          \
  X(ErrHost, "invalid hostname")

#define FL_STUN_ERROR_PAYLOAD(X) X(Other) X(Url) X(Utf8) X(Io) X(MpscSend) X(Util)
FL_ERROR_KINDS(ErrorKind, FL_STUN_ERROR_UNIT, FL_STUN_ERROR_PAYLOAD)

namespace detail {
// util::Error equality as the wrapping layers see it: I/O errors by kind only, boxed foreign
// errors never equal.
bool util_errors_equal(const util::Error& a, const util::Error& b);
// Payload equality of the STUN and TURN errors: I/O errors by kind, util::Error as above.
template <class Payload>
bool payloads_equal(const Payload& a, const Payload& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<util::IoError>(&a)) return x->kind() == std::get<util::IoError>(b).kind();
  if (const auto* x = std::get_if<util::Error>(&a)) return util_errors_equal(*x, std::get<util::Error>(b));
  return a == b;
}
}  // namespace detail

// The error of the STUN layer. Variants without data are built from their kind
// (`Error(Error::Kind::ErrAttributeNotFound)`); the others through the named constructors.
// text() is the text of Other, MpscSend and Url.
class Error final : public util::ErrorBase<Error, ErrorKind, std::string, util::Utf8Failure, util::IoError, util::Error> {
 public:
  using ErrorBase::ErrorBase;

  static Error other(std::string text) { return {Kind::Other, std::move(text)}; }
  // The URL parser's failure, by its text.
  static Error url(std::string text) { return {Kind::Url, std::move(text)}; }
  static Error utf8(util::Utf8Failure failure) { return {Kind::Utf8, std::move(failure)}; }
  static Error io(util::IoError err) { return {Kind::Io, std::move(err)}; }
  static Error mpsc_send(std::string text) { return {Kind::MpscSend, std::move(text)}; }
  static Error util(util::Error err) { return {Kind::Util, std::move(err)}; }

  // The wrapped util::Error of Util (nullptr otherwise).
  const util::Error* util_error() const { return get<util::Error>(); }

  std::string message() const override;
  std::string debug() const override;
  std::shared_ptr<const util::ErrorInterface> cause() const override;
  static bool payloads_equal(const Payload& a, const Payload& b) { return detail::payloads_equal(a, b); }
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace stun
