// Round-trip measurement on a lossy path: what the retransmission time-out is computed from.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>

#include "sctp/tests/harness.hpp"

using namespace sctp;
using namespace sctp_test;

namespace rtt_test {

struct LossyPathCase {
  const char* name;
  double loss;
  uint64_t seed;
  // Reliable, or never retransmitted: a chunk given up by the time-out is passed over by a
  // FORWARD-TSN, whose acknowledgement says nothing of the path.
  ReliabilityType reliability = ReliabilityType::Reliable;
};

void PrintTo(const LossyPathCase& c, std::ostream* os) { *os << c.name; }

class RttOnLossyPath : public ::testing::TestWithParam<LossyPathCase> {};

// A 40 ms round trip with heavy loss both ways, one ordered stream kept busy. What the association
// measures stays the path's round trip plus what a lossy peer adds to it (its delayed SACK, a lost
// SACK's successor): the smoothed round trip stays well under a second and the time-out computed
// from it never grows past the one it began with, however long the recovery of a lost chunk takes
// (the time-out in use is that one backed off by the expiries since the last measurement). A
// chunk that the time-out marked for retransmission and a later SACK acknowledges before it is
// sent again measures its time-outs, not the path: counted, the time-out fed on itself (30 s and
// more at 30 % loss).
TEST_P(RttOnLossyPath, TimeOutStaysNearTheRoundTrip) {
  const auto tc = GetParam();
  Harness h;
  testkit::LinkProfile ab{.loss = tc.loss, .delay = 20ms, .seed = tc.seed};
  testkit::LinkProfile ba{.loss = tc.loss, .delay = 20ms, .seed = tc.seed * 7 + 3};
  auto [a, b] = h.connect(ab, ba);
  ASSERT_TRUE(a && b);

  constexpr uint32_t kMessages = 1500;
  auto st = a->open_stream(1, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(st);
  (*st)->set_reliability_params(false, tc.reliability, 0);
  const bool reliable = tc.reliability == ReliabilityType::Reliable;
  uint32_t written = 0, read = 0;
  bool reader_done = false;
  testkit::spawn(h.io, [&, st = *st]() -> awaitable<bool> {
    for (uint32_t i = 0; i < kMessages; ++i) {
      std::vector<uint8_t> m(1000, static_cast<uint8_t>(i));
      if (!co_await st->write_message(util::Bytes(std::move(m)), PayloadProtocolIdentifier::Binary)) co_return false;
      ++written;
    }
    co_return true;
  });
  testkit::spawn(h.io, [&]() -> awaitable<bool> {
    auto in = co_await b->accept_stream();
    if (!in) co_return false;
    std::vector<uint8_t> buf(2000);
    while (read < kMessages) {
      auto r = co_await in->read_message(buf);
      if (!r || r->first == 0) co_return false;
      ++read;
    }
    reader_done = true;
    co_return true;
  });

  uint64_t most_rto = 0, most_srtt = 0;
  const auto& rto = internal(*a).rto_mgr;
  ASSERT_TRUE(h.run_until(
      [&] {
        most_rto = std::max(most_rto, rto.computed_rto);
        most_srtt = std::max(most_srtt, rto.srtt);
        return reliable ? reader_done : written == kMessages && a->inflight_queue_length() == 0;
      },
      std::chrono::hours(4)))
      << "read " << read << " of " << written;
  if (reliable) {
    EXPECT_EQ(read, kMessages);
  }
  EXPECT_GT(a->stats().n_t3_timeouts, 0u);  // the case at hand: time-outs, and what follows them
  EXPECT_LT(most_srtt, 1000u);
  EXPECT_LE(most_rto, 3000u);  // the time-out before the first measurement
  h.close(a);
  h.close(b);
}

INSTANTIATE_TEST_SUITE_P(Loss, RttOnLossyPath,
                         ::testing::Values(LossyPathCase{"loss30a", 0.3, 5}, LossyPathCase{"loss30b", 0.3, 17},
                                           LossyPathCase{"loss30c", 0.3, 101}, LossyPathCase{"loss10", 0.1, 9},
                                           LossyPathCase{"loss30Unreliable", 0.3, 5, ReliabilityType::Rexmit},
                                           LossyPathCase{"loss30UnreliableB", 0.3, 17, ReliabilityType::Rexmit}),
                         [](const auto& info) { return std::string(info.param.name); });

// Our association with a scripted peer, and its stream 1.
struct RttMeasurement : ::testing::Test {
  Harness h;
  testkit::PipePair link = h.link();
  RawPeer peer{h, link.b};
  std::shared_ptr<Association> assoc;
  std::shared_ptr<Stream> st;

  void SetUp() override {
    assoc = peer.connect(h.config(link.a, "rtt"));
    ASSERT_TRUE(assoc);
    auto s = assoc->open_stream(1, PayloadProtocolIdentifier::Binary);
    ASSERT_TRUE(s);
    st = *s;
  }
  const detail::RtoManager& rto() const { return internal(*assoc).rto_mgr; }
  // A message of 200 bytes, one chunk.
  void write() {
    testkit::spawn(h.io, st->write_message(util::Bytes(std::vector<uint8_t>(200, 7)), PayloadProtocolIdentifier::Binary));
  }
  void sack(uint32_t cum, ChunkSelectiveAck::GapAckBlocks gaps = {}) {
    auto s = std::make_unique<ChunkSelectiveAck>();
    s->cumulative_tsn_ack = Tsn(cum);
    s->advertised_receiver_window_credit = 1 << 20;
    s->gap_ack_blocks = std::move(gaps);
    peer.send(peer.packet(std::move(s)));
  }
};

// Four chunks leave together and one SACK acknowledges the last three by a gap block 100 ms
// later: one round trip, measured once (as the first measurement, the variation is half of it),
// not once per chunk.
TEST_F(RttMeasurement, ChunksAcknowledgedTogetherByGapBlocksMeasureOnce) {
  for (int i = 0; i < 4; ++i) write();
  const auto tsns = peer.data_within(1ms);
  ASSERT_EQ(tsns.size(), 4u);
  h.clock->advance(100ms);
  sack(tsns[0] - 1, {{2, 4}});
  EXPECT_GE(rto().srtt, 100u);  // and the millisecond the test waited for the DATA
  EXPECT_LE(rto().srtt, 102u);
  EXPECT_EQ(rto().rttvar, static_cast<double>(rto().srtt) / 2);
}

// One message on an otherwise idle association, whose first transmission the peer does not
// acknowledge: T3 expires after the initial 3 s. Sent again (reliable), then acknowledged 1 ms
// after the resend: the acknowledgement may be the first transmission's, so it measures nothing
// (counted, the round trip would read 1 ms and the time-out fall to its floor). Given up at the
// expiry (no retransmission) and passed by our FORWARD-TSN, which the peer acknowledges at once:
// the acknowledgement comes 3 s after the chunk left and says nothing of the path (counted, the
// round trip would read 3 s). Either way the time-out stays the initial one backed off once, and the
// next message, acknowledged 10 ms after it left, is the first measurement.
enum class Unmeasured { SentAgain, GivenUp };
struct UnmeasuredCase {
  const char* name;
  Unmeasured how;
};
void PrintTo(const UnmeasuredCase& c, std::ostream* os) { *os << c.name; }
struct AnAcknowledgementAfterATimeOut : RttMeasurement, ::testing::WithParamInterface<UnmeasuredCase> {};

TEST_P(AnAcknowledgementAfterATimeOut, MeasuresNothing) {
  const auto how = GetParam().how;
  if (how == Unmeasured::GivenUp) st->set_reliability_params(false, ReliabilityType::Rexmit, 0);
  write();
  const auto first = peer.data_within(1ms);
  ASSERT_EQ(first.size(), 1u);
  if (how == Unmeasured::SentAgain) {
    const auto* resent = peer.wait_for<ChunkPayloadData>(3100ms);
    ASSERT_TRUE(resent);
    EXPECT_EQ(resent->tsn, Tsn(first[0]));
  } else {
    const auto* f = peer.wait_for<ChunkForwardTsn>(3100ms);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->new_cumulative_tsn, Tsn(first[0]));
  }
  peer.received.clear();
  h.clock->advance(1ms);
  sack(first[0]);
  ASSERT_EQ(assoc->inflight_queue_length(), 0u);
  EXPECT_EQ(rto().srtt, 0u);
  EXPECT_EQ(rto().rto, 6000u);  // the initial one, backed off by the expiry

  write();
  const auto next = peer.data_within(1ms);
  ASSERT_EQ(next.size(), 1u);
  h.clock->advance(9ms);
  sack(next[0]);
  EXPECT_EQ(rto().srtt, 10u);
  EXPECT_EQ(rto().rttvar, 5.0);
}

INSTANTIATE_TEST_SUITE_P(Chunks, AnAcknowledgementAfterATimeOut,
                         ::testing::Values(UnmeasuredCase{"SentAgain", Unmeasured::SentAgain},
                                           UnmeasuredCase{"GivenUp", Unmeasured::GivenUp}),
                         [](const auto& info) { return std::string(info.param.name); });

// The RTO doubles at each T3 expiry (RFC 9260 6.3.3 E2) and stays so for the chunks sent after
// (T3 starts with it) until a chunk sent once measures the round trip (6.3.1 C5). On a 10 ms round
// trip (RTO 400 ms): a chunk left unanswered is sent again after 400 and 800 ms more, then
// acknowledged (by its resend: no measurement); the next chunk, unanswered, is sent again 1,600
// ms after it left, not 400; once a chunk sent once is acknowledged, the RTO is the measured one.
TEST_F(RttMeasurement, TheBackedOffRtoIsKeptUntilTheNextMeasurement) {
  auto sends_of = [&](uint32_t tsn, util::Duration d) {
    std::vector<long> at;
    const auto start = h.clock->now();
    h.run_until(
        [&] {
          while (!peer.received.empty()) {
            for (auto& c : peer.received.front().chunks) {
              if (auto* dc = c->as<ChunkPayloadData>(); dc && dc->tsn == Tsn(tsn)) {
                at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(h.clock->now() - start).count());
              }
            }
            peer.received.pop_front();
          }
          return false;
        },
        d);
    return at;
  };
  write();
  const auto first = peer.data_within(1ms);
  ASSERT_EQ(first.size(), 1u);
  h.clock->advance(9ms);
  sack(first[0]);
  ASSERT_EQ(rto().rto, 400u);

