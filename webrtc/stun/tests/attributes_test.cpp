// Typed attributes, MESSAGE-INTEGRITY and FINGERPRINT.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "stun/src/stun.hpp"
#include "util/src/byteorder.hpp"

namespace {

using namespace stun;

// Decodes the builder's raw bytes into a fresh Message, so assertions read attributes as a
// receiver would rather than the list the builder kept; a failed decode is recorded as a test
// failure, but the message is still returned.
Message decoded(const Message& built) {
  Message m;
  EXPECT_TRUE(m.decode_from(built.raw));
  return m;
}

// Each size case sits on a limit: USERNAME passes at 513 bytes and fails at 514, NONCE passes at
// 763 and fails at 764, REALM fails at 764, SOFTWARE passes at 763. ERROR-CODE and an unregistered
// code are refused as text types, and the message names the type or gives its hex form.
TEST(StunTextAttribute, LimitsAndUnsupportedTypes) {
  struct Case {
    AttrType t;
    size_t size;
    std::optional<Error> error;
  };
  const Case cases[] = {
      {kAttrUsername, 513, std::nullopt},
      {kAttrUsername, 514, Error(Error::Kind::ErrAttributeSizeOverflow)},
      {kAttrNonce, 763, std::nullopt},
      {kAttrNonce, 764, Error(Error::Kind::ErrAttributeSizeOverflow)},
      {kAttrRealm, 764, Error(Error::Kind::ErrAttributeSizeOverflow)},
      {kAttrSoftware, 763, std::nullopt},
      {kAttrErrorCode, 1, Error::other("Unsupported AttrType ERROR-CODE")},
      {AttrType(0x1234), 1, Error::other("Unsupported AttrType 0x1234")},
  };
  for (const auto& c : cases) {
    Message m;
    ASSERT_TRUE(m.build({&kBindingRequest}));
    const TextAttribute a(c.t, std::string(c.size, 'x'));
    auto r = a.add_to(m);
    // A refused attribute must leave nothing behind: the list stays empty and raw keeps only the
    // 20-byte header that build wrote.
    if (c.error) {
      ASSERT_FALSE(r) << c.t << " " << c.size;
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_TRUE(m.attributes.empty());
      EXPECT_EQ(m.raw.size(), 20u);
    } else {
      ASSERT_TRUE(r) << c.t << " " << c.size;
      // Success is judged after an encode and decode round trip, not only by add_to's result.
      auto back = TextAttribute::get_from_as(decoded(m), c.t);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->text, a.text);
    }
  }
  // The reader checks the type first: an unsupported type fails with the same message even on an
  // empty message, while a supported but absent type gives ErrAttributeNotFound.
  Message m;
  EXPECT_EQ(TextAttribute::get_from_as(m, kAttrErrorCode).error(), Error::other("Unsupported AttrType ERROR-CODE"));
  EXPECT_EQ(TextAttribute::get_from_as(m, kAttrRealm).error(), Error::Kind::ErrAttributeNotFound);
}

// Bytes go in through Message::add, which skips TextAttribute's checks, so only the reader can
// catch them. valid_up_to is the index of the first bad byte; error_len is the length of the
// invalid sequence, or none when the input ends inside a sequence, as e3 83 after "ab" does.
TEST(StunTextAttribute, RejectsInvalidUtf8WithThePosition) {
  struct Case {
    std::vector<uint8_t> bytes;
    size_t valid_up_to;
    std::optional<size_t> error_len;
  };
  const Case cases[] = {
      {{'a', 0xff, 'b'}, 1, 1},
      {{'a', 'b', 0xe3, 0x83}, 2, std::nullopt},  // cut short
      {{0xe3, 0x28, 0xa1}, 0, 1},
      {{0xed, 0xa0, 0x80}, 0, 1},  // surrogate
      {{0xf0, 0x90, 0x28, 0x80}, 0, 2},
  };
  for (const auto& c : cases) {
    Message m;
    m.add(kAttrNonce, c.bytes);
    auto r = TextAttribute::get_from_as(m, kAttrNonce);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::utf8({c.bytes, c.valid_up_to, c.error_len})) << r.error().message();
  }
}

TEST(StunXorAddress, KnownValueAndIdDependenceForIpv6) {
  Message m;
  const XorMappedAddress a(util::asio::ip::make_address("192.0.2.1"), 32853);
  ASSERT_TRUE(a.add_to(m));
  EXPECT_EQ(m.attributes[0].value, (std::vector<uint8_t>{0x00, 0x01, 0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43}));

  // IPv6 addresses are XORed with the cookie and the transaction id, so two random ids must give
  // different encoded values that still decode to the same address.
  const XorMappedAddress v6(util::asio::ip::make_address("2001:db8::1"), 5000);
  Message m1, m2;
  const auto id1 = TransactionId::random(), id2 = TransactionId::random();
  ASSERT_TRUE(m1.build({&kBindingSuccess, &id1, &v6}));
  ASSERT_TRUE(m2.build({&kBindingSuccess, &id2, &v6}));
  EXPECT_NE(m1.attributes[0].value, m2.attributes[0].value);
  EXPECT_EQ(*XorMappedAddress::get_from(decoded(m1)), v6);
  EXPECT_EQ(*XorMappedAddress::get_from(decoded(m2)), v6);
}

