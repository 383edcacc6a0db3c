/*
 * Renders an mDNS Error as user text (message) or as a kind name with its payload (debug). Both
 * switches take their case lines for payload-free kinds from the FL_MDNS_ERROR_UNIT list.
 */
#include "mdns/src/error.hpp"

#include <fmt/format.h>

#include "util/src/utf8.hpp"

namespace mdns {

std::string Error::message() const {
  switch (kind()) {
    FL_MDNS_ERROR_UNIT(FL_ERROR_TEXT_CASE)
    case Kind::Io: return get<util::IoError>()->message();
    case Kind::Utf8: return "utf-8 error: " + util::utf8_failure_text(*get<util::Error::Utf8Failure>());
    case Kind::ParseIp: return "parse addr: " + *get<std::string>();
    case Kind::Other: return *get<std::string>();
  }
  // Reached only for a kind that no case handles; it yields an empty string.
  return {};
}

std::string Error::debug() const {
  switch (kind()) {
    FL_MDNS_ERROR_UNIT(FL_ERROR_NAME_CASE)
    case Kind::Io: return "Io(" + get<util::IoError>()->debug() + ")";
    case Kind::Utf8: return "Utf8(" + util::utf8_failure_debug(*get<util::Error::Utf8Failure>()) + ")";
    case Kind::ParseIp: return "ParseIp(" + util::debug_quote(*get<std::string>()) + ")";
    case Kind::Other: return "Other(" + util::debug_quote(*get<std::string>()) + ")";
  }
  return {};
}

}  // namespace mdns
