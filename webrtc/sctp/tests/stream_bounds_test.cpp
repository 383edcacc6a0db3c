// What a peer can make the stream lifecycle keep: the uses it begins behind a reset of ours that
// it holds "in progress" stay within their bounds, and our request may not be held for ever;
// what FORWARD-TSNs skip on streams never seen is kept for every one of them, so none stalls.
#include <gtest/gtest.h>

#include <numeric>

#include "sctp/tests/harness.hpp"
#include "util/testkit/heap.hpp"

using namespace sctp;
using namespace sctp_test;

namespace bounds_test {

// A peer resets 50 streams, answers our resets of them back "in progress", gives up a message of
// each stream's next use with a FORWARD-TSN and resets them again, round after round (it sends a
// request that was not taken again, with the same number). The uses kept aside stay within their
// bounds: the FORWARD-TSNs and requests that would need more are not taken (the cumulative TSN
// stays where it was). A peer that goes on answering "in progress" once it has all our data ends
// the association after as many answers as the retransmission limit, with an error that says so;
// one that answers "performed" after a while gets every stream free, with every FORWARD-TSN and
// request it sent again taken.
struct HoldCase {
  const char* name;
  int rounds_held;   // rounds answered "in progress"
  bool then_performs;  // then every request is answered "performed"
};
void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }
class APeerHoldingOurResets : public ResetFixture, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(APeerHoldingOurResets, KeepsTheUsesAsideBoundedAndEndsOrRecovers) {
  const auto tc = GetParam();
  constexpr uint16_t kIds = 50;
  auto& in = internal(*assoc);
  std::vector<uint16_t> ids(kIds);
  std::iota(ids.begin(), ids.end(), uint16_t{0});

  // The peer's request: sent again, with the same number and last TSN, until it is taken.
  struct Request {
    uint32_t rsn;
    uint32_t last_tsn;
  };
  std::optional<Request> pending;
  auto send_request = [&] {
    if (!pending) pending = Request{peer->next_rsn++, peer->next_tsn - 1};
    peer->send(reset_request(pending->rsn, pending->last_tsn, ids));
  };
  // Gives up a message of each stream's next use (a FORWARD-TSN to `cum`).
  auto send_forward = [&](uint32_t cum) {
    auto f = std::make_unique<ChunkForwardTsn>();
    f->new_cumulative_tsn = Tsn(cum);
    for (auto id : ids) f->streams.push_back({id, Ssn(0)});
    peer->send(peer->packet(std::move(f)));
  };
  size_t most_aside = 0, most_uses = 0, held_answers = 0;
  auto note = [&] {
    size_t uses = 0;
    for (auto id : ids) {
      if (const auto* u = in.lifecycle.uses(id)) uses += u->size();
    }
    most_uses = std::max(most_uses, uses);
    most_aside = std::max(most_aside, in.lifecycle.aside());
  };
  // What we send within `d`: our requests are answered `answer`; the peer's request is taken
  // unless answered "request already in progress".
  auto exchange = [&](util::Duration d, ReconfigResult answer) {
    auto got = reconfigs_within(d);
    if (pending) {
      for (auto result : got.results_of(pending->rsn)) {
        if (result != ReconfigResult::ErrorRequestAlreadyInProgress) pending.reset();
        if (!pending) break;
      }
    }
    for (auto& r : got.requests) {
      if (answer == ReconfigResult::InProgress) ++held_answers;
      peer->send(response(r.reconfig_request_sequence_number, answer));
    }
    note();
  };
  size_t heap_after_bound = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const auto answer = round < tc.rounds_held ? ReconfigResult::InProgress : ReconfigResult::SuccessPerformed;
    send_request();
    exchange(std::chrono::milliseconds(100), answer);
    send_forward(peer->next_tsn++);
    exchange(std::chrono::seconds(1), answer);
    if (round == 4) heap_after_bound = testkit::heap_in_use();
  }
  ASSERT_EQ(assoc->state(), AssociationState::Established);
  EXPECT_EQ(most_aside, StreamLifecycle::kMaxAsidePerId * kIds);  // reached, and held
  EXPECT_LE(most_uses, (1 + StreamLifecycle::kMaxAsidePerId) * kIds);
  EXPECT_LE(testkit::heap_in_use(), heap_after_bound + 64 * 1024);  // nothing grows with the rounds

  if (!tc.then_performs) {
    // The FORWARD-TSNs and requests beyond the bounds were not taken.
    EXPECT_LT(in.peer_last_tsn, Tsn(peer->next_tsn - 1));
    EXPECT_TRUE(pending);
    // Held for ever: the association ends, saying why.
    for (int k = 0; k < 1800 && assoc->state() != AssociationState::Closed; ++k) {
      exchange(std::chrono::seconds(1), ReconfigResult::InProgress);
    }
    ASSERT_EQ(assoc->state(), AssociationState::Closed);
    ASSERT_TRUE(assoc->close_error());
    EXPECT_NE(assoc->close_error()->message().find("in progress"), std::string::npos) << assoc->close_error()->message();
    EXPECT_EQ(held_answers, size_t{detail::kMaxAssocRetrans} + 1);
    return;
  }
  // Answered at last: the peer sends what was not taken again until everything is over.
  for (int k = 0; k < 300 && !(in.lifecycle.empty() && in.lifecycle.settled() && !pending); ++k) {
    send_forward(peer->next_tsn - 1);
    if (pending) send_request();
    exchange(std::chrono::seconds(1), ReconfigResult::SuccessPerformed);
  }
  EXPECT_TRUE(in.lifecycle.empty() && in.lifecycle.settled()) << in.lifecycle.describe(0);
  EXPECT_FALSE(pending);
  EXPECT_EQ(in.peer_last_tsn, Tsn(peer->next_tsn - 1));
  for (auto id : ids) EXPECT_FALSE(assoc->has_stream(id)) << id;
  EXPECT_EQ(assoc->state(), AssociationState::Established);
}

