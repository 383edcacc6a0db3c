/*
 * Tests the RTP header and packet model against hand-built wire bytes and against random and
 * mutated input. Table tests cover each extension form, element lookup, refusal of short or
 * overrunning input by both readers, padding on read and write, and writer refusals with their
 * exact messages. The two randomized tests check that for every packet that reads, marshal_size
 * equals the offset the reader consumed, and that writing and reading again keeps elements and
 * payload.
 */
#include "rtp/src/packet.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Moves a byte vector into the Bytes type the readers take.
util::Bytes wire(Bytes b) { return util::Bytes(std::move(b)); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Version 2, no P, X or CSRC, payload type 96, sequence 1, timestamp 2, SSRC 3, as the first test
// asserts.
const Bytes kFixed = {0x80, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03};
// The fixed header above with the X bit set.
const Bytes kFixedX = {0x90, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03};

TEST(RtpHeader, ReadsTheFixedHeaderAndKeepsAnyVersion) {
  size_t off = 0;
  auto h = rtp::Header::unmarshal(wire(kFixed), off);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->version, 2);
  EXPECT_FALSE(h->padding);
  EXPECT_FALSE(h->extension);
  EXPECT_FALSE(h->marker);
  EXPECT_EQ(h->payload_type, 96);
  EXPECT_EQ(h->sequence_number, 1);
  EXPECT_EQ(h->timestamp, 2u);
  EXPECT_EQ(h->ssrc, 3u);
  EXPECT_EQ(off, 12u);
  auto p = rtp::Packet::unmarshal(wire(kFixed));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->payload.empty());

  // A version-0 header still reads; the reader keeps the top two bits as they are.
  Bytes v0 = kFixed;
  v0[0] = 0x00;
  auto h0 = rtp::Header::unmarshal(wire(v0), off);
  ASSERT_TRUE(h0);
  EXPECT_EQ(h0->version, 0);
}

// One extension block appended to kFixedX, with the expected elements, extensions_padding and
// marshal_size.
struct ExtensionCase {
  const char* name;
  Bytes block;  // profile, length and block
  std::vector<std::pair<uint8_t, Bytes>> elements;
  size_t padding;
  size_t header_size;
  // False where the writer moves padding to the block end or writes an ID-15 tail as zeros, so
  // only size and elements are compared.
  bool exact = true;  // written back byte for byte
};

TEST(RtpHeader, ReadsExtensionBlocksOfEveryForm) {
  // First case: one declared word holding 0x10 (ID 1, one byte 0xAA) and two padding bytes, so the
  // header is 12 + 4 + 4 = 20 bytes.
  const std::vector<ExtensionCase> cases = {
      {"one-byte, trailing padding", {0xBE, 0xDE, 0x00, 0x01, 0x10, 0xAA, 0x00, 0x00}, {{1, {0xAA}}}, 2, 20},
      {"one-byte, long padding",
       {0xBE, 0xDE, 0x00, 0x02, 0x10, 0xAA, 0, 0, 0, 0, 0, 0},
       {{1, {0xAA}}},
       6,
       24},
      {"one-byte, ID 15 ends the list", {0xBE, 0xDE, 0x00, 0x01, 0xF0, 0x11, 0x22, 0x33}, {}, 4, 20, false},
      {"one-byte, three elements",
       {0xBE, 0xDE, 0x00, 0x02, 0x10, 0x01, 0x21, 0x02, 0x03, 0x30, 0x04, 0x00},
       {{1, {0x01}}, {2, {0x02, 0x03}}, {3, {0x04}}},
       1,
       24},
      {"two-byte, leading and trailing padding",
       {0x10, 0x00, 0x00, 0x02, 0x00, 0x05, 0x02, 0x11, 0x22, 0x00, 0x00, 0x00},
       {{5, {0x11, 0x22}}},
       4,
       24,
       false},
      {"raw profile 0x1001", {0x10, 0x01, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04}, {{0, {1, 2, 3, 4}}}, 0, 20},
      {"raw profile, empty block", {0x12, 0x34, 0x00, 0x00}, {{0, {}}}, 0, 16},
  };
  // Each block is followed by a two-byte payload that must survive both reading and writing back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload = {0xDE, 0xAD};
    Bytes pkt = concat({kFixedX, c.block, payload});
    auto p = rtp::Packet::unmarshal(wire(pkt));
    ASSERT_TRUE(p) << p.error().message();
    const auto& h = p->header;
    ASSERT_EQ(h.extensions.size(), c.elements.size());
    for (size_t i = 0; i < c.elements.size(); ++i) {
      EXPECT_EQ(h.extensions[i].id, c.elements[i].first);
      EXPECT_EQ(h.extensions[i].payload, std::span<const uint8_t>(c.elements[i].second));
    }
    EXPECT_EQ(h.extensions_padding, c.padding);
    EXPECT_EQ(h.marshal_size(), c.header_size);
    EXPECT_EQ(p->payload, std::span<const uint8_t>(payload));
    // Payload and extension payloads are views of the input, not copies.
    auto again = p->marshal();
    ASSERT_TRUE(again) << again.error().message();
    // Inexact cases still keep the total size, since padding is preserved as a count.
    ASSERT_EQ(again->size(), pkt.size());
    EXPECT_EQ(again->slice(again->size() - 2), std::span<const uint8_t>(payload));
    if (c.exact) {
      EXPECT_EQ(*again, std::span<const uint8_t>(pkt));
    } else {
      // Padding is written after the elements: same size, same elements when read again.
      auto back = rtp::Packet::unmarshal(*again);
      ASSERT_TRUE(back);
      EXPECT_EQ(back->header.extensions, h.extensions);
      EXPECT_EQ(back->header.extensions_padding, h.extensions_padding);
    }
  }
}

