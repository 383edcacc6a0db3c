/*
 * Tests TwccRecorder by recording (media SSRC, transport sequence number, arrival time in
 * microseconds) triples and checking the TransportLayerCc packets that build_feedback_packets
 * returns. Each test checks some of the statuses, chunks, receive deltas, base sequence numbers,
 * reference times and feedback counts, and most pass the packets to expect_writable for a marshal
 * and unmarshal round trip. The helpers run and vec build expected chunks. chunks_one_at_a_time is
 * a separate model of the chunking rule that the random test compares against the recorder's
 * output.
 */
#include "interceptor/src/twcc/recorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <variant>

namespace {

using interceptor::TwccRecorder;
using S = rtcp::SymbolTypeTcc;

// Builds an expected run-length chunk: n copies of symbol s, tagged with the matching chunk type.
rtcp::PacketStatusChunk run(S s, uint16_t n) {
  return rtcp::RunLengthChunk{rtcp::StatusChunkTypeTcc::RunLengthChunk, s, n};
}
// Builds an expected status-vector chunk holding exactly the given symbols at the given symbol
// width.
rtcp::PacketStatusChunk vec(rtcp::SymbolSizeTypeTcc size, std::vector<S> symbols) {
  return rtcp::StatusVectorChunk{rtcp::StatusChunkTypeTcc::StatusVectorChunk, size, std::move(symbols)};
}

// Every feedback packet the recorder builds must be writable and read back equal.
void expect_writable(const std::vector<rtcp::TransportLayerCc>& fbs) {
  for (const auto& fb : fbs) {
    auto b = fb.marshal();
    ASSERT_TRUE(b) << b.error().debug() << "\n" << fb.debug();
    auto back = rtcp::TransportLayerCc::unmarshal(*b);
    ASSERT_TRUE(back) << back.error().debug();
    EXPECT_EQ(back->packet_status_count, fb.packet_status_count);
    EXPECT_EQ(back->recv_deltas, fb.recv_deltas);
    // Short vectors read back padded to their full width; the bytes stay the same.
    EXPECT_EQ(back->marshal().value(), *b);
  }
}

// A single recorded packet yields no feedback, and that empty build does not advance fb_pkt_count,
// so the first real packet still carries 0.
TEST(TwccRecorder, OnePacketWaitsForTheNextTick) {
  TwccRecorder r(7);
  r.record(1, 10, 1'000'000);
  EXPECT_TRUE(r.build_feedback_packets().empty());
  r.record(1, 11, 1'001'000);
  auto fb = r.build_feedback_packets();
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].fb_pkt_count, 0);  // the empty tick did not count
  EXPECT_EQ(fb[0].packet_status_count, 2);
  EXPECT_EQ(r.pending(), 0u);
}