INSTANTIATE_TEST_SUITE_P(Peers, APeerHoldingOurResets,
                         ::testing::Values(HoldCase{"InProgressForEver", 20, false},
                                           HoldCase{"PerformedAfterTenRounds", 10, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// FORWARD-TSNs give up SSN 0 of 1,100 streams never seen, then DATA with SSN 1 comes on each:
// every message is read (none waits for the message given up), the streams the skips were kept for
// are free until then, and the window is whole again.
TEST_F(ResetFixture, SkipsOfManyUnseenStreamsStallNone) {
  constexpr uint16_t kStreams = 1100;
  auto& in = internal(*assoc);
  for (uint16_t first = 0; first < kStreams; first += 100) {
    auto f = std::make_unique<ChunkForwardTsn>();
    for (uint16_t id = first; id < first + 100; ++id) {
      ++peer->next_tsn;  // SSN 0 of `id`, given up
      f->streams.push_back({id, Ssn(0)});
    }
    f->new_cumulative_tsn = Tsn(peer->next_tsn - 1);
    peer->send(peer->packet(std::move(f)));
  }
  EXPECT_EQ(in.peer_last_tsn, Tsn(peer->next_tsn - 1));
  EXPECT_FALSE(assoc->has_stream(kStreams - 1));
  for (uint16_t id = 0; id < kStreams; ++id) peer->send(peer->packet(peer->data(id, 1, "m" + std::to_string(id))));
  size_t read = 0;
  for (uint16_t k = 0; k < kStreams; ++k) {
    auto s = accept_one();
    ASSERT_TRUE(s) << k;
    if (read_one(s) == "m" + std::to_string(s->stream_identifier())) ++read;
  }
  EXPECT_EQ(read, kStreams);
  EXPECT_EQ(in.shared->reassembly_bytes, 0u);
  EXPECT_EQ(in.receive_window_credit(), in.max_receive_buffer_size);
  EXPECT_EQ(in.lifecycle.skip_records(), 0u);
}

}  // namespace bounds_test