TEST(RtpHeader, GetExtensionFindsTheFirstElementOnlyWhenEnabled) {
  // The block holds ID 1, ID 2 and a second ID 1 with payload 09; lookup must return the first.
  Bytes pkt = concat({kFixedX, {0xBE, 0xDE, 0x00, 0x02, 0x10, 0x01, 0x21, 0x02, 0x03, 0x10, 0x09, 0x00}});
  auto p = rtp::Packet::unmarshal(wire(pkt));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->header.get_extension(1));
  EXPECT_EQ(*p->header.get_extension(1), std::span<const uint8_t>(Bytes{0x01}));
  EXPECT_EQ(*p->header.get_extension(2), std::span<const uint8_t>(Bytes{0x02, 0x03}));
  EXPECT_FALSE(p->header.get_extension(7));
  auto h = p->header;
  // Clearing the X bit hides the elements even though they are still stored.
  h.extension = false;
  EXPECT_FALSE(h.get_extension(1));
}

TEST(RtpHeader, RefusesShortOrOverrunningInput) {
  // Fifteen CSRCs need 12 + 4 × 15 = 72 bytes, one more than given; in the one-byte overrun, 0x31
  // at the last block byte announces two payload bytes past a one-word block.
  struct Case {
    const char* name;
    Bytes data;
    rtp::ErrorKind want;
  } cases[] = {
      {"3 bytes", {0x80, 0x60, 0x00}, rtp::ErrorKind::ErrHeaderSizeInsufficient},
      {"15 CSRCs in 71 bytes", concat({{0x8F, 0x60}, Bytes(69, 0)}), rtp::ErrorKind::ErrHeaderSizeInsufficient},
      {"X set, no profile", kFixedX, rtp::ErrorKind::ErrHeaderSizeInsufficientForExtension},
      {"block past the buffer", concat({kFixedX, {0xBE, 0xDE, 0x00, 0x02, 0x10, 0xAA, 0, 0}}),
       rtp::ErrorKind::ErrHeaderSizeInsufficientForExtension},
      // An element whose payload runs past its declared block would shift the payload.
      {"one-byte element overruns the block", concat({kFixedX, {0xBE, 0xDE, 0x00, 0x01, 0x00, 0x00, 0x00, 0x31},
                                                      {0xAA, 0xBB, 0xCC, 0xDD}}),
       rtp::ErrorKind::ErrHeaderSizeInsufficientForExtension},
      {"two-byte length byte past the block", concat({kFixedX, {0x10, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05},
                                                      {0x01, 0x02}}),
       rtp::ErrorKind::ErrHeaderSizeInsufficientForExtension},
      {"two-byte payload past the block", concat({kFixedX, {0x10, 0x00, 0x00, 0x01, 0x05, 0x04, 0x11, 0x22},
                                                  {0x33, 0x44}}),
       rtp::ErrorKind::ErrHeaderSizeInsufficientForExtension},
  };
  // Each case must fail with the same kind in the Bytes reader and in the span reader, which
  // copies before reading.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t off = 0;
    auto h = rtp::Header::unmarshal(wire(c.data), off);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind(), c.want);
    auto s = rtp::Header::unmarshal(std::span<const uint8_t>(c.data), off);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), c.want);
  }
  // A payload-free kind's message is its listed text, and the same text survives conversion into
  // the utility error.
  EXPECT_EQ(rtp::Error(rtp::ErrorKind::ErrHeaderSizeInsufficient).message(), "RTP header size insufficient");
  EXPECT_EQ(rtp::Error(rtp::ErrorKind::ErrHeaderSizeInsufficientForExtension).into_util_error().message(),
            "RTP header size insufficient for extension");
}

