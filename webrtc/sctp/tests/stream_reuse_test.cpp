// A stream identifier's next use, and what a reset of ours waits for: a use begins, ours or the
// peer's, only once both directions of the one before are reset, so none of its messages falls
// inside that reset; a reset waits for its own stream's messages only; messages keep their use's
// reliability and buffered amount; a refused reset keeps the identifier out of use; requests of
// ours fit a packet, however many identifiers wait; a request the peer sends again long after is
// never taken for one performed.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "sctp/tests/harness.hpp"

using namespace sctp;
using namespace sctp_test;

namespace {

// The peer resets a stream of its own while our messages on it still wait to be sent, and begins
// the stream's next use at once. Our reset of the old use waits behind those messages (and lists
// them all within its last TSN); meanwhile the identifier is not free for a use of ours, and the
// peer's next use is kept aside: it is handed out once our reset is performed, and what we write
// on it leaves after that reset.
class TheNextUse : public ResetFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(TheNextUse, StartsOnlyAfterTheOldUsesReset) {
  const bool unordered = GetParam();
  peer->send(peer->packet(peer->data(3, 0, "hello")));
  auto old = accept_one();
  ASSERT_TRUE(old);
  old->set_reliability_params(unordered, ReliabilityType::Reliable, 0);
  EXPECT_EQ(read_one(old), "hello");
  for (int k = 0; k < 20; ++k) write(old, "old" + std::to_string(k));
  h.clock->settle();
  ASSERT_FALSE(internal(*assoc).shared->pending_queue.empty());  // the congestion window holds them
  peer->reset({3});
  EXPECT_EQ(read_one(old), "<end>");

  // The identifier is in use until both directions of the old use are reset.
  EXPECT_TRUE(assoc->has_stream(3));
  auto ours = assoc->open_stream(3, PayloadProtocolIdentifier::Binary);
  ASSERT_FALSE(ours);
  EXPECT_NE(ours.error().message().find("still being reset"), std::string::npos) << ours.error().message();

  // The peer's next use, before our reset is even sent.
  peer->send(peer->packet(peer->data(3, 0, "new")));
  auto next = testkit::spawn(h.io, assoc->accept_stream());
  auto seen = take_and_ack(std::chrono::seconds(5));
  EXPECT_FALSE(next->done);
  ASSERT_FALSE(seen.requests.empty());
  const auto req = seen.requests[0];
  for (auto& r : seen.requests) {  // the same request, sent again until answered
    EXPECT_EQ(r.reconfig_request_sequence_number, req.reconfig_request_sequence_number);
    EXPECT_EQ(r.sender_last_tsn, req.sender_last_tsn);
    EXPECT_EQ(r.stream_identifiers, req.stream_identifiers);
  }
  EXPECT_EQ(req.stream_identifiers, std::vector<uint16_t>{3});
  const auto old_data = seen.of(3, "old");
  EXPECT_EQ(old_data.size(), 20u);
  for (auto& d : old_data) EXPECT_LE(Tsn(d.tsn), req.sender_last_tsn) << d.text;