TEST(TwccRecorder, BuildsStatusesChunksAndDeltas) {
  TwccRecorder r(7);
  // Sequence 12 is never recorded, so the four statuses 10..13 mix received and lost and form one
  // two-bit vector rather than a run.
  r.record(9, 10, 1'000'000);
  r.record(9, 11, 1'001'000);
  r.record(9, 13, 1'002'000);
  auto fb = r.build_feedback_packets();
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].sender_ssrc, 7u);
  EXPECT_EQ(fb[0].media_ssrc, 9u);
  EXPECT_EQ(fb[0].base_sequence_number, 10);
  // 1'000'000 / 64'000 = 15.625, truncated to 15.
  EXPECT_EQ(fb[0].reference_time, 15u);
  EXPECT_EQ(fb[0].packet_status_count, 4);
  EXPECT_EQ(fb[0].packet_chunks,
            (std::vector{vec(rtcp::SymbolSizeTypeTcc::TwoBit, {S::PacketReceivedSmallDelta, S::PacketReceivedSmallDelta,
                                                               S::PacketNotReceived, S::PacketReceivedSmallDelta})}));
  // The first delta is measured from the reference time: 1'000'000 − 15 × 64'000 = 40'000. The
  // later ones are measured from the previous arrival: 1'001'000 − 1'000'000 = 1'000.
  EXPECT_EQ(fb[0].recv_deltas, (std::vector<rtcp::RecvDelta>{{S::PacketReceivedSmallDelta, 40'000},
                                                             {S::PacketReceivedSmallDelta, 1'000},
                                                             {S::PacketReceivedSmallDelta, 1'000}}));
  expect_writable(fb);
}

TEST(TwccRecorder, ChunkShapes) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint16_t, int64_t>> packets;  // sequence number, arrival
    std::vector<rtcp::PacketStatusChunk> chunks;
  };
  std::vector<std::pair<uint16_t, int64_t>> twenty, seven_then_large, alternating;
  for (uint16_t i = 0; i < 20; ++i) twenty.push_back({i, 1000 * i});
  for (uint16_t i = 0; i < 7; ++i) seven_then_large.push_back({i, 1000 * i});
  // 200'000 − 6'000 = 194'000, and 194'000 / 250 = 776 > 255, so packet 7 is a large delta. The
  // seven small ones close as a run and the large one becomes a run of 1.
  seven_then_large.push_back({7, 200'000});
  for (uint16_t i = 0; i < 14; i += 2) alternating.push_back({i, 1000 * i});
  // Statuses 0..14 alternate received and lost for 14 entries, which fill a one-bit vector;
  // received 14 (15'000 − 12'000 = 3'000) is left over and becomes a run of 1.
  alternating.push_back({14, 15'000});
  const std::vector<Case> cases = {
      {"20 received in a row", twenty, {run(S::PacketReceivedSmallDelta, 20)}},
      {"7 small then a large", seven_then_large,
       {run(S::PacketReceivedSmallDelta, 7), run(S::PacketReceivedLargeDelta, 1)}},
      {"alternating received and lost",
       alternating,
       {vec(rtcp::SymbolSizeTypeTcc::OneBit,
            {S::PacketReceivedSmallDelta, S::PacketNotReceived, S::PacketReceivedSmallDelta, S::PacketNotReceived,
             S::PacketReceivedSmallDelta, S::PacketNotReceived, S::PacketReceivedSmallDelta, S::PacketNotReceived,
             S::PacketReceivedSmallDelta, S::PacketNotReceived, S::PacketReceivedSmallDelta, S::PacketNotReceived,
             S::PacketReceivedSmallDelta, S::PacketNotReceived}),
        run(S::PacketReceivedSmallDelta, 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwccRecorder r;
    for (auto [s, a] : c.packets) r.record(1, s, a);
    auto fb = r.build_feedback_packets();
    ASSERT_EQ(fb.size(), 1u);
    EXPECT_EQ(fb[0].packet_chunks, c.chunks);
    expect_writable(fb);
  }
}

TEST(TwccRecorder, LongGapsTravelInRunsAndFarDeltasOpenANewPacket) {
  TwccRecorder r;
  r.record(1, 0, 0);
  // 20'000 lost statuses lie between the two packets; they must be split across chunks so that no
  // run exceeds 8191.
  r.record(1, 20'001, 1000);
  auto fb = r.build_feedback_packets();
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].packet_status_count, 20'002);
  for (const auto& c : fb[0].packet_chunks) {
    if (const auto* run = std::get_if<rtcp::RunLengthChunk>(&c)) {
      EXPECT_LE(run->run_length, 8191);
    }
  }
  expect_writable(fb);

  TwccRecorder far;
  far.record(1, 1, 0);
  // 9'000'000 / 250 = 36'000 delta units, more than a signed 16-bit delta can hold, so packet 2
  // starts a second feedback packet with its own reference time.
  far.record(1, 2, 9'000'000);
  auto two = far.build_feedback_packets();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].base_sequence_number, 1);
  EXPECT_EQ(two[1].base_sequence_number, 2);
  EXPECT_EQ(two[0].fb_pkt_count + 1, two[1].fb_pkt_count);
  // 9'000'000 / 64'000 = 140.625, truncated to 140.
  EXPECT_EQ(two[1].reference_time, 9'000'000u / 64'000);
  expect_writable(two);
}

// Sequence numbers that leap by up to half the number space: every received packet is
// reported once, and no feedback covers more statuses than its 16-bit count can say.
TEST(TwccRecorder, LeapsOfHalfTheNumberSpaceStayWithinEachPacketsCount) {
  struct Case {
    const char* name;
    uint16_t step;
    int packets;
  };
  const Case cases[] = {
      {"leaps of 32767", 32767, 40},
      {"leaps of 30000", 30000, 40},
      {"leaps of 21845", 21845, 40},
      {"leaps of 9000 and a full count", 9000, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwccRecorder r;
    // i × step wraps modulo 65536; with step 32767 the numbers run 0, 32767, 65534, 32765, and so
    // on.
    for (int i = 0; i < c.packets; ++i) r.record(1, static_cast<uint16_t>(i * c.step), 1000 * i);
    auto fbs = r.build_feedback_packets();
    ASSERT_FALSE(fbs.empty());
    size_t reported = 0;
    uint16_t expect_base = 0;
    for (const auto& fb : fbs) {
      size_t statuses = 0;
      for (const auto& chunk : fb.packet_chunks) {
        if (const auto* run = std::get_if<rtcp::RunLengthChunk>(&chunk)) {
          statuses += run->run_length;
        } else {
          statuses += std::get<rtcp::StatusVectorChunk>(chunk).symbol_list.size();
        }
      }
      // Vectors may be padded past the count; never short of it, never a whole chunk over.
      EXPECT_GE(statuses, fb.packet_status_count);
      // A one-bit vector holds 14 symbols, so padding must stay below one whole chunk.
      EXPECT_LT(statuses, size_t{fb.packet_status_count} + 14);
      EXPECT_EQ(fb.base_sequence_number, expect_base);
      // Each feedback ends on a received packet at base + count − 1, so the next feedback starts
      // exactly one step later.
      expect_base = static_cast<uint16_t>(fb.base_sequence_number + fb.packet_status_count - 1 + c.step);
      reported += fb.recv_deltas.size();
    }
    EXPECT_EQ(reported, static_cast<size_t>(c.packets));
    expect_writable(fbs);
  }
}

// The chunks of a status list as the rule says, one status at a time: a chunk of 7 or more
// closes before a status that would make it neither a run (another symbol, or 8191 already)
// nor a vector (14 already, or a large delta in it or coming).
std::vector<rtcp::PacketStatusChunk> chunks_one_at_a_time(const std::vector<S>& statuses) {
  std::vector<rtcp::PacketStatusChunk> out;
  std::vector<S> open;
  bool large = false, different = false;
  // Closes the front of the open list. If every status is the same, it becomes one run; 14 mixed
  // statuses become a one-bit vector. Otherwise the first up to 7 statuses become a two-bit vector
  // and the rest stay open.
  auto encode = [&] {
    if (!different) {
      out.push_back(run(open.front(), static_cast<uint16_t>(open.size())));
      open.clear();
    } else if (open.size() == 14) {
      out.push_back(vec(rtcp::SymbolSizeTypeTcc::OneBit, open));
      open.clear();
    } else {
      const size_t k = std::min<size_t>(open.size(), 7);
      out.push_back(vec(rtcp::SymbolSizeTypeTcc::TwoBit, std::vector<S>(open.begin(), open.begin() + static_cast<long>(k))));
      open.erase(open.begin(), open.begin() + static_cast<long>(k));
    }
    // The open list may keep leftovers after a two-bit split, so both flags are recomputed from
    // what remains.
    large = std::find(open.begin(), open.end(), S::PacketReceivedLargeDelta) != open.end();
    different = std::any_of(open.begin(), open.end(), [&](S s) { return s != open.front(); });
  };
  for (S x : statuses) {
    const size_t n = open.size();
    // Example: 7 smalls are open and x is large. Then n ≥ 7, x is large and front ≠ x, so the run
    // of 7 closes before the large status is added.
    if (n >= 7 && (n >= 14 || large || x == S::PacketReceivedLargeDelta) && (n >= 8191 || different || open.front() != x))
      encode();
    if (!open.empty() && open.front() != x) different = true;
    if (x == S::PacketReceivedLargeDelta) large = true;
    open.push_back(x);
  }
  while (!open.empty()) encode();
  return out;
}

// Random mixes of short and long gaps, small and large deltas: the chunks are the ones the rule
// gives status by status.
TEST(TwccRecorder, ChunksMatchTheRuleStatusByStatus) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    TwccRecorder r;
    std::vector<S> statuses;
    uint16_t seq = static_cast<uint16_t>(rng());
    int64_t arrival = 0, last = 0;
    const int packets = 2 + static_cast<int>(rng() % 60);
    for (int i = 0; i < packets; ++i) {
      const uint32_t pick = rng() % 10;
      // Half of the gaps are 0, four in ten are 0..19 and one in ten is 8000..8399, so both short
      // vectors and long runs of losses occur.
      uint16_t gap = pick < 5 ? 0 : pick < 9 ? static_cast<uint16_t>(rng() % 20) : static_cast<uint16_t>(8000 + rng() % 400);
      // Keeps the total statuses at or under 60'000, below the 16-bit status count, so one
      // feedback packet is expected.
      if (statuses.size() + gap > 60'000) gap = 0;  // one feedback packet
      if (i > 0) statuses.insert(statuses.end(), gap, S::PacketNotReceived);
      seq = static_cast<uint16_t>(seq + (i > 0 ? gap + 1 : 0));
      // Steps of 70'000 give 70'000 / 250 = 280 > 255, a large delta; steps of 1000 stay small.
      arrival += rng() % 3 == 0 ? 70'000 : 1000;
      r.record(1, seq, arrival);
      // The first delta is taken from the reference time, e.g. arrival 70'000 gives 70'000 −
      // 64'000 = 6'000, which is small.
      const int64_t delta = i == 0 ? arrival - arrival / 64'000 * 64'000 : arrival - last;
      statuses.push_back(delta / 250 <= 255 ? S::PacketReceivedSmallDelta : S::PacketReceivedLargeDelta);
      last = arrival;
    }
    auto fb = r.build_feedback_packets();
    ASSERT_EQ(fb.size(), 1u);
    EXPECT_EQ(fb[0].packet_status_count, statuses.size());
    EXPECT_EQ(fb[0].packet_chunks, chunks_one_at_a_time(statuses));
  }
}

TEST(TwccRecorder, WrapsInOrderAndPlacesStragglersBeforeTheWrap) {
  TwccRecorder r;
  r.record(1, 65535, 1000);
  r.record(1, 0, 2000);
  auto fb = r.build_feedback_packets();
  ASSERT_EQ(fb.size(), 1u);
  // 65535 and then 0 are consecutive across the wrap, so they form a two-status run starting at
  // 65535.
  EXPECT_EQ(fb[0].base_sequence_number, 65535);
  EXPECT_EQ(fb[0].packet_status_count, 2);

  // 65534 arrives after the wrap: it belongs just before 65535, not 65,536 numbers later.
  TwccRecorder late;
  late.record(1, 65535, 1000);
  late.record(1, 0, 2000);
  late.record(1, 1, 3000);
  late.record(1, 65534, 4000);
  auto l = late.build_feedback_packets();
  ASSERT_EQ(l.size(), 1u);
  // The statuses are ordered 65534, 65535, 0, 1.
  EXPECT_EQ(l[0].base_sequence_number, 65534);
  EXPECT_EQ(l[0].packet_status_count, 4);
  EXPECT_EQ(l[0].recv_deltas.size(), 4u);
  expect_writable(l);
}

TEST(TwccRecorder, ADuplicateNumberAddsNothing) {
  TwccRecorder r;
  r.record(1, 5, 1000);
  r.record(1, 6, 2000);
  r.record(1, 6, 2500);
  r.record(1, 7, 3000);
  auto fb = r.build_feedback_packets();
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0].packet_status_count, 3);
  EXPECT_EQ(fb[0].packet_chunks, (std::vector{run(S::PacketReceivedSmallDelta, 3)}));
  ASSERT_EQ(fb[0].recv_deltas.size(), 3u);
  // The second record of 6 (at 2500) is ignored, so the delta is 2000 − 1000, not 1500.
  EXPECT_EQ(fb[0].recv_deltas[1].delta, 1000);  // the first arrival of 6
  expect_writable(fb);
}

TEST(TwccRecorder, FeedbackCountWrapsAndResetStartsOver) {
  TwccRecorder r(1);
  std::vector<uint8_t> counts;
  for (int tick = 0; tick < 257; ++tick) {
    // Two packets per tick, because a lone packet produces no feedback.
    r.record(1, static_cast<uint16_t>(2 * tick), tick * 1000);
    r.record(1, static_cast<uint16_t>(2 * tick + 1), tick * 1000 + 1);
    counts.push_back(r.build_feedback_packets().at(0).fb_pkt_count);
  }
  EXPECT_EQ(counts[254], 254);
  EXPECT_EQ(counts[255], 255);
  // The count is 8-bit, so the tick after 255 carries 0.
  EXPECT_EQ(counts[256], 0);
  // reset takes the new sender SSRC and restarts the feedback count at 0.
  r.reset(42);
  r.record(3, 100, 0);
  r.record(3, 101, 0);
  auto fb = r.build_feedback_packets();
  EXPECT_EQ(fb[0].fb_pkt_count, 0);
  EXPECT_EQ(fb[0].sender_ssrc, 42u);
}

}  // namespace
