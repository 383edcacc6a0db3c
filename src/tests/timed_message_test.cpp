/*
 * Tests the authenticated timed-message format. A `TimedMessage` (microsecond timestamp plus body)
 * is written as compact JSON; `sign_timed_message` wraps that text in a `HashAuthenticatedMessage`
 * with a hex HMAC-SHA256; `verify_hash_authenticated_message` checks the MAC and reads the inner
 * message back; and `check_message_freshness` accepts it only within a window around a given time.
 * The tests pin the exact error kinds and messages, the JSON reader's accepted forms, and the
 * strict base64 codec.
 */
#include "lib/timed_message.hpp"

#include <gtest/gtest.h>

#include "lib/codec.hpp"
#include "webrtc/src/json.hpp"
#include "support.hpp"

namespace {

using namespace ferrylink;
using std::chrono::microseconds;
using std::chrono::system_clock;

// Builds an exact instant from microseconds since the epoch, so the tests never depend on the real
// clock.
system_clock::time_point at_micros(int64_t us) { return system_clock::time_point(microseconds(us)); }

TEST(TimedMessage, CompactJsonForm) {
  TimedMessage m{"1700000000123456", "abc"};
  EXPECT_EQ(m.to_json(), R"({"Timestamp":"1700000000123456","Message":"abc"})");
  // 48 bytes is the compact form with no spaces: 1 + 11 + 1 + 18 + 1 + 9 + 1 + 5 + 1.
  EXPECT_EQ(m.to_json().size(), 48u);

  // The extra 999 ns does not change the stamp, so sub-microsecond time is dropped, not rounded.
  auto stamped = TimedMessage::create("x", at_micros(1'700'000'000'123'456) + std::chrono::nanoseconds(999));
  EXPECT_EQ(stamped.timestamp, "1700000000123456");

  // The inner JSON is carried as a string, so its quotes come out escaped. Any 64-character text
  // serves as the MAC here because nothing verifies it.
  HashAuthenticatedMessage env{m.to_json(), std::string(64, 'a')};
  EXPECT_EQ(env.to_json(), R"({"MessageWithTime":"{\"Timestamp\":\"1700000000123456\",\"Message\":\"abc\"}","MAC":")" +
                               std::string(64, 'a') + "\"}");
  auto back = HashAuthenticatedMessage::from_json(env.to_json());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->message_with_time, m.to_json());
}

TEST(TimedMessage, HmacMatchesPublishedVectors) {
  // RFC 4231, test cases 2 and 6 (a key longer than the block is hashed first).
  EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // At 131 bytes, the key is longer than SHA-256's 64-byte block.
  EXPECT_EQ(hex_encode(hmac_sha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// The envelope's bytes and MAC agree with the openssl command line over the same text.
TEST(TimedMessage, EnvelopeMacAgreesWithOpenssl) {
  fltest::TempDir dir;
  // The keys are short, longer than a block, and non-ASCII UTF-8 with quotes and a space.
  const std::string keys[] = {"secret", std::string(100, 'k'), "p\xc3\xa4ss \"quoted\""};
  for (const auto& key : keys) {
    TimedMessage m{"1700000000000001", "eyJ0eXBlIjoib2ZmZXIiLCJzZHAiOiJ2PTBcclxuIn0="};
    auto env = sign_timed_message(m, key);
    ASSERT_TRUE(env.has_value());
    // The signed text goes through a file so that openssl reads exactly the bytes that were
    // signed.
    std::string file = dir.write("msg", env->message_with_time);
    // Passing the key as hex delivers its exact bytes to openssl, with no quoting or encoding
    // trouble. With `-r`, the output begins with the 64 hex digits of the digest.
    auto r = fltest::run_process({"openssl", "dgst", "-sha256", "-mac", "HMAC", "-macopt",
                                  "hexkey:" + hex_encode(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size())),
                                  "-r", file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, 64), env->mac) << r.out;
    EXPECT_EQ(env->to_json(), "{\"MessageWithTime\":" + webrtc::json::quote(m.to_json()) + ",\"MAC\":\"" + env->mac + "\"}");
  }
}

TEST(TimedMessage, SigningIsDeterministicAndRefusesMissingOrEmptyKey) {
  TimedMessage m{"1", "abc"};
  auto a = sign_timed_message(m, "k");
  auto b = sign_timed_message(m, "k");
  ASSERT_TRUE(a && b);
  // The timestamp is fixed in `m`, so equal key and text must give equal envelopes.
  EXPECT_EQ(a->to_json(), b->to_json());
  EXPECT_EQ(sign_timed_message(m, std::nullopt).error().message(), "No peer PSK provided.");
  EXPECT_EQ(sign_timed_message(m, "").error().message(), "Empty peer PSK is not allowed.");
}

TEST(TimedMessage, VerificationRefusals) {
  const std::string key = "psk";
  TimedMessage m{"1700000000000000", "hello"};
  auto good = *sign_timed_message(m, key);
  std::string upper = good.mac;
  // Upper-casing the MAC must still verify, because hex decoding ignores case.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string tampered = good.message_with_time;
  // The inner text ends in `hello"}`, so size − 3 is the final `o`. The body becomes `hellX`,
  // which is still valid JSON, so only the MAC comparison can fail.
  tampered[tampered.size() - 3] = 'X';

  struct Case {
    const char* name;
    HashAuthenticatedMessage env;
    std::optional<std::string> key;
    std::optional<Error::Kind> kind;  // none: accepted
    std::string message;
  };
  // Taken together, the cases show the order of checks. Hex decoding comes first ("no key, odd
  // MAC" reports odd length, not the missing key), then the key, then the comparison. A MAC of the
  // wrong even length decodes and fails as a mismatch.
  const Case cases[] = {
      {"good", good, key, std::nullopt, ""},
      {"upper-case MAC", {good.message_with_time, upper}, key, std::nullopt, ""},
      {"63 digits", {good.message_with_time, good.mac.substr(1)}, key, Error::Kind::OddLength, "Odd number of digits"},
      {"62 digits", {good.message_with_time, good.mac.substr(2)}, key, Error::Kind::MacMismatch, "MAC tag mismatch"},
      {"66 digits", {good.message_with_time, good.mac + "00"}, key, Error::Kind::MacMismatch, "MAC tag mismatch"},
      {"empty MAC", {good.message_with_time, ""}, key, Error::Kind::MacMismatch, "MAC tag mismatch"},
      {"not hex", {good.message_with_time, "zz" + good.mac.substr(2)}, key, Error::Kind::InvalidHexCharacter,
       "Invalid character 'z' at position 0"},
      {"tampered", {tampered, good.mac}, key, Error::Kind::MacMismatch, "MAC tag mismatch"},
      {"other key", good, std::string("psk2"), Error::Kind::MacMismatch, "MAC tag mismatch"},
      {"no key, odd MAC", {good.message_with_time, "abc"}, std::nullopt, Error::Kind::OddLength, "Odd number of digits"},
      {"no key", good, std::nullopt, Error::Kind::NoPeerPsk, "No peer PSK provided."},
      // Anyone can compute a MAC with an empty key: it authenticates nothing.
      {"empty key", {good.message_with_time, hex_encode(hmac_sha256("", good.message_with_time))}, std::string(),
       Error::Kind::EmptyPeerPsk, "Empty peer PSK is not allowed."},
  };
  for (const auto& c : cases) {
    auto r = verify_hash_authenticated_message(c.env, c.key);
    if (!c.kind) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->message, "hello");
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), *c.kind) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // A correctly signed inner text that is not a TimedMessage is refused by the JSON reader.
  HashAuthenticatedMessage junk{R"({"Timestamp":"1"})", hex_encode(hmac_sha256(key, R"({"Timestamp":"1"})"))};
  auto r = verify_hash_authenticated_message(junk, key);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "missing field `Message` at line 1 column 17");
}

TEST(TimedMessage, ReadingEnvelopes) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: accepted
  };
  // An object may list its fields in any order and carry unknown fields, and a two-element array
  // is accepted too. Missing or duplicate fields, wrong lengths, trailing data and wrong types are
  // refused. A duplicate is reported at column 42, the end of its value.
  const Case cases[] = {
      {R"({"MAC":"ab","Extra":[1,2],"MessageWithTime":"m"})", nullptr},
      {R"(["m","ab"])", nullptr},
      {R"({"MessageWithTime":"m"})", "missing field `MAC` at line 1 column 23"},
      {R"({"MessageWithTime":"m","MAC":"a","MAC":"b"})", "duplicate field `MAC` at line 1 column 42"},
      {R"(["m"])", "invalid length 1, expected struct HashAuthenticatedMessage with 2 elements at line 1 column 5"},
      {R"(["m","a","b"])", "trailing characters at line 1 column 12"},
      {R"(7)", "invalid type: integer `7`, expected struct HashAuthenticatedMessage at line 1 column 1"},
      {R"({"MessageWithTime":1,"MAC":"a"})", "invalid type: integer `1`, expected a string at line 1 column 20"},
  };
  for (const auto& c : cases) {
    auto r = HashAuthenticatedMessage::from_json(c.json);
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error().message();
      EXPECT_EQ(r->message_with_time, "m");
      EXPECT_EQ(r->mac, "ab");
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // The array form of `TimedMessage` likewise needs exactly two elements.
  auto t = TimedMessage::from_json(R"(["1"])");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "invalid length 1, expected struct TimedMessage with 2 elements at line 1 column 5");
}

