/*
 * Turns a TURN error into text: unit kinds give their listed text, ParseIp and ParseInt prefix the
 * base text, other payload kinds pass it through; printable escapes control characters.
 */
#include "turn/src/error.hpp"

#include <fmt/format.h>

namespace turn {

FL_ERROR_KIND_NAME(ErrorKind, FL_TURN_ERROR_UNIT, FL_TURN_ERROR_PAYLOAD)

std::string Error::message() const {
  switch (kind()) {
    FL_TURN_ERROR_UNIT(FL_ERROR_TEXT_CASE)
    case Kind::ParseIp: return "parse addr: " + ErrorBase::message();
    case Kind::ParseInt: return "parse int: " + ErrorBase::message();
    case Kind::Io:
    case Kind::Util:
    case Kind::Stun:
    case Kind::Other: return ErrorBase::message();
  }
  return {};
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace turn
