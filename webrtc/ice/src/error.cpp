#include "ice/src/error.hpp"

#include <fmt/format.h>

namespace ice {

namespace {

// The URL parser's failure, as held by ParseUrl.
class UrlParseError final : public util::ErrorInterface {
 public:
  UrlParseError(std::string message, std::string name) : message_(std::move(message)), name_(std::move(name)) {}
  std::string message() const override { return message_; }
  std::string debug() const override { return name_; }

 private:
  std::string message_;
  std::string name_;
};

// The free text of Other.
class TextPayload final : public util::ErrorInterface {
 public:
  explicit TextPayload(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }
  std::string debug() const override { return util::debug_quote(text_); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// "ParseInt(ParseIntError { kind: X })" -> "ParseIntError { kind: X }".
std::string inner_debug(const util::Error& e) {
  std::string d = e.debug();
  auto open = d.find('(');
  if (open == std::string::npos || d.empty() || d.back() != ')') return d;
  return d.substr(open + 1, d.size() - open - 2);
}

}  // namespace

const char* kind_name(Error::Kind kind) {
  switch (kind) {
#define FL_X(name, text) \
  case Error::Kind::name: return #name;
    FL_ICE_ERROR_UNIT(FL_X)
#undef FL_X
    case Error::Kind::ParseInt: return "ParseInt";
    case Error::Kind::ParseIp: return "ParseIp";
    case Error::Kind::Io: return "Io";
    case Error::Kind::Util: return "Util";
    case Error::Kind::Stun: return "Stun";
    case Error::Kind::ParseUrl: return "ParseUrl";
    case Error::Kind::Mdns: return "Mdns";
    case Error::Kind::Turn: return "Turn";
    case Error::Kind::Other: return "Other";
  }
  return "?";
}

Error::Error(Kind kind) : kind_(kind) {}
Error::Error(Kind kind, std::shared_ptr<const util::ErrorInterface> payload)
    : kind_(kind), payload_(std::move(payload)) {}

Error Error::parse_int(util::Error::ParseIntKind kind) {
  return Error(Kind::ParseInt, std::make_shared<const util::Error>(util::Error::parse_int(kind)));
}
Error Error::parse_ip(util::Error::ParseIpKind kind) {
  return Error(Kind::ParseIp, std::make_shared<const util::Error>(util::Error::parse_ip(kind)));
}
Error Error::io(util::IoError err) { return Error(Kind::Io, std::make_shared<const util::IoError>(std::move(err))); }
Error Error::util(util::Error err) { return Error(Kind::Util, std::make_shared<const util::Error>(std::move(err))); }
Error Error::parse_url(std::string message, std::string name) {
  return Error(Kind::ParseUrl, std::make_shared<const UrlParseError>(std::move(message), std::move(name)));
}
Error Error::other(std::string text) { return Error(Kind::Other, std::make_shared<const TextPayload>(std::move(text))); }

const util::Error* Error::util_error() const {
  return kind_ == Kind::Util ? static_cast<const util::Error*>(payload_.get()) : nullptr;
}

const std::string& Error::text() const {
  static const std::string empty;
  return kind_ == Kind::Other ? static_cast<const TextPayload*>(payload_.get())->text() : empty;
}

std::string Error::message() const {
  switch (kind_) {
#define FL_X(name, text) \
  case Kind::name: return text;
    FL_ICE_ERROR_UNIT(FL_X)
#undef FL_X
    case Kind::ParseInt: {
      auto c = payload_->cause();
      return "parse int: " + (c ? c->message() : std::string());
    }
    case Kind::ParseIp: {
      auto c = payload_->cause();
      return "parse addr: " + (c ? c->message() : std::string());
    }
    default: return payload_ ? payload_->message() : std::string();
  }
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::ParseInt:
    case Kind::ParseIp:
      return fmt::format("{}({})", kind_name(kind_), inner_debug(*static_cast<const util::Error*>(payload_.get())));
    case Kind::Io:
    case Kind::Util:
    case Kind::Stun:
    case Kind::ParseUrl:
    case Kind::Mdns:
    case Kind::Turn:
    case Kind::Other: return fmt::format("{}({})", kind_name(kind_), payload_ ? payload_->debug() : std::string());
    default: return kind_name(kind_);
  }
}

std::shared_ptr<const util::ErrorInterface> Error::cause() const {
  switch (kind_) {
    case Kind::ParseInt:
    case Kind::ParseIp: return payload_->cause();
    case Kind::Io:
    case Kind::Util:
    case Kind::Stun:
    case Kind::ParseUrl:
    case Kind::Mdns:
    case Kind::Turn: return payload_;
    default: return nullptr;
  }
}

bool Error::operator==(const Error& o) const {
  if (kind_ != o.kind_) return false;
  if (!payload_ || !o.payload_) return payload_ == o.payload_;
  return payload_->message() == o.payload_->message() && payload_->debug() == o.payload_->debug();
}

}  // namespace ice
