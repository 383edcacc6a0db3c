/*
 * Renders interceptor errors as text. message gives plain text and debug a form named after the
 * kind; the payload-free kinds expand from the error table, while the wrapped kinds delegate to
 * the inner error or quote the stored text.
 */
#include "interceptor/src/error.hpp"

namespace interceptor {

std::string Error::message() const {
  switch (kind()) {
    FL_INTERCEPTOR_ERROR_UNIT(FL_ERROR_TEXT_CASE)
    case Kind::Srtp: return get<srtp::Error>()->message();
    case Kind::Rtcp: return get<rtcp::Error>()->message();
    case Kind::Rtp: return get<rtp::Error>()->message();
    case Kind::Util: return get<util::Error>()->message();
    case Kind::Other: return *get<std::string>();
  }
  // Reached only when no case returned, and it gives an empty string.
  return {};
}

std::string Error::debug() const {
  switch (kind()) {
    FL_INTERCEPTOR_ERROR_UNIT(FL_ERROR_NAME_CASE)
    case Kind::Srtp: return "Srtp(" + get<srtp::Error>()->debug() + ")";
    case Kind::Rtcp: return "Rtcp(" + get<rtcp::Error>()->debug() + ")";
    case Kind::Rtp: return "Rtp(" + get<rtp::Error>()->debug() + ")";
    case Kind::Util: return "Util(" + get<util::Error>()->debug() + ")";
    case Kind::Other: return "Other(" + util::debug_quote(*get<std::string>()) + ")";
  }
  return {};
}

}  // namespace interceptor
