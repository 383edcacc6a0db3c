// The retransmission counts that end the association start again whenever a SACK acknowledges
// new DATA of ours, by its cumulative TSN or by gap blocks (RFC 9260 8.1; RFC 6525 5.1.1 counts
// the RECONFIG timer's expiries among them): a peer that keeps acknowledging what we send is
// there, however often one chunk or one answer of its is lost.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "sctp/tests/harness.hpp"

using namespace sctp;
using namespace sctp_test;

namespace {

// ---------------------------------------------------------------- one chunk lost for good

// Every copy of our first DATA chunk X is lost until 400 s have passed; the peer acknowledges
// everything else at once, by gap blocks. We write a message every 5 s (or every 30 s). The T3
// expiries for X would end the association after its limit (at 282 s) were they not cleared by the
// SACKs of our later messages; it stays, and X is taken once a copy arrives.
struct LostChunkCase {
  const char* name;
  util::Duration every;
};
void PrintTo(const LostChunkCase& c, std::ostream* os) { *os << c.name; }
class AChunkLostUntilLate : public ResetFixture, public ::testing::WithParamInterface<LostChunkCase> {};

TEST_P(AChunkLostUntilLate, LeavesTheAssociationUpWhileGapBlocksAcknowledgeTheRest) {
  const auto tc = GetParam();
  auto& in = internal(*assoc);
  auto s = assoc->open_stream(1, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(s);
  const auto start = h.clock->now();
  const auto release_at = start + std::chrono::seconds(400);
  Tsn cum = in.my_next_tsn - 1;
  const Tsn x = in.my_next_tsn;
  std::set<Tsn> beyond;  // taken after the cumulative TSN
  size_t copies_lost = 0, copies_taken = 0, sacks_acknowledging = 0;
  util::Instant next_write = start;
  int written = 0;
  bool up_until_release = true;
  while (h.clock->now() < release_at + std::chrono::minutes(3) && !(copies_taken > 0 && in.inflight_queue.is_empty())) {
    if (h.clock->now() >= next_write && h.clock->now() < release_at) {
      write(*s, "m" + std::to_string(written++), 100);
      next_write += tc.every;
    }
    h.run_until([] { return false; }, std::chrono::milliseconds(100));
    if (h.clock->now() < release_at && assoc->state() != AssociationState::Established) up_until_release = false;
    bool fresh = false;
    for (auto& p : peer->received) {
      for (auto& c : p.chunks) {
        auto* dc = c->as<ChunkPayloadData>();
        if (!dc) continue;
        if (dc->tsn == x && h.clock->now() < release_at) {
          ++copies_lost;
          continue;
        }
        if (dc->tsn == x) ++copies_taken;
        if (cum < dc->tsn && beyond.insert(dc->tsn).second) fresh = true;
      }
    }
    peer->received.clear();
    if (!fresh) continue;
    while (beyond.contains(cum + 1)) {
      cum = cum + 1;
      beyond.erase(cum);
    }
    auto sack = std::make_unique<ChunkSelectiveAck>();
    sack->cumulative_tsn_ack = cum;
    sack->advertised_receiver_window_credit = 1 << 20;
    for (Tsn t : beyond) {
      const auto off = static_cast<uint16_t>(Tsn::forward_distance(cum, t));
      if (!sack->gap_ack_blocks.empty() && sack->gap_ack_blocks.back().end + 1 == off) {
        sack->gap_ack_blocks.back().end = off;
      } else {
        sack->gap_ack_blocks.push_back({off, off});
      }
    }
    ++sacks_acknowledging;
    peer->send(peer->packet(std::move(sack)));
  }
  EXPECT_TRUE(up_until_release) << "ended: " << (assoc->close_error() ? assoc->close_error()->message() : "no error");
  EXPECT_GT(copies_lost, 5u);
  EXPECT_GT(sacks_acknowledging, 5u);
  EXPECT_GE(copies_taken, 1u);
  EXPECT_TRUE(in.inflight_queue.is_empty());
  EXPECT_EQ(cum, in.my_next_tsn - 1);
  EXPECT_EQ(assoc->state(), AssociationState::Established);
}

INSTANTIATE_TEST_SUITE_P(Writes, AChunkLostUntilLate,
                         ::testing::Values(LostChunkCase{"Every5s", std::chrono::seconds(5)},
                                           LostChunkCase{"Every30s", std::chrono::seconds(30)}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- answers to our reset lost

// Whether a datagram carries an answer to a reset request.
bool carries_reset_answer(std::span<const uint8_t> bytes) {
  auto p = Packet::unmarshal(util::Bytes::copy_from(bytes));
  if (!p) return false;
  for (auto& c : p->chunks) {
    auto* rc = c->as<ChunkReconfig>();
    if (!rc) continue;
    for (const Param* prm : {rc->param_a.get(), rc->param_b.get()}) {
      if (prm && prm->as<ParamReconfigResponse>()) return true;
    }
  }
  return false;
}

// Our two ends, nothing lost but B's first datagrams that answer a reset request (11 of them, or
// 20): both write a message of 100 B every 250 ms; A closes its stream 2. A's request goes again
// at every expiry of its timer, which would end the association after its limit (at 282 s) were
// the count not cleared by B's SACKs of A's messages. A stays up, the reset is performed once an
// answer arrives, and every message is read.
struct LostAnswersCase {
  const char* name;
  int lost;
};
void PrintTo(const LostAnswersCase& c, std::ostream* os) { *os << c.name; }
class ResetAnswersLost : public ::testing::TestWithParam<LostAnswersCase> {};

TEST_P(ResetAnswersLost, LeaveTheAssociationUpWhileSacksAcknowledgeItsData) {
  const auto tc = GetParam();
  Harness h;
  int lost = 0;
  testkit::LinkProfile ba{.delay = 5ms};
  ba.filter = [&lost, n = tc.lost](std::span<const uint8_t> bytes) {
    if (lost >= n || !carries_reset_answer(bytes)) return true;
    ++lost;
    return false;
  };
  auto [a, b] = h.connect({.delay = 5ms}, ba);
  ASSERT_TRUE(a && b);
  std::map<char, int> read;  // by the reading end
  auto accept_all = [&h, &read](std::shared_ptr<Association> assoc, char end) -> awaitable<bool> {
    while (auto s = co_await assoc->accept_stream()) {
      testkit::spawn(h.io, [&read, s, end]() -> awaitable<bool> {
        std::vector<uint8_t> buf(200);
        while (true) {
          auto m = co_await s->read_message(buf);
          if (!m || m->first == 0) co_return true;
          ++read[end];
        }
      });
    }
    co_return true;
  };
  testkit::spawn(h.io, accept_all(a, 'a'));
  testkit::spawn(h.io, accept_all(b, 'b'));
  auto stop = std::make_shared<bool>(false);
  std::map<char, int> written;
  auto talk = [&](const std::shared_ptr<Association>& assoc, uint16_t id, char end) {
    auto s = assoc->open_stream(id, PayloadProtocolIdentifier::Binary);
    ASSERT_TRUE(s);
    testkit::spawn(h.io, [s = *s, stop, &written, end, clock = h.clock]() -> awaitable<bool> {
      while (!*stop) {
        if (!co_await s->write_message(util::Bytes(std::vector<uint8_t>(100, 'x')), PayloadProtocolIdentifier::Binary)) break;
        ++written[end];
        co_await clock->sleep(std::chrono::milliseconds(250));
      }
      co_return true;
    });
  };
  talk(a, 1, 'a');
  talk(b, 3, 'b');
  auto closing = a->open_stream(2, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(closing);
  testkit::spawn(h.io, [s = *closing]() -> awaitable<bool> {
    co_await s->write_message(util::Bytes::copy_from(std::string_view("last")), PayloadProtocolIdentifier::Binary);
    co_await s->shutdown(Shutdown::Both);
    co_return true;
  });
  auto& la = internal(*a).lifecycle;
  auto& lb = internal(*b).lifecycle;
  EXPECT_TRUE(h.run_until([&] { return lost == tc.lost && la.is_free(2) && lb.is_free(2) && la.settled() && lb.settled(); },
                          std::chrono::minutes(20)))
      << lost << " answers lost; a: " << la.describe(2) << " / b: " << lb.describe(2) << "; a "
      << association_state_name(a->state()) << (a->close_error() ? " " + a->close_error()->message() : "");
  *stop = true;
  EXPECT_TRUE(h.run_until([&] { return read['b'] == written['a'] + 1 && read['a'] == written['b']; }, std::chrono::seconds(10)))
      << read['b'] << " of " << written['a'] << " + 1 read by b, " << read['a'] << " of " << written['b'] << " by a";
  EXPECT_GT(written['a'], 800);
  EXPECT_EQ(a->state(), AssociationState::Established);
  EXPECT_EQ(b->state(), AssociationState::Established);
  h.close(a);
  h.close(b);
}

INSTANTIATE_TEST_SUITE_P(Answers, ResetAnswersLost,
                         ::testing::Values(LostAnswersCase{"Lost11", 11}, LostAnswersCase{"Lost20", 20}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
