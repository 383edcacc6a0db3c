// What a peer can make the stream lifecycle keep: the uses it begins behind a reset of ours that
// it holds "in progress" stay within their bounds, and our request may not be held for ever;
// what FORWARD-TSNs skip on streams never seen is kept for every one of them, so none stalls.
#include <gtest/gtest.h>

#include <map>
#include <numeric>

#include "sctp/src/lifecycle/stream_lifecycle.hpp"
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
    std::vector<ChunkForwardTsnStream> entries;
    for (auto id : ids) entries.push_back({id, Ssn(0)});
    send_forward_tsn(Tsn(cum), std::move(entries));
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
  EXPECT_EQ(most_aside, detail::StreamLifecycle::kMaxAsidePerId * kIds);  // reached, and held
  EXPECT_LE(most_uses, (1 + detail::StreamLifecycle::kMaxAsidePerId) * kIds);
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

// The peer begins use after use of stream 5 while our reset of the first is not answered: the DATA
// of the use beyond the bound is not taken, so not acknowledged; the peer sends it again, and once
// our reset is answered it is taken and read in its turn, after the uses before it.
TEST_F(ResetFixture, DataBeyondTheUsesKeptAsideIsNotAcknowledgedAndTakenWhenSentAgain) {
  // Whether a SACK the peer gets within `d` acknowledges `tsn`; our requests it gets meanwhile
  // are answered `answer` (the packets are dropped).
  auto exchange = [&](uint32_t tsn, util::Duration d, std::optional<ReconfigResult> answer) {
    bool acked = false;
    std::vector<uint32_t> requests;
    h.run_until(
        [&] {
          for (auto& p : peer->received) {
            for (auto& c : p.chunks) {
              if (auto* rc = c->as<ChunkReconfig>()) {
                for (const Param* prm : {rc->param_a.get(), rc->param_b.get()}) {
                  if (auto* req = prm ? prm->as<ParamOutgoingResetRequest>() : nullptr) {
                    requests.push_back(req->reconfig_request_sequence_number);
                  }
                }
              }
              auto* sack = c->as<ChunkSelectiveAck>();
              if (!sack) continue;
              acked = acked || Tsn(tsn) <= sack->cumulative_tsn_ack;
              for (auto& g : sack->gap_ack_blocks) {
                acked = acked || (Tsn(tsn) >= sack->cumulative_tsn_ack + g.start && Tsn(tsn) <= sack->cumulative_tsn_ack + g.end);
              }
            }
          }
          peer->received.clear();
          return false;
        },
        d);
    if (answer) {
      for (auto rsn : requests) peer->send(response(rsn, *answer));
    }
    return acked;
  };
  peer->send(peer->packet(peer->data(5, 0, "a0")));
  auto use1 = accept_one();
  ASSERT_TRUE(use1);
  peer->reset({5});
  // Our reset back is not answered; uses 2 and 3 are kept aside, each reset at once by the peer.
  for (const char* text : {"b0", "c0"}) {
    peer->send(peer->packet(peer->data(5, 0, text)));
    peer->reset({5});
  }
  EXPECT_EQ(internal(*assoc).lifecycle.aside(), detail::StreamLifecycle::kMaxAsidePerId);
  // Use 4: its DATA is not taken.
  const uint32_t d0 = peer->next_tsn++;
  auto d0_packet = [&] {
    auto c = peer->data(5, 0, "d0");
    c->tsn = Tsn(d0);
    --peer->next_tsn;
    return peer->packet(std::move(c));
  };
  peer->send(d0_packet());
  EXPECT_FALSE(exchange(d0, std::chrono::seconds(1), std::nullopt));
  EXPECT_LT(internal(*assoc).peer_last_tsn, Tsn(d0));
  // Our requests answered from now on (the one outstanding is sent again on its timer): use 2 is
  // handed out, and the DATA sent again is taken.
  for (int k = 0; k < 60 && internal(*assoc).lifecycle.aside() == detail::StreamLifecycle::kMaxAsidePerId; ++k) {
    exchange(d0, std::chrono::seconds(1), ReconfigResult::SuccessPerformed);
  }
  peer->send(d0_packet());
  EXPECT_TRUE(exchange(d0, std::chrono::milliseconds(500), ReconfigResult::SuccessPerformed));  // a delayed SACK
  peer->reset({5});
  // Each use in its turn: its message and its end.
  for (const char* text : {"b0", "c0", "d0"}) {
    auto s = accept_one();
    ASSERT_TRUE(s) << text;
    EXPECT_EQ(read_one(s), text);
    EXPECT_EQ(read_one(s), "<end>");
    exchange(d0, std::chrono::milliseconds(100), ReconfigResult::SuccessPerformed);
  }
  exchange(d0, std::chrono::seconds(1), ReconfigResult::SuccessPerformed);
  EXPECT_FALSE(assoc->has_stream(5)) << internal(*assoc).lifecycle.describe(5);
  EXPECT_TRUE(internal(*assoc).lifecycle.settled());
}

