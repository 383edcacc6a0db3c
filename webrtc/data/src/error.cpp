/*
 * Renders each data-layer error as text in two forms: message() gives a readable sentence and
 * debug() a form shaped like the kind's name with its payload. Both switch on kind() and read the
 * payload through get<T>(), so the type read in each case must match the one the factory in
 * error.hpp stored for that kind. Wrapped util and sctp errors defer to their own message() or
 * debug().
 */
#include "data/src/error.hpp"

#include <fmt/format.h>

#include "util/src/utf8.hpp"

namespace data {

std::string Error::message() const {
  switch (kind()) {
    case Kind::UnexpectedEndOfBuffer: {
      const auto& s = *get<BufferShortfall>();
      // For unexpected_end_of_buffer(1, 0) this reads "... (expected: 1, actual: 0)".
      return fmt::format("DataChannel message is not long enough to determine type: (expected: {}, actual: {})",
                         s.expected, s.actual);
    }
    case Kind::InvalidMessageType: return fmt::format("Unknown MessageType {}", *get<uint8_t>());
    case Kind::InvalidChannelType: return fmt::format("Unknown ChannelType {}", *get<uint8_t>());
    case Kind::InvalidPayloadProtocolIdentifier:
      return fmt::format("Unknown PayloadProtocolIdentifier {}", *get<uint8_t>());
    case Kind::ErrStreamClosed: return "Stream closed";
    case Kind::Util: return get<util::Error>()->message();
    case Kind::Sctp: return get<sctp::Error>()->message();
    case Kind::Utf8: return "utf-8 error: " + util::utf8_failure_text(*get<util::Error::Utf8Failure>());
    case Kind::New: return *get<std::string>();
  }
  // Reached only for a kind value outside the enumerators, which gives an empty string.
  return {};
}

std::string Error::debug() const {
  switch (kind()) {
    case Kind::UnexpectedEndOfBuffer: {
      const auto& s = *get<BufferShortfall>();
      // The doubled braces are fmt escapes for literal braces, so (1, 0) gives
      // "UnexpectedEndOfBuffer { expected: 1, actual: 0 }".
      return fmt::format("UnexpectedEndOfBuffer {{ expected: {}, actual: {} }}", s.expected, s.actual);
    }
    case Kind::InvalidMessageType: return fmt::format("InvalidMessageType({})", *get<uint8_t>());
    case Kind::InvalidChannelType: return fmt::format("InvalidChannelType({})", *get<uint8_t>());
    case Kind::InvalidPayloadProtocolIdentifier:
      return fmt::format("InvalidPayloadProtocolIdentifier({})", *get<uint8_t>());
    case Kind::ErrStreamClosed: return "ErrStreamClosed";
    case Kind::Util: return "Util(" + get<util::Error>()->debug() + ")";
    case Kind::Sctp: return "Sctp(" + get<sctp::Error>()->debug() + ")";
    case Kind::Utf8: return "Utf8(" + util::utf8_failure_debug(*get<util::Error::Utf8Failure>()) + ")";
    // The text is quoted, so new_("x") gives new("x").
    case Kind::New: return "new(" + util::debug_quote(*get<std::string>()) + ")";
  }
  return {};
}

}  // namespace data
