// Loss recovery: the SACKs we send while TSNs are missing, fast retransmit against a peer that
// acknowledges every packet, the retransmission time-out's floor and back-off, and the
// announcement of partial reliability.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <numeric>

#include "sctp/tests/harness.hpp"

using namespace sctp;
using namespace sctp_test;

namespace {

// A SACK as seen by the peer, its TSNs as offsets from the TSN before the peer's first.
struct SackSeen {
  uint32_t cum;
  std::vector<GapAckBlock> gaps;
  std::vector<uint32_t> dups;
  bool operator==(const SackSeen&) const = default;
};
void PrintTo(const SackSeen& s, std::ostream* os) {
  *os << "{cum " << s.cum << " gaps";
  for (auto& g : s.gaps) *os << " " << g.start << "-" << g.end;
  *os << " dups";
  for (auto d : s.dups) *os << " " << d;
  *os << "}";
}

// The association against a scripted peer over a link whose end the association takes as its
// sink (packets handed over in batches).
struct LossPeer {
  Harness h;
  testkit::PipePair link;
  std::unique_ptr<RawPeer> peer;
  std::shared_ptr<Association> assoc;
  uint32_t base = 0;  // the TSN before the peer's first

  LossPeer() { link = h.link(); }
  void establish(uint32_t peer_first_tsn = 1000) {
    peer = std::make_unique<RawPeer>(h, link.b);
    peer->next_tsn = peer_first_tsn;
    base = peer->next_tsn - 1;
    assoc = peer->connect(h.config(link.a, "x"));
    ASSERT_TRUE(assoc);
  }
  // Established, with stream 1 open and the sender's window at `cwnd` (and `ssthresh` where
  // given), sent in one burst (no Max.Burst); null after a failure.
  std::shared_ptr<Stream> sending_with_window(uint32_t cwnd, std::optional<uint32_t> ssthresh = {}) {
    establish();
    if (!assoc) return nullptr;
    auto& in = internal(*assoc);
    if (ssthresh) in.ssthresh = *ssthresh;
    in.cwnd = cwnd;
    in.max_burst = 0;
    auto st = assoc->open_stream(1, PayloadProtocolIdentifier::Binary);
    EXPECT_TRUE(st);
    return st ? *st : nullptr;
  }
  // A packet of DATA chunks of one byte each on stream 2, at the given TSN offsets.
  Packet data_packet(const std::vector<uint32_t>& offsets) {
    Packet p = peer->packet(nullptr);
    p.chunks.clear();
    for (auto off : offsets) {
      auto d = peer->data(2, static_cast<uint16_t>(off - 1), "x");
      d->tsn = Tsn(base + off);
      p.chunks.push_back(std::move(d));
    }
    return p;
  }
  // The TSNs of the DATA chunks the peer receives within `d`.
  std::vector<uint32_t> data_within(util::Duration d) { return peer->data_within(d); }
  Packet sack_packet(uint32_t cum, std::vector<GapAckBlock> gaps = {}) {
    auto sack = std::make_unique<ChunkSelectiveAck>();
    sack->cumulative_tsn_ack = Tsn(cum);
    sack->advertised_receiver_window_credit = 1 << 20;
    sack->gap_ack_blocks.assign(gaps.begin(), gaps.end());
    return peer->packet(std::move(sack));
  }
  void send_sack(uint32_t cum, std::vector<GapAckBlock> gaps = {}) { peer->send(sack_packet(cum, std::move(gaps))); }
  // Queues `n` messages of 1,200 bytes (a full packet each) on stream 1.
  void write_full(const std::shared_ptr<Stream>& st, int n) {
    for (int i = 0; i < n; ++i) {
      testkit::spawn(h.io, st->write_message(util::Bytes(std::vector<uint8_t>(1200, 1)), PayloadProtocolIdentifier::Binary));
    }
  }
  // The SACKs the peer receives within `d`.
  std::vector<SackSeen> sacks_within(util::Duration d) {
    std::vector<SackSeen> out;
    h.run_until(
        [&] {
          while (!peer->received.empty()) {
            for (auto& c : peer->received.front().chunks) {
              if (auto* s = c->as<ChunkSelectiveAck>()) {
                SackSeen seen{s->cumulative_tsn_ack.value() - base, {s->gap_ack_blocks.begin(), s->gap_ack_blocks.end()}, {}};
                for (auto t : s->duplicate_tsn) seen.dups.push_back(t.value() - base);
                out.push_back(std::move(seen));
              }
            }
            peer->received.pop_front();
          }
          return false;
        },
        d);
    return out;
  }
};

// While TSNs are missing, and for packets that repeat received TSNs, each packet with DATA gets
// a SACK of its own with the gap blocks and duplicates as of that packet, so that the peer counts
// one miss indication per packet as it would against any other stack. Packets in order that
// arrive together (one read of the socket) share SACKs: the first one due (every second packet)
// as of its packet, and one at the end of the batch for the rest.
TEST(LossRecovery, WhileTsnsAreMissingEveryPacketWithDataGetsItsOwnSack) {
  struct Step {
    const char* what;
    std::vector<std::vector<uint32_t>> batch;  // packets, each the TSN offsets of its DATA
    util::Duration wait;
    std::vector<SackSeen> sacks;
  };
  const std::vector<Step> steps = {
      {"two packets in order: one SACK", {{1}, {2}}, 10ms, {{2, {}, {}}}},
      {"a gap: one SACK per packet", {{4}, {5}, {6, 7}}, 10ms,
       {{2, {{2, 2}}, {}}, {2, {{2, 3}}, {}}, {2, {{2, 5}}, {}}}},
      {"duplicates: one SACK per packet", {{5}, {1}}, 10ms, {{2, {{2, 5}}, {5}}, {2, {{2, 5}}, {1}}}},
      {"the gap filled: at once", {{3}}, 10ms, {{7, {}, {}}}},
      {"in order again: the first SACK due, then one for the rest", {{8}, {9}, {10}, {11}}, 10ms,
       {{9, {}, {}}, {11, {}, {}}}},
      {"an odd batch in order: the last packet is not left to the timer", {{12}, {13}, {14}}, 10ms,
       {{13, {}, {}}, {14, {}, {}}}},
      {"a long batch in order: the first due and one at the end, not one for every second packet",
       {{15}, {16}, {17}, {18}, {19}, {20}, {21}, {22}, {23}}, 10ms, {{16, {}, {}}, {23, {}, {}}}},
      {"one packet in order: delayed", {{24}}, 150ms, {}},
      {"... until the delayed-ack timer ends", {}, 100ms, {{24, {}, {}}}},
  };
  LossPeer f;
  f.establish();
  ASSERT_TRUE(f.assoc);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    std::vector<Packet> batch;
    for (auto& offsets : step.batch) batch.push_back(f.data_packet(offsets));
    if (!batch.empty()) f.peer->send_batch(std::move(batch));
    EXPECT_EQ(f.sacks_within(step.wait), step.sacks);
  }
  f.h.close(f.assoc);
}

