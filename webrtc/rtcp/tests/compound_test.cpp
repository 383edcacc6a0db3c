/*
 * Tests for reading and writing whole RTCP datagrams: rtcp::unmarshal splits a byte buffer into a
 * list of typed packets, and rtcp::marshal writes such a list back to back. The corpus datagrams
 * from rtcp_corpus are read, checked field by field and written back byte for byte. Other tests
 * pin how header type and format pick a packet kind, falling back to RawPacket, and show that one
 * malformed packet makes the whole datagram fail. A seeded mutation loop then stresses the reader
 * and checks that whatever it accepts survives a write-and-read round trip.
 */
#include "rtcp/src/compound.hpp"

#include <gtest/gtest.h>

#include <random>

#include "rtcp/src/extended_report.hpp"
#include "rtcp/src/feedback.hpp"
#include "rtcp/src/reports.hpp"
#include "rtcp/src/source_description.hpp"
#include "rtcp/src/transport_layer_cc.hpp"
#include "rtcp/tests/corpus.hpp"

namespace {

using namespace rtcp_corpus;

// Turns a corpus byte vector into the util::Bytes form that rtcp::unmarshal takes.
util::Bytes wire(const Bytes& b) { return util::Bytes(b); }

// For each corpus datagram, the reader must find exactly d.packets packets and give each a typed
// reader. Writing the list must then reproduce the input exactly, so no field may be normalised on
// the way through.
TEST(RtcpCompound, CorpusReadsAndWritesBackByteForByte) {
  for (const auto& d : datagrams()) {
    SCOPED_TRACE(d.name);
    auto packets = rtcp::unmarshal(wire(d.bytes));
    ASSERT_TRUE(packets) << packets.error().debug();
    ASSERT_EQ(packets->size(), d.packets);
    // A Raw kind here would mean the dispatcher found no typed reader for a packet that the corpus
    // expects to be fully understood.
    for (const auto& p : *packets) EXPECT_NE(p->kind(), rtcp::PacketKind::Raw) << p->display();
    auto out = rtcp::marshal(*packets);
    ASSERT_TRUE(out) << out.error().debug();
    EXPECT_EQ(*out, std::span<const uint8_t>(d.bytes));
    // Each packet on its own, cloned, compares equal and writes the same bytes.
    for (const auto& p : *packets) {
      // A clone must be a full copy as far as equal() and marshal() can tell, not just the same
      // type.
      auto copy = p->cloned();
      EXPECT_TRUE(copy->equal(*p));
      EXPECT_EQ(copy->marshal().value(), p->marshal().value());
    }
  }
}

// Pins decoded field values from the corpus so that a reader which round-trips bytes but misplaces
// fields still fails.
TEST(RtcpCompound, ReadsTheFieldsOfTheCorpus) {
  auto sr_sdes = rtcp::unmarshal(wire(cat({kSenderReport, kSourceDescription}))).value();
  const auto* sr = sr_sdes[0]->as<rtcp::SenderReport>();
  ASSERT_NE(sr, nullptr);
  EXPECT_EQ(sr->ssrc, 0x902F9E2Eu);
  EXPECT_EQ(sr->ntp_time, 0xDA8BD1FCDDDDA05Aull);
  EXPECT_EQ(sr->rtp_time, 0xAAF4EDD5u);
  ASSERT_EQ(sr->reports.size(), 1u);
  EXPECT_EQ(sr->reports[0].ssrc, 0xBC5E9A40u);
  EXPECT_EQ(sr->reports[0].last_sequence_number, 0x46E1u);
  EXPECT_EQ(sr->reports[0].jitter, 0x111u);
  EXPECT_EQ(sr->reports[0].delay, 0x24A79u);
  // A sender report's destinations are its report-block SSRCs followed by its own SSRC.
  EXPECT_EQ(sr->destination_ssrc(), (std::vector<uint32_t>{0xBC5E9A40u, 0x902F9E2Eu}));
  const auto* sdes = sr_sdes[1]->as<rtcp::SourceDescription>();
  ASSERT_NE(sdes, nullptr);
  ASSERT_EQ(sdes->chunks.size(), 1u);
  EXPECT_EQ(sdes->chunks[0].items[0].sdes_type, rtcp::SdesType::SdesCname);
  EXPECT_EQ(sdes->chunks[0].items[0].text.as_string_view(), "{9c00eb92-1afb-9");

  auto twcc = rtcp::unmarshal(wire(kTwccVector)).value();
  const auto* cc = twcc[0]->as<rtcp::TransportLayerCc>();
  ASSERT_NE(cc, nullptr);
  // 0xFFFE is two below the 16-bit wrap of the base sequence number.
  EXPECT_EQ(cc->base_sequence_number, 0xFFFE);
  EXPECT_EQ(cc->packet_status_count, 4);
  EXPECT_EQ(cc->reference_time, 0x010203u);
  ASSERT_EQ(cc->recv_deltas.size(), 3u);
  // The first and third deltas are small-delta symbols and the second is a negative large delta.
  // These are the values as the reader returns them, in the unit the writer divides by 250.
  EXPECT_EQ(cc->recv_deltas[0], (rtcp::RecvDelta{rtcp::SymbolTypeTcc::PacketReceivedSmallDelta, 4000}));
  EXPECT_EQ(cc->recv_deltas[1], (rtcp::RecvDelta{rtcp::SymbolTypeTcc::PacketReceivedLargeDelta, -50000}));
  EXPECT_EQ(cc->recv_deltas[2], (rtcp::RecvDelta{rtcp::SymbolTypeTcc::PacketReceivedSmallDelta, 8000}));

  // One extended report carrying five blocks, the last of a type the reader does not know and
  // keeps as bytes.
  auto xr = rtcp::unmarshal(wire(kExtendedReportAll)).value();
  const auto* x = xr[0]->as<rtcp::ExtendedReport>();
  ASSERT_NE(x, nullptr);
  ASSERT_EQ(x->reports.size(), 5u);
  EXPECT_NE(x->reports[0]->as<rtcp::RLEReportBlock>(), nullptr);
  EXPECT_NE(x->reports[1]->as<rtcp::PacketReceiptTimesReportBlock>(), nullptr);
  const auto* stats = x->reports[2]->as<rtcp::StatisticsSummaryReportBlock>();
  ASSERT_NE(stats, nullptr);
  EXPECT_TRUE(stats->loss_reports && stats->duplicate_reports && stats->jitter_reports);
  EXPECT_EQ(stats->ttl_or_hop_limit, rtcp::TtlOrHopLimitType::IPv6);
  const auto* voip = x->reports[3]->as<rtcp::VoIPMetricsReportBlock>();
  ASSERT_NE(voip, nullptr);
  EXPECT_EQ(voip->reserved, 18);
  EXPECT_EQ(voip->jb_abs_max, 21);
  const auto* unknown = x->reports[4]->as<rtcp::UnknownReportBlock>();
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->bytes.size(), 8u);
  EXPECT_EQ(x->destination_ssrc(), (std::vector<uint32_t>{4, 4, 4, 4}));
}

