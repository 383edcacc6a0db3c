/*
 * Checks the wire forms of the DTLS record-layer header, alerts, the handshake header and the
 * handshake random: the exact bytes written, the fields read back, and the errors on short,
 * overflowing or unsupported input. Each test builds values or raw bytes directly and compares
 * them with hand-written byte layouts.
 */
#include <gtest/gtest.h>

#include "dtls/src/alert/alert.hpp"
#include "dtls/src/handshake/handshake_header.hpp"
#include "dtls/src/handshake/handshake_random.hpp"
#include "dtls/src/record_layer/record_layer_header.hpp"

namespace {

using namespace dtls;
using Bytes = std::vector<uint8_t>;

TEST(RecordLayerHeader, WritesTheWireLayout) {
  // Fields in order are content type, version, epoch 1, sequence 5 and length 1. They encode as
  // 0x14, fe fd, epoch 00 01, the 48-bit sequence 00 00 00 00 00 05, and length 00 01.
  RecordLayerHeader h{ContentType::ChangeCipherSpec, kProtocolVersion1_2, 1, 5, 1};
  Bytes out;
  ASSERT_TRUE(h.marshal(out));
  EXPECT_EQ(out, (Bytes{0x14, 0xfe, 0xfd, 0x00, 0x01, 0, 0, 0, 0, 0, 0x05, 0x00, 0x01}));

  // The largest sequence number fills the six bytes at offsets 5 to 10 with 0xff.
  h.sequence_number = kMaxSequenceNumber;
  out.clear();
  ASSERT_TRUE(h.marshal(out));
  EXPECT_EQ(Bytes(out.begin() + 5, out.begin() + 11), Bytes(6, 0xff));

  // One past the 48-bit maximum fails with an overflow error and leaves out untouched.
  h.sequence_number = kMaxSequenceNumber + 1;
  out.clear();
  auto r = h.marshal(out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::Kind::ErrSequenceNumberOverflow);
  EXPECT_TRUE(out.empty());
}

TEST(RecordLayerHeader, ReadsVersionsAndRefusesOthers) {
  struct Case {
    Bytes in;
    std::optional<Error> error;
  };
  // Versions fe fd and fe ff are read and fe fc refused. The 11- and 12-byte inputs lack all or
  // part of the length field, and the 2-byte one stops inside the version.
  const std::vector<Case> cases = {
      {{0x17, 0xfe, 0xfd, 0, 2, 0, 0, 0, 0, 1, 2, 0, 9}, std::nullopt},
      {{0x17, 0xfe, 0xff, 0, 2, 0, 0, 0, 0, 1, 2, 0, 9}, std::nullopt},
      {{0x17, 0xfe, 0xfc, 0, 2, 0, 0, 0, 0, 1, 2, 0, 9}, Error(Error::Kind::ErrUnsupportedProtocolVersion)},
      // A bad version is judged before the missing length field.
      {{0x17, 0x03, 0x03, 0, 2, 0, 0, 0, 0, 1, 2}, Error(Error::Kind::ErrUnsupportedProtocolVersion)},
      {{0x17, 0xfe, 0xfd, 0, 2, 0, 0, 0, 0, 1, 2, 0}, Error::unexpected_eof()},
      {{0x17, 0xfe}, Error::unexpected_eof()},
      // Unknown content types read as Invalid without failing the header.
      {{0x18, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = RecordLayerHeader::unmarshal(c.in);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
    }
  }
  // The first case reads as type 0x17, epoch 00 02, and sequence bytes 00 00 00 00 01 02 = 0x0102,
  // with length 9.
  auto h = RecordLayerHeader::unmarshal(cases[0].in).value();
  EXPECT_EQ(h.content_type, ContentType::ApplicationData);
  EXPECT_EQ(h.epoch, 2);
  EXPECT_EQ(h.sequence_number, 0x0102u);
  EXPECT_EQ(h.length, 9);
  EXPECT_EQ(RecordLayerHeader::unmarshal(cases[6].in)->content_type, ContentType::Invalid);
}

TEST(Alert, ReadsCodesAndDisplays) {
  struct Case {
    Bytes in;
    std::string text;
  };
  // Byte 0 is the level and byte 1 the description. Levels 0 and 3 and descriptions 116, 1 and 255
  // are unknown, yet each still reads and only its text says so.
  const std::vector<Case> cases = {
      {{2, 40}, "Alert LevelFatal: HandshakeFailure"},
      {{1, 0}, "Alert LevelWarning: CloseNotify"},
      {{0, 115}, "Alert Invalid alert level: UnknownPskIdentity"},
      {{3, 48}, "Alert Invalid alert level: UnknownCA"},
      {{2, 116}, "Alert LevelFatal: Invalid alert description"},
      {{2, 1}, "Alert LevelFatal: Invalid alert description"},
      {{2, 255}, "Alert LevelFatal: Invalid alert description"},
  };
  for (const auto& c : cases) {
    auto a = Alert::unmarshal(c.in);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->to_string(), c.text);
  }
  // A single byte holds a level but no description.
  EXPECT_EQ(Alert::unmarshal(Bytes{2}).error(), Error::unexpected_eof());
  Bytes out;
  Alert{AlertLevel::Fatal, AlertDescription::HandshakeFailure}.marshal(out);
  EXPECT_EQ(out, (Bytes{2, 40}));
}

TEST(HandshakeHeader, RoundTripsAndRefusesShortInput) {
  // Type 20, then length 0x010203 in three bytes, message sequence 0x0405 in two, then offset and
  // fragment length in three each, gives the bytes 20, 1 to 11.
  HandshakeHeader h{HandshakeType::Finished, 0x010203, 0x0405, 0x060708, 0x090a0b};
  Bytes out;
  h.marshal(out);
  EXPECT_EQ(out, (Bytes{20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(HandshakeHeader::unmarshal(out).value(), h);
  out.pop_back();
  EXPECT_EQ(HandshakeHeader::unmarshal(out).error(), Error::unexpected_eof());
  // Type 17 is unknown and reads as Invalid rather than failing.
  Bytes unknown{17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(HandshakeHeader::unmarshal(unknown)->handshake_type, HandshakeType::Invalid);
}

TEST(HandshakeRandom, SecondsAreTruncatedAndClampedAtTheEpoch) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point t;
    Bytes secs;
  };
  // 59900 ms truncates to 59 s (0x3b). A time before the epoch writes 0. 0x1'0000'0005 s keeps
  // only its low 32 bits, 5.
  const std::vector<Case> cases = {
      {system_clock::time_point(milliseconds(59900)), {0, 0, 0, 0x3b}},
      {system_clock::time_point(seconds(-100)), {0, 0, 0, 0}},
      {system_clock::time_point(seconds(0x1'0000'0005LL)), {0, 0, 0, 5}},
  };
  for (const auto& c : cases) {
    HandshakeRandom r;
    r.gmt_unix_time = c.t;
    r.random_bytes.fill(0xaa);
    Bytes out;
    r.marshal(out);
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), c.secs);
    EXPECT_EQ(Bytes(out.begin() + 4, out.end()), Bytes(28, 0xaa));
  }
  // An all-ones seconds field reads as 4294967295 s, so the field is read unsigned.
  Bytes max(32, 0);
  max[0] = max[1] = max[2] = max[3] = 0xff;
  auto r = HandshakeRandom::unmarshal(max).value();
  EXPECT_EQ(r.gmt_unix_time, system_clock::time_point(seconds(4294967295LL)));
  EXPECT_EQ(HandshakeRandom::unmarshal(Bytes(31, 0)).error(), Error::unexpected_eof());
  auto a = HandshakeRandom::generate().value();
  auto b = HandshakeRandom::generate().value();
  EXPECT_NE(a.random_bytes, b.random_bytes);
}

}  // namespace
