// The peer's next use of a stream identifier whose reset comes before its DATA: the reset makes
// the use (kept aside, ending at the request's last TSN), its DATA routes into it and ends it, our
// direction is reset back once the use before is over, and the identifier ends free on both ends.
// Our own two ends churn through identifiers over a lossy link and end with every one free.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <set>

#include "sctp/tests/harness.hpp"

using namespace sctp;
using namespace sctp_test;

namespace next_use_test {

// A RECONFIG with the peer's request `rsn`, carrying `response_rsn`, resetting `ids` as of `last`.
ChunkPtr reset_request_chunk(uint32_t rsn, uint32_t response_rsn, uint32_t last, std::vector<uint16_t> ids) {
  auto rc = std::make_unique<ChunkReconfig>();
  auto req = std::make_unique<ParamOutgoingResetRequest>();
  req->reconfig_request_sequence_number = rsn;
  req->reconfig_response_sequence_number = response_rsn;
  req->sender_last_tsn = Tsn(last);
  req->stream_identifiers = std::move(ids);
  rc->param_a = std::move(req);
  return rc;
}

constexpr auto kPerformed = ReconfigResult::SuccessPerformed;
constexpr auto kInProgress = ReconfigResult::InProgress;
using Results = std::vector<ReconfigResult>;

// Use 1 of stream 5 is reset by the peer and our reset back is not answered yet; the peer, which
// performed it (its answer is lost), begins use 2 and closes it at once. Use 2's first DATA is
// lost on the way and comes after the reset, before or after our request is answered; or use 2
// carries no DATA (the peer's other stream moved its TSN on); or none, and nothing else came
// either: its reset has use 1's last TSN, and tells it is use 2's by its Re-configuration Response
// Sequence Number, our reset back's (the peer had seen it), and is answered the same when sent
// again; or the request lists use 1 again under a new number, as of the same last TSN, without
// ours (0, or a number we never sent: before our first request, or the one we send next): the
// same use, answered as its reset stands, and no second reset of ours.
enum class NextUse { DataBeforeOurAnswer, DataAfterOurAnswer, NoData, NoDataTheSameLastTsn, Repeat };
struct NextUseCase {
  const char* name;
  NextUse how;
  // Repeat: the response number the request carries, as a distance from our request's (none: 0).
  std::optional<int32_t> response_from_ours = std::nullopt;
};
void PrintTo(const NextUseCase& c, std::ostream* os) { *os << c.name; }
class ThePeersNextUse : public ResetFixture, public ::testing::WithParamInterface<NextUseCase> {};

TEST_P(ThePeersNextUse, ResetBeforeItsDataIsEndedAndResetBack) {
  const auto how = GetParam().how;
  const bool data = how == NextUse::DataBeforeOurAnswer || how == NextUse::DataAfterOurAnswer;
  peer->send(peer->packet(peer->data(5, 0, "a0")));
  auto use1 = accept_one();
  ASSERT_TRUE(use1);
  EXPECT_EQ(read_one(use1), "a0");
  const uint32_t rsn1 = peer->next_rsn;
  peer->reset({5});
  auto first = reconfigs_within(std::chrono::milliseconds(10));
  EXPECT_EQ(first.results_of(rsn1), Results{kPerformed});
  ASSERT_EQ(first.requests.size(), 1u);
  const auto ours = first.requests[0];
  EXPECT_EQ(ours.stream_identifiers, std::vector<uint16_t>{5});
  EXPECT_EQ(read_one(use1), "<end>");

  std::unique_ptr<ChunkPayloadData> b0;
  if (data) b0 = peer->data(5, 0, "b0");  // lost for now
  if (how == NextUse::NoData) {
    peer->send(peer->packet(peer->data(7, 0, "seven")));
    auto seven = accept_one();
    ASSERT_TRUE(seven);
    EXPECT_EQ(seven->stream_identifier(), 7);
  }
  const uint32_t rsn2 = peer->next_rsn;
  if (how == NextUse::NoDataTheSameLastTsn) {
    // Sent, then sent again.
    for (int k = 0; k < 2; ++k) {
      peer->send(peer->packet(reset_request_chunk(rsn2, ours.reconfig_request_sequence_number, peer->next_tsn - 1, {5})));
    }
    ++peer->next_rsn;
  } else if (const auto d = GetParam().response_from_ours) {
    peer->send(peer->packet(reset_request_chunk(rsn2, ours.reconfig_request_sequence_number + static_cast<uint32_t>(*d),
                                                peer->next_tsn - 1, {5})));
    ++peer->next_rsn;
  } else {
    peer->reset({5});
  }
  auto second = reconfigs_within(std::chrono::milliseconds(10));
  const Results second_results =
      how == NextUse::NoDataTheSameLastTsn ? Results{kPerformed, kPerformed} : Results{data ? kInProgress : kPerformed};
  EXPECT_EQ(second.results_of(rsn2), second_results);
  EXPECT_TRUE(second.requests.empty());

  if (how == NextUse::DataBeforeOurAnswer) {
    peer->send(peer->packet(std::move(b0)));
    EXPECT_EQ(reconfigs_within(std::chrono::milliseconds(10)).results_of(rsn2), Results{kPerformed});
  }
  peer->send(response(ours.reconfig_request_sequence_number, kPerformed));
  if (how == NextUse::DataAfterOurAnswer) {
    h.clock->settle();
    EXPECT_TRUE(assoc->has_stream(5));
    peer->send(peer->packet(std::move(b0)));
  }
  auto after = reconfigs_within(std::chrono::milliseconds(10));
  if (how == NextUse::DataAfterOurAnswer) {
    EXPECT_EQ(after.results_of(rsn2), Results{kPerformed});
  }
  // Use 2 is handed out once use 1 is over: its message, then its end.
  if (data) {
    auto use2 = accept_one();
    ASSERT_TRUE(use2);
    EXPECT_NE(use2, use1);
    EXPECT_EQ(read_one(use2), "b0");
    EXPECT_EQ(read_one(use2), "<end>");
  } else {
    EXPECT_FALSE(accept_one());
  }
  // Our direction of use 2 is reset back, once; a repeat of use 1 gets no second reset.
  if (how == NextUse::Repeat) {
    EXPECT_EQ(after.resetting(5), 0u);
  } else {
    ASSERT_EQ(after.resetting(5), 1u) << internal(*assoc).lifecycle.describe(5);
    EXPECT_NE(after.requests[0].reconfig_request_sequence_number, ours.reconfig_request_sequence_number);
    peer->send(response(after.requests[0].reconfig_request_sequence_number, kPerformed));
  }
  EXPECT_EQ(reconfigs_within(std::chrono::seconds(10)).resetting(5), 0u);
  EXPECT_FALSE(assoc->has_stream(5)) << internal(*assoc).lifecycle.describe(5);
  EXPECT_TRUE(internal(*assoc).lifecycle.settled());
  EXPECT_EQ(assoc->state(), AssociationState::Established);
}

INSTANTIATE_TEST_SUITE_P(Orders, ThePeersNextUse,
                         ::testing::Values(NextUseCase{"DataBeforeOurAnswer", NextUse::DataBeforeOurAnswer},
                                           NextUseCase{"DataAfterOurAnswer", NextUse::DataAfterOurAnswer},
                                           NextUseCase{"NoData", NextUse::NoData},
                                           NextUseCase{"NoDataTheSameLastTsn", NextUse::NoDataTheSameLastTsn},
                                           NextUseCase{"UseOneListedAgain", NextUse::Repeat},
                                           NextUseCase{"UseOneListedAgainANumberBeforeOurs", NextUse::Repeat, -1},
                                           NextUseCase{"UseOneListedAgainOurNextNumber", NextUse::Repeat, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The peer's request tells that it resets the next use of an identifier by a response number of
// ours for the use or a later one we sent: the last request of ours it received, which may be one
// for another stream. Use 1 of 5: our direction is reset (our request R, performed), then ours of
// 7 (R + 1, performed). The peer resets use 1 as of a chunk that is lost for now (the request
// waits), and begins use 2, without DATA, and resets it as of the same last TSN, with R + 1: that
// is use 2 (the peer had seen our reset of use 1), not use 1 listed again. Once the lost chunk
// arrives both requests are performed, in order, and our direction of use 2 is reset back, once.
TEST_F(ResetFixture, AResponseNumberWeSentAfterOursForTheUseTellsItsNextUse) {
  peer->send(peer->packet(peer->data(5, 0, "a0")));
  auto use1 = accept_one();
  ASSERT_TRUE(use1);
  EXPECT_EQ(read_one(use1), "a0");
  testkit::spawn(h.io, use1->shutdown(Shutdown::Both));
  auto ours = reconfigs_within(std::chrono::milliseconds(20));
  ASSERT_EQ(ours.requests.size(), 1u);
  EXPECT_EQ(ours.requests[0].stream_identifiers, std::vector<uint16_t>{5});
  const uint32_t r = ours.requests[0].reconfig_request_sequence_number;
  peer->send(response(r, kPerformed));
  auto seven = close_ours(7);
  ASSERT_TRUE(seven);
  ASSERT_EQ(seven->reconfig_request_sequence_number, r + 1);
  peer->send(response(r + 1, kPerformed));
  EXPECT_TRUE(reconfigs_within(std::chrono::milliseconds(20)).requests.empty());

  auto a1 = peer->data(5, 1, "a1");  // lost for now
  const uint32_t last = a1->tsn.value();
  const uint32_t rsn1 = peer->next_rsn++;
  peer->send(peer->packet(reset_request_chunk(rsn1, r + 1, last, {5})));
  const uint32_t rsn2 = peer->next_rsn++;
  peer->send(peer->packet(reset_request_chunk(rsn2, r + 1, last, {5})));
  auto waiting = reconfigs_within(std::chrono::milliseconds(20));
  EXPECT_EQ(waiting.results_of(rsn1), Results{kInProgress});
  EXPECT_EQ(waiting.results_of(rsn2), Results{kInProgress});
  EXPECT_TRUE(waiting.requests.empty());

  peer->send(peer->packet(std::move(a1)));
  auto done = reconfigs_within(std::chrono::milliseconds(20));
  EXPECT_EQ(done.results_of(rsn1), Results{kPerformed});
  EXPECT_EQ(done.results_of(rsn2), Results{kPerformed});
  ASSERT_EQ(done.resetting(5), 1u) << internal(*assoc).lifecycle.describe(5);
  EXPECT_EQ(done.requests[0].reconfig_request_sequence_number, r + 2);
  peer->send(response(r + 2, kPerformed));
  EXPECT_EQ(reconfigs_within(std::chrono::seconds(10)).resetting(5), 0u);
  EXPECT_FALSE(accept_one());  // use 2 carried nothing
  EXPECT_TRUE(internal(*assoc).lifecycle.is_free(5)) << internal(*assoc).lifecycle.describe(5);
  EXPECT_TRUE(internal(*assoc).lifecycle.settled());
  EXPECT_EQ(assoc->state(), AssociationState::Established);
}

// ---------------------------------------------------------------- a reset of a use without DATA

// Our two ends, one packet lost: A opens 5, writes "use1" and closes it; B reads it and resets its
// direction back; A's answer to that is lost. A, whose 5 is free, opens it again, writes nothing
// and closes it: its request has use 1's last TSN, and carries B's request's number, which tells
// B it resets a new use (not use 1 again). B performs it once its own request is answered (sent
// again), and resets use 2 back. Every identifier ends free on both ends, and what B writes on 5
// next is read by A.
TEST(AResetOfANewUseWithTheLastTsnOfTheOneBefore, IsToldApartByItsResponseNumber) {
  Harness h;
  bool dropped = false;
  testkit::LinkProfile ab{.delay = 5ms};
  // a to b: the first packet with an answer to a request is lost.
  ab.filter = [&dropped](std::span<const uint8_t> bytes) {
    auto p = Packet::unmarshal(util::Bytes::copy_from(bytes));
    if (!p || dropped) return true;
    for (auto& c : p->chunks) {
      auto* rc = c->as<ChunkReconfig>();
      if (!rc) continue;
      for (const Param* prm : {rc->param_a.get(), rc->param_b.get()}) {
        if (prm && prm->as<ParamReconfigResponse>()) dropped = true;
      }
    }
    return !dropped;
  };
  auto [a, b] = h.connect(ab, {.delay = 5ms});
  ASSERT_TRUE(a && b);
  std::vector<std::pair<char, std::string>> read;  // (the reader's end, message)
  auto accept_all = [&h, &read](std::shared_ptr<Association> assoc, char end) -> awaitable<bool> {
    while (auto s = co_await assoc->accept_stream()) {
      testkit::spawn(h.io, [&read, s, end]() -> awaitable<bool> {
        std::vector<uint8_t> buf(100);
        while (true) {
          auto m = co_await s->read_message(buf);
          if (!m || m->first == 0) co_return true;
          read.emplace_back(end, std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(m->first)));
        }
      });
    }
    co_return true;
  };
  testkit::spawn(h.io, accept_all(a, 'a'));
  testkit::spawn(h.io, accept_all(b, 'b'));
  auto use = [&](const std::shared_ptr<Association>& assoc, std::optional<std::string> text) {
    auto s = assoc->open_stream(5, PayloadProtocolIdentifier::Binary);
    EXPECT_TRUE(s) << internal(*assoc).lifecycle.describe(5);
    if (!s) return;
    auto stream = *s;
    testkit::spawn(h.io, [stream, text]() -> awaitable<bool> {
      if (text) co_await stream->write_message(util::Bytes::copy_from(*text), PayloadProtocolIdentifier::Binary);
      co_await stream->shutdown(Shutdown::Both);
      co_return true;
    });
  };
  auto& la = internal(*a).lifecycle;
  auto& lb = internal(*b).lifecycle;

  use(a, "use1");
  ASSERT_TRUE(h.run_until([&] { return dropped && la.is_free(5); }, 10s)) << la.describe(5);
  EXPECT_FALSE(lb.is_free(5));  // its request waits for the answer that was lost
  use(a, std::nullopt);
  ASSERT_TRUE(h.run_until([&] { return la.empty() && la.settled() && lb.empty() && lb.settled(); }, 60s))
      << "a: " << la.describe(5) << " / b: " << lb.describe(5);
  use(b, "b-after");
  EXPECT_TRUE(h.run_until([&] { return read.size() == 2 && la.empty() && lb.empty(); }, 60s))
      << "a: " << la.describe(5) << " / b: " << lb.describe(5);
  EXPECT_EQ(read, (std::vector<std::pair<char, std::string>>{{'b', "use1"}, {'a', "b-after"}}));
  EXPECT_EQ(a->state(), AssociationState::Established);
  EXPECT_EQ(b->state(), AssociationState::Established);
  h.close(a);
  h.close(b);
  h.run_until([] { return false; }, 1s);
}

// ---------------------------------------------------------------- churn of our two ends

// Our two ends over a lossy link take turns on 8 identifiers: one end opens the identifier, writes
// a few messages and closes it; the other reads them to the end of the stream, then opens the
// identifier's next use itself as soon as it is free on its end, and so on. Every identifier ends
// free on both ends, and every message written was read once.
struct ChurnCase {
  const char* name;
  double loss;
  uint64_t seed;
};
void PrintTo(const ChurnCase& c, std::ostream* os) { *os << c.name; }
class Churn : public ::testing::TestWithParam<ChurnCase> {};

TEST_P(Churn, EndsWithEveryIdentifierFreeAndEveryWriteRead) {
  constexpr uint16_t kIds = 8;
  constexpr int kUses = 6;  // per identifier, opened by the two ends in turn
  constexpr int kMessages = 2;
  const auto tc = GetParam();
  Harness h;
  testkit::LinkProfile ab{.loss = tc.loss, .reorder = 0.05, .delay = std::chrono::milliseconds(10), .seed = tc.seed};
  auto ba = ab;
  ba.seed = tc.seed + 1000;
  auto [a, b] = h.connect(ab, ba);
  ASSERT_TRUE(a && b);

  struct End {
    std::shared_ptr<Association> assoc;
    int next[kIds] = {};       // the identifier's use this end is at
    bool opened[kIds] = {};    // this end opened that use and has not seen it over yet
    int ready_at[kIds] = {};   // the step from which this end may open the identifier's next use
    std::set<std::pair<uint16_t, int>> ended;  // the peer's uses read to their end
    std::multiset<std::string> read;
    size_t empty_uses = 0;  // streams of the peer's that ended without a message
  };
  End ends[2];
  ends[0].assoc = a;
  ends[1].assoc = b;
  std::multiset<std::string> written;
  size_t writes_failed = 0, writes_pending = 0;

  // Every stream the peer opens is read to its end.
  for (auto& e : ends) {
    testkit::spawn(h.io, [&h, &e]() -> awaitable<bool> {
      while (auto s = co_await e.assoc->accept_stream()) {
        testkit::spawn(h.io, [&e, s]() -> awaitable<bool> {
          std::vector<uint8_t> buf(4000);
          std::optional<std::pair<uint16_t, int>> use;
          while (true) {
            auto m = co_await s->read_message(buf);
            if (!m || m->first == 0) break;
            std::string text(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(m->first));
            e.read.insert(text);
            int side = 0, id = 0, u = 0, k = 0;
            if (std::sscanf(text.c_str(), "%d:%d:%d:%d", &side, &id, &u, &k) == 4) use = {static_cast<uint16_t>(id), u};
          }
          if (use) {
            e.ended.insert(*use);
          } else {
            ++e.empty_uses;
          }
          co_return true;
        });
      }
      co_return true;
    });
  }

  int steps = 0;
  auto step = [&](int x) {
    End& e = ends[x];
    for (uint16_t id = 0; id < kIds; ++id) {
      const int u = e.next[id];
      if (u == kUses) continue;
      if ((u / 2 + id) % 2 != x) {
        // The peer's turn: this end moves on once it has read the use to its end.
        if (e.ended.count({id, u})) ++e.next[id];
        continue;
      }
      if (e.opened[id]) {
        if (!e.assoc->has_stream(id)) {
          e.opened[id] = false;
          ++e.next[id];
          // A pause of 0 to 80 ms before the next use, different for each identifier and use, so
          // that the identifiers do not move in step.
          e.ready_at[id] = steps + static_cast<int>((id * 7 + u * 13 + tc.seed) % 5);
        }
        continue;
      }
      if (steps < e.ready_at[id]) continue;
      auto s = e.assoc->open_stream(id, PayloadProtocolIdentifier::Binary);
      if (!s) continue;  // still being reset on this end
      e.opened[id] = true;
      auto stream = *s;
      std::vector<std::string> texts;
      for (int k = 0; k < kMessages; ++k) texts.push_back(fmt::format("{}:{}:{}:{}", x, id, u, k));
      ++writes_pending;
      testkit::spawn(h.io, [&, stream, texts]() -> awaitable<bool> {
        for (auto& t : texts) {
          auto w = co_await stream->write_message(util::Bytes::copy_from(t), PayloadProtocolIdentifier::Binary);
          if (w) {
            written.insert(t);
          } else {
            ++writes_failed;
          }
        }
        co_await stream->shutdown(Shutdown::Both);
        --writes_pending;
        co_return true;
      });
    }
  };
  auto all_done = [&] {
    for (auto& e : ends) {
      for (uint16_t id = 0; id < kIds; ++id) {
        if (e.next[id] != kUses) return false;
      }
    }
    return true;
  };
  auto free_everywhere = [&] {
    for (auto& e : ends) {
      auto& in = internal(*e.assoc);
      if (!in.lifecycle.empty() || !in.lifecycle.settled()) return false;
    }
    return writes_pending == 0;
  };
  const auto limit = h.clock->now() + std::chrono::minutes(30);
  while (!(all_done() && free_everywhere()) && h.clock->now() < limit) {
    step(0);
    step(1);
    ++steps;
    h.run_until([] { return false; }, std::chrono::milliseconds(20));
  }
  std::string stuck;
  for (int x = 0; x < 2; ++x) {
    for (uint16_t id = 0; id < kIds; ++id) {
      auto& life = internal(*ends[x].assoc).lifecycle;
      if (ends[x].next[id] != kUses || !life.is_free(id)) {
        stuck += fmt::format("\n  {} id {}: use {} of {}, {}", x ? "b" : "a", id, ends[x].next[id], kUses, life.describe(id));
      }
    }
  }
  EXPECT_TRUE(all_done() && free_everywhere()) << "not free:" << stuck;
  EXPECT_EQ(writes_failed, 0u);
  std::multiset<std::string> read;
  for (auto& e : ends) {
    read.insert(e.read.begin(), e.read.end());
    EXPECT_EQ(e.empty_uses, 0u);
  }
  EXPECT_EQ(read, written);
  EXPECT_EQ(written.size(), size_t{kIds} * kUses * kMessages);
  EXPECT_EQ(a->state(), AssociationState::Established);
  EXPECT_EQ(b->state(), AssociationState::Established);
  // The readers end with the associations, while what they record is still here.
  h.close(a);
  h.close(b);
  h.run_until([] { return false; }, std::chrono::seconds(1));
}

// Several seeds at each loss: a run meets the peer's reset coming before its use's DATA a few
// times, in some runs not at all.
std::vector<ChurnCase> churn_cases() {
  static const char* const kNames[] = {"Loss10Seed1", "Loss10Seed2", "Loss10Seed3", "Loss10Seed4",
                                       "Loss20Seed1", "Loss20Seed2", "Loss20Seed3", "Loss20Seed4",
                                       "Loss20Seed5", "Loss20Seed6", "Loss20Seed7", "Loss20Seed8"};
  std::vector<ChurnCase> v;
  for (uint64_t seed = 1; seed <= 4; ++seed) v.push_back({kNames[seed - 1], 0.10, seed});
  for (uint64_t seed = 1; seed <= 8; ++seed) v.push_back({kNames[3 + seed], 0.20, seed});
  return v;
}
INSTANTIATE_TEST_SUITE_P(Seeds, Churn, ::testing::ValuesIn(churn_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace next_use_test