  write();
  EXPECT_EQ(sends_of(first[0] + 1, 1250ms), (std::vector<long>{0, 400, 1200}));
  sack(first[0] + 1);
  EXPECT_EQ(rto().rto, 1600u);
  write();
  EXPECT_EQ(sends_of(first[0] + 2, 1650ms), (std::vector<long>{0, 1600}));
  sack(first[0] + 2);
  EXPECT_EQ(rto().rto, 3200u);

  write();
  const auto once = peer.data_within(1ms);
  ASSERT_EQ(once.size(), 1u);
  h.clock->advance(9ms);
  sack(once[0]);
  EXPECT_EQ(rto().rto, 400u);
  EXPECT_EQ(assoc->stats().n_t3_timeouts, 3u);
}

// A peer whose round trip grows from 10 ms to 1.2 s (it acknowledges each chunk 1.2 s after it
// arrives), 1,200 bytes written every 100 ms for 30 s. The RTO, backed off at the first expiries,
// is kept until a chunk sent once measures the new round trip: a few expiries, a few copies, and
// on a stream that never retransmits, few messages given up. (With the RTO back at 400 ms at
// every restart, T3 expired 26 times and half the chunks sent were copies of what the peer had.)
struct SlowPeerCase {
  const char* name;
  bool reliable;
};
void PrintTo(const SlowPeerCase& c, std::ostream* os) { *os << c.name; }
struct ARoundTripThatGrows : RttMeasurement, ::testing::WithParamInterface<SlowPeerCase> {};