// Each case is a minimal 12-byte packet: byte 0 carries version 2 plus the format or count in its
// low five bits, and byte 1 carries the packet type. Only the listed type and format pairs map to
// typed feedback kinds. APP, unknown types and unhandled formats stay Raw.
TEST(RtcpCompound, DispatchesByTypeAndFormat) {
  // Length 2 means three 32-bit words (12 bytes), holding the 4-byte header, sender SSRC 1 and
  // media SSRC 2.
  auto raw = [](uint8_t b0, uint8_t type) { return Bytes{b0, type, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 2}; };
  struct Case {
    const char* name;
    Bytes bytes;
    rtcp::PacketKind kind;
  } cases[] = {
      {"APP", raw(0x80, 204), rtcp::PacketKind::Raw},
      {"type 210", raw(0x80, 210), rtcp::PacketKind::Raw},
      {"RTPFB FMT 2", raw(0x82, 205), rtcp::PacketKind::Raw},
      {"RTPFB FMT 3", raw(0x83, 205), rtcp::PacketKind::Raw},
      {"PSFB FMT 5", raw(0x85, 206), rtcp::PacketKind::Raw},
      {"PSFB FMT 2", raw(0x82, 206), rtcp::PacketKind::SliceLossIndication},
      {"PSFB FMT 1", raw(0x81, 206), rtcp::PacketKind::PictureLossIndication},
      {"RTPFB FMT 5", raw(0x85, 205), rtcp::PacketKind::RapidResynchronizationRequest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = rtcp::unmarshal(wire(c.bytes));
    ASSERT_TRUE(p) << p.error().debug();
    ASSERT_EQ(p->size(), 1u);
    EXPECT_EQ((*p)[0]->kind(), c.kind);
    if (c.kind == rtcp::PacketKind::Raw) {
      // The type byte is kept as received and written back unchanged.
      EXPECT_EQ((*p)[0]->as<rtcp::RawPacket>()->bytes[1], c.bytes[1]);
      // A Raw packet must write back the exact bytes it was read from.
      EXPECT_EQ(rtcp::marshal(*p).value(), std::span<const uint8_t>(c.bytes));
    }
  }
}

// Any malformed packet fails the whole unmarshal with that packet's error. No partial list is
// returned.
TEST(RtcpCompound, RefusesMalformedDatagramsAsAWhole) {
  Bytes second_v3 = cat({kReceiverReport, kPli});
  // 0xC1 in the second packet's first byte gives version bits 11 (version 3) with count 1. The
  // first packet is valid, so the error must come from the second.
  second_v3[kReceiverReport.size()] = 0xC1;
  Bytes overlong = kPli;
  // Sets the low length byte to 3, claiming 16 bytes. The case expects PacketTooShort because the
  // datagram holds fewer bytes.
  overlong[3] = 0x03;
  struct Case {
    const char* name;
    Bytes bytes;
    rtcp::ErrorKind kind;
  } cases[] = {
      {"empty", {}, rtcp::ErrorKind::InvalidHeader},
      {"one stray byte after the packets", cat({kSenderReport, kSourceDescription, kGoodbye, {0x00}}),
       rtcp::ErrorKind::PacketTooShort},
      {"length beyond the datagram", overlong, rtcp::ErrorKind::PacketTooShort},
      {"second packet version 3", second_v3, rtcp::ErrorKind::BadVersion},
      {"version 0", {0x00, 0xC9, 0x00, 0x01, 0, 0, 0, 0}, rtcp::ErrorKind::BadVersion},
      {"reader fails", {0x81, 0xC9, 0x00, 0x01, 0, 0, 0, 0}, rtcp::ErrorKind::PacketTooShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = rtcp::unmarshal(util::Bytes(c.bytes));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), c.kind) << p.error().debug();
  }
}

