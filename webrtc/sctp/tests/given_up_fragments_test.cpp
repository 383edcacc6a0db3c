// Messages of several fragments given up while a reliable chunk before them is missing: what of
// them is still in flight stops counting against the congestion window, so the retransmission
// time-out sends the reliable chunk again (with a window of one MTU) and the association goes on.
// A message is given up at a time-out, by fast retransmit, or when its lifetime ends while some of
// it is still queued; and on a lossy link, beside reliable messages.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "sctp/tests/given_up_cases.hpp"
#include "sctp/tests/harness.hpp"

using namespace sctp;
using namespace sctp_test;

namespace {

constexpr auto kBinary = PayloadProtocolIdentifier::Binary;

// Message `index` of stream `id`, `size` bytes: it begins with its name, and the rest follows from
// it, so that a message read is known whole by its text alone.
std::string message_text(uint16_t id, uint32_t index, size_t size) {
  std::string t = fmt::format("{}:{}:", id, index);
  for (size_t i = t.size(); i < size; ++i) t.push_back(static_cast<char>('a' + (index + i) % 26));
  t.resize(size);
  return t;
}

void write(Harness& h, const std::shared_ptr<Stream>& s, const std::string& text) {
  testkit::spawn(h.io, s->write_message(util::Bytes::copy_from(std::string_view(text)), kBinary));
}

// The receiving application: accepts every stream and reads its messages, by identifier.
using Read = std::map<uint16_t, std::vector<std::string>>;
void read_everything(Harness& h, const std::shared_ptr<Association>& b, const std::shared_ptr<Read>& got) {
  testkit::spawn(h.io, [b, got, &io = h.io]() -> awaitable<bool> {
    while (auto s = co_await b->accept_stream()) {
      testkit::spawn(io, [s, got]() -> awaitable<bool> {
        std::vector<uint8_t> buf(8192);
        while (true) {
          auto r = co_await s->read_message(buf);
          if (!r || r->first == 0) break;
          (*got)[s->stream_identifier()].emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->first));
        }
        co_return true;
      });
    }
    co_return true;
  });
}

class GivenUpInAnOutage : public ::testing::TestWithParam<GivenUpCase> {};

// 20 ms each way. A writes r0 (reliable) on stream 1, then one message of several fragments on
// stream 2 that is given up at its first retransmission (or 50 ms after it was written); every
// packet A sends in the next 100 ms is lost. The time-out gives the message up and sends r0
// again: it is read, the message is never read in part, and once everything is acknowledged
// nothing counts in flight.
TEST_P(GivenUpInAnOutage, TheReliableMessageBeforeItIsReadAtTheTimeout) {
  const auto tc = GetParam();
  auto got = std::make_shared<Read>();
  Harness h;
  auto lost_until = std::make_shared<util::Instant>();
  testkit::LinkProfile ab{.delay = 20ms};
  ab.filter = [clock = h.clock, lost_until](std::span<const uint8_t>) { return clock->now() >= *lost_until; };
  auto [a, b] = h.connect(std::move(ab), {.delay = 20ms});
  ASSERT_TRUE(a && b);
  read_everything(h, b, got);
  auto reliable = a->open_stream(1, kBinary);
  auto partial = a->open_stream(2, kBinary);
  ASSERT_TRUE(reliable && partial);
  (*partial)->set_reliability_params(false, tc.type, tc.value);
  auto& in = internal(*a);

  *lost_until = h.clock->now() + 100ms;
  write(h, *reliable, message_text(1, 0, 100));
  write(h, *partial, message_text(2, 0, tc.size));
  ASSERT_TRUE(h.run_until([&] { return (*got)[1].size() == 1; }, std::chrono::seconds(10)))
      << "flight size " << in.flight_size << ", cwnd " << in.cwnd << ", state " << static_cast<int>(a->state());
  EXPECT_EQ((*got)[1][0], message_text(1, 0, 100));

  write(h, *reliable, message_text(1, 1, 100));
  ASSERT_TRUE(h.run_until(
      [&] { return (*got)[1].size() == 2 && a->inflight_queue_length() == 0 && in.shared->pending_queue.empty(); },
      std::chrono::seconds(30)));
  EXPECT_EQ(in.flight_size, 0u);
  for (const auto& m : (*got)[2]) EXPECT_EQ(m, message_text(2, 0, tc.size));
  EXPECT_EQ(a->state(), AssociationState::Established);
  EXPECT_EQ(b->state(), AssociationState::Established);
  h.close(a);
  h.close(b);
}

