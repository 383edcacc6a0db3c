// Fuzz target: the signed signalling envelope {"MessageWithTime", "MAC"}: read, checked against
// a key, and, signed with that key in place of its own MAC, read down to the timed message and
// its freshness (on a fixed clock). The input is also read as a timed message directly.
#include <chrono>
#include <string_view>

#include "lib/codec.hpp"
#include "lib/timed_message.hpp"

namespace {
const std::optional<std::string> kKey = std::string("fuzzing-pre-shared-key");
const auto kNow = std::chrono::system_clock::time_point(std::chrono::microseconds(1'765'000'000'000'000));
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ferrylink;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto env = HashAuthenticatedMessage::from_json(text)) {
    (void)verify_hash_authenticated_message(*env, kKey);
    auto mac = hmac_sha256(*kKey, env->message_with_time);
    env->mac = hex_encode(mac);
    if (auto timed = verify_hash_authenticated_message(*env, kKey)) {
      (void)timed->to_json();
      (void)check_message_freshness(*timed, kNow);
    }
  }
  if (auto timed = TimedMessage::from_json(text)) (void)check_message_freshness(*timed, kNow);
  return 0;
}