TEST(RtcpCompound, PaddedFeedbackDoesNotDisturbTheNextPacket) {
  // A PLI with 4 octets of padding inside its length, then a receiver report.
  Bytes padded_pli = {0xA1, 0xCE, 0x00, 0x03, 0, 0, 0, 1, 0, 0, 0, 2, 0x00, 0x00, 0x00, 0x04};
  // The PLI header 0xA1 0xCE has version 2, the padding bit and format 1. Length 3 covers 16
  // bytes, and its last byte (4) counts the padding. The receiver report must start right after
  // those 16 bytes, so padding sits inside the length and not after it.
  auto p = rtcp::unmarshal(wire(cat({padded_pli, kReceiverReport})));
  ASSERT_TRUE(p) << p.error().debug();
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[0]->as<rtcp::PictureLossIndication>()->media_ssrc, 2u);
  EXPECT_EQ((*p)[1]->as<rtcp::ReceiverReport>()->ssrc, 0x902F9E2Eu);
}

// marshal concatenates each packet's own output. A RawPacket of only two bytes cannot form a
// header, so its PacketTooShort fails the whole call, and an empty list writes nothing.
TEST(RtcpCompound, MarshalWritesPacketsBackToBackAndStopsAtAFailure) {
  auto pli = std::make_shared<rtcp::PictureLossIndication>();
  pli->sender_ssrc = 1;
  pli->media_ssrc = 2;
  auto rr = std::make_shared<rtcp::ReceiverReport>();
  rr->ssrc = 3;
  rtcp::Packets list{pli, rr};
  auto out = rtcp::marshal(list);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, std::span<const uint8_t>(cat({pli->marshal().value().to_vector(), rr->marshal().value().to_vector()})));
  rtcp::Packets bad{pli, std::make_shared<rtcp::RawPacket>(util::Bytes(Bytes{0x80, 0xCC}))};
  auto failed = rtcp::marshal(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), rtcp::ErrorKind::PacketTooShort);
  EXPECT_TRUE(rtcp::marshal(rtcp::Packets{}).value().empty());
}