  peer->send(response(req.reconfig_request_sequence_number, ReconfigResult::SuccessPerformed));
  ASSERT_TRUE(h.run_until([&] { return next->done; }, std::chrono::seconds(1)));
  auto reused = *next->value;
  ASSERT_TRUE(reused);
  EXPECT_EQ(read_one(reused), "new");
  reused->set_reliability_params(unordered, ReliabilityType::Reliable, 0);
  for (int k = 0; k < 5; ++k) write(reused, "again" + std::to_string(k));
  auto after = take_and_ack(std::chrono::seconds(1));
  const auto again = after.of(3, "again");
  EXPECT_EQ(again.size(), 5u);
  for (auto& d : again) EXPECT_GT(Tsn(d.tsn), req.sender_last_tsn) << d.text;
  EXPECT_EQ(reused->buffered_amount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Orders, TheNextUse, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unordered" : "Ordered"; });

// Our two ends: B closes a stream while A's messages on it still wait to be sent, and A opens the
// same identifier again as soon as it may. It may not while its reset of the old use waits behind
// those messages (the new use's messages would fall inside that reset and reach no one); once both
// directions are reset it may, and B gets every message of the new use.
class ReopenedByTheSideWithQueuedData : public ::testing::TestWithParam<bool> {};

TEST_P(ReopenedByTheSideWithQueuedData, OnlyOnceBothDirectionsAreReset) {
  const bool unordered = GetParam();
  Harness h;
  auto [a, b] = h.connect({.delay = std::chrono::milliseconds(10)}, {.delay = std::chrono::milliseconds(10)});
  ASSERT_TRUE(a && b);
  auto write = [&](const std::shared_ptr<Stream>& s, const std::string& text) {
    return testkit::spawn(h.io, s->write_message(ResetFixture::message(text), PayloadProtocolIdentifier::Binary));
  };
  auto read_text = [&](const std::shared_ptr<Stream>& s) -> std::string {
    auto r = testkit::spawn(h.io, [s]() -> awaitable<std::string> {
      std::vector<uint8_t> buf(2000);
      auto m = co_await s->read_message(buf);
      if (!m) co_return "<error>";
      if (m->first == 0) co_return "<end>";
      std::string text(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(m->first));
      co_return text.substr(0, text.find(' '));
    });
    if (!h.run_until([&] { return r->done; }, std::chrono::seconds(30)) || !r->value) return "<stuck>";
    return *r->value;
  };
  auto open_3 = [&](const std::string& first) -> std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> {
    auto opened = a->open_stream(3, PayloadProtocolIdentifier::Binary);
    if (!opened) return {};
    (*opened)->set_reliability_params(unordered, ReliabilityType::Reliable, 0);
    write(*opened, first);
    auto acc = testkit::spawn(h.io, b->accept_stream());
    if (!h.run_until([&] { return acc->done; }, std::chrono::minutes(1)) || !*acc->value) return {*opened, nullptr};
    EXPECT_EQ(read_text(*acc->value), first);
    return {*opened, *acc->value};
  };
  auto [old_a, old_b] = open_3("hello");
  ASSERT_TRUE(old_a && old_b);
  for (int k = 0; k < 20; ++k) write(old_a, "old" + std::to_string(k));
  h.clock->settle();
  ASSERT_FALSE(internal(*a).shared->pending_queue.empty());
  testkit::spawn(h.io, old_b->shutdown(Shutdown::Both));
  ASSERT_TRUE(h.run_until([&] { return old_a->read_shut(); }, std::chrono::minutes(1)));  // B's reset reached A
  auto refused = a->open_stream(3, PayloadProtocolIdentifier::Binary);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("still being reset"), std::string::npos) << refused.error().message();

  ASSERT_TRUE(h.run_until([&] { return !a->has_stream(3); }, std::chrono::minutes(1)));
  EXPECT_EQ(old_a->buffered_amount(), 0u);
  auto [new_a, new_b] = open_3("again");
  ASSERT_TRUE(new_a && new_b);
  std::vector<std::shared_ptr<testkit::Spawned<Result<size_t>>>> writes;
  for (int k = 0; k < 5; ++k) writes.push_back(write(new_a, "new" + std::to_string(k)));
  std::multiset<std::string> got;
  std::vector<std::string> in_order;
  for (int k = 0; k < 5; ++k) {
    in_order.push_back(read_text(new_b));
    got.insert(in_order.back());
  }
  EXPECT_EQ(got, (std::multiset<std::string>{"new0", "new1", "new2", "new3", "new4"}));
  if (!unordered) {
    EXPECT_EQ(in_order, (std::vector<std::string>{"new0", "new1", "new2", "new3", "new4"}));
  }
  for (auto& w : writes) EXPECT_TRUE(w->done && w->value && *w->value);
}

INSTANTIATE_TEST_SUITE_P(Orders, ReopenedByTheSideWithQueuedData, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unordered" : "Ordered"; });

// Our messages on a partially reliable stream, queued when the peer resets the stream, keep the
// stream's reliability: given up after their retransmissions or lifetime, and skipped with a
// FORWARD-TSN, so that our reset of the stream follows at once rather than after the association
// has resent them for as long as it takes.
struct ReliabilityCase {
  const char* name;
  ReliabilityType type;
  uint32_t value;
};
void PrintTo(const ReliabilityCase& c, std::ostream* os) { *os << c.name; }
class QueuedBehindThePeersReset : public ResetFixture, public ::testing::WithParamInterface<ReliabilityCase> {};

TEST_P(QueuedBehindThePeersReset, MessagesKeepTheirReliability) {
  const auto tc = GetParam();
  peer->send(peer->packet(peer->data(3, 0, "hello")));
  auto s = accept_one();
  ASSERT_TRUE(s);
  s->set_reliability_params(false, tc.type, tc.value);
  for (int k = 0; k < 20; ++k) write(s, "m" + std::to_string(k));
  h.clock->settle();
  ASSERT_FALSE(internal(*assoc).shared->pending_queue.empty());
  peer->reset({3});
  // Every DATA chunk is lost; the peer acknowledges what a FORWARD-TSN gives up.
  auto seen = take_and_ack(std::chrono::seconds(90), Ack::Skipped);
  std::map<uint32_t, int> sent;
  for (auto& d : seen.data) ++sent[d.tsn];
  const auto resent = std::count_if(sent.begin(), sent.end(), [](auto& e) { return e.second > 1; });
  if (tc.type == ReliabilityType::Rexmit) {
    EXPECT_EQ(resent, 0);
  }
  // Our reset followed the messages, as soon as they had all left, and every message was given
  // up.
  ASSERT_FALSE(seen.requests.empty());
  EXPECT_EQ(seen.requests[0].stream_identifiers, std::vector<uint16_t>{3});
  ASSERT_TRUE(seen.forward_tsn);
  EXPECT_EQ(Tsn(*seen.forward_tsn), seen.requests[0].sender_last_tsn);
  EXPECT_EQ(assoc->state(), AssociationState::Established);
}

INSTANTIATE_TEST_SUITE_P(Kinds, QueuedBehindThePeersReset,
                         ::testing::Values(ReliabilityCase{"NoRetransmission", ReliabilityType::Rexmit, 0},
                                           ReliabilityCase{"Lifetime500Ms", ReliabilityType::Timed, 500}),
                         [](const auto& info) { return std::string(info.param.name); });

// The peer refuses our reset of its stream's old use ("denied", or a bad sequence number): our
// direction was never reset, so the identifier is never handed out again (a new use's first
// messages would reach the peer's old use). Closing a stream of ours that the peer refuses to
// reset ends the same way.
struct RefusalCase {
  const char* name;
  ReconfigResult result;
  bool ours_first;  // our close comes first, else the peer's reset
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
class ARefusedReset : public ResetFixture, public ::testing::WithParamInterface<RefusalCase> {
 protected:
  // Both directions of `s`'s use are reset in the case's order, and the peer answers our request
  // with the case's refusal.
  void reset_with_ours_refused(const std::shared_ptr<Stream>& s) {
    const auto tc = GetParam();
    if (tc.ours_first) testkit::spawn(h.io, s->shutdown(Shutdown::Both));
    if (!tc.ours_first) peer->reset({3});
    auto got = reconfigs_within(std::chrono::milliseconds(10));
    ASSERT_EQ(got.resetting(3), 1u);
    peer->send(response(got.requests[0].reconfig_request_sequence_number, tc.result));
    if (tc.ours_first) peer->reset({3});
  }
  // What the peer saw before our request for the old use came (old_message_lost_then_next_use).
  Seen before_request_;
  // The peer's stream 3: our message "old0" on it (partially reliable: no retransmission) is sent
  // once and lost, our reset of the use is refused, and the peer begins its next use: its stream
  // (null on a failure).
  std::shared_ptr<Stream> old_message_lost_then_next_use(bool partially_reliable) {
    peer->send(peer->packet(peer->data(3, 0, "hello")));
    auto s = accept_one();
    EXPECT_TRUE(s);
    if (!s) return nullptr;
    if (partially_reliable) s->set_reliability_params(false, ReliabilityType::Rexmit, 0);
    write(s, "old0");
    auto lost = take_and_ack(std::chrono::milliseconds(40), Ack::None);
    EXPECT_EQ(lost.of(3, "old").size(), 1u);
    // Our request waits until old0 is acknowledged: given up and passed by a FORWARD-TSN the peer
    // acknowledges, or sent again and taken.
    if (GetParam().ours_first) testkit::spawn(h.io, s->shutdown(Shutdown::Both));
    if (!GetParam().ours_first) peer->reset({3});
    before_request_ = take_and_ack(std::chrono::seconds(5), partially_reliable ? Ack::Skipped : Ack::All);
    EXPECT_FALSE(before_request_.requests.empty());
    if (before_request_.requests.empty()) return nullptr;
    peer->send(response(before_request_.requests[0].reconfig_request_sequence_number, GetParam().result));
    if (GetParam().ours_first) peer->reset({3});
    if (HasFailure()) return nullptr;
    peer->send(peer->packet(peer->data(3, 0, "new")));
    return accept_one();
  }
};

TEST_P(ARefusedReset, KeepsTheIdentifierOutOfUse) {
  peer->send(peer->packet(peer->data(3, 0, "hello")));
  auto s = accept_one();
  ASSERT_TRUE(s);
  reset_with_ours_refused(s);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(reconfigs_within(std::chrono::seconds(30)).requests.empty());  // not sent again
  EXPECT_TRUE(assoc->has_stream(3));
  auto again = assoc->open_stream(3, PayloadProtocolIdentifier::Binary);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("refused"), std::string::npos) << again.error().message();
  EXPECT_EQ(assoc->state(), AssociationState::Established);
}

// Our direction of the old use was never reset, so the peer's receiver of it still waits for the
// sequence number after our last message: the next use the peer begins gets our ordered messages
// numbered on from there (its first one, a data channel's acknowledgement, would otherwise never
// be delivered), and its unordered ones as they are.
TEST_P(ARefusedReset, ThePeersNextUseGetsOurMessagesNumberedOnFromTheOldOne) {
  peer->send(peer->packet(peer->data(3, 0, "hello")));
  auto s = accept_one();
  ASSERT_TRUE(s);
  write(s, "old0");
  write(s, "old1");
  auto sent = take_and_ack(std::chrono::milliseconds(100));
  ASSERT_EQ(sent.of(3, "old").size(), 2u);
  reset_with_ours_refused(s);
  if (HasFatalFailure()) return;
  h.run_until([] { return false; }, std::chrono::milliseconds(50));

  peer->send(peer->packet(peer->data(3, 0, "new")));
  auto next = accept_one();
  ASSERT_TRUE(next);
  EXPECT_EQ(read_one(next), "new");
  write(next, "next0");
  write(next, "next1");
  h.clock->settle();
  next->set_reliability_params(true, ReliabilityType::Reliable, 0);
  write(next, "loose");
  auto seen = take_and_ack(std::chrono::milliseconds(100));
  const auto ordered = seen.of(3, "next");
  ASSERT_EQ(ordered.size(), 2u);
  EXPECT_EQ(ordered[0].ssn, 2);
  EXPECT_EQ(ordered[1].ssn, 3);
  const auto loose = seen.of(3, "loose");
  ASSERT_EQ(loose.size(), 1u);
  EXPECT_TRUE(loose[0].unordered);
  EXPECT_EQ(assoc->state(), AssociationState::Established);
  EXPECT_EQ(internal(*assoc).lifecycle.check(), std::nullopt);
}

// A message of the old use given up: our FORWARD-TSN names it, before our request (which waits for
// the peer to acknowledge it); after the refusal the next use's messages are numbered on from it
// in the one sequence both uses share at the peer.
TEST_P(ARefusedReset, AMessageOfTheOldUseGivenUpIsSkippedBeforeOurRequest) {
  auto next = old_message_lost_then_next_use(true);
  ASSERT_TRUE(next);
  ASSERT_TRUE(before_request_.forward_tsn);
  EXPECT_EQ(Tsn(*before_request_.forward_tsn), before_request_.requests.at(0).sender_last_tsn);
  write(next, "next0");
  const auto later = take_and_ack(std::chrono::milliseconds(100)).of(3, "next0");
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].ssn, 1);
  EXPECT_EQ(assoc->state(), AssociationState::Established);
}

// A message of the old use lost is sent again and taken before our request leaves (it waits for
// the peer to acknowledge it): the next use's messages after the refusal keep their place after it
// in the one sequence both uses share at the peer, whose receiver (never reset) waits for neither.
TEST_P(ARefusedReset, AMessageOfTheOldUseLostIsSentAgainBeforeOurRequest) {
  auto next = old_message_lost_then_next_use(false);
  ASSERT_TRUE(next);
  const auto old = before_request_.of(3, "old0");
  ASSERT_FALSE(old.empty());
  EXPECT_LE(Tsn(old.back().tsn), before_request_.requests.at(0).sender_last_tsn);
  write(next, "next0");
  const auto later = take_and_ack(std::chrono::milliseconds(100)).of(3, "next0");
  ASSERT_EQ(later.size(), 1u);
  for (auto& d : old) EXPECT_EQ(d.ssn, 0);
  EXPECT_EQ(later[0].ssn, 1);
  EXPECT_EQ(assoc->state(), AssociationState::Established);
}

INSTANTIATE_TEST_SUITE_P(
    Results, ARefusedReset,
    ::testing::Values(RefusalCase{"DeniedAfterThePeersReset", ReconfigResult::Denied, false},
                      RefusalCase{"BadSequenceNumberAfterThePeersReset", ReconfigResult::ErrorBadSequenceNumber, false},
                      RefusalCase{"DeniedAfterOurClose", ReconfigResult::Denied, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Thousands of identifiers to reset at once (the peer resets them, or our application closes
// them): each request of ours fits one packet, one is outstanding at a time, and every
// identifier is listed once.
class ThousandsOfResets : public ResetFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(ThousandsOfResets, GoInRequestsThatFitAPacket) {
  const bool ours = GetParam();
  constexpr uint16_t kIds = 3000;
  std::vector<std::shared_ptr<Stream>> streams;
  if (ours) {
    for (uint16_t id = 0; id < kIds; ++id) {
      auto s = assoc->open_stream(id, PayloadProtocolIdentifier::Binary);
      ASSERT_TRUE(s);
      streams.push_back(*s);
      testkit::spawn(h.io, (*s)->shutdown(Shutdown::Both));
    }
  } else {
    std::vector<uint16_t> ids(kIds);
    for (uint16_t id = 0; id < kIds; ++id) ids[id] = id;
    peer->reset(ids);
  }
  std::vector<int> listed(kIds);
  size_t requests = 0;
  for (int round = 0; round < 20; ++round) {
    auto seen = take_and_ack(std::chrono::milliseconds(100));
    EXPECT_LE(seen.largest_packet, internal(*assoc).mtu);
    EXPECT_LE(seen.requests.size(), 1u);  // one at a time
    for (auto& r : seen.requests) {
      ++requests;
      for (auto id : r.stream_identifiers) ++listed[id];
      peer->send(response(r.reconfig_request_sequence_number, ReconfigResult::SuccessPerformed));
    }
  }
  EXPECT_EQ(requests, (size_t{kIds} + 597) / 598);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), 1), kIds);
  if (ours) peer->reset([] {
    std::vector<uint16_t> ids(kIds);
    for (uint16_t id = 0; id < kIds; ++id) ids[id] = id;
    return ids;
  }());
  EXPECT_TRUE(h.run_until(
      [&] {
        for (uint16_t id = 0; id < kIds; ++id) {
          if (assoc->has_stream(id)) return false;
        }
        return true;
      },
      std::chrono::seconds(1)));
  EXPECT_EQ(assoc->state(), AssociationState::Established);
}

INSTANTIATE_TEST_SUITE_P(Sides, ThousandsOfResets, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OurCloses" : "ThePeersResets"; });

// Closing a stream with nothing queued resets it at once, while another stream's backlog waits
// for the congestion window: a reset waits for its own stream's messages only.
TEST_F(ResetFixture, AnIdleStreamIsResetAtOnceBesideAnotherStreamsBacklog) {
  auto busy = assoc->open_stream(1, PayloadProtocolIdentifier::Binary);
  auto idle = assoc->open_stream(2, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(busy && idle);
  for (int k = 0; k < 30; ++k) write(*busy, "busy" + std::to_string(k));
  write(*idle, "idle");
  // The idle stream's only message leaves first (it waits behind the busy stream's messages
  // otherwise, and that is not what this is about): then it holds nothing.
  h.clock->settle();
  auto first = take_and_ack(std::chrono::milliseconds(40), Ack::None);
  ASSERT_FALSE(internal(*assoc).shared->pending_queue.empty());
  testkit::spawn(h.io, (*busy)->shutdown(Shutdown::Both));  // waits for its backlog
  auto got = reconfigs_within(std::chrono::milliseconds(10));
  EXPECT_TRUE(got.requests.empty());
  // Stream 2 holds a message in flight, none queued, once the busy backlog keeps the rest.
  auto idle_reset = assoc->open_stream(4, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(idle_reset);
  testkit::spawn(h.io, (*idle_reset)->shutdown(Shutdown::Both));
  got = reconfigs_within(std::chrono::milliseconds(10));
  ASSERT_EQ(got.requests.size(), 1u);
  EXPECT_EQ(got.requests[0].stream_identifiers, std::vector<uint16_t>{4});
  EXPECT_FALSE(internal(*assoc).shared->pending_queue.empty());  // the backlog still waits
}

// What our stream wrote and the peer acknowledges after the identifier's next use began lowers
// the old use's buffered amount, not the new use's.
TEST_F(ResetFixture, AcknowledgedDataLowersTheBufferedAmountOfTheUseThatWroteIt) {
  auto old = assoc->open_stream(3, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(old);
  for (int k = 0; k < 3; ++k) write(*old, "old" + std::to_string(k));
  auto sent = take_and_ack(std::chrono::milliseconds(20), Ack::None);
  ASSERT_EQ(sent.of(3, "old").size(), 3u);
  testkit::spawn(h.io, (*old)->shutdown(Shutdown::Both));
  // Our request leaves once the old use's DATA is acknowledged: its buffered amount is let go.
  EXPECT_TRUE(reconfigs_within(std::chrono::milliseconds(10)).requests.empty());
  send_sack(internal(*assoc).my_next_tsn - 1);
  auto got = reconfigs_within(std::chrono::milliseconds(10));
  ASSERT_EQ(got.requests.size(), 1u);
  EXPECT_EQ((*old)->buffered_amount(), 0u);
  // The peer performs our reset and resets its direction.
  peer->send(response(got.requests[0].reconfig_request_sequence_number, ReconfigResult::SuccessPerformed));
  peer->reset({3});
  ASSERT_FALSE(assoc->has_stream(3));
  auto next = assoc->open_stream(3, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(next);
  write(*next, "new0", 500);
  write(*next, "new1", 500);
  auto more = take_and_ack(std::chrono::milliseconds(20), Ack::None);
  ASSERT_EQ(more.of(3, "new").size(), 2u);
  EXPECT_EQ((*old)->buffered_amount(), 0u);
  EXPECT_EQ((*next)->buffered_amount(), 1000u);
  // The new use's DATA acknowledged.
  send_sack(Tsn(more.of(3, "new").back().tsn));
  EXPECT_EQ((*old)->buffered_amount(), 0u);
  EXPECT_EQ((*next)->buffered_amount(), 0u);
}

// A request of the peer's that was denied, sent again after many more: its answer is no longer
// remembered, and it is answered "bad sequence number", never "performed".
TEST_F(ResetFixture, ADeniedRequestSentAgainLongAfterIsNotAnsweredPerformed) {
  const uint32_t first = peer->next_rsn;
  const uint32_t last_tsn = peer->next_tsn - 1;
  // An outgoing reset of all streams is not done here: denied.
  for (uint32_t k = 0; k < 40; ++k) peer->send(reset_request(peer->next_rsn++, last_tsn, {}));
  auto answered = reconfigs_within(std::chrono::milliseconds(10));
  for (uint32_t k = 0; k < 40; ++k) {
    EXPECT_EQ(answered.results_of(first + k), std::vector<ReconfigResult>{ReconfigResult::Denied}) << k;
  }
  peer->send(reset_request(first + 39, last_tsn, {}));  // the latest: its answer again
  peer->send(reset_request(first, last_tsn, {}));       // long ago
  auto again = reconfigs_within(std::chrono::milliseconds(10));
  EXPECT_EQ(again.results_of(first + 39), std::vector<ReconfigResult>{ReconfigResult::Denied});
  EXPECT_EQ(again.results_of(first), std::vector<ReconfigResult>{ReconfigResult::ErrorBadSequenceNumber});
}

}  // namespace