// The gap blocks of a SACK are the runs of TSNs received beyond the cumulative TSN, however the
// TSNs arrived: runs that grow at either end or join, duplicates inside a run or below the
// cumulative TSN, TSNs that wrap around 2^32, and more runs than a SACK carries (the lowest
// ones go). Each case sends its packets in one batch; the last SACK tells what is held.
TEST(LossRecovery, GapBlocksAreTheRunsOfTsnsReceivedBeyondTheCumulativeTsn) {
  struct Case {
    const char* name;
    uint32_t peer_first_tsn;
    std::vector<uint32_t> offsets;  // one packet each
    SackSeen last;
  };
  std::vector<uint32_t> every_other;
  std::vector<GapAckBlock> first_256;
  for (uint16_t k = 1; k <= 300; ++k) {
    every_other.push_back(2u * k);
    if (k <= 256) first_256.push_back({static_cast<uint16_t>(2 * k), static_cast<uint16_t>(2 * k)});
  }
  const std::vector<Case> cases = {
      {"in order", 1000, {1, 2, 3}, {3, {}, {}}},
      {"one gap", 1000, {1, 3, 4}, {1, {{2, 3}}, {}}},
      {"runs grow upwards and downwards", 1000, {3, 7, 8, 6, 2}, {0, {{2, 3}, {6, 8}}, {}}},
      {"a TSN joins two runs", 1000, {2, 4, 3}, {0, {{2, 4}}, {}}},
      {"the gap filled", 1000, {2, 4, 3, 1}, {4, {}, {}}},
      {"duplicates in a run and below the cumulative TSN", 1000, {1, 3, 4, 3, 1}, {1, {{2, 3}}, {1}}},
      {"TSNs wrap around", 0xFFFFFFFEu, {1, 3, 5, 6, 8}, {1, {{2, 2}, {4, 5}, {7, 7}}, {}}},
      {"more runs than a SACK carries", 1000, every_other, {0, first_256, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LossPeer f;
    f.establish(c.peer_first_tsn);
    ASSERT_TRUE(f.assoc);
    std::vector<Packet> batch;
    for (auto off : c.offsets) batch.push_back(f.data_packet({off}));
    f.peer->send_batch(std::move(batch));
    auto sacks = f.sacks_within(10ms);
    ASSERT_FALSE(sacks.empty());
    EXPECT_EQ(sacks.back(), c.last);
    f.h.close(f.assoc);
  }
}

// A window used up by what arrived beyond a gap still takes the chunk that fills the gap: DATA
// beyond the next TSN in sequence leaves room for it. (When it did not, the peer's resends of
// the missing chunk were dropped until its timers gave the association up.)
TEST(LossRecovery, TheChunkFillingAGapIsTakenWhenWhatArrivedBeyondItUsedTheWindow) {
  for (const size_t size : {1u, 1000u}) {
    SCOPED_TRACE(size);
    LossPeer f;
    f.establish();
    ASSERT_TRUE(f.assoc);
    auto& in = internal(*f.assoc);
    in.max_receive_buffer_size = 16384;
    auto packet = [&](uint32_t off) {
      Packet p = f.peer->packet(nullptr);
      p.chunks.clear();
      auto d = f.peer->data(2, static_cast<uint16_t>(off - 1), std::string(size, 'x'));
      d->tsn = Tsn(f.base + off);
      p.chunks.push_back(std::move(d));
      return p;
    };
    // TSN 1 is missing; far more follows than the window holds.
    for (uint32_t off = 2; off <= 200; ++off) f.peer->send(packet(off));
    auto before = f.sacks_within(10ms);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.back().cum, 0u);
    EXPECT_LT(before.back().gaps.back().end, 200u);  // the window ended it
    f.peer->send(packet(1));
    auto after = f.sacks_within(10ms);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back().cum, before.back().gaps.back().end);
    f.h.close(f.assoc);
  }
}