// Seeded mutations of every corpus datagram: flipped bytes, truncation and stray bytes.
// Whatever reads must write again and read back to the same packets; nothing may read out of
// bounds (the sanitizer build checks that).
TEST(RtcpCompound, MutatedDatagramsNeverReadOutOfBounds) {
  // A fixed seed makes any failing mutation reproducible.
  std::mt19937 rng(0x5EED);
  size_t parsed = 0;
  size_t total = 0;
  for (const auto& d : datagrams()) {
    for (int i = 0; i < 3000; ++i) {
      Bytes m = d.bytes;
      // Between one and four edits per datagram.
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        // The four edits are: overwrite a random byte, flip one random bit, truncate to a random
        // length, or insert a random byte at a random position.
        switch (rng() % 4) {
          case 0:
            if (!m.empty()) m[rng() % m.size()] = static_cast<uint8_t>(rng());
            break;
          case 1:
            if (!m.empty()) m[rng() % m.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            break;
          // rng() % (size + 1) allows both 0 (an empty datagram) and the full size (no change).
          case 2: m.resize(rng() % (m.size() + 1)); break;
          case 3: m.insert(m.begin() + static_cast<long>(rng() % (m.size() + 1)), static_cast<uint8_t>(rng())); break;
        }
      }
      // Exact-size storage so that any read past the end is caught.
      auto input = util::Bytes(Bytes(m.begin(), m.end()));
      ++total;
      auto packets = rtcp::unmarshal(input);
      if (!packets) continue;
      ++parsed;
      for (const auto& p : *packets) {
        auto h = p->header();
        // The header length is the packet's word count minus one, so a 12-byte packet must report
        // length 2.
        EXPECT_EQ(size_t{h.length}, p->marshal_size() / 4 - 1) << p->debug();
      }
      auto out = rtcp::marshal(*packets);
      if (!out) continue;  // e.g. a count or value the writer refuses
      // Anything the writer produces must read again without error.
      auto again = rtcp::unmarshal(*out);
      ASSERT_TRUE(again) << again.error().debug() << "\n" << (*packets)[0]->debug();
      ASSERT_EQ(again->size(), packets->size());
      for (size_t k = 0; k < packets->size(); ++k) {
        if ((*packets)[k]->kind() == rtcp::PacketKind::ExtendedReport) continue;  // null chunks may be added
        EXPECT_TRUE((*again)[k]->equal(*(*packets)[k])) << (*packets)[k]->debug() << "\n" << (*again)[k]->debug();
      }
    }
  }
  // More than one in twenty mutated datagrams must still parse, so the round-trip checks above are
  // really exercised.
  EXPECT_GT(parsed, total / 20);
}

}  // namespace
