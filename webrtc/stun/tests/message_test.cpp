// Header coding, appending, building and decoding of STUN messages.
#include <gtest/gtest.h>

#include "stun/src/stun.hpp"
#include "util/src/byteorder.hpp"

namespace {

using namespace stun;

// A bare 20-byte header with type, body length and cookie in big-endian order, and transaction id
// bytes 8 to 19 set to their own index. No body is added, so the length may disagree on purpose
// with what callers append using with().
std::vector<uint8_t> header(uint16_t type, uint16_t length, uint32_t cookie = kMagicCookie) {
  std::vector<uint8_t> b(20, 0);
  util::store_be16(b.data(), type);
  util::store_be16(b.data() + 2, length);
  util::store_be32(b.data() + 4, cookie);
  for (int i = 8; i < 20; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

struct DecodeCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::optional<Error> error;  // none: decodes
};

class StunDecodeFailure : public testing::TestWithParam<DecodeCase> {};

// Whether decoding succeeds or not, raw must hold the input unchanged.
TEST_P(StunDecodeFailure, ReportsTheFaultAndLeavesRawAlone) {
  const auto& c = GetParam();
  Message m;
  auto r = m.decode_from(c.bytes);
  EXPECT_EQ(m.raw, c.bytes);
  if (!c.error) {
    EXPECT_TRUE(r) << r.error().message();
    return;
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), *c.error) << r.error().message();
}

// Takes b by value so header() results can be extended inline.
std::vector<uint8_t> with(std::vector<uint8_t> b, std::initializer_list<uint8_t> tail) {
  b.insert(b.end(), tail);
  return b;
}

// The numbers in the texts: short_body announces 8 body bytes, so 20+8 = 28 are expected but only
// 24 exist. short_attr_header has length 2, too little for a 4-byte attribute header.
// short_attr_value announces 5 bytes, padded to 8, with 4 left. The last case shows the body is
// bounded by the header length, not by the buffer.
INSTANTIATE_TEST_SUITE_P(
    Table, StunDecodeFailure,
    testing::Values(
        DecodeCase{"exact_header", header(0x0001, 0), std::nullopt},
        DecodeCase{"short_header", std::vector<uint8_t>(19, 0),
                   Error(Error::Kind::ErrUnexpectedHeaderEof)},
        DecodeCase{"bad_cookie", header(0x0001, 0, 0xDEADBEEF),
                   Error::other("deadbeef is invalid magic cookie (should be 2112a442)")},
        DecodeCase{"short_body", with(header(0x0001, 8), {0, 6, 0, 0}),
                   Error::other("buffer length 24 is less than 28 (expected message size)")},
        DecodeCase{"short_attr_header", with(header(0x0001, 2), {0, 6}),
                   Error::other("buffer length 2 is less than 4 (expected header size)")},
        DecodeCase{"short_attr_value", with(header(0x0001, 8), {0x00, 0x06, 0x00, 0x05, 'a', 'b', 'c', 'd'}),
                   Error::other("buffer length 4 is less than 8 (expected value size for USERNAME)")},
        DecodeCase{"announced_value_past_message",
                   // 8 bytes announced, more bytes in the buffer: the value may not read past them
                   with(header(0x0001, 8), {0x00, 0x06, 0x00, 0x08, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}),
                   Error::other("buffer length 4 is less than 8 (expected value size for USERNAME)")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StunMessageDecode, OldXorMappedAddressCodeIsListedAsTheNewOne) {
  auto b = with(header(0x0101, 12), {0x80, 0x20, 0x00, 0x08, 0, 1, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43});
  Message m;
  ASSERT_TRUE(m.decode_from(b));
  ASSERT_EQ(m.attributes.size(), 1u);
  EXPECT_EQ(m.attributes[0].typ, kAttrXorMappedAddress);
  EXPECT_EQ(m.attributes[0].typ.to_string(), "XOR-MAPPED-ADDRESS");
  EXPECT_EQ(XorMappedAddress::get_from(m)->to_string(), "192.0.2.1:32853");
}

// After MESSAGE-INTEGRITY, decoding keeps only FINGERPRINT, so the SOFTWARE added after it is
// dropped while the integrity check still passes.
TEST(StunMessageDecode, IgnoresAttributesAfterIntegrityExceptFingerprint) {
  const auto integrity = MessageIntegrity::new_short_term("pw");
  const TextAttribute user(kAttrUsername, "alice");
  const TextAttribute software(kAttrSoftware, "smuggled");
  Message built;
  ASSERT_TRUE(built.build({&kBindingRequest, &user, &integrity, &software, &kFingerprint}));

  Message m;
  ASSERT_TRUE(m.decode_from(built.raw));
  ASSERT_EQ(m.attributes.size(), 3u);
  EXPECT_EQ(m.attributes[0].typ, kAttrUsername);
  EXPECT_EQ(m.attributes[1].typ, kAttrMessageIntegrity);
  EXPECT_EQ(m.attributes[2].typ, kAttrFingerprint);
  EXPECT_FALSE(m.contains(kAttrSoftware));
  EXPECT_TRUE(integrity.check(m));
}

// A 5-byte value takes a 4-byte header plus 8 padded bytes, so the length is 12 and raw is 20+12 =
// 32; the header and the RawAttribute keep the real length 5, and padding is zero. An empty value
// adds only the 4-byte header: 16 and 36.
TEST(StunMessageAdd, PadsToFourBytesAndKeepsTheUnpaddedLength) {
  Message m;
  const std::vector<uint8_t> five{1, 2, 3, 4, 5};
  m.add(kAttrData, five);
  EXPECT_EQ(m.length, 12u);
  ASSERT_EQ(m.raw.size(), 32u);
  EXPECT_EQ(util::load_be16(m.raw.data() + 2), 12);
  EXPECT_EQ(std::vector<uint8_t>(m.raw.begin() + 20, m.raw.end()),
            (std::vector<uint8_t>{0x00, 0x13, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0}));
  EXPECT_EQ(m.attributes.back(), (RawAttribute{kAttrData, 5, five}));

  m.add(kAttrUseCandidate, {});
  EXPECT_EQ(m.length, 16u);
  EXPECT_EQ(m.raw.size(), 36u);
}

class Failing final : public Setter {
 public:
  Result<void> add_to(Message&) const override { return std::unexpected(Error::other("nope")); }
};
class Marker final : public Setter {
 public:
  // Mutable because add_to is const; it shows whether build reached this setter.
  mutable bool applied = false;
  Result<void> add_to(Message&) const override {
    applied = true;
    return {};
  }
};

// build discards attributes added before it and runs setters in order. At the first failure it
// returns that error and skips the rest, but the type and id already written stay: a 20-byte
// header with type 0x0001, the cookie and the id.
TEST(StunMessageBuild, StopsAtTheFirstFailingSetter) {
  Message m;
  m.add(kAttrData, std::vector<uint8_t>{1, 2, 3});
  const TransactionId id(std::array<uint8_t, 12>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  const Failing failing;
  const Marker marker;
  auto r = m.build({&kBindingRequest, &id, &failing, &marker});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::other("nope"));
  EXPECT_FALSE(marker.applied);
  EXPECT_TRUE(m.attributes.empty());
  ASSERT_EQ(m.raw.size(), 20u);
  EXPECT_EQ(util::load_be16(m.raw.data()), 0x0001);
  EXPECT_EQ(util::load_be32(m.raw.data() + 4), kMagicCookie);
  EXPECT_EQ(std::vector<uint8_t>(m.raw.begin() + 8, m.raw.end()), std::vector<uint8_t>(id.bytes.begin(), id.bytes.end()));
}

// A Message used as a setter gives its transaction id to the one being built, which is how a
// response answers a request.
TEST(StunMessageBuild, AnswersWithTheRequestsTransactionId) {
  Message req;
  const auto id = TransactionId::random();
  ASSERT_TRUE(req.build({&kBindingRequest, &id}));
  Message resp;
  ASSERT_TRUE(resp.build({&kBindingSuccess, &req}));
  Message back;
  ASSERT_TRUE(back.decode_from(resp.raw));
  EXPECT_EQ(back.transaction_id, id);
  EXPECT_EQ(back.typ, kBindingSuccess);
}

// The class bits sit at 0x0010 and 0x0100 between the method bits: method 0x10 moves to 0x0020 by
// skipping bit 4, and 0xFFF with class 3 fills all 14 bits as 0x3FFF. Decoding ignores the top two
// bits, so 0xC001 reads as a binding request.
TEST(StunMessageType, CodesAndDecodesTheTypeField) {
  struct Case {
    uint16_t method;
    uint8_t klass;
    uint16_t field;
  };
  for (const auto& c : {Case{1, 0, 0x0001}, Case{1, 1, 0x0011}, Case{1, 2, 0x0101}, Case{1, 3, 0x0111},
                        Case{0x10, 0, 0x0020}, Case{0xFFF, 3, 0x3FFF}, Case{3, 2, 0x0103}}) {
    const MessageType t(Method(c.method), MessageClass(c.klass));
    EXPECT_EQ(t.value(), c.field) << c.method << "/" << int(c.klass);
    EXPECT_EQ(MessageType::from_value(c.field), t);
  }
  EXPECT_EQ(MessageType::from_value(0xC001), kBindingRequest);
}

// Unknown codes print as lowercase hex without padding, and 0x8020 prints as hex even though
// decoding maps it to XOR-MAPPED-ADDRESS. In the message form, l is the body length, 8 for the
// FINGERPRINT alone, and the id is printed as base64 of its 12 bytes.
TEST(StunTextForms, NamesAndHexFallbacks) {
  EXPECT_EQ(AttrType(0xC001).to_string(), "0xc001");
  EXPECT_EQ(AttrType(0x8020).to_string(), "0x8020");
  EXPECT_EQ(AttrType(3).to_string(), "0x3");
  EXPECT_EQ(AttrType(0x802A).to_string(), "ICE-CONTROLLING");
  EXPECT_EQ(Method(0).to_string(), "0x0");
  EXPECT_EQ(Method(2).to_string(), "0x2");
  EXPECT_EQ(MessageClass(7).to_string(), "unknown message class");
  EXPECT_EQ(MessageType(kMethodAllocate, kClassSuccessResponse).to_string(), "Allocate success response");
  EXPECT_EQ(fmt::format("{}", kBindingRequest), "Binding request");

  Message m;
  const TransactionId id(std::array<uint8_t, 12>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  ASSERT_TRUE(m.build({&kBindingRequest, &id, &kFingerprint}));
  EXPECT_EQ(m.to_string(), "Binding request l=8 attrs=1 id=AAECAwQFBgcICQoL");
  EXPECT_EQ(id.debug(), "TransactionId([0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11])");
}

// Flipping one bit of the cookie is enough to fail.
TEST(StunIsMessage, NeedsTwentyBytesAndTheCookie) {
  auto h = header(0x0001, 0);
  EXPECT_TRUE(is_message(h));
  EXPECT_FALSE(is_message(std::span<const uint8_t>(h).first(19)));
  h[4] ^= 1;
  EXPECT_FALSE(is_message(h));
}

// Two random 12-byte ids colliding is too unlikely to cause a false failure.
TEST(StunTransactionIdRandom, DiffersBetweenCalls) {
  EXPECT_NE(TransactionId::random(), TransactionId::random());
}

}  // namespace