TEST(TimedMessage, FreshnessWindowBoundaries) {
  const int64_t now = 1'700'000'000'000'000;
  struct Case {
    std::string stamp;
    const char* error;  // nullptr: accepted
  };
  // The window is 15 s (15,000,000 µs) on each side. Exactly 15 s old is refused but exactly 15 s
  // ahead is accepted. A leading "+" parses, while blanks do not. The stamp must fit a signed
  // 64-bit integer: the extreme values parse and are then refused as stale or future, and one
  // beyond them fails to parse.
  const Case cases[] = {
      {std::to_string(now), nullptr},
      {std::to_string(now - 15'000'000), "Message too old or new"},
      {std::to_string(now - 15'000'000 + 1), nullptr},
      {std::to_string(now + 15'000'000), nullptr},
      {std::to_string(now + 15'000'001), "Message too old or new"},
      {"+" + std::to_string(now), nullptr},
      {" " + std::to_string(now), "invalid digit found in string"},
      {std::to_string(now) + " ", "invalid digit found in string"},
      {"", "cannot parse integer from empty string"},
      {"-", "invalid digit found in string"},
      {"9223372036854775807", "Message too old or new"},
      {"9223372036854775808", "number too large to fit in target type"},
      {"-9223372036854775808", "Message too old or new"},
      {"-9223372036854775809", "number too small to fit in target type"},
  };
  for (const auto& c : cases) {
    auto r = check_message_freshness(TimedMessage{c.stamp, "body"}, at_micros(now));
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.stamp << ": " << r.error().message();
      EXPECT_EQ(*r, "body");
    } else {
      ASSERT_FALSE(r.has_value()) << c.stamp;
      EXPECT_EQ(r.error().message(), c.error) << c.stamp;
    }
  }
  auto old = check_message_freshness(TimedMessage{"0", ""}, at_micros(now));
  // `debug()` gives the error kind's name, which differs from the user-facing message.
  EXPECT_EQ(old.error().debug(), "MessageTooOldOrTooNewError");
  // A message stamped just now by the real clock is fresh.
  EXPECT_TRUE(check_message_freshness(TimedMessage::create("x")).has_value());
}

TEST(Codec, StrictBase64) {
  struct Case {
    std::string text;
    std::optional<std::string> decoded;
  };
  // Decoding is strict: padding is required; whitespace, extra or inner padding, nonzero leftover
  // bits and the URL-safe alphabet are refused.
  const Case cases[] = {
      {"", std::string()},
      {"YQ==", std::string("a")},
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"+/8=", std::string("\xfb\xff")},
      {"YQ", std::nullopt},          // padding missing
      {"YQ==\n", std::nullopt},      // line break
      {"Y Q==", std::nullopt},       // blank
      {"YR==", std::nullopt},        // non-zero bits after the data
      {"YWJ=", std::nullopt},        // likewise
      {"Y===", std::nullopt},        // too much padding
      {"YQ==YQ==", std::nullopt},    // padding in the middle
      {"-_8=", std::nullopt},        // URL-safe alphabet
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_EQ(r.has_value(), c.decoded.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(std::string(r->begin(), r->end()), *c.decoded);
      // Re-encoding each accepted text must give it back unchanged, so every decoded input has
      // exactly one encoding.
      EXPECT_EQ(base64_encode(*c.decoded), c.text);
    }
  }
}

}  // namespace