INSTANTIATE_TEST_SUITE_P(Messages, GivenUpInAnOutage, given_up_cases(), given_up_case_name);

// The association against a scripted peer that acknowledges as each case says and then falls
// silent: r0 (reliable, the first TSN) is never acknowledged, and a message of three fragments
// after it is given up with some of it in flight. Once it is given up nothing of it counts in
// flight, and the retransmission time-out sends r0 again.
struct Scripted {
  Harness h;
  testkit::PipePair link = h.link();
  RawPeer peer{h, link.b};
  std::shared_ptr<Association> assoc;
  std::shared_ptr<Stream> reliable;
  std::shared_ptr<Stream> partial;
  uint32_t t0 = 0;  // r0's TSN

  Packet sack(uint32_t cum, std::vector<GapAckBlock> gaps = {}) {
    auto s = std::make_unique<ChunkSelectiveAck>();
    s->cumulative_tsn_ack = Tsn(cum);
    s->advertised_receiver_window_credit = 1 << 20;
    s->gap_ack_blocks.assign(gaps.begin(), gaps.end());
    return peer.packet(std::move(s));
  }
};

struct ScriptCase {
  const char* name;
  ReliabilityType type;
  uint32_t value;
  uint32_t cwnd;
  // Writes r0 and what follows, acknowledges some of it, and leaves the message given up.
  std::function<void(Scripted&)> script;
};
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class GivenUpWithSomeInFlight : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(GivenUpWithSomeInFlight, LeavesTheFlightAndTheTimeoutSendsTheEarliestChunkAgain) {
  const auto& tc = GetParam();
  Scripted f;
  f.assoc = f.peer.connect(f.h.config(f.link.a, "x"));
  ASSERT_TRUE(f.assoc);
  auto& in = internal(*f.assoc);
  ASSERT_TRUE(in.use_forward_tsn);
  in.cwnd = tc.cwnd;
  in.max_burst = 0;
  auto reliable = f.assoc->open_stream(1, kBinary);
  auto partial = f.assoc->open_stream(2, kBinary);
  ASSERT_TRUE(reliable && partial);
  f.reliable = *reliable;
  f.partial = *partial;
  f.partial->set_reliability_params(false, tc.type, tc.value);
  ASSERT_NO_FATAL_FAILURE(tc.script(f));
  // Only r0 is left to send again: nothing else counts in flight.
  const ChunkPayloadData* r0 = in.inflight_queue.get(Tsn(f.t0));
  ASSERT_TRUE(r0);
  EXPECT_EQ(in.flight_size, r0->outstanding ? 100u : 0u);
  const ChunkPayloadData* fragment = in.inflight_queue.get(Tsn(f.t0 + 3));
  ASSERT_TRUE(fragment);
  EXPECT_TRUE(fragment->abandoned());

  // The peer stays silent: the time-out (a window of one MTU) sends r0 again.
  f.peer.received.clear();
  const auto again = f.peer.data_within(std::chrono::seconds(10));
  EXPECT_NE(std::find(again.begin(), again.end(), f.t0), again.end()) << "flight size " << in.flight_size << ", cwnd " << in.cwnd;
  EXPECT_GT(f.assoc->stats().n_t3_timeouts, 0u);

  // The peer has r0 and passes what was given up: nothing is left in flight.
  f.peer.send(f.sack(in.my_next_tsn.value() - 1));
  EXPECT_EQ(f.assoc->inflight_queue_length(), 0u);
  EXPECT_EQ(in.flight_size, 0u);
  EXPECT_EQ(f.assoc->state(), AssociationState::Established);
  f.h.close(f.assoc);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, GivenUpWithSomeInFlight,
    ::testing::Values(
        // r0, the message (t1..t3) and x1..x3 leave at once; three SACKs acknowledge x1..x3 in
        // turn: fast retransmit resends r0 and gives the message up at its first fragment.
        ScriptCase{"FastRetransmit", ReliabilityType::Rexmit, 0, 1 << 20,
                   [](Scripted& f) {
                     write(f.h, f.reliable, message_text(1, 0, 100));
                     write(f.h, f.partial, message_text(2, 0, 3600));
                     for (uint32_t i = 1; i <= 3; ++i) write(f.h, f.reliable, message_text(1, i, 100));
                     const auto sent = f.peer.data_within(10ms);
                     ASSERT_EQ(sent.size(), 7u);
                     f.t0 = sent[0];
                     for (uint16_t k = 5; k <= 7; ++k) f.peer.send(f.sack(f.t0 - 1, {{5, k}}));
                     EXPECT_EQ(f.peer.data_within(10ms), std::vector<uint32_t>{f.t0});
                     // r0 and the message's first fragment, which is given up instead.
                     EXPECT_EQ(f.assoc->stats().n_fast_retrans, 2u);
                   }},
        // r0, x (1,200 B) and two fragments of the message fill the window; the third waits.
        // 60 ms later the peer acknowledges x: the third fragment goes past the message's
        // lifetime, unsent, and gives the message up.
        ScriptCase{"LifetimeSpentWhileQueued", ReliabilityType::Timed, 50, 100 + 1200 + 2400,
                   [](Scripted& f) {
                     write(f.h, f.reliable, message_text(1, 0, 100));
                     write(f.h, f.reliable, message_text(1, 1, 1200));
                     write(f.h, f.partial, message_text(2, 0, 3600));
                     const auto sent = f.peer.data_within(60ms);
                     ASSERT_EQ(sent.size(), 4u);
                     f.t0 = sent[0];
                     f.peer.send(f.sack(f.t0 - 1, {{2, 2}}));
                     EXPECT_TRUE(f.peer.data_within(10ms).empty());
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

struct LossyCase {
  const char* name;
  double loss;
  uint64_t seed;
};
void PrintTo(const LossyCase& c, std::ostream* os) { *os << c.name; }

class GivenUpOnALossyLink : public ::testing::TestWithParam<LossyCase> {};

// Our two ends over a lossy link: reliable messages of one chunk or several on stream 1 beside
// messages of several fragments on partially reliable streams (ordered and given up at the first
// retransmission, ordered with a 60-ms lifetime, unordered and given up at the second). Every
// reliable message is read, in order; each partially reliable one is read whole or not at all,
// once, in order where ordered; the association goes on, and nothing counts in flight at the end.
TEST_P(GivenUpOnALossyLink, ReliableMessagesAreReadAndTheOthersWholeOrNotAtAll) {
  const auto tc = GetParam();
  auto got = std::make_shared<Read>();
  Harness h;
  testkit::LinkProfile ab{.loss = tc.loss, .delay = 10ms, .seed = tc.seed};
  testkit::LinkProfile ba{.loss = tc.loss, .delay = 10ms, .seed = tc.seed * 7 + 3};
  auto [a, b] = h.connect(ab, ba);
  ASSERT_TRUE(a && b);
  read_everything(h, b, got);
  struct Kind {
    uint16_t id;
    bool unordered;
    ReliabilityType type;
    uint32_t value;
    std::vector<size_t> sizes;  // taken in turn
  };
  const std::vector<Kind> kinds = {{1, false, ReliabilityType::Reliable, 0, {100, 2500, 1000, 3600}},
                                   {2, false, ReliabilityType::Rexmit, 0, {2500, 3600, 300}},
                                   {3, false, ReliabilityType::Timed, 60, {3600, 2500}},
                                   {4, true, ReliabilityType::Rexmit, 1, {2500, 3600, 1000}}};
  std::map<uint16_t, std::shared_ptr<Stream>> streams;
  for (const auto& k : kinds) {
    auto s = a->open_stream(k.id, kBinary);
    ASSERT_TRUE(s);
    (*s)->set_reliability_params(k.unordered, k.type, k.value);
    streams[k.id] = *s;
  }
  constexpr uint32_t kRounds = 30;
  auto sent = std::make_shared<std::map<uint16_t, std::vector<std::string>>>();
  testkit::spawn(h.io, [kinds, streams, sent, clock = h.clock]() -> awaitable<bool> {
    for (uint32_t i = 0; i < kRounds; ++i) {
      for (const auto& k : kinds) {
        auto text = message_text(k.id, i, k.sizes[i % k.sizes.size()]);
        (*sent)[k.id].push_back(text);
        auto r = co_await streams.at(k.id)->write_message(util::Bytes::copy_from(std::string_view(text)), kBinary);
        if (!r) co_return false;
      }
      // Now and then a pause, so that the window empties and a time-out finds little in flight.
      if (i % 10 == 9) co_await clock->sleep(500ms);
    }
    co_return true;
  });
  auto& in = internal(*a);
  // The flight size is looked at as the run goes, in every build (the builds with the invariant
  // checks end at the first fault).
  std::optional<std::string> fault;
  auto look = [&] {
    if (!fault) fault = in.flight_fault();
  };
  ASSERT_TRUE(h.run_until(
      [&] {
        look();
        return (*got)[1].size() == kRounds && (*sent)[4].size() == kRounds && in.shared->pending_queue.empty() &&
               a->inflight_queue_length() == 0;
      },
      std::chrono::minutes(10)))
      << (*got)[1].size() << " reliable read; flight size " << in.flight_size << ", cwnd " << in.cwnd << "; "
      << fault.value_or("");
  h.run_until([] { return false; }, std::chrono::seconds(1));  // what arrived last is read
  EXPECT_FALSE(fault) << *fault;

  EXPECT_EQ((*got)[1], (*sent)[1]);
  size_t given_up = 0;
  for (const auto& k : kinds) {
    if (k.type == ReliabilityType::Reliable) continue;
    SCOPED_TRACE(k.id);
    const auto& read = (*got)[k.id];
    const auto& written = (*sent)[k.id];
    std::set<std::string> written_set(written.begin(), written.end());
    for (const auto& m : read) EXPECT_TRUE(written_set.contains(m)) << "read in part or altered: " << m.substr(0, 12);
    EXPECT_EQ(std::set<std::string>(read.begin(), read.end()).size(), read.size()) << "read twice";
    if (!k.unordered) {
      size_t at = 0;
      for (const auto& m : read) {
        while (at < written.size() && written[at] != m) ++at;
        EXPECT_LT(at, written.size()) << m.substr(0, 12) << " out of order";
      }
    }
    given_up += kRounds - read.size();
  }
  EXPECT_GT(given_up, 0u);  // the link gave some up
  EXPECT_EQ(in.flight_size, 0u);
  EXPECT_EQ(a->state(), AssociationState::Established);
  EXPECT_EQ(b->state(), AssociationState::Established);
  h.close(a);
  h.close(b);
}

INSTANTIATE_TEST_SUITE_P(Links, GivenUpOnALossyLink,
                         ::testing::Values(LossyCase{"Loss10Seed2", 0.10, 2}, LossyCase{"Loss15Seed6", 0.15, 6},
                                           LossyCase{"Loss20Seed3", 0.20, 3}, LossyCase{"Loss20Seed4", 0.20, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
