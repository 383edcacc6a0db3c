#include "stun/src/error.hpp"

#include <fmt/format.h>

namespace stun {

const char* kind_name(Error::Kind kind) {
  switch (kind) {
#define FL_X(name, text) \
  case Error::Kind::name: return #name;
    FL_STUN_ERROR_UNIT(FL_X)
#undef FL_X
    case Error::Kind::Other: return "Other";
    case Error::Kind::Url: return "Url";
    case Error::Kind::Utf8: return "Utf8";
    case Error::Kind::Io: return "Io";
    case Error::Kind::MpscSend: return "MpscSend";
    case Error::Kind::Util: return "Util";
  }
  return "?";
}

namespace detail {
bool util_errors_equal(const util::Error& a, const util::Error& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case util::Error::Kind::Std: return false;  // boxed foreign errors have no equality
    case util::Error::Kind::Io: return a.io_error()->kind() == b.io_error()->kind();
    default: return a == b;
  }
}

std::string utf8_text(const util::Error::Utf8Failure& f) {
  if (f.error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *f.error_len, f.valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", f.valid_up_to);
}
std::string utf8_debug(const util::Error::Utf8Failure& f) {
  return fmt::format("Utf8Error {{ valid_up_to: {}, error_len: {} }}", f.valid_up_to,
                     f.error_len ? fmt::format("Some({})", *f.error_len) : std::string("None"));
}
}  // namespace detail

namespace {
const char* unit_message(Error::Kind kind) {
  switch (kind) {
#define FL_X(name, text) \
  case Error::Kind::name: return text;
    FL_STUN_ERROR_UNIT(FL_X)
#undef FL_X
    default: return "";
  }
}
}  // namespace

Error::Error(Kind kind) : kind_(kind) {}
Error::Error(Kind kind, std::shared_ptr<const void> payload) : kind_(kind), payload_(std::move(payload)) {}

Error Error::other(std::string text) { return Error(Kind::Other, std::make_shared<const std::string>(std::move(text))); }
Error Error::url(std::string text) { return Error(Kind::Url, std::make_shared<const std::string>(std::move(text))); }
Error Error::utf8(util::Error::Utf8Failure failure) {
  return Error(Kind::Utf8, std::make_shared<const util::Error::Utf8Failure>(std::move(failure)));
}
Error Error::io(util::IoError err) { return Error(Kind::Io, std::make_shared<const util::IoError>(std::move(err))); }
Error Error::mpsc_send(std::string text) {
  return Error(Kind::MpscSend, std::make_shared<const std::string>(std::move(text)));
}
Error Error::util(util::Error err) { return Error(Kind::Util, std::make_shared<const util::Error>(std::move(err))); }

const std::string& Error::text() const {
  static const std::string empty;
  switch (kind_) {
    case Kind::Other:
    case Kind::Url:
    case Kind::MpscSend: return payload<std::string>();
    default: return empty;
  }
}

const util::Error* Error::util_error() const { return kind_ == Kind::Util ? &payload<util::Error>() : nullptr; }

std::string Error::message() const {
  switch (kind_) {
    case Kind::Other: return payload<std::string>();
    case Kind::Url: return "url parse: " + payload<std::string>();
    case Kind::Utf8: return "utf8: " + detail::utf8_text(payload<util::Error::Utf8Failure>());
    case Kind::Io: return payload<util::IoError>().message();
    case Kind::MpscSend: return "mpsc send: " + payload<std::string>();
    case Kind::Util: return payload<util::Error>().message();
    default: return unit_message(kind_);
  }
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::Other: return "Other(" + util::debug_quote(payload<std::string>()) + ")";
    case Kind::Url: return "Url(" + util::debug_quote(payload<std::string>()) + ")";
    case Kind::Utf8: return "Utf8(" + detail::utf8_debug(payload<util::Error::Utf8Failure>()) + ")";
    case Kind::Io: return "Io(" + payload<util::IoError>().debug() + ")";
    case Kind::MpscSend: return "MpscSend(" + util::debug_quote(payload<std::string>()) + ")";
    case Kind::Util: return "Util(" + payload<util::Error>().debug() + ")";
    default: return kind_name(kind_);
  }
}

std::shared_ptr<const util::ErrorInterface> Error::cause() const {
  switch (kind_) {
    case Kind::Url: return std::make_shared<detail::TextError>("ParseError", payload<std::string>());
    case Kind::Utf8: {
      const auto& f = payload<util::Error::Utf8Failure>();
      return std::make_shared<detail::TextError>(detail::utf8_debug(f), detail::utf8_text(f));
    }
    case Kind::Io: return std::static_pointer_cast<const util::IoError>(payload_);
    case Kind::Util: return std::static_pointer_cast<const util::Error>(payload_);
    default: return nullptr;
  }
}

bool Error::operator==(const Error& o) const {
  if (kind_ != o.kind_) return false;
  switch (kind_) {
    case Kind::Other:
    case Kind::Url:
    case Kind::MpscSend: return payload<std::string>() == o.payload<std::string>();
    case Kind::Utf8: return payload<util::Error::Utf8Failure>() == o.payload<util::Error::Utf8Failure>();
    case Kind::Io: return payload<util::IoError>().kind() == o.payload<util::IoError>().kind();
    case Kind::Util: return detail::util_errors_equal(payload<util::Error>(), o.payload<util::Error>());
    default: return true;
  }
}

}  // namespace stun
