/*
 * Renders an rtp::Error as text in two forms: message() gives the readable sentence and debug()
 * names the kind with its payload. Kinds without a payload expand from the shared kind list. The
 * remaining cases read their payload back with get<T>() of the type the matching factory stored.
 */
#include "rtp/src/error.hpp"

#include <fmt/format.h>

namespace rtp {

std::string Error::message() const {
  switch (kind()) {
    FL_RTP_ERROR_UNIT(FL_ERROR_TEXT_CASE)
    case Kind::StapASizeLargerThanBuffer: {
      auto* s = get<StapASizes>();
      return fmt::format("STAP-A declared size({}) is larger than buffer({})", s->declared, s->buffer);
    }
    case Kind::NaluTypeIsNotHandled:
      return fmt::format("nalu type {} is currently not handled", *get<uint8_t>());
    case Kind::Util: return get<util::Error>()->message();
    case Kind::Other: return *get<std::string>();
  }
  // Reached only for a kind value outside the enumerators, which yields an empty string.
  return {};
}

std::string Error::debug() const {
  switch (kind()) {
    FL_RTP_ERROR_UNIT(FL_ERROR_NAME_CASE)
    case Kind::StapASizeLargerThanBuffer: {
      auto* s = get<StapASizes>();
      return fmt::format("StapASizeLargerThanBuffer({}, {})", s->declared, s->buffer);
    }
    case Kind::NaluTypeIsNotHandled: return fmt::format("NaluTypeIsNotHandled({})", *get<uint8_t>());
    case Kind::Util: return "Util(" + get<util::Error>()->debug() + ")";
    case Kind::Other: return "Other(" + util::debug_quote(*get<std::string>()) + ")";
  }
  return {};
}

}  // namespace rtp
