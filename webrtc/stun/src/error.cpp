/*
 * Gives the STUN error its text, debug form, cause and payload equality, on top of
 * util::ErrorBase.
 */
#include "stun/src/error.hpp"

#include "util/src/utf8.hpp"

namespace stun {

FL_ERROR_KIND_NAME(ErrorKind, FL_STUN_ERROR_UNIT, FL_STUN_ERROR_PAYLOAD)

bool detail::util_errors_equal(const util::Error& a, const util::Error& b) {
  // Kinds must match first. Std never compares equal, not even to itself, and Io compares only the
  // kinds of the wrapped I/O errors.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case util::Error::Kind::Std: return false;  // boxed foreign errors have no equality
    case util::Error::Kind::Io: return a.io_error()->kind() == b.io_error()->kind();
    default: return a == b;
  }
}

std::string Error::message() const {
  switch (kind()) {
    FL_STUN_ERROR_UNIT(FL_ERROR_TEXT_CASE)
    case Kind::Url: return "url parse: " + text();
    // The Utf8 text is built from the stored Utf8Failure rather than from a string payload.
    case Kind::Utf8: return "utf8: " + util::utf8_failure_text(*get<util::Utf8Failure>());
    case Kind::MpscSend: return "mpsc send: " + text();
    case Kind::Other:
    case Kind::Io:
    case Kind::Util: return ErrorBase::message();
  }
  return {};
}

std::string Error::debug() const {
  if (kind() == Kind::Utf8) return "Utf8(" + util::utf8_failure_debug(*get<util::Utf8Failure>()) + ")";
  return ErrorBase::debug();
}

std::shared_ptr<const util::ErrorInterface> Error::cause() const {
  switch (kind()) {
    // Url reports a leaf cause that carries the parser's text.
    case Kind::Url: return std::make_shared<util::LeafError>(text(), "ParseError");
    case Kind::Utf8: return util::utf8_failure_cause(*get<util::Utf8Failure>());
    default: return ErrorBase::cause();
  }
}

}  // namespace stun
