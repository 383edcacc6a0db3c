// The sample messages of RFC 5769: decoded and checked, and rebuilt byte for byte.
#include <gtest/gtest.h>

#include "stun/src/stun.hpp"
#include "util/src/byteorder.hpp"

namespace {

using namespace stun;

// Turns hex text into bytes, pairing digits and skipping every other character, spaces included.
// Only lowercase letters count as digits, and a lone trailing digit is dropped.
std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (hi < 0) hi = v;
    else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// Adjacent literals join without a space, as in "20" "80", which hex() still splits into the right
// pairs because it counts digits, not words.
const std::vector<uint8_t> kRequest = hex(
    "00 01 00 58 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 10 53 54 55 4e 20 74 65 73 74 20 63 6c 69 65 6e 74"
    "00 24 00 04 6e 00 01 ff"
    "80 29 00 08 93 2f f9 b1 51 26 3b 36"
    "00 06 00 09 65 76 74 6a 3a 68 36 76 59 20 20 20"
    "00 08 00 14 9a ea a7 0c bf d8 cb 56 78 1e f2 b5 b2 d3 f2 49 c1 b5 71 a2"
    "80 28 00 04 e5 7a 3b cf");

const std::vector<uint8_t> kResponseV4 = hex(
    "01 01 00 3c 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 08 00 01 a1 47 e1 12 a6 43"
    "00 08 00 14 2b 91 f5 99 fd 9e 90 c3 8c 74 89 f9 2a f9 ba 53 f0 6b e7 d7"
    "80 28 00 04 c0 7d 4c 96");

const std::vector<uint8_t> kResponseV6 = hex(
    "01 01 00 48 21 12 a4 42 b7 e7 a7 01 bc 34 d6 86 fa 87 df ae"
    "80 22 00 0b 74 65 73 74 20 76 65 63 74 6f 72 20"
    "00 20 00 14 00 02 a1 47 01 13 a9 fa a5 d3 f1 79 bc 25 f4 b5 be d2 b9 d9"
    "00 08 00 14 a3 82 95 4e 4b e6 7b f1 17 84 c9 7c 82 92 c2 75 bf e3 ed 41"
    "80 28 00 04 c8 fb 0b 4c");

const std::vector<uint8_t> kLongTermRequest = hex(
    "00 01 00 60 21 12 a4 42 78 ad 34 33 c6 ad 72 c0 29 da 41 2e"
    "00 06 00 12 e3 83 9e e3 83 88 e3 83 aa e3 83 83 e3 82 af e3 82 b9 00 00"
    "00 15 00 1c 66 2f 2f 34 39 39 6b 39 35 34 64 36 4f 4c 33 34 6f 4c 39 46 53 54 76 79 36 34 73 41"
    "00 14 00 0b 65 78 61 6d 70 6c 65 2e 6f 72 67 00"
    "00 08 00 14 f6 70 24 65 6d d6 4a 3e 02 b8 e0 71 2e 85 c9 a2 8c a8 96 66");

constexpr std::string_view kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";
// "マトリックス", and the password "The\u00adM\u00aatr\u2168x" after SASLprep.
constexpr std::string_view kLongTermUser = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
// Given already in its SASLprep form; nothing here runs SASLprep.
constexpr std::string_view kLongTermPassword = "TheMatrIX";

// The transaction id is bytes 8 to 19; copying it lets a rebuild match the sample byte for byte.
TransactionId tid_of(const std::vector<uint8_t>& raw) {
  TransactionId id;
  std::memcpy(id.bytes.data(), raw.data() + 8, 12);
  return id;
}

// Appends a raw attribute and fills its padding with spaces, as the RFC's samples do.
class SpacePadded final : public Setter {
 public:
  SpacePadded(AttrType t, std::vector<uint8_t> v) : t_(t), v_(std::move(v)) {}
  // Overwrites the (4 - n % 4) % 4 padding bytes after the value with spaces: "evtj:h6vY" has 9
  // bytes, so 3 spaces; a 16-byte SOFTWARE has none. Only padding changes, so lengths stay as add
  // wrote them.
  Result<void> add_to(Message& m) const override {
    m.add(t_, v_);
    for (size_t i = m.raw.size() - ((4 - v_.size() % 4) % 4); i < m.raw.size(); ++i) m.raw[i] = ' ';
    return {};
  }