// four_bytes has family and port but no address, and empty has nothing, so both end early. The
// family is read as 16 bits, so 01 01 shows as 257. Six IPv4 address bytes are too many, but two
// are accepted: a1 47 gives port 32853, e1 12 XOR 21 12 gives 192.0, and the absent bytes come out
// as 0.0.
TEST(StunXorAddress, ReadFailuresAndShortAddresses) {
  struct Case {
    const char* name;
    std::vector<uint8_t> value;
    std::optional<Error> error;
    const char* ip;
  };
  const Case cases[] = {
      {"four_bytes", {0, 1, 0, 0}, Error(Error::Kind::ErrUnexpectedEof), nullptr},
      {"empty", {}, Error(Error::Kind::ErrUnexpectedEof), nullptr},
      {"family3", {0, 3, 0, 0, 1, 2, 3, 4}, Error::other("bad value 3"), nullptr},
      {"family_high_byte", {1, 1, 0, 0, 1, 2, 3, 4}, Error::other("bad value 257"), nullptr},
      {"v4_six_byte_address", {0, 1, 0, 0, 1, 2, 3, 4, 5, 6}, Error(Error::Kind::ErrAttributeSizeOverflow), nullptr},
      {"v4_two_byte_address", {0, 1, 0xa1, 0x47, 0xe1, 0x12}, std::nullopt, "192.0.0.0"},
  };
  for (const auto& c : cases) {
    Message m;
    m.add(kAttrXorMappedAddress, c.value);
    auto r = XorMappedAddress::get_from(m);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->ip, util::asio::ip::make_address(c.ip)) << c.name;
      EXPECT_EQ(r->port, 32853) << c.name;
    }
  }
  Message m;
  EXPECT_EQ(XorMappedAddress::get_from(m).error(), Error::Kind::ErrAttributeNotFound);
}

// The code is the third byte times 100 plus the fourth, e.g. 4 and 38 give 438, and the reason
// phrase follows. Fewer than four bytes fails with ErrUnexpectedEof. The class byte is used whole,
// so 0x0C and 1 give 12*100+1 = 1201. Bad UTF-8 in the reason becomes U+FFFD (EF BF BD) instead of
// an error.
TEST(StunErrorCodeAttribute, ReadsClassTimesHundredPlusNumber) {
  struct Case {
    std::vector<uint8_t> value;
    std::optional<ErrorCode> code;
    std::string text;
  };
  const Case cases[] = {
      {{0, 0, 4, 38, 'S', 't', 'a', 'l', 'e'}, 438, "438: Stale"},
      {{0, 0, 4}, std::nullopt, ""},
      {{}, std::nullopt, ""},
      {{0, 0, 0x0C, 1}, 1201, "1201: "},
      {{0, 0, 4, 1, 'a', 0xff, 'b'}, 401, "401: a\xEF\xBF\xBD" "b"},  // reason not UTF-8: no failure
  };
  for (const auto& c : cases) {
    Message m;
    m.add(kAttrErrorCode, c.value);
    auto r = ErrorCodeAttribute::get_from(m);
    if (!c.code) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Error::Kind::ErrUnexpectedEof);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, *c.code);
    EXPECT_EQ(r->to_string(), c.text);
  }
}

// A signed binding request with MESSAGE-INTEGRITY then FINGERPRINT at the end; the integrity
// setter is kept so tests can check with the same short-term key.
struct Signed {
  Message built;
  MessageIntegrity integrity = MessageIntegrity::new_short_term("secret");
  Signed() {
    const auto id = TransactionId::random();
    const TextAttribute user(kAttrUsername, "user:name");
    const XorMappedAddress addr(util::asio::ip::make_address("10.1.2.3"), 9);
    EXPECT_TRUE(built.build({&kBindingRequest, &id, &user, &addr, &integrity, &kFingerprint}));
  }
};

