/*
 * Renders rtcp errors as text: message() gives the listed text, debug() the kind's name, and the
 * Util and Other kinds defer to their payload.
 */
#include "rtcp/src/error.hpp"

namespace rtcp {

std::string Error::message() const {
  switch (kind()) {
    FL_RTCP_ERROR_UNIT(FL_ERROR_TEXT_CASE)
    case Kind::Util: return get<util::Error>()->message();
    case Kind::Other: return *get<std::string>();
  }
  return {};
}

std::string Error::debug() const {
  switch (kind()) {
    FL_RTCP_ERROR_UNIT(FL_ERROR_NAME_CASE)
    case Kind::Util: return "Util(" + get<util::Error>()->debug() + ")";
    case Kind::Other: return "Other(" + util::debug_quote(*get<std::string>()) + ")";
  }
  return {};
}

}  // namespace rtcp