// Our sender against our receiver, all packets of a burst sent and received together: the one
// lost packet is reported missing by the SACK of each later packet, and the third such SACK
// resends it at once, exactly once, without waiting for the retransmission timer.
TEST(LossRecovery, ThreeMissIndicationsResendTheLostPacketOnceBeforeAnyTimeout) {
  struct Case {
    const char* name;
    int lost;  // which DATA packet of the burst is lost (from 1)
  };
  constexpr int kMessages = 12;
  for (const Case& c : {Case{"first", 1}, Case{"middle", 6}, Case{"fourth from the end", kMessages - 3}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto data_packets = std::make_shared<int>(0);
    testkit::LinkProfile ab{.delay = 5ms};
    ab.filter = [data_packets, lost = c.lost](std::span<const uint8_t> p) {
      if (p.size() <= 12 || p[12] != static_cast<uint8_t>(ChunkType::PayloadData)) return true;
      return ++*data_packets != lost;
    };
    auto [a, b] = h.connect(ab, {.delay = 5ms});
    ASSERT_TRUE(a && b);
    auto& in = internal(*a);
    in.cwnd = 1 << 20;
    in.max_burst = 0;  // the whole burst at once
    auto st = a->open_stream(1, PayloadProtocolIdentifier::Binary);
    ASSERT_TRUE(st);
    std::vector<uint8_t> got;
    testkit::spawn(h.io, [&]() -> awaitable<bool> {
      auto r = co_await b->accept_stream();
      std::vector<uint8_t> buf(1500);
      while (r && got.size() < kMessages) {
        auto m = co_await r->read_message(buf);
        if (!m || m->first == 0) break;
        got.push_back(buf[0]);
      }
      co_return true;
    });
    const auto start = h.clock->now();
    testkit::spawn(h.io, [&, s = *st]() -> awaitable<bool> {
      for (int i = 0; i < kMessages; ++i) {
        co_await s->write_message(util::Bytes(std::vector<uint8_t>(1200, static_cast<uint8_t>(i))),
                                  PayloadProtocolIdentifier::Binary);
      }
      co_return true;
    });
    ASSERT_TRUE(h.run_until([&] { return got.size() == kMessages; }, std::chrono::seconds(30)));
    const auto took = h.clock->now() - start;
    std::vector<uint8_t> want(kMessages);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(got, want);
    EXPECT_EQ(*data_packets, kMessages + 1);  // the burst and one resend
    EXPECT_EQ(a->stats().n_fast_retrans, 1u);
    EXPECT_EQ(a->stats().n_t3_timeouts, 0u);
    EXPECT_LT(took, 400ms);  // sooner than the retransmission time-out could
    h.close(a);
    h.close(b);
  }
}

// A fast retransmission that is lost as well is sent once more when three SACKs acknowledge
// chunks that left after it while it is still missing, instead of waiting for the retransmission
// timer; SACKs that acknowledge only chunks older than the resend do not count against it.
TEST(LossRecovery, ALostFastRetransmissionIsResentOnThreeReportsOfLaterChunks) {
  LossPeer f;
  auto st = f.sending_with_window(1 << 20);
  ASSERT_TRUE(st);
  f.write_full(st, 6);
  auto first = f.data_within(10ms);
  ASSERT_EQ(first.size(), 6u);
  const uint32_t t0 = first[0];
  // t0 is missing; three SACKs acknowledge t1, t2, t3 in turn: t0 is resent.
  for (uint16_t k = 1; k <= 3; ++k) f.send_sack(t0 - 1, {{2, static_cast<uint16_t>(k + 1)}});
  EXPECT_EQ(f.data_within(10ms), std::vector<uint32_t>{t0});
  EXPECT_EQ(f.assoc->stats().n_fast_retrans, 1u);
  // The resend is lost too. SACKs for t4 and t5, sent before the resend, say nothing about it.
  for (uint16_t k = 4; k <= 5; ++k) f.send_sack(t0 - 1, {{2, static_cast<uint16_t>(k + 1)}});
  f.write_full(st, 3);
  auto later = f.data_within(10ms);
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(f.assoc->stats().n_fast_retrans, 1u);
  // Three SACKs for chunks sent after the resend: t0 goes again, long before any time-out.
  for (uint16_t k = 1; k <= 3; ++k) f.send_sack(t0 - 1, {{2, static_cast<uint16_t>(6 + k)}});
  EXPECT_EQ(f.data_within(10ms), std::vector<uint32_t>{t0});
  EXPECT_EQ(f.assoc->stats().n_fast_retrans, 2u);
  EXPECT_EQ(f.assoc->stats().n_t3_timeouts, 0u);
  f.h.close(f.assoc);
}

// In fast recovery, a SACK that moves the cumulative TSN counts a miss for every TSN it reports
// missing, not only for those below the highest TSN it newly acknowledges (RFC 9260 7.2.4). t0
// and t7 are lost: the SACKs for t1..t6 resend t0, those for t8 and t9 report t7 missing twice,
// and the SACK for the repaired t0 (which newly acknowledges nothing above t7) reports it a third
// time: t7 is resent at once, not left to the retransmission timer.
TEST(LossRecovery, InFastRecoveryASackThatMovesTheCumulativeTsnCountsAMissForEveryTsnItReportsMissing) {
  LossPeer f;
  auto st = f.sending_with_window(1 << 20);
  ASSERT_TRUE(st);
  f.write_full(st, 10);
  const auto t = f.data_within(10ms);
  ASSERT_EQ(t.size(), 10u);
  const uint32_t before = t[0] - 1;
  for (uint16_t k = 2; k <= 7; ++k) f.send_sack(before, {{2, k}});
  EXPECT_EQ(f.data_within(10ms), std::vector<uint32_t>{t[0]});
  f.send_sack(before, {{2, 7}, {9, 9}});
  f.send_sack(before, {{2, 7}, {9, 10}});
  EXPECT_TRUE(f.data_within(10ms).empty());
  ASSERT_TRUE(internal(*f.assoc).in_fast_recovery);
  f.send_sack(t[6], {{2, 3}});
  EXPECT_EQ(f.data_within(10ms), std::vector<uint32_t>{t[7]});
  EXPECT_EQ(f.assoc->stats().n_fast_retrans, 2u);
  EXPECT_EQ(f.assoc->stats().n_t3_timeouts, 0u);
  f.h.close(f.assoc);
}

// T3 runs from the fast retransmission of the earliest chunk outstanding (RFC 9260 7.2.4 step 4,
// 6.3.2 R3): on a 100 ms round trip (RTO 400 ms), t0 leaves at 0 and is lost, t1..t3 leave 100
// ms apart and their SACKs resend t0 at 310 ms. Kept from t0's first sending, T3 expired at 400
// ms, before the resend's SACK could return, and sent t0 a third time with the window cut to one
// MTU.
TEST(LossRecovery, TheFastRetransmissionOfTheEarliestChunkRestartsTheRetransmissionTimer) {
  LossPeer f;
  f.establish();
  ASSERT_TRUE(f.assoc);
  auto st = f.assoc->open_stream(1, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(st);
  auto write = [&] {
    testkit::spawn(f.h.io, (*st)->write_message(util::Bytes(std::vector<uint8_t>(200, 1)), PayloadProtocolIdentifier::Binary));
  };
  auto& in = internal(*f.assoc);
  // One exchange on the 100 ms round trip: the RTO is its floor.
  write();
  const auto first = f.data_within(1ms);
  ASSERT_EQ(first.size(), 1u);
  f.h.run_until([] { return false; }, 99ms);
  f.send_sack(first[0]);
  ASSERT_EQ(in.rto_mgr.rto, 400u);

  const uint32_t before = first[0];
  std::vector<uint32_t> sent;
  write();  // t0, lost
  auto got = f.data_within(100ms);
  sent.insert(sent.end(), got.begin(), got.end());
  for (uint16_t k = 2; k <= 4; ++k) {
    write();  // t1..t3
    got = f.data_within(10ms);
    sent.insert(sent.end(), got.begin(), got.end());
    f.send_sack(before, {{2, k}});
    got = f.data_within(90ms);
    sent.insert(sent.end(), got.begin(), got.end());
  }
  // The resend's SACK, a round trip after it left.
  got = f.data_within(10ms);
  sent.insert(sent.end(), got.begin(), got.end());
  f.send_sack(before + 4);
  got = f.data_within(1s);
  sent.insert(sent.end(), got.begin(), got.end());
  EXPECT_EQ(std::count(sent.begin(), sent.end(), before + 1), 2);
  EXPECT_EQ(f.assoc->stats().n_fast_retrans, 1u);
  EXPECT_EQ(f.assoc->stats().n_t3_timeouts, 0u);
  f.h.close(f.assoc);
}

// SACKs read together act one at a time, as for a stack that reads one packet at a time: what
// the earlier SACKs of a batch let go leaves ahead of the retransmission that a later one starts,
// and so belongs to that recovery. A loss among it is resent within the same recovery, and the
// window is halved once for both losses, not twice.
TEST(LossRecovery, DataThatEarlierSacksOfABatchLetGoBelongsToTheRecoveryALaterOneStarts) {
  LossPeer f;
  // Congestion avoidance with a window of ten full chunks, all of them in flight.
  auto st = f.sending_with_window(10 * 1200, 1200);
  ASSERT_TRUE(st);
  auto& in = internal(*f.assoc);
  f.write_full(st, 20);
  const auto t = f.data_within(10ms);
  ASSERT_EQ(t.size(), 10u);
  // t[0] is lost. One batch of three SACKs for t[1], t[1..2], t[1..3]: each of the first two
  // lets one new chunk go, the third resends t[0] and halves the window.
  std::vector<Packet> batch;
  for (uint16_t k = 2; k <= 4; ++k) batch.push_back(f.sack_packet(t[0] - 1, {{2, k}}));
  f.peer->send_batch(std::move(batch));
  EXPECT_EQ(f.data_within(10ms), (std::vector<uint32_t>{t[9] + 1, t[9] + 2, t[0]}));
  EXPECT_EQ(in.cwnd, 6000u);
  // t[9] + 1 is lost as well. The peer has t[0] again and t[9] + 2: new chunks go.
  f.send_sack(t[9], {{2, 2}});
  const auto more = f.data_within(10ms);
  ASSERT_EQ(more.size(), 4u);
  // Two SACKs for them later, t[9] + 1 is reported missing for the third time and resent (beside
  // new chunks), within the recovery the first loss started: the window stays as it was.
  f.send_sack(t[9], {{2, 3}});
  f.send_sack(t[9], {{2, 4}});
  const auto last = f.data_within(10ms);
  EXPECT_EQ(std::count(last.begin(), last.end(), t[9] + 1), 1);
  EXPECT_EQ(f.assoc->stats().n_fast_retrans, 2u);
  EXPECT_EQ(in.cwnd, 6000u);
  EXPECT_EQ(in.ssthresh, 6000u);
  f.h.close(f.assoc);
}

// In slow start each SACK grows the window by what it acknowledges, at most an MTU for every two
// full packets: a peer that acknowledges a batch of packets with one SACK opens the window as the
// SACKs for every second packet would have.
TEST(LossRecovery, ASackForManyPacketsGrowsTheWindowInSlowStartAsSacksForEverySecondPacketWould) {
  struct Case {
    int packets;
    uint32_t growth;
  };
  for (const Case& c : {Case{1, 1200}, Case{2, 1228}, Case{3, 2 * 1228}, Case{8, 4 * 1228}}) {
    SCOPED_TRACE(c.packets);
    LossPeer f;
    auto st = f.sending_with_window(static_cast<uint32_t>(c.packets) * 1200);  // all of it in use
    ASSERT_TRUE(st);
    auto& in = internal(*f.assoc);
    ASSERT_EQ(in.mtu, 1228u);
    f.write_full(st, c.packets);
    auto tsns = f.data_within(10ms);
    ASSERT_EQ(tsns.size(), static_cast<size_t>(c.packets));
    ASSERT_LE(in.cwnd, in.ssthresh);
    const uint32_t before = in.cwnd;
    f.send_sack(tsns.back());
    EXPECT_EQ(in.cwnd - before, c.growth);
    f.h.close(f.assoc);
  }
}

// A peer's SACKs for one window, read in one batch, each take their chunks off the flight before
// the next is handled; the window still counts as used by what was outstanding when data last
// left, so in congestion avoidance it grows by an MTU per window acknowledged, however the
// peer split its acknowledgement.
TEST(LossRecovery, SacksReadTogetherGrowTheWindowAsOneWouldInCongestionAvoidance) {
  struct Case {
    const char* name;
    std::vector<uint32_t> cums;  // SACKs of one batch, by chunks acknowledged
  };
  for (const Case& c : {Case{"one SACK", {4}}, Case{"two SACKs", {2, 4}}, Case{"one SACK per packet", {1, 2, 3, 4}}}) {
    SCOPED_TRACE(c.name);
    LossPeer f;
    f.establish();
    ASSERT_TRUE(f.assoc);
    auto& in = internal(*f.assoc);
    auto st = f.assoc->open_stream(1, PayloadProtocolIdentifier::Binary);
    ASSERT_TRUE(st);
    // Congestion avoidance with a window of four full chunks.
    in.ssthresh = 2 * 1200;
    in.cwnd = 4 * 1200;
    in.partial_bytes_acked = 0;
    f.write_full(*st, 8);
    const auto tsns = f.data_within(10ms);
    ASSERT_EQ(tsns.size(), 4u);
    const uint32_t cwnd_before = in.cwnd;
    std::vector<Packet> batch;
    for (auto n : c.cums) {
      auto sack = std::make_unique<ChunkSelectiveAck>();
      sack->cumulative_tsn_ack = Tsn(tsns[n - 1]);
      sack->advertised_receiver_window_credit = 1 << 20;
      batch.push_back(f.peer->packet(std::move(sack)));
    }
    f.peer->send_batch(std::move(batch));
    EXPECT_EQ(in.cwnd, cwnd_before + in.mtu);
    f.h.close(f.assoc);
  }
}

// In congestion avoidance every byte a SACK newly acknowledges counts towards the next MTU of
// window, by gap blocks as much as by the cumulative TSN (before a loss is known, the SACKs
// that report it acknowledge only by gap blocks); what a window not fully in use acknowledges is
// not saved up beyond one window.
TEST(LossRecovery, CongestionAvoidanceCountsEveryByteNewlyAcknowledged) {
  struct Case {
    const char* name;
    uint32_t cwnd, partial;
    int in_flight;  // full chunks
    uint32_t cum;   // chunks acknowledged cumulatively
    std::vector<GapAckBlock> gaps;
    uint32_t want_cwnd, want_partial;
  };
  for (const Case& c : {
           Case{"by the cumulative TSN", 4800, 1200, 4, 3, {}, 4800 + 1228, 0},
           Case{"by gap blocks alone", 4800, 1200, 4, 0, {{2, 4}}, 4800 + 1228, 0},
           Case{"a window not in use", 24000, 23000, 4, 3, {}, 24000, 24000},
       }) {
    SCOPED_TRACE(c.name);
    LossPeer f;
    auto st = f.sending_with_window(c.cwnd, 2400);
    ASSERT_TRUE(st);
    auto& in = internal(*f.assoc);
    f.write_full(st, c.in_flight);
    const auto t = f.data_within(10ms);
    ASSERT_EQ(t.size(), static_cast<size_t>(c.in_flight));
    in.partial_bytes_acked = c.partial;
    f.send_sack(t[0] - 1 + c.cum, c.gaps);
    EXPECT_EQ(in.cwnd, c.want_cwnd);
    EXPECT_EQ(in.partial_bytes_acked, c.want_partial);
    f.h.close(f.assoc);
  }
}

// With a short round trip the retransmission time-out is its floor, 400 ms: an unanswered chunk
// is sent again 400 ms after it left, then after 800 and 1,600 ms more (each interval doubles).
TEST(LossRecovery, RetransmissionTimeoutHasA400MsFloorAndDoublesAfterEachExpiry) {
  LossPeer f;
  f.establish();
  ASSERT_TRUE(f.assoc);
  auto st = f.assoc->open_stream(1, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(st);
  auto& in = internal(*f.assoc);
  auto write = [&](uint8_t fill) {
    testkit::spawn(f.h.io, (*st)->write_message(util::Bytes(std::vector<uint8_t>(100, fill)),
                                                 PayloadProtocolIdentifier::Binary));
  };
  // One exchange with a 10 ms round trip gives an RTT sample.
  write(1);
  auto* d = f.peer->wait_for<ChunkPayloadData>();
  ASSERT_TRUE(d);
  const Tsn first = d->tsn;
  f.peer->received.clear();
  f.h.run_until([] { return false; }, 10ms);
  auto sack = std::make_unique<ChunkSelectiveAck>();
  sack->cumulative_tsn_ack = first;
  sack->advertised_receiver_window_credit = 1 << 20;
  f.peer->send(f.peer->packet(std::move(sack)));
  ASSERT_EQ(in.rto_mgr.rto, 400u);
  // The next chunk is never acknowledged.
  const auto start = f.h.clock->now();
  write(2);
  std::vector<long> sent_at;
  f.h.run_until(
      [&] {
        while (!f.peer->received.empty()) {
          for (auto& c : f.peer->received.front().chunks) {
            if (auto* dc = c->as<ChunkPayloadData>(); dc && dc->tsn == first + 1) {
              sent_at.push_back(
                  std::chrono::duration_cast<std::chrono::milliseconds>(f.h.clock->now() - start).count());
            }
          }
          f.peer->received.pop_front();
        }
        return sent_at.size() == 4;
      },
      std::chrono::seconds(10));
  EXPECT_EQ(sent_at, (std::vector<long>{0, 400, 1200, 2800}));
  EXPECT_EQ(f.assoc->stats().n_t3_timeouts, 3u);
  f.h.close(f.assoc);
}

// FORWARD-TSN support is announced in the INIT and the INIT-ACK with the Forward-TSN-Supported
// parameter besides the supported extensions, and a peer that announces it with that parameter
// alone, in its INIT or its INIT-ACK, gets partial reliability.
TEST(LossRecovery, ForwardTsnSupportIsAnnouncedAndReadFromItsOwnParameter) {
  auto has_param = [](const ChunkInit& c) {
    return std::any_of(c.params.begin(), c.params.end(),
                       [](auto& p) { return p->template as<ParamForwardTsnSupported>() != nullptr; });
  };
  struct Case {
    const char* name;
    bool peer_init;      // the peer starts a handshake of its own (as browsers do at the same time)
    bool in_peer_init;   // ... announcing FORWARD-TSN by the parameter alone
    bool in_peer_ack;    // its INIT-ACK announces it by the parameter alone
    bool use_forward_tsn;
  };
  for (const Case& c : {Case{"in the peer's INIT", true, true, false, true},
                        Case{"in the peer's INIT-ACK", false, false, true, true},
                        Case{"nowhere", true, false, false, false}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto link = h.link();
    RawPeer peer(h, link.b);
    auto r = testkit::spawn(h.io, Association::client(h.config(link.a, "x")));
    auto* init = peer.wait_for<ChunkInit>();
    ASSERT_TRUE(init);
    EXPECT_FALSE(init->is_ack);
    EXPECT_TRUE(has_param(*init));
    peer.peer_tag = init->initiate_tag;
    peer.received.clear();
    auto make = [&](bool is_ack, bool announce) {
      auto i = std::make_unique<ChunkInit>();
      i->is_ack = is_ack;
      i->initiate_tag = peer.my_tag;
      i->advertised_receiver_window_credit = 1 << 20;
      i->num_outbound_streams = i->num_inbound_streams = 16;
      i->initial_tsn = Tsn(peer.next_tsn);
      if (is_ack) i->params.push_back(std::make_unique<ParamStateCookie>(util::Bytes::copy_from(std::string_view("c"))));
      if (announce) i->params.push_back(std::make_unique<ParamForwardTsnSupported>());
      return i;
    };
    if (c.peer_init) {
      peer.send(peer.packet(make(false, c.in_peer_init), 0));
      auto* ack = peer.wait_for<ChunkInit>();
      ASSERT_TRUE(ack);
      EXPECT_TRUE(ack->is_ack);
      EXPECT_TRUE(has_param(*ack));
      peer.received.clear();
    }
    peer.send(peer.packet(make(true, c.in_peer_ack)));
    ASSERT_TRUE(peer.wait_for<ChunkCookieEcho>());
    peer.send(peer.packet(std::make_unique<ChunkCookieAck>()));
    ASSERT_TRUE(h.run_until([&] { return r->done; }));
    ASSERT_TRUE(r->value && *r->value);
    auto assoc = **r->value;
    EXPECT_EQ(internal(*assoc).use_forward_tsn, c.use_forward_tsn);
    h.close(assoc);
  }
}

}  // namespace