// FORWARD-TSNs give up SSN 0 of 1,100 streams never seen, then DATA with SSN 1 comes on each:
// every message is read (none waits for the message given up), the streams the skips were kept for
// are free until then, and the window is whole again.
TEST_F(ResetFixture, SkipsOfManyUnseenStreamsStallNone) {
  constexpr uint16_t kStreams = 1100;
  auto& in = internal(*assoc);
  for (uint16_t first = 0; first < kStreams; first += 100) {
    std::vector<ChunkForwardTsnStream> entries;
    for (uint16_t id = first; id < first + 100; ++id) {
      ++peer->next_tsn;  // SSN 0 of `id`, given up
      entries.push_back({id, Ssn(0)});
    }
    send_forward_tsn(Tsn(peer->next_tsn - 1), std::move(entries));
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

// The peer resets 1,250 streams and, before any of our resets back is answered (one request of
// ours is outstanding, the rest wait), begins the next use of each: at most max_aside() uses are
// kept aside in all (twice what one request of ours lists); the DATA of the uses beyond is not
// taken, so not acknowledged. Once our requests are answered, that DATA sent again is taken, and
// every message is read.
TEST_F(ResetFixture, UsesKeptAsideAreBoundedInAllAtTheAssociation) {
  auto& in = internal(*assoc);
  const size_t bound = in.lifecycle.max_aside();
  const uint16_t ids = static_cast<uint16_t>(bound + 54);
  auto shared_read = std::make_shared<std::map<uint16_t, std::vector<std::string>>>();
  auto& read = *shared_read;
  testkit::spawn(h.io, [this, shared_read]() -> awaitable<bool> {
    while (auto s = co_await assoc->accept_stream()) {
      testkit::spawn(h.io, [read = shared_read, s]() -> awaitable<bool> {
        std::vector<uint8_t> buf(100);
        while (true) {
          auto m = co_await s->read_message(buf);
          if (!m || m->first == 0) co_return true;
          (*read)[s->stream_identifier()].emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(m->first));
        }
      });
    }
    co_return true;
  });
  // DATA `text` with SSN 0 on every stream, 50 chunks a packet, from the TSN `first`.
  auto send_all = [&](uint32_t first, std::string_view text) {
    const uint32_t next = peer->next_tsn;
    for (uint16_t id = 0; id < ids; id += 50) {
      Packet p = peer->packet(nullptr);
      p.chunks.clear();
      for (uint16_t k = id; k < std::min<uint16_t>(ids, id + 50); ++k) {
        auto d = peer->data(k, 0, text);
        d->tsn = Tsn(first + k);
        p.chunks.push_back(std::move(d));
      }
      peer->send(std::move(p));
    }
    peer->next_tsn = next;
  };
  auto answer_all = [&] {
    for (auto& r : reconfigs_within(std::chrono::milliseconds(100)).requests) {
      peer->send(response(r.reconfig_request_sequence_number, ReconfigResult::SuccessPerformed));
    }
  };
  const uint32_t use1 = peer->next_tsn;
  send_all(use1, "a");
  peer->next_tsn += ids;
  std::vector<uint16_t> all(ids);
  std::iota(all.begin(), all.end(), uint16_t{0});
  const uint32_t rsn = peer->next_rsn++;
  peer->send(reset_request(rsn, peer->next_tsn - 1, all));
  EXPECT_EQ(reconfigs_within(std::chrono::milliseconds(100)).results_of(rsn),
            std::vector<ReconfigResult>{ReconfigResult::SuccessPerformed});
  ASSERT_TRUE(in.lifecycle.outstanding());
  EXPECT_LT(in.lifecycle.outstanding()->ids.size(), size_t{ids});

  const uint32_t use2 = peer->next_tsn;
  send_all(use2, "b");
  peer->next_tsn += ids;
  EXPECT_EQ(in.lifecycle.aside(), bound);
  EXPECT_EQ(in.peer_last_tsn, Tsn(use2 + static_cast<uint32_t>(bound) - 1));

  for (int k = 0; k < 60 && !(in.lifecycle.settled() && in.lifecycle.aside() == 0); ++k) answer_all();
  EXPECT_EQ(in.lifecycle.aside(), 0u);
  send_all(use2, "b");
  answer_all();
  EXPECT_EQ(in.peer_last_tsn, Tsn(peer->next_tsn - 1));
  h.run_until([&] { return read.size() == ids && std::all_of(read.begin(), read.end(), [](auto& r) { return r.second.size() == 2; }); },
              std::chrono::seconds(10));
  ASSERT_EQ(read.size(), size_t{ids});
  for (auto& [id, texts] : read) EXPECT_EQ(texts, (std::vector<std::string>{"a", "b"})) << id;
  EXPECT_EQ(assoc->state(), AssociationState::Established);
}

}  // namespace bounds_test
