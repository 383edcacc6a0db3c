// Signed, timestamped signalling messages: the envelope {"MessageWithTime", "MAC"} whose MAC is
// HMAC-SHA256 over the inner {"Timestamp", "Message"} text, keyed with the pre-shared key.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace ferrylink {

// How far a signed message's timestamp may lie from the receiver's clock, either way.
inline constexpr int64_t kFreshnessWindowMicros = 15'000'000;

struct TimedMessage {
  std::string timestamp;  // "Timestamp": microseconds since 1970 in decimal
  std::string message;    // "Message"

  // Stamped with the wall clock now (or at `when`).
  static TimedMessage create(std::string message);
  static TimedMessage create(std::string message, std::chrono::system_clock::time_point when);

  // {"Timestamp":"...","Message":"..."}, compact.
  std::string to_json() const;
  static Result<TimedMessage> from_json(std::string_view text);
};

struct HashAuthenticatedMessage {
  std::string message_with_time;  // "MessageWithTime": the signed JSON text of a TimedMessage
  std::string mac;                // "MAC": 64 lower-case hexadecimal digits

  // {"MessageWithTime":"...","MAC":"..."}, compact.
  std::string to_json() const;
  static Result<HashAuthenticatedMessage> from_json(std::string_view text);
};

// Microseconds since 1970 of a wall-clock time, rounded down.
int64_t unix_micros(std::chrono::system_clock::time_point t);

// HMAC-SHA256 of `data` keyed with `key`.
std::array<uint8_t, 32> hmac_sha256(std::string_view key, std::string_view data);

// Signs with the pre-shared key. Refuses an absent or empty key.
Result<HashAuthenticatedMessage> sign_timed_message(TimedMessage msg, const std::optional<std::string>& peer_psk);

// Checks the MAC over the received text and reads the inner message. Refuses an absent or
// empty key, a MAC that is not hexadecimal, a MAC that does not match, and an inner text that
// is not a TimedMessage.
Result<TimedMessage> verify_hash_authenticated_message(HashAuthenticatedMessage msg,
                                                       const std::optional<std::string>& peer_psk);

// Yields the message text when its timestamp lies within the window around now: older than
// or exactly 15 s is refused, and so is more than 15 s ahead.
Result<std::string> check_message_freshness(TimedMessage msg);
Result<std::string> check_message_freshness(TimedMessage msg, std::chrono::system_clock::time_point now);

}  // namespace ferrylink