TEST(RtpPacket, PaddingIsStrippedFromThePayload) {
  // The last tail byte is the padding count: 03 in 00 00 03 strips all three bytes, while 04 in 00
  // 04 exceeds the two bytes after the header.
  struct Case {
    const char* name;
    Bytes tail;  // payload and padding after the 12-byte header
    bool ok;
    Bytes payload;
  } cases[] = {
      {"count 0 keeps every byte", {0x01, 0x02, 0x00}, true, {0x01, 0x02, 0x00}},
      {"count 2", {0x01, 0x02, 0x00, 0x02}, true, {0x01, 0x02}},
      {"count equal to the payload", {0x00, 0x00, 0x03}, true, {}},
      {"count above the payload", {0x00, 0x04}, false, {}},
      {"no payload at all", {}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes pkt = concat({kFixed, c.tail});
    // Sets the P bit on the fixed header.
    pkt[0] |= 0x20;
    auto p = rtp::Packet::unmarshal(wire(pkt));
    ASSERT_EQ(p.has_value(), c.ok);
    if (!c.ok) {
      // A count that cannot fit, or no byte to hold one, is reported as ErrShortPacket.
      EXPECT_EQ(p.error().message(), "packet is not large enough");
      continue;
    }
    EXPECT_TRUE(p->header.padding);
    EXPECT_EQ(p->payload, std::span<const uint8_t>(c.payload));
    EXPECT_TRUE(p->header.extensions.empty());
  }
}

TEST(RtpPacket, WritesPaddingToTheNextMultipleOfFour) {
  // 5 payload bytes get count 3, 8 get a full four-byte pad, 7 get a single byte holding 1.
  struct Case {
    size_t payload;
    Bytes tail;
  } cases[] = {{5, {0x00, 0x00, 0x03}}, {8, {0x00, 0x00, 0x00, 0x04}}, {7, {0x01}}};
  for (const auto& c : cases) {
    rtp::Packet p;
    p.header.padding = true;
    p.payload = util::Bytes(Bytes(c.payload, 0xEE));
    auto out = p.marshal();
    ASSERT_TRUE(out);
    ASSERT_EQ(out->size(), 12 + c.payload + c.tail.size());
    EXPECT_EQ(out->slice(12 + c.payload), std::span<const uint8_t>(c.tail));
    // 0xA0 is version 2 with only the P bit set.
    EXPECT_EQ((*out)[0], 0xA0);
  }
}

TEST(RtpHeader, WriterRefusesWhatItsFormCannotCarry) {
  // Builds a header with the X bit set and the given profile and elements.
  auto with = [](uint16_t profile, std::vector<rtp::Extension> ext) {
    rtp::Header h;
    h.extension = true;
    h.extension_profile = profile;
    h.extensions = std::move(ext);
    return h;
  };
  auto b = [](size_t n) { return util::Bytes(Bytes(n, 1)); };
  // Profile 0x1001 is raw; 0xBEDE and 0x1000 are the one- and two-byte forms.
  struct Case {
    const char* name;
    rtp::Header h;
    std::string text;
  } cases[] = {
      {"raw profile, two elements", with(0x1001, {{0, b(4)}, {0, b(4)}}),
       "header extension id must be 0 for none RFC 5285 extensions"},
      {"raw profile, 6 bytes", with(0x1001, {{0, b(6)}}), "extension_payload must be in 32-bit words"},
      {"one-byte, ID 15", with(0xBEDE, {{15, b(1)}}),
       "header extension id must be between 1 and 14 for RFC 5285 extensions"},
      {"one-byte, 17 bytes", with(0xBEDE, {{1, b(17)}}),
       "header extension payload must be 16bytes or less for RFC 5285 one byte extensions"},
      {"two-byte, 256 bytes", with(0x1000, {{1, b(256)}}),
       "header extension payload must be 255bytes or less for RFC 5285 two byte extensions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = c.h.marshal();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.text);
  }
  // A default header needs the 12 fixed bytes, so an 11-byte buffer is refused.
  rtp::Header h;
  std::vector<uint8_t> small(11);
  auto r = h.marshal_to(small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "buffer too small");
}

TEST(RtpPacket, WrittenSizeIsTheReadOffsetForEveryReadablePacket) {
  // Random packets: whatever reads must write back to the same header size, so that a
  // cipher locating the payload by either agrees; nothing may read outside the input.
  std::mt19937 rng(16);
  size_t read_ok = 0;
  for (int i = 0; i < 20000; ++i) {
    Bytes pkt(rng() % 48);
    for (auto& x : pkt) x = static_cast<uint8_t>(rng());
    // Forces version 2 while keeping the random P, X and CSRC bits.
    if (!pkt.empty()) pkt[0] = static_cast<uint8_t>((pkt[0] & 0x3F) | 0x80);
    // About half the longer inputs get X set, no CSRCs and a one- or two-byte profile with a block
    // of 0 to 3 words, so extension parsing is reached often.
    if (pkt.size() > 13 && rng() % 2) {
      pkt[0] = static_cast<uint8_t>((pkt[0] & 0xF0) | 0x10);  // no CSRC, extension
      pkt[12] = rng() % 2 ? 0xBE : 0x10;
      pkt[13] = pkt[12] == 0xBE ? 0xDE : 0x00;
      if (pkt.size() > 15) {
        pkt[14] = 0;
        pkt[15] = static_cast<uint8_t>(rng() % 4);
      }
    }
    auto input = util::Bytes(pkt);
    auto p = rtp::Packet::unmarshal(input);
    if (!p) continue;
    ++read_ok;
    size_t off = 0;
    // Reading the header alone must give the offset the header reports as its written size.
    ASSERT_TRUE(rtp::Header::unmarshal(input, off));
    EXPECT_EQ(p->header.marshal_size(), off);
    EXPECT_LE(p->payload.data() + p->payload.size(), input.data() + input.size());
    auto out = p->marshal();
    ASSERT_TRUE(out) << out.error().message();
    auto back = rtp::Packet::unmarshal(*out);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->payload, p->payload);
    EXPECT_EQ(back->header.extensions, p->header.extensions);
  }
  // The generator must produce enough readable packets for the checks above to mean something.
  EXPECT_GT(read_ok, 1000u);
}

}  // namespace