 private:
  AttrType t_;
  std::vector<uint8_t> v_;
};

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Rfc5769, SampleRequestDecodesAndChecks) {
  Message m;
  ASSERT_TRUE(m.decode_from(kRequest));
  EXPECT_EQ(m.typ, kBindingRequest);
  // The six are SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME, MESSAGE-INTEGRITY and FINGERPRINT,
  // in the order the next test builds them.
  ASSERT_EQ(m.attributes.size(), 6u);
  auto sw = TextAttribute::get_from_as(m, kAttrSoftware);
  ASSERT_TRUE(sw);
  EXPECT_EQ(sw->text, "STUN test client");
  auto user = TextAttribute::get_from_as(m, kAttrUsername);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->text, "evtj:h6vY");
  EXPECT_TRUE(MessageIntegrity::new_short_term(kShortTermPassword).check(m));
  EXPECT_TRUE(Fingerprint::check(m));
  EXPECT_EQ(MessageIntegrity::new_short_term("wrong").check(m).error(), Error::Kind::ErrIntegrityMismatch);
}

// Rebuilding with the sample's id, order and padding must give the same bytes, so the computed
// integrity and fingerprint values must match the sample's too.
TEST(Rfc5769, SampleRequestBuildsByteForByte) {
  Message m;
  const TransactionId id = tid_of(kRequest);
  const SpacePadded software(kAttrSoftware, bytes_of("STUN test client"));
  const SpacePadded priority(kAttrPriority, {0x6e, 0x00, 0x01, 0xff});
  const SpacePadded controlled(kAttrIceControlled, {0x93, 0x2f, 0xf9, 0xb1, 0x51, 0x26, 0x3b, 0x36});
  const SpacePadded username(kAttrUsername, bytes_of("evtj:h6vY"));
  const auto integrity = MessageIntegrity::new_short_term(kShortTermPassword);
  ASSERT_TRUE(m.build({&kBindingRequest, &id, &software, &priority, &controlled, &username, &integrity, &kFingerprint}));
  EXPECT_EQ(m.raw, kRequest);
}

// raw points at the global sample, so the parameter list holds no copy.
struct ResponseCase {
  const char* name;
  const std::vector<uint8_t>* raw;
  const char* ip;
};

class Rfc5769Response : public testing::TestWithParam<ResponseCase> {};

// Each sample must decode to the plain address at port 32853 and rebuild byte for byte; "test
// vector" has 11 bytes, so one space pads it.
TEST_P(Rfc5769Response, DecodesChecksAndRebuilds) {
  const auto& c = GetParam();
  Message m;
  ASSERT_TRUE(m.decode_from(*c.raw));
  EXPECT_EQ(m.typ, kBindingSuccess);
  auto addr = XorMappedAddress::get_from(m);
  ASSERT_TRUE(addr);
  EXPECT_EQ(addr->ip, util::asio::ip::make_address(c.ip));
  EXPECT_EQ(addr->port, 32853);
  EXPECT_EQ(TextAttribute::get_from_as(m, kAttrSoftware)->text, "test vector");
  const auto integrity = MessageIntegrity::new_short_term(kShortTermPassword);
  EXPECT_TRUE(integrity.check(m));

  Message b;
  const TransactionId id = tid_of(*c.raw);
  const SpacePadded software(kAttrSoftware, bytes_of("test vector"));
  const XorMappedAddress mapped(util::asio::ip::make_address(c.ip), 32853);
  ASSERT_TRUE(b.build({&kBindingSuccess, &id, &software, &mapped, &integrity, &kFingerprint}));
  EXPECT_EQ(b.raw, *c.raw);
}

