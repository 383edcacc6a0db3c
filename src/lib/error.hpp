// The tool's error values: refusals of the signalling checks and of the codecs, and failures
// of the tool's own steps with their fixed texts.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "util/src/error.hpp"

namespace webrtc::json {
class Error;
}

namespace ferrylink {

class Error final : public util::ErrorInterface {
 public:
  enum class Kind : uint8_t {
    OddLength,              // hexadecimal text of odd length
    InvalidHexCharacter,    // a character that is no hexadecimal digit
    InvalidBase64,          // text that is not strict standard base64
    MacMismatch,            // the MAC does not match, or has the wrong length
    Json,                   // the JSON reader's refusal
    ParseInt,               // the integer parser's refusal
    MessageTooOldOrTooNew,  // a signed message outside the accepted time window
    NoPeerPsk,              // no pre-shared key configured
    EmptyPeerPsk,           // an empty pre-shared key configured
    Other,                  // a fixed text, optionally followed by the cause's message
  };

  static Error odd_length() { return Error(Kind::OddLength); }
  static Error invalid_hex_character(char c, size_t index);
  static Error invalid_base64(std::string text);
  static Error mac_mismatch() { return Error(Kind::MacMismatch); }
  static Error json(const webrtc::json::Error& e);
  static Error parse_int(util::Error::ParseIntKind kind);
  static Error message_too_old_or_too_new() { return Error(Kind::MessageTooOldOrTooNew); }
  static Error no_peer_psk() { return Error(Kind::NoPeerPsk); }
  static Error empty_peer_psk() { return Error(Kind::EmptyPeerPsk); }
  // "<text>" or, with a cause, "<text>: <cause's message>".
  static Error other(std::string text, std::shared_ptr<const util::ErrorInterface> cause = nullptr);
  template <class E>
    requires std::derived_from<E, util::ErrorInterface>
  static Error context(std::string text, E cause) {
    return other(std::move(text), std::make_shared<const E>(std::move(cause)));
  }

  Kind kind() const { return kind_; }
  std::string message() const override;
  std::string debug() const override;
  std::shared_ptr<const util::ErrorInterface> cause() const override { return cause_; }
  bool operator==(Kind k) const { return kind_ == k; }

 private:
  explicit Error(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string text_;  // Other: the text; InvalidBase64: the codec's text; Json: the message
  char c_ = 0;
  size_t index_ = 0;
  util::Error::ParseIntKind int_kind_ = util::Error::ParseIntKind::Empty;
  std::shared_ptr<const util::ErrorInterface> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

}  // namespace ferrylink
