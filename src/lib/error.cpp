/*
 * Builds the Error values and renders them in two ways: message() gives the text shown to a
 * person, and debug() gives a form that names the kind and its fields. Each factory fills only the
 * fields that its kind reads, and both renderers switch on the kind to pick them.
 */
#include "lib/error.hpp"

#include <fmt/format.h>

#include "webrtc/src/json.hpp"

namespace ferrylink {

namespace {
std::string char_debug(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f && c != '\'' && c != '\\') return fmt::format("'{}'", c);
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  return fmt::format("'\\u{{{:x}}}'", u);
}

}  // namespace

Error Error::invalid_hex_character(char c, size_t index) {
  Error e(Kind::InvalidHexCharacter);
  e.c_ = c;
  e.index_ = index;
  return e;
}

Error Error::invalid_base64(std::string text) {
  Error e(Kind::InvalidBase64);
  e.text_ = std::move(text);
  return e;
}

Error Error::json(const webrtc::json::Error& j) {
  Error e(Kind::Json);
  e.text_ = j.message();
  // Keeps a copy of the JSON reader's error as the cause, so that debug() can show that error's
  // own form while message() uses the copied text.
  e.cause_ = std::make_shared<const webrtc::json::Error>(j);
  return e;
}

Error Error::parse_int(util::Error::ParseIntKind kind) {
  Error e(Kind::ParseInt);
  e.int_kind_ = kind;
  return e;
}

Error Error::other(std::string text, std::shared_ptr<const util::ErrorInterface> cause) {
  Error e(Kind::Other);
  e.text_ = std::move(text);
  e.cause_ = std::move(cause);
  return e;
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::OddLength: return "Odd number of digits";
    // hex_decode("0g") gives "Invalid character 'g' at position 1".
    case Kind::InvalidHexCharacter: return fmt::format("Invalid character {} at position {}", char_debug(c_), index_);
    case Kind::InvalidBase64: return text_;
    case Kind::MacMismatch: return "MAC tag mismatch";
    case Kind::Json: return text_;
    case Kind::ParseInt: return util::ParseIntError(int_kind_).message();
    case Kind::MessageTooOldOrTooNew: return "Message too old or new";
    case Kind::NoPeerPsk: return "No peer PSK provided.";
    case Kind::EmptyPeerPsk: return "Empty peer PSK is not allowed.";
    // With a cause, its message follows ": ", so nested Other errors chain their texts into one
    // line.
    case Kind::Other: return cause_ ? text_ + ": " + cause_->message() : text_;
  }
  return text_;
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::OddLength: return "OddLength";
    case Kind::InvalidHexCharacter: return fmt::format("InvalidHexCharacter {{ c: {}, index: {} }}", char_debug(c_), index_);
    case Kind::InvalidBase64: return fmt::format("InvalidBase64({})", util::debug_quote(text_));
    case Kind::MacMismatch: return "MacError";
    // Uses the stored JSON error's own debug form when it is present, otherwise the message text.
    case Kind::Json: return cause_ ? cause_->debug() : text_;
    case Kind::ParseInt: return util::ParseIntError(int_kind_).debug();
    case Kind::MessageTooOldOrTooNew: return "MessageTooOldOrTooNewError";
    case Kind::NoPeerPsk: return "NoPeerPsk";
    case Kind::EmptyPeerPsk: return "EmptyPeerPsk";
    case Kind::Other:
      // The text is quoted by debug_quote, and the cause's debug form follows it.
      return cause_ ? fmt::format("Other({}, {})", util::debug_quote(text_), cause_->debug())
                    : fmt::format("Other({})", util::debug_quote(text_));
  }
  return "";
}

}  // namespace ferrylink
