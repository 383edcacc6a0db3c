/*
 * Tests the four-byte RTCP common header reader and writer, the RawPacket type that keeps unparsed
 * packets as bytes, and rtcp::Error texts. Header::unmarshal and Header::marshal must round-trip
 * every accepted header. RawPacket takes its header from its own first four bytes and pads on
 * write only when those bytes set the padding bit.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rtcp/src/packet.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Byte 0 holds the version in its top two bits (it must be 2), then the padding bit and a five-bit
// count. Byte 1 is the type, and bytes 2–3 give the length in words minus one. So 0xA1 means
// version 2, padding set, count 1. 0x40 (version 1) and 0xC0 (version 3) both give BadVersion, and
// three bytes give PacketTooShort.
TEST(RtcpHeader, ReadsTheCommonHeader) {
  struct Case {
    Bytes data;
    bool ok;
    rtcp::ErrorKind err;
    bool padding;
    uint8_t count;
    uint8_t type;
    uint16_t length;
  } cases[] = {
      {{0x81, 0xC8, 0x00, 0x06}, true, {}, false, 1, 200, 6},
      {{0xA1, 0xC8, 0x00, 0x06}, true, {}, true, 1, 200, 6},
      {{0x80, 204, 0x00, 0x01}, true, {}, false, 0, 204, 1},
      // Type bytes outside 200..207 are kept as received.
      {{0x80, 199, 0x00, 0x01}, true, {}, false, 0, 199, 1},
      {{0x80, 208, 0x00, 0x01}, true, {}, false, 0, 208, 1},
      {{0x9F, 255, 0xFF, 0xFF}, true, {}, false, 31, 255, 0xFFFF},
      {{0x40, 0xC8, 0x00, 0x06}, false, rtcp::ErrorKind::BadVersion, false, 0, 0, 0},
      {{0xC0, 0xC8, 0x00, 0x06}, false, rtcp::ErrorKind::BadVersion, false, 0, 0, 0},
      {{0x81, 0xC8, 0x00}, false, rtcp::ErrorKind::PacketTooShort, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto h = rtcp::Header::unmarshal(c.data);
    ASSERT_EQ(h.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(h.error().kind(), c.err);
      continue;
    }
    EXPECT_EQ(h->padding, c.padding);
    EXPECT_EQ(h->count, c.count);
    EXPECT_EQ(static_cast<uint8_t>(h->packet_type), c.type);
    EXPECT_EQ(h->length, c.length);
    // Every accepted header, even one with an unknown type, writes back to its input bytes.
    auto again = h->marshal();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, std::span<const uint8_t>(c.data));
  }
}

// 0xBF is version 2 with padding and count 31, the largest five-bit value. Count 32 cannot fit, so
// marshal fails instead of truncating.
TEST(RtcpHeader, WriterRefusesACountAboveFiveBits) {
  rtcp::Header h{true, 31, rtcp::PacketType::TransportSpecificFeedback, 2};
  auto b = h.marshal();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, std::span<const uint8_t>(Bytes{0xBF, 0xCD, 0x00, 0x02}));
  h.count = 32;
  auto bad = h.marshal();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid header");
}

// Type 0xD2 (210) has no reader, so it is kept as raw bytes with its type byte intact. A raw
// packet names no destinations.
TEST(RtcpRawPacket, KeepsItsBytesAndTypeByte) {
  const Bytes in = {0x80, 0xD2, 0x00, 0x01, 1, 2, 3, 4};
  auto p = rtcp::RawPacket::unmarshal(util::Bytes(in));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->bytes, std::span<const uint8_t>(in));
  EXPECT_EQ(static_cast<uint8_t>(p->header().packet_type), 0xD2);
  EXPECT_EQ(p->header().length, 1);
  EXPECT_TRUE(p->destination_ssrc().empty());
  EXPECT_EQ(p->raw_size(), 8u);
  EXPECT_EQ(p->marshal_size(), 8u);
  auto out = p->marshal();
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, std::span<const uint8_t>(in));
}

// Both inputs are 6 bytes while their length field claims 8. With the padding bit (0xA0), the
// writer fills the gap and puts the pad count 2 in the last byte. Without it, the gap is zeros. A
// 2-byte packet has no header: header() returns a default Header and marshal fails.
TEST(RtcpRawPacket, PadsOnlyWhenItsHeaderSaysSo) {
  struct Case {
    Bytes bytes;
    Bytes want;
  } cases[] = {
      {{0xA0, 0xCC, 0x00, 0x01, 9, 9}, {0xA0, 0xCC, 0x00, 0x01, 9, 9, 0x00, 0x02}},
      {{0x80, 0xCC, 0x00, 0x01, 9, 9}, {0x80, 0xCC, 0x00, 0x01, 9, 9, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    rtcp::RawPacket p(util::Bytes(c.bytes));
    auto out = p.marshal();
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, std::span<const uint8_t>(c.want));
  }
  rtcp::RawPacket tiny(util::Bytes(Bytes{0x80, 0xCC}));
  EXPECT_EQ(tiny.header(), rtcp::Header{});
  auto out = tiny.marshal();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), rtcp::ErrorKind::PacketTooShort);
}

// equal() compares the raw bytes, so a different type byte makes two raw packets unequal.
TEST(RtcpRawPacket, EqualOnlyToARawPacketWithTheSameBytes) {
  rtcp::RawPacket a(util::Bytes(Bytes{0x80, 0xCC, 0, 0}));
  rtcp::RawPacket b(util::Bytes(Bytes{0x80, 0xCC, 0, 0}));
  rtcp::RawPacket c(util::Bytes(Bytes{0x80, 0xCD, 0, 0}));
  EXPECT_TRUE(a.equal(b));
  EXPECT_FALSE(a.equal(c));
  auto copy = a.cloned();
  EXPECT_TRUE(copy->equal(a));
  ASSERT_NE(copy->as<rtcp::RawPacket>(), nullptr);
  EXPECT_EQ(copy->as<rtcp::RawPacket>()->bytes.data(), a.bytes.data());  // shared, not copied
}

// PacketTooShort and PacketStatusChunkLength share one message text, and debug() gives the kind's
// name. Wrapping through a util error keeps the inner message and records a cause.
TEST(RtcpError, TextsAndWrapping) {
  EXPECT_EQ(rtcp::Error(rtcp::ErrorKind::PacketTooShort).message(), "Packet status chunk must be 2 bytes");
  EXPECT_EQ(rtcp::Error(rtcp::ErrorKind::PacketStatusChunkLength).message(), "Packet status chunk must be 2 bytes");
  EXPECT_EQ(rtcp::Error(rtcp::ErrorKind::BadVersion).debug(), "BadVersion");
  auto wrapped = rtcp::Error::util(rtcp::Error(rtcp::ErrorKind::BadVersion).into_util_error());
  EXPECT_EQ(wrapped.message(), "Invalid packet version");
  ASSERT_NE(wrapped.cause(), nullptr);
}

}  // namespace
