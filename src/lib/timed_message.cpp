/*
 * Signs and checks timestamped signalling messages. A sender stamps its text with
 * TimedMessage::create and signs the exact JSON from to_json with sign_timed_message. The receiver
 * reads the envelope and checks the HMAC over the received text before it parses the inner JSON,
 * then calls check_message_freshness to compare the timestamp with its clock. Both message types
 * share read_pair and write_pair and differ only in their table of field names, and the MAC goes
 * through OpenSSL's EVP_MAC interface with one algorithm object fetched for the whole process.
 */
#include "lib/timed_message.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdlib>
#include <cstdio>

#include "lib/codec.hpp"
#include "webrtc/src/json.hpp"

namespace ferrylink {

namespace {

// The order matters: the from_json functions take index 0 as the first field here and index 1 as
// the second.
constexpr std::array<std::string_view, 2> kTimedFields = {"Timestamp", "Message"};
constexpr std::array<std::string_view, 2> kEnvelopeFields = {"MessageWithTime", "MAC"};

// The values come back in the order of `fields`, which from_json relies on, and the JSON reader's
// refusal is wrapped as Error::json.
Result<std::vector<std::string>> read_pair(std::string_view text, std::string_view name,
                                           std::span<const std::string_view> fields) {
  auto r = webrtc::json::read_string_struct(text, name, fields);
  if (!r) return std::unexpected(Error::json(r.error()));
  return std::move(*r);
}

// The counterpart of read_pair: {"<first field>":<first>,"<second field>":<second>}, compact.
std::string write_pair(std::span<const std::string_view, 2> fields, std::string_view first, std::string_view second) {
  std::string out;
  out.reserve(2 * (first.size() + second.size()) + 32);  // room for escapes
  out += "{\"";
  out += fields[0];
  out += "\":";
  // The values are written through the JSON writer's string encoding, while the field names are
  // appended as they stand from the constant tables.
  webrtc::json::append_string(out, first);
  out += ",\"";
  out += fields[1];
  out += "\":";
  webrtc::json::append_string(out, second);
  out += '}';
  return out;
}

// Gives the refusal for an absent or empty key, or nullopt when the key may be used; callers run
// it before they dereference peer_psk.
std::optional<Error> check_key(const std::optional<std::string>& peer_psk) {
  if (!peer_psk) return Error::no_peer_psk();
  if (peer_psk->empty()) return Error::empty_peer_psk();
  return std::nullopt;
}

// The HMAC algorithm is fetched once; every computation gets its own keyed context.
EVP_MAC* hmac_algorithm() {
  // A function-local static, so it is fetched once; it may be null if the fetch fails, and
  // hmac_sha256 checks that on every call.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// Aborts the process because hmac_sha256 returns a bare tag and has no way to report an error.
[[noreturn]] void mac_failure() {
  std::fputs("Unable to load the MAC generator.\n", stderr);
  std::abort();
}

}  // namespace

int64_t unix_micros(std::chrono::system_clock::time_point t) {
  // floor rounds towards negative infinity, so a time 1.5 µs before 1970 gives -2, not -1.
  return std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count();
}

TimedMessage TimedMessage::create(std::string message) {
  return create(std::move(message), std::chrono::system_clock::now());
}

TimedMessage TimedMessage::create(std::string message, std::chrono::system_clock::time_point when) {
  // The timestamp is stored as decimal text, which check_message_freshness reads back with
  // parse_i64.
  return TimedMessage{std::to_string(unix_micros(when)), std::move(message)};
}

std::string TimedMessage::to_json() const { return write_pair(kTimedFields, timestamp, message); }

Result<TimedMessage> TimedMessage::from_json(std::string_view text) {
  auto r = read_pair(text, "TimedMessage", kTimedFields);
  if (!r) return std::unexpected(r.error());
  return TimedMessage{std::move((*r)[0]), std::move((*r)[1])};
}

std::string HashAuthenticatedMessage::to_json() const { return write_pair(kEnvelopeFields, message_with_time, mac); }

Result<HashAuthenticatedMessage> HashAuthenticatedMessage::from_json(std::string_view text) {
  auto r = read_pair(text, "HashAuthenticatedMessage", kEnvelopeFields);
  if (!r) return std::unexpected(r.error());
  return HashAuthenticatedMessage{std::move((*r)[0]), std::move((*r)[1])};
}

std::array<uint8_t, 32> hmac_sha256(std::string_view key, std::string_view data) {
  EVP_MAC* alg = hmac_algorithm();
  if (!alg) mac_failure();
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(alg);
  if (!ctx) mac_failure();
  // A writable array because the OSSL_PARAM constructor takes a non-const pointer; a size of 0
  // makes OpenSSL take the string's length.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  // An empty key is passed as one zero byte of length 0: HMAC pads keys with zeros anyway.
  static const unsigned char kNoKey[1] = {0};
  const auto* k = key.empty() ? kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  std::array<uint8_t, 32> tag{};
  size_t len = 0;
  // The chain stops at the first failing step, and the tag must come out exactly 32 bytes; the
  // context is freed before any abort.
  bool ok = EVP_MAC_init(ctx, k, key.size(), params) == 1 &&
            EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
            EVP_MAC_final(ctx, tag.data(), &len, tag.size()) == 1 && len == tag.size();
  EVP_MAC_CTX_free(ctx);
  if (!ok) mac_failure();
  return tag;
}

Result<HashAuthenticatedMessage> sign_timed_message(TimedMessage msg, const std::optional<std::string>& peer_psk) {
  // The MAC covers this exact text, which is sent as it stands, so the receiver checks the bytes
  // it received rather than a re-serialisation.
  std::string text = msg.to_json();
  if (auto bad = check_key(peer_psk)) return std::unexpected(*bad);
  auto tag = hmac_sha256(*peer_psk, text);
  return HashAuthenticatedMessage{std::move(text), hex_encode(tag)};
}

Result<TimedMessage> verify_hash_authenticated_message(HashAuthenticatedMessage msg,
                                                       const std::optional<std::string>& peer_psk) {
  // The MAC is decoded before the key check, so a MAC that is not hexadecimal reports the codec's
  // error even when no key is configured.
  auto received = hex_decode(msg.mac);
  if (!received) return std::unexpected(received.error());
  if (auto bad = check_key(peer_psk)) return std::unexpected(*bad);
  auto tag = hmac_sha256(*peer_psk, msg.message_with_time);
  // The length is compared first, so a short or long MAC counts as a mismatch; CRYPTO_memcmp takes
  // the same time wherever the bytes differ.
  if (received->size() != tag.size() || CRYPTO_memcmp(received->data(), tag.data(), tag.size()) != 0) {
    return std::unexpected(Error::mac_mismatch());
  }
  // The inner JSON is parsed only after the MAC has matched.
  return TimedMessage::from_json(msg.message_with_time);
}

Result<std::string> check_message_freshness(TimedMessage msg) {
  return check_message_freshness(std::move(msg), std::chrono::system_clock::now());
}

Result<std::string> check_message_freshness(TimedMessage msg, std::chrono::system_clock::time_point now) {
  // A timestamp that is not a plain decimal integer, such as "1.5" or " 1", is refused with the
  // parser's error.
  auto stamp = parse_i64(msg.timestamp);
  if (!stamp) return std::unexpected(stamp.error());
  const int64_t current = unix_micros(now);
  // Differences in 128 bits: a timestamp near the ends of the 64-bit range must not wrap.
  const __int128 age = static_cast<__int128>(current) - *stamp;
  // With now at 1 000 000 000 µs, a stamp of 985 000 000 has an age of exactly 15 000 000 and is
  // refused, while 985 000 001 passes; a stamp of 1 015 000 000 passes and 1 015 000 001 is
  // refused.
  if (age >= kFreshnessWindowMicros || -age > kFreshnessWindowMicros) {
    return std::unexpected(Error::message_too_old_or_too_new());
  }
  // Only the inner text is returned; the timestamp is dropped once it has been checked.
  return std::move(msg.message);
}

}  // namespace ferrylink