INSTANTIATE_TEST_SUITE_P(Samples, Rfc5769Response,
                         testing::Values(ResponseCase{"ipv4", &kResponseV4, "192.0.2.1"},
                                         ResponseCase{"ipv6", &kResponseV6, "2001:db8:1234:5678:11:2233:4455:6677"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The key comes from user, realm and password; the rebuild reuses the decoded attributes as
// setters and has no FINGERPRINT. Plain TextAttribute setters suffice, so this sample's padding is
// the zero padding that Message::add writes.
TEST(Rfc5769, LongTermRequestDecodesChecksAndRebuilds) {
  Message m;
  ASSERT_TRUE(m.decode_from(kLongTermRequest));
  const auto realm = TextAttribute::get_from_as(m, kAttrRealm);
  const auto nonce = TextAttribute::get_from_as(m, kAttrNonce);
  const auto user = TextAttribute::get_from_as(m, kAttrUsername);
  ASSERT_TRUE(realm && nonce && user);
  EXPECT_EQ(realm->text, "example.org");
  EXPECT_EQ(nonce->text, "f//499k954d6OL34oL9FSTvy64sA");
  EXPECT_EQ(user->text, kLongTermUser);
  const auto integrity = MessageIntegrity::new_long_term(kLongTermUser, "example.org", kLongTermPassword);
  EXPECT_TRUE(integrity.check(m));

  Message b;
  const TransactionId id = tid_of(kLongTermRequest);
  ASSERT_TRUE(b.build({&kBindingRequest, &id, &*user, &*nonce, &*realm, &integrity}));
  EXPECT_EQ(b.raw, kLongTermRequest);
}

// 0xCBF43926 is the standard CRC-32 check value for "123456789", the checksum FINGERPRINT builds
// on.
TEST(StunCrc32, CheckValue) {
  const std::string_view s = "123456789";
  EXPECT_EQ(crc32({reinterpret_cast<const uint8_t*>(s.data()), s.size()}), 0xCBF43926u);
}

}  // namespace

// Seeded mutations of the samples (bit flips, truncation, length fields, splices) through every
// reader: nothing may read out of bounds or crash. The fuzz target in stun/fuzz runs the same
// body without a bound.
#include <random>

#include "stun/fuzz/decode_all.hpp"

namespace {

// A fixed seed makes failures repeat. Each pass copies an unmutated sample, so every size used
// with % is nonzero. Mutations: flip one bit, truncate, overwrite the message length or a
// half-word at offset 2 of a 4-aligned body word, insert up to 8 copies of one byte, or randomize
// about one body byte in eight.
TEST(StunDecodeRobustness, MutatedSamplesNeverReadOutOfBounds) {
  std::mt19937 rng(5769);
  const std::vector<uint8_t>* samples[] = {&kRequest, &kResponseV4, &kResponseV6, &kLongTermRequest};
  for (int i = 0; i < 20000; ++i) {
    auto b = *samples[rng() % 4];
    switch (rng() % 5) {
      case 0: b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
      case 1: b.resize(rng() % b.size()); break;
      case 2: {  // an attribute length or the message length
        const size_t at = 20 + 4 * (rng() % ((b.size() - 20) / 4));
        util::store_be16(b.data() + (rng() % 2 ? 2 : at + 2), static_cast<uint16_t>(rng()));
        break;
      }
      case 3: b.insert(b.begin() + static_cast<long>(20 + rng() % (b.size() - 20)), rng() % 9, static_cast<uint8_t>(rng()));
        break;
      default: for (size_t k = 20; k < b.size(); ++k) if (rng() % 8 == 0) b[k] = static_cast<uint8_t>(rng());
    }
    // There are no assertions: the test passes when every call returns.
    stun::fuzz::decode_all(b);
  }
}

}  // namespace