TEST_P(ARoundTripThatGrows, IsLearnedAfterAFewExpiries) {
  const bool reliable = GetParam().reliable;
  if (!reliable) st->set_reliability_params(true, ReliabilityType::Rexmit, 0);
  write();
  const auto first = peer.data_within(1ms);
  ASSERT_EQ(first.size(), 1u);
  h.clock->advance(9ms);
  sack(first[0]);
  ASSERT_EQ(rto().rto, 400u);

  constexpr int kMessages = 300;
  int written = 0;
  size_t chunks_sent = 0;
  std::set<uint32_t> arrived;
  std::deque<std::pair<util::Instant, uint32_t>> due;  // SACKs to send: when, cumulative TSN
  const auto start = h.clock->now();
  while (h.clock->now() - start < 32s) {
    const auto now = h.clock->now();
    if (written < kMessages && now - start >= written * 100ms) {
      testkit::spawn(h.io, st->write_message(util::Bytes(std::vector<uint8_t>(1200, 7)), PayloadProtocolIdentifier::Binary));
      ++written;
    }
    for (auto& p : peer.received) {
      for (auto& c : p.chunks) {
        auto* d = c->as<ChunkPayloadData>();
        if (!d) continue;
        ++chunks_sent;
        if (arrived.insert(d->tsn.value()).second) due.emplace_back(now + 1200ms, d->tsn.value());
      }
    }
    peer.received.clear();
    while (!due.empty() && due.front().first <= now) {
      sack(due.front().second);
      due.pop_front();
    }
    h.run_until([] { return false; }, 10ms);
  }
  EXPECT_EQ(written, kMessages);
  EXPECT_EQ(arrived.size(), static_cast<size_t>(kMessages));
  EXPECT_EQ(assoc->inflight_queue_length(), 0u);
  EXPECT_GT(rto().rto, 1200u);
  EXPECT_LE(assoc->stats().n_t3_timeouts, 3u);
  EXPECT_LE(chunks_sent - arrived.size(), 10u) << "copies of chunks the peer had";
  h.close(assoc);
}

INSTANTIATE_TEST_SUITE_P(Streams, ARoundTripThatGrows,
                         ::testing::Values(SlowPeerCase{"Reliable", true}, SlowPeerCase{"UnorderedNoRetransmission", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace rtt_test
