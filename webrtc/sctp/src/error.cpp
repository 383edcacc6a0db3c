#include "sctp/src/error.hpp"

#include <fmt/format.h>

namespace sctp {

const char* kind_name(Error::Kind kind) {
  switch (kind) {
#define FL_X(name, text) \
  case Error::Kind::name: return #name;
    FL_SCTP_ERROR_UNIT(FL_X)
#undef FL_X
    case Error::Kind::Other: return "Other";
  }
  return "Other";
}

std::string Error::message() const {
  if (kind_ == Kind::ErrParamTypeUnhandled) return fmt::format("unhandled ParamType `{}`", value_);
  if (kind_ == Kind::ErrShortBuffer) return fmt::format("Short buffer (size: {}) to be filled", value_);
  switch (kind_) {
    case Kind::Other: return text_;
#define FL_X(name, text) \
  case Kind::name: return text;
    FL_SCTP_ERROR_UNIT(FL_X)
#undef FL_X
  }
  return text_;
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::ErrParamTypeUnhandled: return fmt::format("ErrParamTypeUnhandled {{ typ: {} }}", value_);
    case Kind::ErrShortBuffer: return fmt::format("ErrShortBuffer {{ size: {} }}", value_);
    case Kind::Other: return fmt::format("Other({})", util::debug_quote(text_));
    default: return kind_name(kind_);
  }
}

}  // namespace sctp
