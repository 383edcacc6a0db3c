// Errors of the STUN message layer.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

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

// The error of the STUN layer. Variants without data are built from their kind
// (`Error(Error::Kind::ErrAttributeNotFound)`); the others through the named constructors.
class Error final : public util::ErrorInterface {
 public:
  enum class Kind : uint8_t {
#define FL_X(name, text) name,
    FL_STUN_ERROR_UNIT(FL_X)
#undef FL_X
    Other,
    Url,
    Utf8,
    Io,
    MpscSend,
    Util,
  };

  Error(Kind kind);  // NOLINT(google-explicit-constructor)

  static Error other(std::string text);
  // The URL parser's failure, by its text.
  static Error url(std::string text);
  static Error utf8(util::Error::Utf8Failure failure);
  static Error io(util::IoError err);
  static Error mpsc_send(std::string text);
  static Error util(util::Error err);

  Kind kind() const { return kind_; }
  // The text of Other, MpscSend and Url (empty otherwise).
  const std::string& text() const;
  // The wrapped util::Error of Util (nullptr otherwise).
  const util::Error* util_error() const;

  std::string message() const override;
  std::string debug() const override;
  std::shared_ptr<const util::ErrorInterface> cause() const override;

  bool operator==(const Error& o) const;
  bool operator==(Kind k) const { return kind_ == k; }

 private:
  Error(Kind kind, std::shared_ptr<const void> payload);
  Kind kind_;
  // By kind: Other, Url, MpscSend → std::string; Utf8 → Utf8Failure; Io → IoError;
  // Util → util::Error.
  std::shared_ptr<const void> payload_;
  template <class T>
  const T& payload() const {
    return *static_cast<const T*>(payload_.get());
  }
};

const char* kind_name(Error::Kind kind);

template <class T>
using Result = std::expected<T, Error>;

namespace detail {
// A fixed-text error used as the cause of wrapping variants whose inner value is not itself
// an ErrorInterface (UTF-8 and URL failures).
class TextError final : public util::ErrorInterface {
 public:
  TextError(std::string debug, std::string message) : debug_(std::move(debug)), message_(std::move(message)) {}
  std::string message() const override { return message_; }
  std::string debug() const override { return debug_; }

 private:
  std::string debug_;
  std::string message_;
};
// "invalid utf-8 sequence of N bytes from index I" / "incomplete utf-8 byte sequence from index I"
std::string utf8_text(const util::Error::Utf8Failure& f);
std::string utf8_debug(const util::Error::Utf8Failure& f);
// util::Error equality as the wrapping layers see it: I/O errors by kind only, boxed foreign
// errors never equal.
bool util_errors_equal(const util::Error& a, const util::Error& b);
}  // namespace detail

}  // namespace stun