TEST(StunMessageIntegrity, RoundTripsAndDetectsEveryChangeBeforeIt) {
  Signed s;
  EXPECT_TRUE(s.integrity.check(decoded(s.built)));
  EXPECT_EQ(MessageIntegrity::new_short_term("other").check(decoded(s.built)).error(),
            Error::Kind::ErrIntegrityMismatch);

  // The message ends with a 24-byte MESSAGE-INTEGRITY (4-byte header plus 20-byte HMAC) and an
  // 8-byte FINGERPRINT, so mi_at is where the integrity header starts; bytes 2 to 7, the length
  // and the cookie, are not flipped.
  const size_t mi_at = s.built.raw.size() - 8 - 24;
  // Flip each byte of the type, the transaction id and every attribute before the integrity.
  std::vector<size_t> positions{0, 1};
  for (size_t i = 8; i < mi_at; ++i) positions.push_back(i);
  for (size_t i : positions) {
    Message m;
    auto raw = s.built.raw;
    raw[i] ^= 0x01;
    if (!m.decode_from(raw)) continue;  // a flipped attribute length may no longer decode
    auto r = s.integrity.check(m);
    ASSERT_FALSE(r) << "byte " << i;
    // A flipped attribute length can shift where later attributes are parsed, so the integrity
    // attribute may no longer be found; either error counts as detection.
    EXPECT_TRUE(r.error() == Error::Kind::ErrIntegrityMismatch || r.error() == Error::Kind::ErrAttributeNotFound)
        << "byte " << i;
  }
}

// Flipping the last byte changes only the FINGERPRINT value, yet the integrity check reports
// ErrFingerprintMismatch, so it verifies a following FINGERPRINT as well as the HMAC.
TEST(StunMessageIntegrity, FingerprintAfterItIsVerifiedToo) {
  Signed s;
  auto raw = s.built.raw;
  raw.back() ^= 0x01;
  Message m;
  ASSERT_TRUE(m.decode_from(raw));
  EXPECT_EQ(s.integrity.check(m).error(), Error::Kind::ErrFingerprintMismatch);
  EXPECT_EQ(Fingerprint::check(m).error(), Error::Kind::ErrFingerprintMismatch);
}

// A 19-byte value, one short of an HMAC, counts as a mismatch rather than a read error.
TEST(StunMessageIntegrity, ShortValueNeverMatchesAndMissingIsNotFound) {
  Message m;
  m.add(kAttrMessageIntegrity, std::vector<uint8_t>(19, 0));
  EXPECT_EQ(MessageIntegrity().check(m).error(), Error::Kind::ErrIntegrityMismatch);
  Message empty;
  EXPECT_EQ(MessageIntegrity().check(empty).error(), Error::Kind::ErrAttributeNotFound);
}

// add_to refuses when FINGERPRINT is already present, and the raw bytes must stay exactly as they
// were.
TEST(StunMessageIntegrity, RefusesToFollowAFingerprint) {
  Message m;
  ASSERT_TRUE(m.build({&kBindingRequest, &kFingerprint}));
  const auto before = m.raw;
  EXPECT_EQ(MessageIntegrity::new_short_term("x").add_to(m).error(), Error::Kind::ErrFingerprintBeforeIntegrity);
  EXPECT_EQ(m.raw, before);
}

// The expected long-term key is MD5 of "user:realm:pass", made here with OpenSSL's EVP_Digest; an
// empty realm still keeps both colons, and a short-term key is the password bytes unchanged.
TEST(StunMessageIntegrity, LongTermKeyIsMd5OfTheJoinedCredentials) {
  auto md5 = [](std::string_view s) {
    std::vector<uint8_t> out(16);
    unsigned n = 0;
    EVP_Digest(s.data(), s.size(), out.data(), &n, EVP_md5(), nullptr);
    return out;
  };
  EXPECT_EQ(MessageIntegrity::new_long_term("user", "realm", "pass").key(), md5("user:realm:pass"));
  EXPECT_EQ(MessageIntegrity::new_long_term("user", "", "pass").key(), md5("user::pass"));
  EXPECT_EQ(MessageIntegrity::new_short_term("pw").key(), (std::vector<uint8_t>{'p', 'w'}));
}

// Checking three times, from a copy and from the original, must give the same result, so check may
// not keep state that alters later calls; a default-constructed integrity must also sign and
// verify its own message.
TEST(StunMessageIntegrity, CopiesAndReuseGiveTheSameCode) {
  Signed s;
  const MessageIntegrity copy = s.integrity;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(copy.check(decoded(s.built)));
    EXPECT_TRUE(s.integrity.check(decoded(s.built)));
  }
  MessageIntegrity empty;
  Message m;
  ASSERT_TRUE(m.build({&kBindingRequest, &empty}));
  EXPECT_TRUE(empty.check(decoded(m)));
}

TEST(StunFingerprint, MissingIsNotFound) {
  Message m;
  EXPECT_EQ(Fingerprint::check(m).error(), Error::Kind::ErrAttributeNotFound);
}

}  // namespace