namespace {

// Seeded mutations of well-formed packets (CSRCs, one- and two-byte extension blocks,
// padding): whatever reads must write back to the same header size and read back equal, the
// view and the copying reader must agree, and nothing may read outside the input (the
// sanitizer build checks that).
TEST(RtpPacket, MutatedPacketsNeverReadOutOfBounds) {
  // Seeds: a one-byte block after one CSRC; a two-byte block with inner padding and a padded
  // payload; a raw profile after two CSRCs. Each must read before mutation.
  const std::vector<Bytes> seeds = {
      concat({{0x91, 0xE0, 0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 9},
              {0xBE, 0xDE, 0x00, 0x03, 0x10, 0x7F, 0x21, 0x01, 0x02, 0x32, 0xAA, 0xBB, 0xCC, 0x00, 0x00, 0x00},
              Bytes(20, 0x5A)}),
      concat({{0xB0, 0x60, 0x00, 0x01, 0, 0, 0, 2, 0, 0, 0, 3},
              {0x10, 0x00, 0x00, 0x02, 0x01, 0x02, 0xAA, 0xBB, 0x00, 0x07, 0x01, 0xCC},
              {1, 2, 3, 0, 0, 3}}),
      concat({{0x92, 0x60, 0x00, 0x01, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5},
              {0x12, 0x34, 0x00, 0x01, 1, 2, 3, 4},
              {9, 9}}),
  };
  std::mt19937 rng(0xC0FFEE);
  size_t parsed = 0;
  size_t total = 0;
  for (const auto& seed : seeds) {
    ASSERT_TRUE(rtp::Packet::unmarshal(util::Bytes(seed)));
    for (int i = 0; i < 4000; ++i) {
      Bytes m = seed;
      // One to three edits per copy: a bit flip, a random byte, or a truncation.
      const int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        switch (rng() % 3) {
          case 0: m[rng() % m.size()] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
          case 1: m[rng() % m.size()] = static_cast<uint8_t>(rng()); break;
          // Truncation keeps at least one byte, so the modulo by m.size() never divides by zero.
          case 2: m.resize(1 + rng() % m.size()); break;
        }
      }
      ++total;
      auto input = util::Bytes(Bytes(m.begin(), m.end()));
      size_t off = 0;
      auto h = rtp::Header::unmarshal(input, off);
      size_t off_view = 0;
      auto hv = rtp::Header::unmarshal(std::span<const uint8_t>(m), off_view);
      // Both readers must agree on success, on the error, on the offset and on every header field.
      ASSERT_EQ(h.has_value(), hv.has_value());
      if (!h) {
        EXPECT_EQ(h.error(), hv.error());
        continue;
      }
      EXPECT_EQ(off, off_view);
      EXPECT_EQ(*h, *hv);
      // The written-size rule holds for every header that reads, including ones the writer later
      // refuses.
      EXPECT_EQ(h->marshal_size(), off);
      auto p = rtp::Packet::unmarshal(input);
      if (!p) continue;
      ++parsed;
      auto out = p->marshal();
      if (!out) continue;  // e.g. a version or element the writer cannot express
      auto back = rtp::Packet::unmarshal(*out);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ(back->header.extensions, p->header.extensions);
      EXPECT_EQ(back->header.csrc, p->header.csrc);
      EXPECT_EQ(back->payload, p->payload);
    }
  }
  // More than a quarter of the mutations must still read as packets, so the round-trip checks run
  // often.
  EXPECT_GT(parsed, total / 4);
}

}  // namespace
