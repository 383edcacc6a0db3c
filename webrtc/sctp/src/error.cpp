/*
 * Turns an Error into text in two forms. message() gives the readable sentence from the kind list
 * and writes the number into the two kinds that carry one. debug() gives a field-style form, and
 * for kinds it does not handle itself it falls back to the shared base.
 */
#include "sctp/src/error.hpp"

#include <fmt/format.h>

namespace sctp {

FL_ERROR_KIND_NAME(ErrorKind, FL_SCTP_ERROR_UNIT, FL_SCTP_ERROR_PAYLOAD)

std::string Error::message() const {
  if (kind() == Kind::ErrParamTypeUnhandled) return fmt::format("unhandled ParamType `{}`", value());
  if (kind() == Kind::ErrShortBuffer) return fmt::format("Short buffer (size: {}) to be filled", value());
  switch (kind()) {
    FL_SCTP_ERROR_UNIT(FL_ERROR_TEXT_CASE)
    case Kind::Other: return text();
  }
  // Reached only if kind() holds a value outside the listed kinds; the text is then empty.
  return {};
}

// A read or write failure keeps its unit form: the connection's failure is its cause.
std::string Error::debug() const {
  switch (kind()) {
    case Kind::ErrParamTypeUnhandled: return fmt::format("ErrParamTypeUnhandled {{ typ: {} }}", value());
    case Kind::ErrShortBuffer: return fmt::format("ErrShortBuffer {{ size: {} }}", value());
    case Kind::ErrNetConnReadError:
    case Kind::ErrNetConnWriteError: return kind_name(kind());
    default: return ErrorBase::debug();
  }
}

}  // namespace sctp
