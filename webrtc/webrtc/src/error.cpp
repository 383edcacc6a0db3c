#include "webrtc/src/error.hpp"

#include <fmt/format.h>

namespace webrtc {

namespace {

const char* parse_int_text(util::Error::ParseIntKind k) {
  switch (k) {
    case util::Error::ParseIntKind::Empty: return "cannot parse integer from empty string";
    case util::Error::ParseIntKind::InvalidDigit: return "invalid digit found in string";
    case util::Error::ParseIntKind::PosOverflow: return "number too large to fit in target type";
    case util::Error::ParseIntKind::NegOverflow: return "number too small to fit in target type";
    case util::Error::ParseIntKind::Zero: return "number would be zero for non-zero type";
  }
  return "";
}

}  // namespace

std::string Error::message() const {
  switch (kind()) {
    FL_WEBRTC_ERROR_UNIT(FL_ERROR_TEXT_CASE)
    case Kind::Util: return get<util::Error>()->message();
    case Kind::Ice: return get<ice::Error>()->message();
    case Kind::Sdp: return get<sdp::Error>()->message();
    case Kind::ParseInt: return fmt::format("parse int: {}", parse_int_text(*get<util::Error::ParseIntKind>()));
    case Kind::ParseUrl: return "parse url: " + *get<std::string>();
  }
  return {};
}

std::string Error::debug() const {
  switch (kind()) {
    FL_WEBRTC_ERROR_UNIT(FL_ERROR_NAME_CASE)
    case Kind::Util: return "Util(" + get<util::Error>()->debug() + ")";
    case Kind::Ice: return "Ice(" + get<ice::Error>()->debug() + ")";
    case Kind::Sdp: return "Sdp(" + get<sdp::Error>()->debug() + ")";
    case Kind::ParseInt: return "ParseInt(" + std::string(parse_int_text(*get<util::Error::ParseIntKind>())) + ")";
    case Kind::ParseUrl: return "ParseUrl(" + util::debug_quote(*get<std::string>()) + ")";
  }
  return {};
}

}  // namespace webrtc
