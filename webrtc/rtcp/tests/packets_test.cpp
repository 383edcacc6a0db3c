/*
 * Per-type tests for every RTCP packet and extended-report block. samples() builds one of each,
 * and a generic test checks that each reports the header it writes, sizes to whole words, reads
 * back equal, clones and refuses a short buffer. Further tests pin the exact wire layout, display
 * text, writer limits and reader edge cases of each type. In the sanitizer build, malloc hooks
 * record the largest allocation to show that the TWCC reader sizes its storage by the packet's
 * bytes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

#include "rtcp/src/compound.hpp"
#include "rtcp/src/extended_report.hpp"
#include "rtcp/src/feedback.hpp"
#include "rtcp/src/reports.hpp"
#include "rtcp/src/source_description.hpp"
#include "rtcp/src/transport_layer_cc.hpp"
#include "rtcp/tests/corpus.hpp"
#include "util/src/asan.hpp"
#include "util/src/byteorder.hpp"

namespace {

using rtcp_corpus::Bytes;
using rtcp_corpus::cat;

// text copies a string's characters into util::Bytes, and bytes makes n copies of v. tail returns
// the last n bytes and needs n at most the size.
util::Bytes text(std::string_view s) { return util::Bytes::copy_from(s); }
util::Bytes bytes(size_t n, uint8_t v = 0x61) { return util::Bytes(Bytes(n, v)); }
Bytes tail(const util::Bytes& b, size_t n) { return Bytes(b.end() - n, b.end()); }

// One sample of every packet type and report block, non-trivial where a size or padding rule
// applies.
std::vector<std::pair<std::string, std::shared_ptr<rtcp::Packet>>> samples() {
  std::vector<std::pair<std::string, std::shared_ptr<rtcp::Packet>>> out;
  // The second reception report has total_lost 0xFFFFFF, the largest 24-bit value. The 5 extension
  // bytes make the sender report need padding.
  auto sr = std::make_shared<rtcp::SenderReport>();
  sr->ssrc = 9;
  sr->reports = {{5, 1, 2, 3, 4, 5, 6}, {7, 0, 0xFFFFFF, 0, 0, 0, 0}};
  sr->profile_extensions = bytes(5);
  out.emplace_back("SR", sr);
  auto rr = std::make_shared<rtcp::ReceiverReport>();
  rr->ssrc = 1;
  rr->reports = {{5, 1, 2, 3, 4, 5, 6}};
  out.emplace_back("RR", rr);
  auto sdes = std::make_shared<rtcp::SourceDescription>();
  // Includes a chunk with no items and a chunk with several item types, so chunk terminators and
  // alignment are exercised.
  sdes->chunks = {{1, {{rtcp::SdesType::SdesCname, text("abcdef")}}}, {2, {}},
                  {3, {{rtcp::SdesType::SdesName, text("x")}, {rtcp::SdesType::SdesTool, text("yz")}}}};
  out.emplace_back("SDES", sdes);
  auto bye = std::make_shared<rtcp::Goodbye>();
  bye->sources = {1, 2};
  out.emplace_back("BYE", bye);
  auto nack = std::make_shared<rtcp::TransportLayerNack>();
  nack->sender_ssrc = 1;
  nack->media_ssrc = 2;
  // The second pair starts at 65535, so its bitmask would wrap the sequence number.
  nack->nacks = {{100, 5}, {65535, 1}};
  out.emplace_back("NACK", nack);
  auto rrr = std::make_shared<rtcp::RapidResynchronizationRequest>();
  rrr->sender_ssrc = 1;
  rrr->media_ssrc = 2;
  out.emplace_back("RRR", rrr);
  auto cc = std::make_shared<rtcp::TransportLayerCc>();
  cc->sender_ssrc = 1;
  cc->media_ssrc = 2;
  // A single run-length chunk covers all three small-delta statuses. 63750 is 255 × 250, the
  // largest delta one byte can carry.
  cc->packet_status_count = 3;
  cc->packet_chunks = {rtcp::RunLengthChunk{rtcp::StatusChunkTypeTcc::RunLengthChunk,
                                            rtcp::SymbolTypeTcc::PacketReceivedSmallDelta, 3}};
  cc->recv_deltas = {{rtcp::SymbolTypeTcc::PacketReceivedSmallDelta, 1000},
                     {rtcp::SymbolTypeTcc::PacketReceivedSmallDelta, 0},
                     {rtcp::SymbolTypeTcc::PacketReceivedSmallDelta, 63750}};
  out.emplace_back("TWCC", cc);
  auto pli = std::make_shared<rtcp::PictureLossIndication>();
  pli->sender_ssrc = 1;
  pli->media_ssrc = 255;
  out.emplace_back("PLI", pli);
  auto sli = std::make_shared<rtcp::SliceLossIndication>();
  sli->sli_entries = {{8191, 8191, 63}, {1, 2, 3}};
  out.emplace_back("SLI", sli);
  auto fir = std::make_shared<rtcp::FullIntraRequest>();
  fir->fir = {{3, 4}, {5, 6}};
  out.emplace_back("FIR", fir);
  auto remb = std::make_shared<rtcp::ReceiverEstimatedMaximumBitrate>();
  remb->sender_ssrc = 1;
  remb->bitrate = 1'000'000;
  remb->ssrcs = {7, 8};
  out.emplace_back("REMB", remb);
  auto rle = std::make_unique<rtcp::RLEReportBlock>();
  rle->ssrc = 4;
  rle->chunks = {1, 2, 3};
  auto prt = std::make_unique<rtcp::PacketReceiptTimesReportBlock>();
  prt->receipt_time = {1, 2};
  auto rrt = std::make_unique<rtcp::ReceiverReferenceTimeReportBlock>();
  rrt->ntp_timestamp = 5;
  auto dlrr = std::make_unique<rtcp::DLRRReportBlock>();
  dlrr->reports = {{6, 1, 2}, {8, 3, 4}};
  auto stats = std::make_unique<rtcp::StatisticsSummaryReportBlock>();
  stats->ttl_or_hop_limit = rtcp::TtlOrHopLimitType::IPv6;
  auto voip = std::make_unique<rtcp::VoIPMetricsReportBlock>();
  voip->reserved = 9;
  auto unknown = std::make_unique<rtcp::UnknownReportBlock>();
  unknown->bytes = bytes(6);
  // Each block is also listed on its own, named by the first word of its debug text. The clone is
  // taken here because the unique_ptrs are moved into the XR below and are empty afterwards.
  for (rtcp::Packet* b : std::initializer_list<rtcp::Packet*>{rle.get(), prt.get(), rrt.get(), dlrr.get(),
                                                               stats.get(), voip.get(), unknown.get()})
    out.emplace_back(b->debug().substr(0, b->debug().find(' ')), std::shared_ptr<rtcp::Packet>(b->cloned()));
  auto xr = std::make_shared<rtcp::ExtendedReport>();
  xr->sender_ssrc = 1;
  xr->reports.push_back(std::move(rle));
  xr->reports.push_back(std::move(prt));
  xr->reports.push_back(std::move(rrt));
  xr->reports.push_back(std::move(dlrr));
  xr->reports.push_back(std::move(stats));
  xr->reports.push_back(std::move(voip));
  xr->reports.push_back(std::move(unknown));
  out.emplace_back("XR", xr);
  // An APP packet (type 204) has no typed reader and stays raw.
  auto raw = std::make_shared<rtcp::RawPacket>(util::Bytes(Bytes{0x80, 0xCC, 0x00, 0x01, 1, 2, 3, 4}));
  out.emplace_back("APP", raw);
  return out;
}

// Relies on kind order: every kind declared at or after RleReportBlock counts as a report block,
// so a new packet kind must be declared before it.
bool is_block(const rtcp::Packet& p) { return p.kind() >= rtcp::PacketKind::RleReportBlock; }

// For every type: the header it reports is the one it writes, its length is
// marshal_size / 4 - 1, and what it writes reads back equal (blocks through an XR).
TEST(RtcpPackets, EveryTypeWritesItsHeaderAndReadsBackEqual) {
  for (const auto& [name, p] : samples()) {
    SCOPED_TRACE(name);
    auto out = p->marshal();
    ASSERT_TRUE(out) << out.error().debug();
    ASSERT_EQ(out->size(), p->marshal_size());
    EXPECT_EQ(p->marshal_size() % 4, 0u);
    if (is_block(*p)) {
      // Blocks have no RTCP header and no padding, so they can only round-trip inside an
      // ExtendedReport.
      EXPECT_EQ(p->header(), rtcp::Header{});
      EXPECT_EQ(p->marshal_size(), p->raw_size());
      rtcp::ExtendedReport xr;
      xr.reports.push_back(p->cloned());
      auto back = rtcp::unmarshal(xr.marshal().value());
      ASSERT_TRUE(back) << back.error().debug();
      const auto& got = *(*back)[0]->as<rtcp::ExtendedReport>()->reports[0];
      EXPECT_EQ(got.kind(), p->kind());
      EXPECT_EQ(got.marshal().value(), *out);
      continue;
    }
    const rtcp::Header h = p->header();
    EXPECT_EQ(size_t{h.length}, p->marshal_size() / 4 - 1);
    // The padding bit is set exactly when the unpadded content does not end on a word.
    EXPECT_EQ(h.padding, p->raw_size() % 4 != 0);
    EXPECT_EQ(rtcp::Header::unmarshal(*out).value(), h);
    auto back = rtcp::unmarshal(*out);
    ASSERT_TRUE(back) << back.error().debug();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0]->kind(), p->kind());
    // An XR is not compared with equal(): its RLE sample has three chunks and reads back with a
    // fourth null chunk.
    if (p->kind() != rtcp::PacketKind::ExtendedReport) {
      EXPECT_TRUE((*back)[0]->equal(*p)) << (*back)[0]->debug();
    }
    EXPECT_EQ((*back)[0]->marshal().value(), *out);
    auto copy = p->cloned();
    EXPECT_TRUE(copy->equal(*p));
    // Never equal to a packet of another type, even with the same bytes.
    if (p->kind() != rtcp::PacketKind::Raw) {
      // Equality also checks the type, so a raw packet with identical bytes is not equal.
      rtcp::RawPacket raw(*out);
      EXPECT_FALSE(raw.equal(*p));
    }
    // A short buffer is refused.
    std::vector<uint8_t> small(p->marshal_size() - 1);
    // marshal_to must fail on a buffer even one byte short rather than write past it.
    EXPECT_FALSE(p->marshal_to(small));
  }
}

TEST(RtcpPackets, DisplayForms) {
  // SSRCs print in hex (255 as ff, 16 as 10). In the NACK, the bitmask 5 appears as 101, its
  // binary form. REMB scales to Mb/s or stays in b/s, and Goodbye escapes the quote, NUL and 0xFF
  // bytes in its reason.
  rtcp::TransportLayerNack nack;
  nack.sender_ssrc = 255;
  nack.media_ssrc = 16;
  nack.nacks = {{100, 5}};
  rtcp::RapidResynchronizationRequest rrr;
  rrr.sender_ssrc = 1;
  rrr.media_ssrc = 255;
  rtcp::PictureLossIndication pli;
  pli.sender_ssrc = 1;
  pli.media_ssrc = 255;
  rtcp::ReceiverEstimatedMaximumBitrate remb;
  remb.sender_ssrc = 1;
  remb.bitrate = 1'500'000;
  rtcp::ReceiverEstimatedMaximumBitrate remb_small = remb;
  remb_small.bitrate = 999;
  rtcp::FullIntraRequest fir;
  fir.sender_ssrc = 1;
  fir.media_ssrc = 2;
  fir.fir = {{3, 4}};
  rtcp::ExtendedReport xr;
  xr.sender_ssrc = 1;
  auto rrt = std::make_unique<rtcp::ReceiverReferenceTimeReportBlock>();
  rrt->ntp_timestamp = 5;
  xr.reports.push_back(std::move(rrt));
  rtcp::TransportLayerCc cc;
  rtcp::Goodbye bye;
  bye.sources = {1};
  bye.reason = util::Bytes(Bytes{'o', 'k', '"', 0, 0xFF});
  rtcp::ReceiverReport rr;
  rr.ssrc = 3;
  rr.reports = {{255, 1, 2, 3, 0, 0, 0}, {16, 0, 0, 7, 0, 0, 0}};
  rtcp::SenderReport sr;
  sr.ssrc = 1;
  sr.ntp_time = 2;
  sr.rtp_time = 3;
  sr.packet_count = 4;
  sr.octet_count = 5;
  rtcp::SliceLossIndication sli;
  sli.sender_ssrc = 255;
  sli.media_ssrc = 16;
  sli.sli_entries = {{1, 2, 3}};
  rtcp::SourceDescription sdes;
  sdes.chunks = {{0xAB, {{rtcp::SdesType::SdesCname, text("a\tb")}}}};
  struct Case {
    const rtcp::Packet& p;
    std::string want;
  } cases[] = {
      {nack, "TransportLayerNack from ff\n\tMedia Ssrc 10\n\tID\tLostPackets\n\t100\t101\n"},
      {rrr, "RapidResynchronizationRequest 1 ff"},
      {pli, "PictureLossIndication 1 ff"},
      {sli, "SliceLossIndication ff 10 [SliEntry { first: 1, number: 2, picture: 3 }]"},
      {remb, "ReceiverEstimatedMaximumBitrate 1 1.50 Mb/s"},
      {remb_small, "ReceiverEstimatedMaximumBitrate 1 999.00 b/s"},
      {fir, "FullIntraRequest 1 2 (3 4)"},
      {xr, "ExtendedReport { sender_ssrc: 1, reports: [ReceiverReferenceTimeReportBlock { ntp_timestamp: 5 }] }"},
      {cc, "TransportLayerCC:\n\tSender Ssrc 0\n\tMedia Ssrc 0\n\tBase Sequence Number 0\n\tStatus Count 0\n\t"
           "Reference Time 0\n\tFeedback Packet Count 0\n\tpacket_chunks \n\trecv_deltas \n"},
      {bye, "Goodbye:\n\tSources:\n\t1\n\tReason: b\"ok\\\"\\0\\xff\"\n"},
      {rr, "ReceiverReport from 3\n\tSSRC    \tLost\tLastSequence\n\tff\t1/2\t3\n\t10\t0/0\t7\n"
           "\tProfile Extension Data: b\"\"\n"},
      {sr, "SenderReport from 1\n\tNTPTime:\t2\n\tRTPTIme:\t3\n\tPacketCount:\t4\n\tOctetCount:\t5\n"
           "\tSSRC    \tLost\tLastSequence\n\tProfile Extension Data: b\"\"\n"},
      {sdes, "Source Description:\n\tab\n\t\tSourceDescriptionItem { sdes_type: SdesCname, text: b\"a\\tb\" }\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.display(), c.want);
}

TEST(RtcpReports, SizesPaddingAndLimits) {
  rtcp::SenderReport sr;
  // An empty sender report is 28 bytes (length 6): 4 header bytes plus 24 bytes of fixed fields.
  // An empty receiver report is 8 bytes (length 1).
  EXPECT_EQ(sr.marshal().value(), std::span<const uint8_t>(cat({{0x80, 0xC8, 0x00, 0x06}, Bytes(24, 0)})));
  rtcp::ReceiverReport rr;
  EXPECT_EQ(rr.marshal().value(), std::span<const uint8_t>(Bytes{0x80, 0xC9, 0x00, 0x01, 0, 0, 0, 0}));

  sr.profile_extensions = bytes(5);
  auto padded = sr.marshal().value();
  // 5 extension bytes leave 3 bytes to the next word. The writer sets the padding bit (0xA0) and
  // ends with the pad count 3.
  EXPECT_EQ(padded.size(), sr.raw_size() + 3);
  EXPECT_EQ(padded[0], 0xA0);
  EXPECT_EQ(tail(padded, 3), (Bytes{0, 0, 3}));

  rtcp::ReceiverReport many;
  // The report count has five bits, so 31 blocks fit and 32 are refused.
  many.reports.resize(31);
  EXPECT_TRUE(many.marshal());
  many.reports.resize(32);
  std::vector<uint8_t> big(4096);
  EXPECT_EQ(many.marshal_to(big).error().kind(), rtcp::ErrorKind::TooManyReports);

  rtcp::ReceptionReport r;
  r.total_lost = 0xFFFFFF;
  std::vector<uint8_t> b(24);
  ASSERT_TRUE(r.marshal_to(b));
  // total_lost occupies bytes 5–7 of the 24-byte reception report, so 0x1000000 overflows it.
  EXPECT_EQ(Bytes(b.begin() + 5, b.begin() + 8), (Bytes{0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(rtcp::ReceptionReport::unmarshal(b)->total_lost, 0xFFFFFFu);
  r.total_lost = 0x1000000;
  EXPECT_EQ(r.marshal_to(b).error().kind(), rtcp::ErrorKind::InvalidTotalLost);
}

TEST(RtcpReports, ReadingKeepsExtensionsButStripsPadding) {
  // This head is 28 bytes with length 7 (32 bytes), so each case adds one 4-byte word. Without the
  // padding bit that word is extension data. With it, the word's last byte counts padding from the
  // end: 4 strips all of it, 2 keeps two extension bytes, and 9 (more than the content) or 0 is
  // WrongPadding.
  const Bytes sr_head = {0x80, 0xC8, 0x00, 0x07, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 3,
                         0, 0, 0, 4, 0, 0, 0, 5};
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
    Bytes extensions;
  } cases[] = {
      {"4 bytes of extension", cat({sr_head, {1, 2, 3, 4}}), true, {1, 2, 3, 4}},
      {"4 bytes of padding", cat({{0xA0, 0xC8, 0x00, 0x07}, Bytes(sr_head.begin() + 4, sr_head.end()), {0, 0, 0, 4}}),
       true, {}},
      {"2 bytes of extension, 2 of padding",
       cat({{0xA0, 0xC8, 0x00, 0x07}, Bytes(sr_head.begin() + 4, sr_head.end()), {7, 8, 0, 2}}), true, {7, 8}},
      {"padding count beyond the content",
       cat({{0xA0, 0xC8, 0x00, 0x07}, Bytes(sr_head.begin() + 4, sr_head.end()), {0, 0, 0, 9}}), false, {}},
      {"padding count 0", cat({{0xA0, 0xC8, 0x00, 0x07}, Bytes(sr_head.begin() + 4, sr_head.end()), {0, 0, 0, 0}}),
       false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sr = rtcp::SenderReport::unmarshal(util::Bytes(c.bytes));
    ASSERT_EQ(sr.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(sr.error().kind(), rtcp::ErrorKind::WrongPadding);
      continue;
    }
    EXPECT_EQ(sr->profile_extensions, std::span<const uint8_t>(c.extensions));
  }
  // One more block in the body than the count says: read as extension bytes.
  auto rr = rtcp::ReceiverReport::unmarshal(util::Bytes(cat({{0x80, 0xC9, 0x00, 0x07}, Bytes(28, 1)})));
  // Length 7 gives 28 body bytes with a count of 0: 4 hold the SSRC and the other 24 become
  // extensions.
  ASSERT_TRUE(rr);
  EXPECT_EQ(rr->profile_extensions.size(), 24u);
  // Count 2 needs 48 bytes of blocks but only 24 follow the SSRC.
  auto short_count = rtcp::ReceiverReport::unmarshal(util::Bytes(cat({{0x82, 0xC9, 0x00, 0x07}, Bytes(28, 1)})));
  EXPECT_EQ(short_count.error().kind(), rtcp::ErrorKind::PacketTooShort);
  // The receiver-report reader refuses a sender report's type byte.
  auto wrong = rtcp::ReceiverReport::unmarshal(util::Bytes(rtcp_corpus::kSenderReport));
  EXPECT_EQ(wrong.error().kind(), rtcp::ErrorKind::WrongType);
}

TEST(RtcpSourceDescription, ChunkLayoutAndLimits) {
  rtcp::SourceDescription sd;
  sd.chunks = {{1, {{rtcp::SdesType::SdesCname, text("abcdef")}}}};
  auto out = sd.marshal().value();
  // 20 bytes: a 4-byte header, a 4-byte SSRC, 8 bytes for the CNAME item (type, length and six
  // characters) and a final 4-byte word that ends the chunk.
  EXPECT_EQ(out.size(), 20u);
  EXPECT_EQ(sd.header().length, 4);
  EXPECT_EQ(tail(out, 4), (Bytes{0, 0, 0, 3}));
  sd.chunks = {{1, {}}};
  EXPECT_EQ(sd.marshal().value(), std::span<const uint8_t>(Bytes{0x81, 0xCA, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 3}));

  // The item length is one byte, so 255 characters fit and 256 are refused.
  sd.chunks = {{1, {{rtcp::SdesType::SdesCname, bytes(255)}}}};
  EXPECT_TRUE(sd.marshal());
  sd.chunks = {{1, {{rtcp::SdesType::SdesCname, bytes(256)}}}};
  EXPECT_EQ(sd.marshal().error().kind(), rtcp::ErrorKind::SdesTextTooLong);
  // An item of type SdesEnd is refused when written.
  sd.chunks = {{1, {{rtcp::SdesType::SdesEnd, bytes(1)}}}};
  EXPECT_EQ(sd.marshal().error().kind(), rtcp::ErrorKind::SdesMissingType);
  // The chunk count has five bits, so 32 chunks are too many.
  sd.chunks.assign(32, {});
  EXPECT_EQ(sd.marshal().error().kind(), rtcp::ErrorKind::TooManyChunks);
}

TEST(RtcpSourceDescription, ReadsItemsOfEveryTypeByTheirLength) {
  // Items are stepped over by their length byte, so types 12 and 13 are kept and do not end the
  // chunk. The reader refuses a count that disagrees with the chunks present, a chunk with no
  // terminating zero before the packet ends, and an item length that runs past the packet.
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
    std::vector<std::vector<uint8_t>> item_types;  // per chunk
  } cases[] = {
      // A MID (12) item before the CNAME must not end the chunk.
      {"MID then CNAME", {0x81, 0xCA, 0x00, 0x04, 0, 0, 0, 1, 12, 1, '0', 1, 3, 'a', 'b', 'c', 0, 0, 0, 0}, true,
       {{12, 1}}},
      {"RID item", {0x81, 0xCA, 0x00, 0x03, 0, 0, 0, 1, 13, 2, 'h', 'i', 0, 0, 0, 0}, true, {{13}}},
      {"zero padding is accepted", {0x81, 0xCA, 0x00, 0x02, 0, 0, 0, 1, 1, 1, 'x', 0}, true, {{1}}},
      {"two chunks", {0x82, 0xCA, 0x00, 0x04, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0}, true, {{}, {}}},
      {"empty, count 0", {0x80, 0xCA, 0x00, 0x00}, true, {}},
      {"empty, count 1", {0x81, 0xCA, 0x00, 0x00}, false, {}},
      {"items end at the last byte", {0x81, 0xCA, 0x00, 0x02, 0, 0, 0, 1, 1, 2, 'x', 'y'}, false, {}},
      {"item runs past the packet", {0x81, 0xCA, 0x00, 0x02, 0, 0, 0, 1, 1, 9, 'x', 'y'}, false, {}},
      {"count above the chunks", {0x82, 0xCA, 0x00, 0x02, 0, 0, 0, 1, 0, 0, 0, 0}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sd = rtcp::SourceDescription::unmarshal(util::Bytes(c.bytes));
    ASSERT_EQ(sd.has_value(), c.ok);
    if (!c.ok) continue;
    ASSERT_EQ(sd->chunks.size(), c.item_types.size());
    for (size_t k = 0; k < c.item_types.size(); ++k) {
      ASSERT_EQ(sd->chunks[k].items.size(), c.item_types[k].size());
      for (size_t i = 0; i < c.item_types[k].size(); ++i)
        EXPECT_EQ(static_cast<uint8_t>(sd->chunks[k].items[i].sdes_type), c.item_types[k][i]);
    }
  }
  // Items of later types are written back unchanged.
  Bytes mid = {0x81, 0xCA, 0x00, 0x03, 0, 0, 0, 1, 12, 1, '0', 1, 1, 'a', 0, 1};
  // Items of types the writer has no special case for must come back byte for byte.
  EXPECT_EQ(rtcp::SourceDescription::unmarshal(util::Bytes(mid))->marshal().value(), std::span<const uint8_t>(mid));
}

TEST(RtcpGoodbye, LayoutAndReason) {
  rtcp::Goodbye bye;
  bye.sources = {1, 2};
  // Pins the exact bytes written for two sources: the padding bit (0xA2) is set, the length is 3
  // and the output is 16 bytes.
  EXPECT_EQ(bye.marshal().value(),
            std::span<const uint8_t>(Bytes{0xA2, 0xCB, 0x00, 0x03, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}));
  bye.sources = {1};
  bye.reason = text("abc");
  // One length byte plus "abc" fills a word exactly, so no padding is written.
  EXPECT_EQ(bye.marshal().value(), std::span<const uint8_t>(Bytes{0x81, 0xCB, 0x00, 0x02, 0, 0, 0, 1, 3, 'a', 'b', 'c'}));
  // The reason length is one byte (at most 255), and five bits limit the sources to 31.
  bye.reason = bytes(256);
  EXPECT_EQ(bye.marshal().error().kind(), rtcp::ErrorKind::ReasonTooLong);
  bye.reason = {};
  bye.sources.assign(32, 1);
  EXPECT_EQ(bye.marshal().error().kind(), rtcp::ErrorKind::TooManySources);
  // A reason length of 9 runs past the packet, while a packet with only sources reads with an
  // empty reason.
  auto bad = rtcp::Goodbye::unmarshal(util::Bytes(Bytes{0x81, 0xCB, 0x00, 0x02, 0, 0, 0, 1, 9, 'a', 'b', 'c'}));
  EXPECT_EQ(bad.error().kind(), rtcp::ErrorKind::PacketTooShort);
  auto none = rtcp::Goodbye::unmarshal(util::Bytes(Bytes{0x81, 0xCB, 0x00, 0x01, 0, 0, 0, 1}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->reason.empty());
}

TEST(RtcpNack, PairsLimitsAndSplitting) {
  // packet_list yields the pair's ID and then ID + 1 + i for each set bit i: 0b101 gives 100, 101
  // and 103. The +1 wraps 65535 to 0.
  EXPECT_EQ((rtcp::NackPair{100, 0b101}.packet_list()), (std::vector<uint16_t>{100, 101, 103}));
  EXPECT_EQ((rtcp::NackPair{65535, 1}.packet_list()), (std::vector<uint16_t>{65535, 0}));

  rtcp::TransportLayerNack nack;
  EXPECT_EQ(nack.marshal().value().size(), 12u);
  EXPECT_EQ(nack.header().length, 2);
  // An empty NACK is 12 bytes (length 2). Each pair adds one word, so 253 pairs give 1024 bytes
  // (length 255). The writer refuses a 254th pair.
  nack.nacks.assign(253, {1, 0});
  auto full = nack.marshal();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 1024u);
  EXPECT_EQ(nack.header().length, 255);
  nack.nacks.push_back({2, 0});
  EXPECT_EQ(nack.marshal().error().kind(), rtcp::ErrorKind::TooManyReports);

  // More than one packet's worth of pairs travels in several packets, all of them writable,
  // together naming every pair once in order.
  std::vector<rtcp::NackPair> pairs;
  for (uint16_t i = 0; i < 600; ++i) pairs.push_back({static_cast<uint16_t>(i * 17), static_cast<uint16_t>(i)});
  // 600 pairs, with at most 253 written per packet, need three packets. An empty list gives no
  // packets at all.
  auto parts = rtcp::TransportLayerNack::split(1, 2, pairs);
  ASSERT_EQ(parts.size(), 3u);
  std::vector<rtcp::NackPair> back;
  for (const auto& p : parts) {
    EXPECT_EQ(p.media_ssrc, 2u);
    auto b = p.marshal();
    ASSERT_TRUE(b);
    auto r = rtcp::TransportLayerNack::unmarshal(*b);
    back.insert(back.end(), r->nacks.begin(), r->nacks.end());
  }
  EXPECT_EQ(back, pairs);
  EXPECT_TRUE(rtcp::TransportLayerNack::split(1, 2, {}).empty());

  // Length 1 holds only the sender SSRC, with no room for the media SSRC.
  auto short_nack = rtcp::TransportLayerNack::unmarshal(util::Bytes(Bytes{0x81, 0xCD, 0x00, 0x01, 0, 0, 0, 1}));
  EXPECT_EQ(short_nack.error().kind(), rtcp::ErrorKind::PacketTooShort);
  // A trailing extra word after the two SSRCs is accepted.
  auto rrr = rtcp::RapidResynchronizationRequest::unmarshal(
      util::Bytes(Bytes{0x85, 0xCD, 0x00, 0x03, 0, 0, 0, 1, 0, 0, 0, 2, 9, 9, 9, 9}));
  ASSERT_TRUE(rrr);
  EXPECT_EQ(rrr->media_ssrc, 2u);
}

TEST(RtcpTransportLayerCc, WriterRulesAndLimits) {
  using S = rtcp::SymbolTypeTcc;
  rtcp::TransportLayerCc cc;
  cc.packet_status_count = 3;
  cc.packet_chunks = {rtcp::RunLengthChunk{rtcp::StatusChunkTypeTcc::RunLengthChunk, S::PacketReceivedSmallDelta, 3}};
  cc.recv_deltas = {{S::PacketReceivedSmallDelta, 1000}, {S::PacketReceivedSmallDelta, 0},
                    {S::PacketReceivedSmallDelta, 63999}};
  // 20 fixed bytes (header, two SSRCs, base sequence, status count, 24-bit reference time,
  // feedback count), then a 2-byte chunk and three 1-byte deltas make 25. Padding adds 3 to reach
  // 28, so the header is 0xAF (padding, format 15) with length 6.
  auto out = cc.marshal().value();
  ASSERT_EQ(out.size(), 28u);
  EXPECT_EQ(out[0], 0xAF);
  EXPECT_EQ(cc.header().length, 6);
  // Deltas are written divided by 250 and truncated: 1000 becomes 4, 0 stays 0, and 63999 becomes
  // 255. Then come the pad bytes, ending in the count 3.
  EXPECT_EQ(tail(out, 6), (Bytes{4, 0, 255, 0, 0, 3}));

  // Small deltas must fit one unsigned byte after division by 250, so 64000 (256) fails. Large
  // deltas take a signed 16-bit value: 64000 becomes 0x0100, and -8192249 truncates to -32768
  // (0x8000), while 8192000 (32768) fails. -249 truncates to 0. A not-received symbol carries no
  // delta, so giving it one fails.
  struct DeltaCase {
    S type;
    int64_t delta;
    bool ok;
    Bytes wire;
  } deltas[] = {
      {S::PacketReceivedSmallDelta, 64000, false, {}},
      {S::PacketReceivedLargeDelta, 64000, true, {0x01, 0x00}},
      {S::PacketReceivedLargeDelta, -8192249, true, {0x80, 0x00}},
      {S::PacketReceivedLargeDelta, 8192000, false, {}},
      {S::PacketReceivedSmallDelta, -249, true, {0x00}},
      {S::PacketNotReceived, 0, false, {}},
  };
  for (const auto& d : deltas) {
    rtcp::TransportLayerCc one;
    one.recv_deltas = {{d.type, d.delta}};
    auto b = one.marshal();
    ASSERT_EQ(b.has_value(), d.ok) << d.delta;
    if (!d.ok) {
      EXPECT_EQ(b.error().kind(), rtcp::ErrorKind::DeltaExceedLimit);
      continue;
    }
    // With no chunks the deltas start right after the 20 fixed bytes.
    EXPECT_EQ(Bytes(b->begin() + 20, b->begin() + 20 + d.wire.size()), d.wire);
  }

  rtcp::TransportLayerCc vec;
  vec.packet_chunks = {rtcp::StatusVectorChunk{rtcp::StatusChunkTypeTcc::StatusVectorChunk,
                                               rtcp::SymbolSizeTypeTcc::TwoBit, std::vector<S>(8, S::PacketNotReceived)}};
  // A two-bit vector has 14 symbol bits, room for 7 symbols, so 8 are refused.
  EXPECT_EQ(vec.marshal().error().kind(), rtcp::ErrorKind::InvalidSizeOrStartIndex);
  vec.packet_chunks = {rtcp::StatusVectorChunk{rtcp::StatusChunkTypeTcc::StatusVectorChunk,
                                               rtcp::SymbolSizeTypeTcc::TwoBit,
                                               {S::PacketReceivedWithoutDelta, S::PacketReceivedWithoutDelta,
                                                S::PacketReceivedWithoutDelta}}};
  auto v = vec.marshal().value();
  // The chunk is bit 15 (vector), bit 14 (two-bit), then three 11 symbols, and the unused bits are
  // zero: 0xFF00.
  EXPECT_EQ(util::load_be16(v.data() + 20), 0xFF00);

  rtcp::TransportLayerCc ref;
  // The reference time field is 24 bits, so only the low three bytes survive.
  ref.reference_time = 0x12345678;
  auto r = rtcp::TransportLayerCc::unmarshal(ref.marshal().value());
  EXPECT_EQ(r->reference_time, 0x345678u);
}

TEST(RtcpTransportLayerCc, ReaderCases) {
  // A TWCC head with version 2, format 15, sender SSRC 1, media SSRC 2 and base sequence 10.
  // `with` appends the status count, a reference time of 0x000001 and a feedback count of 0, then
  // sets the length byte from the total size. This means `rest` must keep the packet a whole
  // number of words.
  const Bytes head = {0x8F, 0xCD, 0x00, 0x05, 0, 0, 0, 1, 0, 0, 0, 2, 0x00, 0x0A};
  auto with = [&](uint16_t count, Bytes rest) {
    Bytes b = cat({head, {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)}, {0, 0, 1, 0}, rest});
    b[3] = static_cast<uint8_t>(b.size() / 4 - 1);
    return b;
  };
  // Run length 100 with a count of 10: ten placeholders, then the ten deltas.
  auto run = rtcp::TransportLayerCc::unmarshal(util::Bytes(with(10, cat({{0x20, 0x64}, Bytes(10, 1)}))));
  // 0x2064 is a run-length chunk of small-delta symbols with run 100. Only the ten statuses within
  // the count take 1-byte deltas.
  ASSERT_TRUE(run) << run.error().debug();
  EXPECT_EQ(run->recv_deltas.size(), 10u);
  // A one-bit vector whose set bits lie beyond the count still reads their deltas.
  auto vec = rtcp::TransportLayerCc::unmarshal(util::Bytes(with(2, {0xA0, 0x03, 1, 2, 3, 0, 0, 0})));
  // 0xA003 is a one-bit vector whose 14 bits set the first and the last two symbols. All three
  // read their deltas (1, 2, 3) although the count is 2.
  ASSERT_TRUE(vec) << vec.error().debug();
  EXPECT_EQ(vec->recv_deltas.size(), 3u);
  // Chunks ending exactly at the packet end (no deltas, no padding).
  auto exact = rtcp::TransportLayerCc::unmarshal(util::Bytes(with(2, {0x00, 0x02, 0x00, 0x00})));
  // A not-received run of 2 (0x0002) and a zero chunk fill the packet, and no delta bytes are
  // needed.
  ASSERT_TRUE(exact) << exact.error().debug();
  // Deltas missing.
  auto missing = rtcp::TransportLayerCc::unmarshal(util::Bytes(with(4, {0x20, 0x04, 0x01, 0x01})));
  // A run of 4 small deltas needs 4 bytes but only 2 are present.
  EXPECT_EQ(missing.error().kind(), rtcp::ErrorKind::PacketTooShort);
  Bytes len3 = with(0, {});
  // Length 3 is 16 bytes, fewer than the 20 fixed bytes of the format.
  len3[3] = 3;
  EXPECT_EQ(rtcp::TransportLayerCc::unmarshal(util::Bytes(len3)).error().kind(), rtcp::ErrorKind::PacketTooShort);
}

#if FL_ASAN
// The sanitizer runtime's allocation hooks (declared in clang's allocator_interface.h).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                          void (*free_hook)(const volatile void*));
// The largest allocation seen since the last reset. It is atomic because the hook can run on any
// thread.
std::atomic<size_t> g_largest_allocation{0};
void note_allocation(const volatile void*, size_t n) {
  size_t seen = g_largest_allocation.load();
  // On failure compare_exchange_weak reloads `seen`, so the loop stops once a value at least n is
  // stored.
  while (n > seen && !g_largest_allocation.compare_exchange_weak(seen, n)) {
  }
}
// Frees are not tracked, only the size of each allocation.
void ignore_free(const volatile void*) {}
#endif

// A short packet whose count and runs promise many deltas is refused without making room for
// them: the reader allocates by what the packet's bytes can hold, not by what it claims.
TEST(RtcpTransportLayerCc, ShortPacketsClaimingManyDeltasAllocateByTheirSize) {
#if !FL_ASAN
  GTEST_SKIP() << "watching allocations needs the sanitizer build's allocator hooks";
#else
  // The hooks are installed only once per process, on the test's first run.
  static bool hooked = (__sanitizer_install_malloc_and_free_hooks(note_allocation, ignore_free), true);
  (void)hooked;
  const Bytes head = {0x8F, 0xCD, 0x00, 0x05, 0, 0, 0, 1, 0, 0, 0, 2, 0x00, 0x0A};
  auto with = [&](uint16_t count, Bytes rest) {
    Bytes b = cat({head, {static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)}, {0, 0, 1, 0}, rest});
    b[3] = static_cast<uint8_t>(b.size() / 4 - 1);
    return b;
  };
  struct Case {
    const char* what;
    Bytes packet;
  };
  // Each packet claims up to 65535 statuses through runs of 8191: 0x3FFF for small deltas, 0x5FFF
  // for large and 0x1FFF for not received. Yet each holds only a few delta bytes. Every case must
  // fail as too short while no single allocation exceeds 16 bytes per packet byte, which is 384
  // for 24 bytes.
  const Case cases[] = {
      {"24 bytes, count 65535, a run of 8191 small deltas", with(0xFFFF, {0x3F, 0xFF, 0x01, 0x01})},
      {"24 bytes, count 65535, a run of 8191 large deltas", with(0xFFFF, {0x5F, 0xFF, 0x01, 0x01})},
      {"24 bytes, count 65535, a run of 8191 lost", with(0xFFFF, {0x1F, 0xFF, 0x00, 0x00})},
      {"32 bytes, count 20000, runs of 8191 small deltas", with(20000, {0x3F, 0xFF, 0x3F, 0xFF, 0x3F, 0xFF, 1, 1, 1, 1, 1, 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const util::Bytes packet(c.packet);
    // Reset before each read so that only this reader's allocations count.
    g_largest_allocation = 0;
    auto r = rtcp::TransportLayerCc::unmarshal(packet);
    const size_t largest = g_largest_allocation.load();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), rtcp::ErrorKind::PacketTooShort);
    EXPECT_LE(largest, 16 * packet.size());
  }
#endif
}

TEST(RtcpPayloadFeedback, RembSliFirRules) {
  rtcp::ReceiverEstimatedMaximumBitrate remb;
  remb.bitrate = 1'000'000;
  auto b = remb.marshal().value();
  // The bitrate is a 6-bit exponent and an 18-bit mantissa in bytes 17–19. 0x0BD090 gives exponent
  // 2 and mantissa 0x3D090 (250000), and 250000 × 4 = 1,000,000.
  EXPECT_EQ(Bytes(b.begin() + 17, b.begin() + 20), (Bytes{0x0B, 0xD0, 0x90}));
  EXPECT_EQ(rtcp::ReceiverEstimatedMaximumBitrate::unmarshal(b)->bitrate, 1'000'000.0f);
  // 262143 is the largest 18-bit mantissa, so it needs exponent 0.
  remb.bitrate = 262143;
  EXPECT_EQ(remb.marshal().value()[17] >> 2, 0);
  remb.bitrate = 0;
  EXPECT_EQ(tail(remb.marshal().value(), 3), (Bytes{0, 0, 0}));
  // Infinity is written as the largest mantissa with exponent 63, and a negative rate is refused.
  remb.bitrate = std::numeric_limits<float>::infinity();
  auto capped = rtcp::ReceiverEstimatedMaximumBitrate::unmarshal(remb.marshal().value());
  EXPECT_EQ(capped->bitrate, 262143.0f * std::ldexp(1.0f, 63));
  remb.bitrate = -1;
  EXPECT_EQ(remb.marshal().error().kind(), rtcp::ErrorKind::InvalidBitrate);
  remb.bitrate = 1;
  // 256 SSRCs cannot be written.
  remb.ssrcs.assign(256, 1);
  EXPECT_FALSE(remb.marshal());

  Bytes media1 = rtcp_corpus::kRemb;
  // Byte 11 is the low byte of the media SSRC, which the reader requires to be zero.
  media1[11] = 1;
  EXPECT_EQ(rtcp::ReceiverEstimatedMaximumBitrate::unmarshal(util::Bytes(media1)).error().kind(),
            rtcp::ErrorKind::SsrcMustBeZero);
  // Changing any one of the four identifier bytes (12–15) makes the reader refuse the packet.
  for (size_t i = 12; i < 16; ++i) {
    Bytes id = rtcp_corpus::kRemb;
    id[i] ^= 0x20;
    EXPECT_EQ(rtcp::ReceiverEstimatedMaximumBitrate::unmarshal(util::Bytes(id)).error().kind(),
              rtcp::ErrorKind::MissingRembIdentifier);
  }
  Bytes three = rtcp_corpus::kRemb;
  // Byte 16 is the SSRC count, and 2 asks for more SSRCs than the packet's bytes hold.
  three[16] = 2;
  EXPECT_EQ(rtcp::ReceiverEstimatedMaximumBitrate::unmarshal(util::Bytes(three)).error().kind(),
            rtcp::ErrorKind::PacketTooShort);

  rtcp::SliceLossIndication sli;
  // The first-macroblock field has 13 bits, so 8192 wraps to 0.
  sli.sli_entries = {{8192, 1, 1}};
  auto s = rtcp::SliceLossIndication::unmarshal(sli.marshal().value());
  EXPECT_EQ(s->sli_entries[0].first, 0);

  rtcp::FullIntraRequest fir;
  fir.media_ssrc = 99;
  fir.fir = {{3, 1}, {5, 2}};
  // Each FIR entry is 8 bytes: 12 + 16 = 28 bytes, length 6. The destinations are the entries'
  // SSRCs.
  EXPECT_EQ(fir.marshal().value().size(), 28u);
  EXPECT_EQ(fir.header().length, 6);
  EXPECT_EQ(fir.destination_ssrc(), (std::vector<uint32_t>{3, 5}));
  // Length 3 leaves only 4 bytes of an 8-byte FIR entry.
  auto partial = rtcp::FullIntraRequest::unmarshal(
      util::Bytes(Bytes{0x84, 0xCE, 0x00, 0x03, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}));
  EXPECT_EQ(partial.error().kind(), rtcp::ErrorKind::PacketTooShort);
  // A PLI with a trailing extra word is still read.
  auto pli = rtcp::PictureLossIndication::unmarshal(
      util::Bytes(Bytes{0x81, 0xCE, 0x00, 0x03, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}));
  EXPECT_EQ(pli->media_ssrc, 2u);
}

TEST(RtcpExtendedReport, BlockRules) {
  rtcp::ExtendedReport empty;
  // An XR with no blocks is just its header and sender SSRC: 8 bytes, length 1.
  empty.sender_ssrc = 7;
  EXPECT_EQ(empty.marshal().value(), std::span<const uint8_t>(Bytes{0x80, 0xCF, 0x00, 0x01, 0, 0, 0, 7}));

  // An odd chunk count is completed by a null chunk: the block ends on a word and its length
  // covers it, so the report needs no padding and reads back.
  rtcp::ExtendedReport xr;
  auto rle = std::make_unique<rtcp::RLEReportBlock>();
  rle->chunks = {0x4001, 0x4002, 0x4003};
  xr.reports.push_back(std::move(rle));
  auto out = xr.marshal().value();
  // 8 header bytes, a 4-byte block header and 16 bytes of body (SSRC, sequence range and four
  // 2-byte chunks). Byte 0 is 0x80 because no padding is needed. The block header holds type 1 and
  // length 4.
  EXPECT_EQ(out.size(), 28u);
  EXPECT_EQ(out[0], 0x80);
  EXPECT_EQ(Bytes(out.begin() + 8, out.begin() + 12), (Bytes{0x01, 0x00, 0x00, 0x04}));
  auto back = rtcp::ExtendedReport::unmarshal(out);
  ASSERT_TRUE(back) << back.error().debug();
  EXPECT_EQ(back->reports[0]->as<rtcp::RLEReportBlock>()->chunks, (std::vector<uint16_t>{0x4001, 0x4002, 0x4003, 0}));
  // The same for an unknown block whose body does not fill its last word.
  rtcp::ExtendedReport xu;
  // Five body bytes leave the last word short by three.
  auto u = std::make_unique<rtcp::UnknownReportBlock>();
  u->bytes = bytes(5, 0xEE);
  xu.reports.push_back(std::move(u));
  auto uout = xu.marshal().value();
  ASSERT_TRUE(rtcp::ExtendedReport::unmarshal(uout)) << rtcp::ExtendedReport::unmarshal(uout).error().debug();

  const Bytes xr_head = {0x80, 0xCF, 0x00, 0x00, 0, 0, 0, 1};
  // Builds an XR around `blocks`, fixing the length byte and, when asked, setting the padding bit.
  auto packet = [&](Bytes blocks, bool pad = false) {
    Bytes b = cat({xr_head, blocks});
    b[3] = static_cast<uint8_t>(b.size() / 4 - 1);
    if (pad) b[0] |= 0x20;
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
    size_t blocks;
  } cases[] = {
      {"unknown type 9", packet({9, 0x55, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8}), true, 1},
      {"RRT with length 3", packet({4, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false, 0},
      {"RRT with length 0x4002", packet({4, 0, 0x40, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}), false, 0},
      {"DLRR with length 0", packet({5, 0, 0, 0}), true, 1},
      {"DLRR with length 2", packet({5, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}), false, 0},
      {"RLE shorter than 2 words", packet({1, 0, 0, 1, 0, 0, 0, 0}), false, 0},
      {"block past the packet", packet({9, 0, 0, 4, 0, 0, 0, 0}), false, 0},
      // A peer's padded report: the padding is stripped, not read as a block.
      {"padded by a peer", packet({4, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 4}, true), true, 1},
      {"padding count too large", packet({0, 0, 0, 9}, true), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Block lengths are checked per type: a receiver-reference-time block must be exactly 2 words,
    // an RLE block needs at least 2, a DLRR block accepts 0 but not 2, and no block may run past
    // the packet. An unknown type is kept as one block, and a padded packet has its padding
    // stripped before blocks are read.
    auto r = rtcp::ExtendedReport::unmarshal(util::Bytes(c.bytes));
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->reports.size(), c.blocks);
    }
  }
  auto unknown = rtcp::ExtendedReport::unmarshal(util::Bytes(cases[0].bytes)).value();
  auto rewritten = unknown.marshal().value();
  EXPECT_EQ(Bytes(rewritten.begin() + 8, rewritten.begin() + 12), (Bytes{0, 0, 0, 2}));

  // In a statistics-summary block's flags byte, 0xF0 sets the loss, duplicate and jitter bits with
  // TTL/hop-limit bits 10 (IPv6). 0x08 has TTL/hop-limit bits 01 (IPv4) and 0x18 has 11 (Missing).
  // The block length 9 covers 36 body bytes.
  const Bytes flags[] = {{0xF0}, {0x08}, {0x18}};
  const rtcp::TtlOrHopLimitType want[] = {rtcp::TtlOrHopLimitType::IPv6, rtcp::TtlOrHopLimitType::IPv4,
                                          rtcp::TtlOrHopLimitType::Missing};
  for (size_t i = 0; i < 3; ++i) {
    auto r = rtcp::ExtendedReport::unmarshal(util::Bytes(packet(cat({{6, flags[i][0], 0, 9}, Bytes(36, 0)}))));
    ASSERT_TRUE(r);
    const auto* s = r->reports[0]->as<rtcp::StatisticsSummaryReportBlock>();
    EXPECT_EQ(s->ttl_or_hop_limit, want[i]);
    EXPECT_EQ(s->loss_reports, i == 0);
  }
  rtcp::StatisticsSummaryReportBlock v6;
  v6.ttl_or_hop_limit = rtcp::TtlOrHopLimitType::IPv6;
  // Written alone, IPv6 sets only bits 10 in that field: 0x10.
  EXPECT_EQ(v6.marshal().value()[1], 0x10);
}

TEST(RtcpExtendedReport, DestinationsFollowTheBlocks) {
  rtcp::ExtendedReport xr;
  auto rle = std::make_unique<rtcp::RLEReportBlock>();
  rle->ssrc = 4;
  auto dlrr = std::make_unique<rtcp::DLRRReportBlock>();
  dlrr->reports = {{6, 0, 0}, {8, 0, 0}};
  xr.reports.push_back(std::move(rle));
  xr.reports.push_back(std::make_unique<rtcp::ReceiverReferenceTimeReportBlock>());
  xr.reports.push_back(std::move(dlrr));
  // The RLE block adds its SSRC, the receiver-reference-time block adds nothing, and the DLRR
  // block adds each sub-report's SSRC, in block order.
  EXPECT_EQ(xr.destination_ssrc(), (std::vector<uint32_t>{4, 6, 8}));
  rtcp::SenderReport sr;
  sr.ssrc = 9;
  sr.reports = {{5}, {7}};
  // The sender report lists its report SSRCs first and its own last. The receiver report lists
  // only its reports.
  EXPECT_EQ(sr.destination_ssrc(), (std::vector<uint32_t>{5, 7, 9}));
  rtcp::ReceiverReport rr;
  rr.reports = {{5}, {7}};
  EXPECT_EQ(rr.destination_ssrc(), (std::vector<uint32_t>{5, 7}));
}

}  // namespace
