#include "turn/src/error.hpp"

#include <fmt/format.h>

namespace turn {

const char* kind_name(Error::Kind kind) {
  switch (kind) {
#define FL_X(name, text) \
  case Error::Kind::name: return #name;
    FL_TURN_ERROR_UNIT(FL_X)
#undef FL_X
    case Error::Kind::ParseInt: return "ParseInt";
    case Error::Kind::ParseIp: return "ParseIp";
    case Error::Kind::Io: return "Io";
    case Error::Kind::Util: return "Util";
    case Error::Kind::Stun: return "Stun";
    case Error::Kind::Other: return "Other";
  }
  return "?";
}

namespace {
const char* unit_message(Error::Kind kind) {
  switch (kind) {
#define FL_X(name, text) \
  case Error::Kind::name: return text;
    FL_TURN_ERROR_UNIT(FL_X)
#undef FL_X
    default: return "";
  }
}
// The parse texts and debugging names, as util::Error renders them.
util::Error util_parse_int(util::Error::ParseIntKind k) { return util::Error::parse_int(k); }
util::Error util_parse_ip(util::Error::ParseIpKind k) { return util::Error::parse_ip(k); }
std::string strip_prefix(std::string s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.erase(0, prefix.size());
  return s;
}
}  // namespace

Error::Error(Kind kind) : kind_(kind) {}
Error::Error(Kind kind, std::shared_ptr<const void> payload) : kind_(kind), payload_(std::move(payload)) {}

Error Error::parse_int(util::Error::ParseIntKind kind) {
  return Error(Kind::ParseInt, std::make_shared<const util::Error::ParseIntKind>(kind));
}
Error Error::parse_ip(util::Error::ParseIpKind kind) {
  return Error(Kind::ParseIp, std::make_shared<const util::Error::ParseIpKind>(kind));
}
Error Error::io(util::IoError err) { return Error(Kind::Io, std::make_shared<const util::IoError>(std::move(err))); }
Error Error::util(util::Error err) { return Error(Kind::Util, std::make_shared<const util::Error>(std::move(err))); }
Error Error::stun(stun::Error err) { return Error(Kind::Stun, std::make_shared<const stun::Error>(std::move(err))); }
Error Error::other(std::string text) { return Error(Kind::Other, std::make_shared<const std::string>(std::move(text))); }

const std::string& Error::text() const {
  static const std::string empty;
  return kind_ == Kind::Other ? payload<std::string>() : empty;
}
const stun::Error* Error::stun_error() const { return kind_ == Kind::Stun ? &payload<stun::Error>() : nullptr; }
const util::Error* Error::util_error() const { return kind_ == Kind::Util ? &payload<util::Error>() : nullptr; }

std::string Error::message() const {
  switch (kind_) {
    case Kind::ParseInt: return util_parse_int(payload<util::Error::ParseIntKind>()).message();
    case Kind::ParseIp:
      return "parse addr: " + strip_prefix(util_parse_ip(payload<util::Error::ParseIpKind>()).message(), "parse ip: ");
    case Kind::Io: return payload<util::IoError>().message();
    case Kind::Util: return payload<util::Error>().message();
    case Kind::Stun: return payload<stun::Error>().message();
    case Kind::Other: return payload<std::string>();
    default: return unit_message(kind_);
  }
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::ParseInt: return util_parse_int(payload<util::Error::ParseIntKind>()).debug();
    case Kind::ParseIp: return util_parse_ip(payload<util::Error::ParseIpKind>()).debug();
    case Kind::Io: return "Io(" + payload<util::IoError>().debug() + ")";
    case Kind::Util: return "Util(" + payload<util::Error>().debug() + ")";
    case Kind::Stun: return "Stun(" + payload<stun::Error>().debug() + ")";
    case Kind::Other: return "Other(" + util::debug_quote(payload<std::string>()) + ")";
    default: return kind_name(kind_);
  }
}

std::shared_ptr<const util::ErrorInterface> Error::cause() const {
  switch (kind_) {
    case Kind::ParseInt: return util_parse_int(payload<util::Error::ParseIntKind>()).cause();
    case Kind::ParseIp: return util_parse_ip(payload<util::Error::ParseIpKind>()).cause();
    case Kind::Io: return std::static_pointer_cast<const util::IoError>(payload_);
    case Kind::Util: return std::static_pointer_cast<const util::Error>(payload_);
    case Kind::Stun: return std::static_pointer_cast<const stun::Error>(payload_);
    default: return nullptr;
  }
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

bool Error::operator==(const Error& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::ParseInt: return payload<util::Error::ParseIntKind>() == o.payload<util::Error::ParseIntKind>();
    case Kind::ParseIp: return payload<util::Error::ParseIpKind>() == o.payload<util::Error::ParseIpKind>();
    case Kind::Io: return payload<util::IoError>().kind() == o.payload<util::IoError>().kind();
    case Kind::Util: return stun::detail::util_errors_equal(payload<util::Error>(), o.payload<util::Error>());
    case Kind::Stun: return payload<stun::Error>() == o.payload<stun::Error>();
    case Kind::Other: return payload<std::string>() == o.payload<std::string>();
    default: return true;
  }
}

}  // namespace turn
