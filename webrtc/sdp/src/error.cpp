/*
 * Builds the human-readable message and the debug text for each SDP error kind. message() gives
 * prose, and debug() gives a constructor-like form with quoted payloads. Both read the payload
 * stored for the kind through get<>, so each case must match the payload type the factory for that
 * kind stored. SyntaxError is rendered by marking the character at position p inside its text.
 */
#include "sdp/src/error.hpp"

#include <fmt/format.h>

#include "util/src/utf8.hpp"

namespace sdp {

namespace {

// Splits `s` at Unicode character `p`: (before, the character, after).
std::string syntax_text(const SyntaxPosition& e) {
  size_t i = 0;
  size_t chars = 0;
  // This steps past the byte at `at` and any following continuation bytes (10xxxxxx), landing on
  // the next character's first byte.
  auto next = [&](size_t at) {
    size_t n = at + 1;
    while (n < e.s.size() && (static_cast<uint8_t>(e.s[n]) & 0xC0) == 0x80) ++n;
    return n;
  };
  // Counts p characters, not bytes, and stops at the end of the text when p is larger than the
  // character count.
  while (i < e.s.size() && chars < e.p) {
    i = next(i);
    ++chars;
  }
  std::string out = e.s.substr(0, i);
  out += " --> ";
  // For example, s "ab€c" with p 2 gives "ab --> € <-- c", and s "abc" with p 5 gives "abc -->
  // <-- ".
  if (i < e.s.size()) {
    size_t end = next(i);
    out.append(e.s, i, end - i);
    out += " <-- ";
    out.append(e.s, end);
  } else {
    out += " <-- ";
  }
  return out;
}

}  // namespace

Error Error::invalid_utf8_stream() {
  return {Kind::Io, util::IoError(util::IoKind::InvalidData, "stream did not contain valid UTF-8")};
}

std::string_view Error::text() const {
  const auto* t = get<std::string>();
  return t ? std::string_view(*t) : std::string_view();
}

std::string Error::message() const {
  switch (kind()) {
    FL_SDP_ERROR_UNIT(FL_ERROR_TEXT_CASE)
    case Kind::Io: return get<util::IoError>()->message();
    case Kind::Utf8: return "utf-8 error: " + util::utf8_failure_text(*get<util::Error::Utf8Failure>());
    case Kind::SdpInvalidSyntax: return fmt::format("SdpInvalidSyntax: {}", text());
    case Kind::SdpInvalidValue: return fmt::format("SdpInvalidValue: {}", text());
    case Kind::SdpEmptyTimeDescription: return "sdp: empty time_descriptions";
    case Kind::ParseInt: return "parse int: " + util::ParseIntError(*get<util::Error::ParseIntKind>()).message();
    case Kind::ParseUrl: return fmt::format("parse url: {}", text());
    case Kind::ParseExtMap: return fmt::format("parse extmap: {}", text());
    case Kind::SyntaxError: return syntax_text(*get<SyntaxPosition>());
  }
  // This is reached only if kind() holds a value outside the enumerators.
  return {};
}

std::string Error::debug() const {
  switch (kind()) {
    FL_SDP_ERROR_UNIT(FL_ERROR_NAME_CASE)
    case Kind::Io: return "Io(" + get<util::IoError>()->debug() + ")";
    case Kind::Utf8: {
      const auto& f = *get<util::Error::Utf8Failure>();
      // For example, valid_up_to 3 with error_len 1 prints "Utf8(FromUtf8Error { valid_up_to: 3,
      // error_len: Some(1) })", and an absent length prints None.
      return fmt::format("Utf8(FromUtf8Error {{ valid_up_to: {}, error_len: {} }})", f.valid_up_to,
                         f.error_len ? fmt::format("Some({})", *f.error_len) : std::string("None"));
    }
    case Kind::SdpInvalidSyntax: return "SdpInvalidSyntax(" + util::debug_quote(text()) + ")";
    case Kind::SdpInvalidValue: return "SdpInvalidValue(" + util::debug_quote(text()) + ")";
    case Kind::SdpEmptyTimeDescription: return "SdpEmptyTimeDescription";
    case Kind::ParseInt:
      return "ParseInt(" + util::ParseIntError(*get<util::Error::ParseIntKind>()).debug() + ")";
    case Kind::ParseUrl: return "ParseUrl(" + util::debug_quote(text()) + ")";
    case Kind::ParseExtMap: return "ParseExtMap(" + util::debug_quote(text()) + ")";
    case Kind::SyntaxError: {
      const auto& e = *get<SyntaxPosition>();
      return fmt::format("SyntaxError {{ s: {}, p: {} }}", util::debug_quote(e.s), e.p);
    }
  }
  return {};
}

}  // namespace sdp
