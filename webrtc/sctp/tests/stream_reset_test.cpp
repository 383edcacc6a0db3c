// Stream reset: our requests until the peer performs them, the peer's requests while its data is
// missing, resets that cross, the reset our direction owes when the peer closes a stream, and the
// peer's requests this side does not carry out.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "util/src/byteorder.hpp"

#include "sctp/tests/harness.hpp"

using namespace sctp;
using namespace sctp_test;

namespace {


struct AnswerCase {
  const char* name;
  ReconfigResult result;
  bool sent_again;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class OurResetAnswered : public ResetFixture, public ::testing::WithParamInterface<AnswerCase> {};

// "In progress" and "request already in progress" ask for the request again later: it comes
// again, with the same number, until it is performed. A refusal would be answered the same way
// again: the request is given up.
TEST_P(OurResetAnswered, IsSentAgainWhenTheAnswerAsksForIt) {
  const auto tc = GetParam();
  auto req = close_ours(4);
  ASSERT_TRUE(req);
  const uint32_t rsn = req->reconfig_request_sequence_number;
  peer->send(response(rsn, tc.result));
  auto again = reconfigs_within(std::chrono::seconds(20));
  auto& in = internal(*assoc);
  if (!tc.sent_again) {
    EXPECT_TRUE(again.requests.empty());
    EXPECT_FALSE(in.lifecycle.outstanding());
    EXPECT_FALSE(in.treconfig.running);
    return;
  }
  ASSERT_FALSE(again.requests.empty());
  for (auto& r : again.requests) {
    EXPECT_EQ(r.reconfig_request_sequence_number, rsn);
    EXPECT_EQ(r.sender_last_tsn, req->sender_last_tsn);
    EXPECT_EQ(r.stream_identifiers, std::vector<uint16_t>{4});
  }
  // Answered again the same way, it still comes again; performed, it is done.
  peer->send(response(rsn, tc.result));
  EXPECT_FALSE(reconfigs_within(std::chrono::seconds(20)).requests.empty());
  peer->send(response(rsn, ReconfigResult::SuccessPerformed));
  EXPECT_TRUE(reconfigs_within(std::chrono::seconds(20)).requests.empty());
  EXPECT_FALSE(in.lifecycle.outstanding());
  EXPECT_FALSE(in.treconfig.running);
  EXPECT_EQ(assoc->state(), AssociationState::Established);
}

INSTANTIATE_TEST_SUITE_P(
    Results, OurResetAnswered,
    ::testing::Values(AnswerCase{"RequestAlreadyInProgress", ReconfigResult::ErrorRequestAlreadyInProgress, true},
                      AnswerCase{"InProgress", ReconfigResult::InProgress, true},
                      AnswerCase{"Denied", ReconfigResult::Denied, false},
                      AnswerCase{"BadSequenceNumber", ReconfigResult::ErrorBadSequenceNumber, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Requests of the peer that wait for its data are all taken and answered "in progress" (a
// retransmission with its result as of now), and performed in order once the data is there.
TEST_F(ResetFixture, PeerRequestsWaitingForTheirDataAreAllTakenAndPerformedInOrder) {
  peer->send(peer->packet(peer->data(1, 0, "one")));
  peer->send(peer->packet(peer->data(2, 0, "two")));
  auto s1 = accept_one();
  auto s2 = accept_one();
  ASSERT_TRUE(s1 && s2);
  const uint32_t missing = peer->next_tsn++;  // sent, lost
  const uint32_t rsn = peer->next_rsn;
  peer->send(reset_request(rsn, missing, {1}));
  peer->send(reset_request(rsn + 1, missing, {2}));
  peer->send(reset_request(rsn + 1, missing, {2}));  // sent again
  auto waiting = reconfigs_within(std::chrono::milliseconds(10));
  EXPECT_TRUE(waiting.requests.empty());
  EXPECT_EQ(waiting.results_of(rsn), std::vector<ReconfigResult>{ReconfigResult::InProgress});
  EXPECT_EQ(waiting.results_of(rsn + 1), (std::vector<ReconfigResult>{ReconfigResult::InProgress, ReconfigResult::InProgress}));
  EXPECT_EQ(read_one(s1), "one");
  EXPECT_EQ(read_one(s2), "two");
  EXPECT_EQ(read_one(s1), "<none>");  // not reset yet

  peer->next_tsn = missing;
  peer->send(peer->packet(peer->data(1, 1, "last")));
  auto done = reconfigs_within(std::chrono::milliseconds(10));
  EXPECT_EQ(done.results_of(rsn), std::vector<ReconfigResult>{ReconfigResult::SuccessPerformed});
  EXPECT_EQ(done.results_of(rsn + 1), std::vector<ReconfigResult>{ReconfigResult::SuccessPerformed});
  EXPECT_EQ(done.resetting(1), 1u);
  EXPECT_EQ(done.resetting(2), 1u);
  EXPECT_EQ(read_one(s1), "last");
  EXPECT_EQ(read_one(s1), "<end>");
  EXPECT_EQ(read_one(s2), "<end>");
  // Either request sent again now is answered as performed; nothing is done twice.
  peer->send(reset_request(rsn, missing, {1}));
  peer->send(reset_request(rsn + 1, missing, {2}));
  auto repeated = reconfigs_within(std::chrono::milliseconds(10));
  EXPECT_EQ(repeated.results_of(rsn), std::vector<ReconfigResult>{ReconfigResult::SuccessPerformed});
  EXPECT_EQ(repeated.results_of(rsn + 1), std::vector<ReconfigResult>{ReconfigResult::SuccessPerformed});
  EXPECT_TRUE(repeated.requests.empty());
  // A number never used is refused.
  peer->send(reset_request(rsn + 5, missing, {7}));
  EXPECT_EQ(reconfigs_within(std::chrono::milliseconds(10)).results_of(rsn + 5),
            std::vector<ReconfigResult>{ReconfigResult::ErrorBadSequenceNumber});
}

// The peer closes streams whatever we made of them: one that carried data, one we never saw
// (closed before its first message, or with the message lost for good). Our direction of each
// is reset once, in one request that lists each stream once, however often the peer's requests
// list it (a request that lists a stream twice is answered "performed" by some stacks that then
// reset only the first of the two and leave the streams after it half open).
struct PeerResetCase {
  const char* name;
  std::vector<std::vector<uint16_t>> requests;  // in one batch
};
void PrintTo(const PeerResetCase& c, std::ostream* os) { *os << c.name; }
class PeerResets : public ResetFixture, public ::testing::WithParamInterface<PeerResetCase> {};

TEST_P(PeerResets, ResetOurDirectionOfEachStreamOnce) {
  peer->send(peer->packet(peer->data(1, 0, "one")));
  ASSERT_TRUE(accept_one());
  std::vector<Packet> batch;
  std::vector<uint32_t> rsns;
  for (auto& ids : GetParam().requests) {
    rsns.push_back(peer->next_rsn);
    batch.push_back(reset_request(peer->next_rsn++, peer->next_tsn - 1, ids));
  }
  peer->send_batch(std::move(batch));
  auto got = reconfigs_within(std::chrono::milliseconds(10));
  for (auto rsn : rsns) EXPECT_EQ(got.results_of(rsn), std::vector<ReconfigResult>{ReconfigResult::SuccessPerformed});
  ASSERT_EQ(got.requests.size(), 1u);
  EXPECT_EQ(got.requests[0].stream_identifiers, (std::vector<uint16_t>{1, 9}));
  peer->received.clear();
  peer->send(response(got.requests[0].reconfig_request_sequence_number, ReconfigResult::SuccessPerformed));
  EXPECT_TRUE(reconfigs_within(std::chrono::seconds(10)).requests.empty());
  auto& in = internal(*assoc);
  EXPECT_FALSE(in.lifecycle.outstanding());
  EXPECT_TRUE(in.lifecycle.empty());
}

INSTANTIATE_TEST_SUITE_P(Requests, PeerResets,
                         ::testing::Values(PeerResetCase{"OneRequest", {{1, 9}}},
                                           PeerResetCase{"EachStreamListedTwice", {{1, 1, 9, 9}}},
                                           PeerResetCase{"TwoRequestsForTheSameStreams", {{1, 9}, {9, 1}}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Our close completed first: the peer's reset of the stream answers it and is not answered with
// another reset, which would hit the stream once the peer uses the identifier again. The same
// when the peer's reset comes while ours is under way, or while our close still waits behind our
// data (it then leaves after the data, once).
TEST_F(ResetFixture, ThePeersResetAnsweringOursIsNotAnsweredWithAnotherReset) {
  auto& in = internal(*assoc);
  // Completed.
  auto req = close_ours(5);
  ASSERT_TRUE(req);
  peer->send(response(req->reconfig_request_sequence_number, ReconfigResult::SuccessPerformed));
  peer->reset({5});
  auto after = reconfigs_within(std::chrono::seconds(5));
  EXPECT_EQ(after.resetting(5), 0u);
  EXPECT_EQ(after.results_of(peer->next_rsn - 1), std::vector<ReconfigResult>{ReconfigResult::SuccessPerformed});
  EXPECT_FALSE(assoc->has_stream(5));

  // Under way: the peer's reset crosses ours.
  req = close_ours(6);
  ASSERT_TRUE(req);
  peer->reset({6});
  peer->send(response(req->reconfig_request_sequence_number, ReconfigResult::SuccessPerformed));
  EXPECT_EQ(reconfigs_within(std::chrono::seconds(5)).resetting(6), 0u);
  EXPECT_FALSE(assoc->has_stream(6));

  // Waiting behind our data, which the congestion window holds back.
  auto s = assoc->open_stream(7, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(s);
  for (int i = 0; i < 12; ++i) {
    testkit::spawn(h.io, (*s)->write_message(util::Bytes(std::vector<uint8_t>(1000, 7)), PayloadProtocolIdentifier::Binary));
  }
  testkit::spawn(h.io, (*s)->shutdown(Shutdown::Both));
  h.clock->settle();
  ASSERT_FALSE(in.shared->pending_queue.empty());
  peer->reset({7});
  // The peer takes all our data as it comes.
  Reconfigs seen;
  uint32_t last_data = 0;
  for (int round = 0; round < 20; ++round) {
    h.run_until([] { return false; }, std::chrono::milliseconds(50));
    for (auto& p : peer->received) {
      for (auto& c : p.chunks) {
        if (auto* d = c->as<ChunkPayloadData>()) last_data = std::max(last_data, d->tsn.value());
      }
    }
    auto got = reconfigs_within(std::chrono::milliseconds(1));
    seen.requests.insert(seen.requests.end(), got.requests.begin(), got.requests.end());
    for (auto& r : got.requests) peer->send(response(r.reconfig_request_sequence_number, ReconfigResult::SuccessPerformed));
    if (last_data) send_sack(Tsn(last_data));
  }
  ASSERT_EQ(seen.resetting(7), 1u);
  for (auto& r : seen.requests) {
    if (std::count(r.stream_identifiers.begin(), r.stream_identifiers.end(), 7)) {
      EXPECT_EQ(r.sender_last_tsn, Tsn(last_data));  // after all the data of the stream
    }
  }
  EXPECT_TRUE(in.shared->pending_queue.empty());
  EXPECT_FALSE(in.lifecycle.outstanding());
  EXPECT_TRUE(in.lifecycle.empty());
}

// The peer resets a stream while a chunk it sent before is missing, and uses the stream again
// at once: the new use's messages wait aside, the old stream ends after its own data, and the new
// one is offered once the reset is done, with all its messages, and goes on. The same when the
// request lists the stream twice (the new use is not reset as well).
class ReusedWhileItsResetWaits : public ResetFixture, public ::testing::WithParamInterface<std::vector<uint16_t>> {};

TEST_P(ReusedWhileItsResetWaits, DataForTheStreamGoesToItsNextUse) {
  peer->send(peer->packet(peer->data(3, 0, "old 0")));
  auto old = accept_one();
  ASSERT_TRUE(old);
  EXPECT_EQ(read_one(old), "old 0");
  const uint32_t missing = peer->next_tsn++;  // "old 1", late
  const uint32_t rsn = peer->next_rsn++;
  peer->send(reset_request(rsn, missing, GetParam()));
  for (uint16_t ssn = 0; ssn < 3; ++ssn) peer->send(peer->packet(peer->data(3, ssn, "new " + std::to_string(ssn))));
  auto waiting = reconfigs_within(std::chrono::milliseconds(10));
  EXPECT_EQ(waiting.results_of(rsn), std::vector<ReconfigResult>{ReconfigResult::InProgress});
  auto next = testkit::spawn(h.io, assoc->accept_stream());
  h.run_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_FALSE(next->done);  // not before the reset
  EXPECT_EQ(read_one(old), "<none>");

  const uint32_t after = peer->next_tsn;
  peer->next_tsn = missing;
  peer->send(peer->packet(peer->data(3, 1, "old 1")));
  peer->next_tsn = after;
  EXPECT_EQ(read_one(old), "old 1");
  EXPECT_EQ(read_one(old), "<end>");
  // Our direction of the old use is reset back; the new use is handed out once that is done.
  auto done = reconfigs_within(std::chrono::milliseconds(10));
  EXPECT_EQ(done.results_of(rsn), std::vector<ReconfigResult>{ReconfigResult::SuccessPerformed});
  ASSERT_EQ(done.resetting(3), 1u);
  EXPECT_FALSE(next->done);
  EXPECT_FALSE(old->closed());
  peer->send(response(done.requests[0].reconfig_request_sequence_number, ReconfigResult::SuccessPerformed));
  ASSERT_TRUE(h.run_until([&] { return next->done; }, std::chrono::seconds(1)));
  EXPECT_TRUE(old->closed());
  auto reused = *next->value;
  ASSERT_TRUE(reused);
  EXPECT_NE(reused, old);
  EXPECT_EQ(reused->stream_identifier(), 3);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(read_one(reused), "new " + std::to_string(k));
  EXPECT_EQ(read_one(reused), "<none>");
  // The new use goes on: its next message and the peer's close of it.
  peer->send(peer->packet(peer->data(3, 3, "new 3")));
  EXPECT_EQ(read_one(reused), "new 3");
  peer->reset({3});
  EXPECT_EQ(read_one(reused), "<end>");
}

INSTANTIATE_TEST_SUITE_P(Listed, ReusedWhileItsResetWaits,
                         ::testing::Values(std::vector<uint16_t>{3}, std::vector<uint16_t>{3, 3}),
                         [](const auto& info) { return info.param.size() == 1 ? "Once" : "Twice"; });

// A FORWARD-TSN that skips the first message of a stream's next use, while the reset that ends
// the old use still waits for an earlier chunk (which the same FORWARD-TSN gives up): the skip is
// the next use's, whose later messages are then delivered, whether they came before the
// FORWARD-TSN or after it (the use has no stream yet when the skip comes).
class AForwardTsnPastAWaitingReset : public ResetFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(AForwardTsnPastAWaitingReset, SkipsInTheStreamsNextUse) {
  const bool forward_first = GetParam();
  peer->send(peer->packet(peer->data(3, 0, "old 0")));
  auto old = accept_one();
  ASSERT_TRUE(old);
  EXPECT_EQ(read_one(old), "old 0");
  peer->send(peer->packet(peer->data(5, 0, "five 0")));
  auto five = accept_one();
  ASSERT_TRUE(five);
  const uint32_t missing = peer->next_tsn++;  // stream 5's next message, given up
  const uint32_t rsn = peer->next_rsn++;
  peer->send(reset_request(rsn, missing, {3}));
  const uint32_t skipped = peer->next_tsn++;  // the next use's first message, given up
  auto forward = [&] { send_forward_tsn(Tsn(skipped), {{5, Ssn(1)}, {3, Ssn(0)}}); };
  if (forward_first) forward();
  peer->send(peer->packet(peer->data(3, 1, "new 1")));
  peer->send(peer->packet(peer->data(3, 2, "new 2")));
  if (!forward_first) {
    EXPECT_EQ(reconfigs_within(std::chrono::milliseconds(10)).results_of(rsn),
              std::vector<ReconfigResult>{ReconfigResult::InProgress});
    forward();
  }
  EXPECT_EQ(read_one(old), "<end>");
  auto done = reconfigs_within(std::chrono::milliseconds(10));
  EXPECT_EQ(done.results_of(rsn).back(), ReconfigResult::SuccessPerformed);
  ASSERT_EQ(done.resetting(3), 1u);
  peer->send(response(done.requests[0].reconfig_request_sequence_number, ReconfigResult::SuccessPerformed));
  auto reused = accept_one();
  ASSERT_TRUE(reused);
  EXPECT_NE(reused, old);
  EXPECT_EQ(read_one(reused), "new 1");
  EXPECT_EQ(read_one(reused), "new 2");
}

INSTANTIATE_TEST_SUITE_P(Orders, AForwardTsnPastAWaitingReset, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "BeforeTheNextUsesData" : "AfterTheNextUsesData"; });

// A peer that names each use of a stream apart in its FORWARD-TSN: stream 3's old use gave up
// "old 1" to "old 3" (its reset has the last of them as last TSN), its next use gave up "new 0"
// and "new 1" right after, and one FORWARD-TSN passes both uses, naming (3, 3) for the old use and
// (3, 1) for the next, in either order. Each entry stands for messages in the TSNs the FORWARD-TSN
// passes, the other entry's as well: the next use, which has only two TSNs after the reset, cannot
// hold SSN 3, and "new 2" and "new 3" are read. The FORWARD-TSN comes while the old use's reset
// waits for "old 1" to "old 3" (before or after "new 2"), or once the old use is over both ways
// and the identifier is free (an earlier FORWARD-TSN gave the old messages up, and the peer, which
// missed our SACK of it, names them again).
struct UsesNamedApartCase {
  const char* name;
  bool next_use_named_first;
  bool old_use_over;      // the identifier is free when the FORWARD-TSN comes
  bool new_2_came_first;  // "new 2" came before the FORWARD-TSN
};
void PrintTo(const UsesNamedApartCase& c, std::ostream* os) { *os << c.name; }

class AForwardTsnNamingBothUses : public ResetFixture, public ::testing::WithParamInterface<UsesNamedApartCase> {};

TEST_P(AForwardTsnNamingBothUses, SkipsInEachUseOnlyWhatItsEntryNames) {
  const UsesNamedApartCase tc = GetParam();
  peer->send(peer->packet(peer->data(3, 0, "old 0")));
  auto old = accept_one();
  ASSERT_TRUE(old);
  EXPECT_EQ(read_one(old), "old 0");
  peer->next_tsn += 3;  // "old 1" to "old 3", given up
  const uint32_t reset_at = peer->next_tsn - 1;
  const uint32_t rsn = peer->next_rsn++;
  peer->send(reset_request(rsn, reset_at, {3}));
  EXPECT_EQ(reconfigs_within(std::chrono::milliseconds(10)).results_of(rsn),
            std::vector<ReconfigResult>{ReconfigResult::InProgress});
  auto reset_back = [&] {
    EXPECT_EQ(read_one(old), "<end>");
    auto done = reconfigs_within(std::chrono::milliseconds(10));
    ASSERT_EQ(done.resetting(3), 1u);
    peer->send(response(done.requests[0].reconfig_request_sequence_number, ReconfigResult::SuccessPerformed));
  };
  if (tc.old_use_over) {
    send_forward_tsn(Tsn(reset_at), {{3, Ssn(3)}});
    reset_back();
    ASSERT_TRUE(old->closed());
    ASSERT_TRUE(internal(*assoc).lifecycle.is_free(3));
  }
  peer->next_tsn += 2;  // "new 0" and "new 1", given up
  const uint32_t skipped_to = peer->next_tsn - 1;
  auto new_2 = peer->data(3, 2, "new 2");
  auto new_3 = peer->data(3, 3, "new 3");
  if (tc.new_2_came_first) peer->send(peer->packet(std::move(new_2)));
  const ChunkForwardTsnStream old_entry{3, Ssn(3)}, next_entry{3, Ssn(1)};
  if (tc.next_use_named_first) {
    send_forward_tsn(Tsn(skipped_to), {next_entry, old_entry});
  } else {
    send_forward_tsn(Tsn(skipped_to), {old_entry, next_entry});
  }
  if (!tc.new_2_came_first) peer->send(peer->packet(std::move(new_2)));
  peer->send(peer->packet(std::move(new_3)));
  if (!tc.old_use_over) reset_back();
  auto reused = accept_one();
  ASSERT_TRUE(reused);
  EXPECT_NE(reused, old);
  EXPECT_EQ(read_one(reused), "new 2");
  EXPECT_EQ(read_one(reused), "new 3");
  EXPECT_EQ(read_one(reused), "<none>");
}

INSTANTIATE_TEST_SUITE_P(
    Orders, AForwardTsnNamingBothUses,
    ::testing::Values(UsesNamedApartCase{"NextUseFirstWhileTheResetWaits", true, false, false},
                      UsesNamedApartCase{"OldUseFirstWhileTheResetWaits", false, false, false},
                      UsesNamedApartCase{"NextUseFirstAfterItsDataWhileTheResetWaits", true, false, true},
                      UsesNamedApartCase{"NextUseFirstOnceTheOldUseIsOver", true, true, false},
                      UsesNamedApartCase{"OldUseFirstOnceTheOldUseIsOver", false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// B closes a stream of A's while A's messages on it still wait behind the congestion window (or
// for room in A's queue), and opens the same identifier again as soon as it may: A's reset of
// its direction leaves after those messages, so none of them reaches the new use, which gets all
// of A's new messages and nothing else; each use's buffered amount counts its own messages only.
struct QueuedDataCase {
  const char* name;
  bool unordered;
  size_t message_size;
};
void PrintTo(const QueuedDataCase& c, std::ostream* os) { *os << c.name; }
class QueuedDataWhenThePeerResets : public ::testing::TestWithParam<QueuedDataCase> {};

TEST_P(QueuedDataWhenThePeerResets, NeverReachesTheStreamsNextUse) {
  const auto tc = GetParam();
  Harness h;
  auto [a, b] = h.connect({.delay = std::chrono::milliseconds(10)}, {.delay = std::chrono::milliseconds(10)});
  ASSERT_TRUE(a && b);
  constexpr int kMessages = 20;
  auto message = [&](const std::string& text) {
    std::vector<uint8_t> m(tc.message_size, ' ');
    std::copy(text.begin(), text.end(), m.begin());
    return util::Bytes(std::move(m));
  };
  // One message's first word, "<end>" or "<error>"; "<stuck>" when none comes.
  auto read_text = [&](const std::shared_ptr<Stream>& s) -> std::string {
    auto r = testkit::spawn(h.io, [s]() -> awaitable<std::string> {
      std::vector<uint8_t> buf(70000);
      auto m = co_await s->read_message(buf);
      if (!m) co_return "<error>";
      if (m->first == 0) co_return "<end>";
      std::string text(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(m->first));
      co_return text.substr(0, text.find(' '));
    });
    if (!h.run_until([&] { return r->done; }, std::chrono::seconds(30)) || !r->value) return "<stuck>";
    return *r->value;
  };
  // Stream 3 opened by `from` with a first message, and taken by `to` (nulls when that failed).
  auto open_3 = [&](Association& from, Association& to, const std::string& text) {
    auto opened = from.open_stream(3, PayloadProtocolIdentifier::Binary);
    if (!opened) return std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>>{};
    (*opened)->set_reliability_params(tc.unordered, ReliabilityType::Reliable, 0);
    testkit::spawn(h.io, (*opened)->write_message(message(text), PayloadProtocolIdentifier::Binary));
    auto acc = testkit::spawn(h.io, to.accept_stream());
    if (!h.run_until([&] { return acc->done; }, std::chrono::minutes(1)) || !*acc->value) return std::pair{*opened, std::shared_ptr<Stream>{}};
    (*acc->value)->set_reliability_params(tc.unordered, ReliabilityType::Reliable, 0);
    EXPECT_EQ(read_text(*acc->value), text);
    return std::pair{*opened, *acc->value};
  };
  auto [old_a, old_b] = open_3(*a, *b, "hello");
  ASSERT_TRUE(old_a && old_b);

  for (int k = 0; k < kMessages; ++k) {
    testkit::spawn(h.io, old_a->write_message(message("old" + std::to_string(k)), PayloadProtocolIdentifier::Binary));
  }
  h.clock->settle();
  ASSERT_FALSE(internal(*a).shared->pending_queue.empty());
  testkit::spawn(h.io, old_b->shutdown(Shutdown::Both));
  ASSERT_TRUE(h.run_until([&] { return !b->has_stream(3); }, std::chrono::minutes(1)));
  auto [new_b, new_a] = open_3(*b, *a, "again");
  ASSERT_TRUE(new_b && new_a);
  for (int k = 0; k < kMessages; ++k) {
    testkit::spawn(h.io, new_a->write_message(message("new" + std::to_string(k)), PayloadProtocolIdentifier::Binary));
  }
  std::multiset<std::string> got;
  std::vector<std::string> in_order;
  for (int k = 0; k < kMessages; ++k) {
    auto text = read_text(new_b);
    got.insert(text);
    in_order.push_back(text);
    if (text.starts_with("<")) break;
  }
  std::multiset<std::string> expected;
  std::vector<std::string> expected_order;
  for (int k = 0; k < kMessages; ++k) {
    expected.insert("new" + std::to_string(k));
    expected_order.push_back("new" + std::to_string(k));
  }
  EXPECT_EQ(got, expected);
  if (!tc.unordered) {
    EXPECT_EQ(in_order, expected_order);
  }
  EXPECT_TRUE(h.run_until([&] { return new_a->buffered_amount() == 0 && old_a->buffered_amount() == 0; },
                          std::chrono::minutes(1)))
      << "new use " << new_a->buffered_amount() << ", old use " << old_a->buffered_amount();
  EXPECT_EQ(a->state(), AssociationState::Established);
  EXPECT_EQ(b->state(), AssociationState::Established);
}

INSTANTIATE_TEST_SUITE_P(Cases, QueuedDataWhenThePeerResets,
                         ::testing::Values(QueuedDataCase{"Ordered", false, 1000},
                                           QueuedDataCase{"Unordered", true, 1000},
                                           QueuedDataCase{"BeyondTheQueuesBudget", false, 60000}),
                         [](const auto& info) { return std::string(info.param.name); });

// The RECONFIG parameters the peer may send, written out in their wire layout (RFC 6525 4).
struct WireParam {
  std::vector<uint8_t> bytes;
  WireParam(uint16_t type, std::initializer_list<uint32_t> words32, std::vector<uint16_t> words16 = {}) {
    bytes.resize(4);
    util::store_be16(bytes.data(), type);
    for (uint32_t w : words32) {
      bytes.resize(bytes.size() + 4);
      util::store_be32(bytes.data() + bytes.size() - 4, w);
    }
    for (uint16_t w : words16) {
      bytes.resize(bytes.size() + 2);
      util::store_be16(bytes.data() + bytes.size() - 2, w);
    }
    util::store_be16(bytes.data() + 2, static_cast<uint16_t>(bytes.size()));
  }
};
WireParam outgoing_reset(uint32_t rsn, uint32_t last_tsn, std::vector<uint16_t> ids) {
  return WireParam(13, {rsn, 0, last_tsn}, std::move(ids));
}
WireParam incoming_reset(uint32_t rsn, std::vector<uint16_t> ids) { return WireParam(14, {rsn}, std::move(ids)); }
WireParam ssn_tsn_reset(uint32_t rsn) { return WireParam(15, {rsn}); }
WireParam add_outgoing_streams(uint32_t rsn, uint16_t n) { return WireParam(17, {rsn}, {n, 0}); }
WireParam add_incoming_streams(uint32_t rsn, uint16_t n) { return WireParam(18, {rsn}, {n, 0}); }
WireParam unknown_param(uint16_t type) { return WireParam(type, {0x01020304}); }

// A RECONFIG chunk of the given parameters, as bytes (each parameter padded to 4).
ChunkPtr reconfig_chunk(const std::vector<WireParam>& params) {
  auto c = std::make_unique<ChunkUnknown>();
  std::vector<uint8_t> value;
  for (auto& p : params) {
    value.insert(value.end(), p.bytes.begin(), p.bytes.end());
    value.resize(value.size() + padding_of(value.size()), 0);
  }
  c->hdr = {ChunkType::Reconfig, 0, static_cast<uint16_t>(value.size())};
  c->value = util::Bytes(std::move(value));
  return c;
}

// Requests of every kind the peer may send, alone or beside another parameter, bundled with DATA:
// each request is answered and uses up its number, one this side does not carry out (incoming
// reset, SSN/TSN reset, added streams, an outgoing reset of all streams) is denied, and the DATA
// is delivered. A parameter of an unknown type is skipped or ends the chunk, reported or not, as
// its type's upper bits say. Sent again, each request gets the same answer as before.
struct PeerRequestCase {
  const char* name;
  // The parameters, given the next request number expected.
  std::function<std::vector<WireParam>(uint32_t rsn, uint32_t last_tsn)> params;
  // The answers, by request number from the next expected one.
  std::vector<std::pair<uint32_t, ReconfigResult>> answers;
  // The parameter type reported as unrecognized, if any.
  std::optional<uint16_t> reported;
};
void PrintTo(const PeerRequestCase& c, std::ostream* os) { *os << c.name; }
class PeerRequests : public ResetFixture, public ::testing::WithParamInterface<PeerRequestCase> {};

TEST_P(PeerRequests, AreAnsweredAndTheDataBesideThemDelivered) {
  const auto tc = GetParam();
  const uint32_t rsn = peer->next_rsn;
  const uint32_t last_tsn = peer->next_tsn - 1;
  const auto params = tc.params(rsn, last_tsn);
  auto packet = peer->packet(reconfig_chunk(params));
  packet.chunks.push_back(peer->data(2, 0, "beside"));
  peer->send(std::move(packet));

  // What the peer receives within `d`: the answers by request number, and the parameter types
  // reported unrecognized.
  auto seen_within = [&](util::Duration d) {
    std::vector<std::pair<uint32_t, ReconfigResult>> answers;
    std::vector<uint16_t> reported;
    h.run_until(
        [&] {
          for (auto& p : peer->received) {
            for (auto& c : p.chunks) {
              if (auto* rc = c->as<ChunkReconfig>()) {
                for (const Param* prm : {rc->param_a.get(), rc->param_b.get()}) {
                  if (auto* resp = prm ? prm->as<ParamReconfigResponse>() : nullptr) {
                    answers.emplace_back(resp->reconfig_response_sequence_number - rsn, resp->result);
                  }
                }
              } else if (auto* e = c->as<ChunkError>()) {
                for (auto& cause : e->error_causes) {
                  if (cause.code == ErrorCauseCode::UnrecognizedParameters && cause.raw.size() >= 2) {
                    reported.push_back(util::load_be16(cause.raw.data()));
                  }
                }
              }
            }
          }
          peer->received.clear();
          return false;
        },
        d);
    std::sort(answers.begin(), answers.end());
    return std::pair{answers, reported};
  };
  const std::vector<uint16_t> reported = tc.reported ? std::vector<uint16_t>{*tc.reported} : std::vector<uint16_t>{};
  auto [answers, errors] = seen_within(std::chrono::milliseconds(10));
  EXPECT_EQ(answers, tc.answers);
  EXPECT_EQ(errors, reported);
  auto s = accept_one();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->stream_identifier(), 2);
  EXPECT_EQ(read_one(s), "beside");

  // Sent again: the same answers, nothing done twice.
  peer->send(peer->packet(reconfig_chunk(params)));
  auto [again, errors_again] = seen_within(std::chrono::milliseconds(10));
  EXPECT_EQ(again, tc.answers);
  EXPECT_EQ(errors_again, reported);

  // The numbers answered are used up: the next one is taken, and performed.
  const uint32_t next = rsn + static_cast<uint32_t>(tc.answers.size());
  peer->send(peer->packet(reconfig_chunk({outgoing_reset(next, peer->next_tsn - 1, {2})})));
  EXPECT_EQ(read_one(s), "<end>");
  auto [last, _] = seen_within(std::chrono::milliseconds(10));
  EXPECT_EQ(last, (std::vector<std::pair<uint32_t, ReconfigResult>>{{next - rsn, ReconfigResult::SuccessPerformed}}));
  EXPECT_EQ(assoc->state(), AssociationState::Established);
}

using Answers = std::vector<std::pair<uint32_t, ReconfigResult>>;
constexpr auto kDenied = ReconfigResult::Denied;
constexpr auto kPerformed = ReconfigResult::SuccessPerformed;
INSTANTIATE_TEST_SUITE_P(
    Kinds, PeerRequests,
    ::testing::Values(
        PeerRequestCase{"IncomingReset", [](uint32_t n, uint32_t) { return std::vector{incoming_reset(n, {1, 3})}; },
                        Answers{{0, kDenied}}, {}},
        PeerRequestCase{"IncomingResetOfAllStreams", [](uint32_t n, uint32_t) { return std::vector{incoming_reset(n, {})}; },
                        Answers{{0, kDenied}}, {}},
        PeerRequestCase{"SsnTsnReset", [](uint32_t n, uint32_t) { return std::vector{ssn_tsn_reset(n)}; },
                        Answers{{0, kDenied}}, {}},
        PeerRequestCase{"AddOutgoingStreams", [](uint32_t n, uint32_t) { return std::vector{add_outgoing_streams(n, 16)}; },
                        Answers{{0, kDenied}}, {}},
        PeerRequestCase{"AddIncomingStreams", [](uint32_t n, uint32_t) { return std::vector{add_incoming_streams(n, 16)}; },
                        Answers{{0, kDenied}}, {}},
        PeerRequestCase{"OutgoingResetOfAllStreams",
                        [](uint32_t n, uint32_t last) { return std::vector{outgoing_reset(n, last, {})}; },
                        Answers{{0, kDenied}}, {}},
        PeerRequestCase{"OutgoingAndIncomingReset",
                        [](uint32_t n, uint32_t last) { return std::vector{outgoing_reset(n, last, {1}), incoming_reset(n + 1, {1})}; },
                        Answers{{0, kPerformed}, {1, kDenied}}, {}},
        PeerRequestCase{"AddStreamsBothWays",
                        [](uint32_t n, uint32_t) { return std::vector{add_outgoing_streams(n, 4), add_incoming_streams(n + 1, 4)}; },
                        Answers{{0, kDenied}, {1, kDenied}}, {}},
        // Upper bits 10: skipped; 11: skipped and reported; 01: the rest of the chunk is not
        // read, reported; 00: the same, not reported.
        PeerRequestCase{"UnknownSkipped",
                        [](uint32_t n, uint32_t last) { return std::vector{unknown_param(0x8031), outgoing_reset(n, last, {1})}; },
                        Answers{{0, kPerformed}}, {}},
        PeerRequestCase{"UnknownSkippedAndReported",
                        [](uint32_t n, uint32_t) { return std::vector{unknown_param(0xC031), incoming_reset(n, {1})}; },
                        Answers{{0, kDenied}}, uint16_t{0xC031}},
        PeerRequestCase{"UnknownEndsTheChunkReported",
                        [](uint32_t n, uint32_t) { return std::vector{unknown_param(0x4031), incoming_reset(n, {1})}; },
                        Answers{}, uint16_t{0x4031}},
        PeerRequestCase{"UnknownEndsTheChunk", [](uint32_t n, uint32_t) { return std::vector{unknown_param(0x0031), incoming_reset(n, {1})}; },
                        Answers{}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Both ends of a pair close the same streams at once, 16 of them with data still queued, on a
// clean link and on one that loses, repeats and reorders packets: every stream ends reset in both
// directions on both sides, each reader sees the end of its stream, no request is left over, and
// each side resets each stream once (a second reset would hit the stream's next use).
struct BurstCase {
  const char* name;
  testkit::LinkProfile profile;
};
void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }
class CrossingBurst : public ::testing::TestWithParam<BurstCase> {};

// The distinct reset requests (by sequence number) that list each stream, as they cross a link.
struct ResetsOnTheWire {
  std::map<uint16_t, std::set<uint32_t>> by_stream;
  std::function<bool(std::span<const uint8_t>)> filter() {
    return [this](std::span<const uint8_t> bytes) {
      auto p = Packet::unmarshal(util::Bytes::copy_from(bytes));
      if (!p) return true;
      for (auto& c : p->chunks) {
        auto* rc = c->as<ChunkReconfig>();
        if (!rc) continue;
        for (const Param* prm : {rc->param_a.get(), rc->param_b.get()}) {
          if (auto* req = prm ? prm->as<ParamOutgoingResetRequest>() : nullptr) {
            for (auto id : req->stream_identifiers) by_stream[id].insert(req->reconfig_request_sequence_number);
          }
        }
      }
      return true;
    };
  }
};

TEST_P(CrossingBurst, LeavesNoStreamHalfReset) {
  Harness h;
  ResetsOnTheWire from_a, from_b;
  auto ab = GetParam().profile;
  auto ba = ab;
  ba.seed = ab.seed + 1;
  ab.filter = from_a.filter();
  ba.filter = from_b.filter();
  auto [a, b] = h.connect(ab, ba);
  ASSERT_TRUE(a && b);
  constexpr uint16_t kStreams = 16;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    from_a.by_stream.clear();
    from_b.by_stream.clear();
    std::vector<std::shared_ptr<Stream>> ours, theirs;
    for (uint16_t k = 0; k < kStreams; ++k) {
      auto s = a->open_stream(static_cast<uint16_t>(2 * k + 1), PayloadProtocolIdentifier::Binary);
      ASSERT_TRUE(s);
      ours.push_back(*s);
      testkit::spawn(h.io, (*s)->write_message(util::Bytes::copy_from(std::string_view("open")), PayloadProtocolIdentifier::Binary));
    }
    for (uint16_t k = 0; k < kStreams; ++k) {
      auto acc = testkit::spawn(h.io, b->accept_stream());
      ASSERT_TRUE(h.run_until([&] { return acc->done; }, std::chrono::minutes(2)));
      ASSERT_TRUE(*acc->value);
      theirs.push_back(*acc->value);
    }
    // Each side writes 3,000 bytes more on every stream and closes them all at the same moment:
    // more than the congestion window lets out at once, so closes wait behind data while the
    // peer's resets arrive.
    std::vector<std::shared_ptr<testkit::Spawned<size_t>>> ends;
    for (auto& group : {ours, theirs}) {
      for (auto& s : group) {
        testkit::spawn(h.io, s->write_message(util::Bytes(std::vector<uint8_t>(3000, 1)), PayloadProtocolIdentifier::Binary));
        ends.push_back(testkit::spawn(h.io, [s]() -> awaitable<size_t> {
          std::vector<uint8_t> buf(4000);
          size_t n = 0;
          while (true) {
            auto r = co_await s->read_message(buf);
            if (!r || r->first == 0) co_return n;
            ++n;
          }
        }));
      }
    }
    for (auto& group : {ours, theirs}) {
      for (auto& s : group) testkit::spawn(h.io, s->shutdown(Shutdown::Both));
    }
    auto settled = [&](const std::shared_ptr<Association>& x) {
      auto& in = internal(*x);
      return in.lifecycle.empty() && in.lifecycle.settled() && in.shared->pending_queue.empty();
    };
    EXPECT_TRUE(h.run_until([&] { return settled(a) && settled(b); }, std::chrono::minutes(5)))
        << "a: identifiers in use " << internal(*a).lifecycle.size() << "; b: " << internal(*b).lifecycle.size();
    ASSERT_TRUE(h.run_until([&] { return std::all_of(ends.begin(), ends.end(), [](auto& e) { return e->done; }); },
                            std::chrono::minutes(1)));
    h.run_until([] { return false; }, std::chrono::seconds(10));
    for (const auto* wire : {&from_a, &from_b}) {
      EXPECT_EQ(wire->by_stream.size(), size_t{kStreams});
      for (auto& [id, rsns] : wire->by_stream) EXPECT_EQ(rsns.size(), 1u) << "stream " << id;
    }
    EXPECT_EQ(a->state(), AssociationState::Established);
    EXPECT_EQ(b->state(), AssociationState::Established);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, CrossingBurst,
                         ::testing::Values(BurstCase{"Clean", {}},
                                           BurstCase{"Lossy", {.loss = 0.15, .duplicate = 0.05, .reorder = 0.1,
                                                               .delay = std::chrono::milliseconds(20), .seed = 3}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer that takes our DATA in order as it chooses, and answers each of our reset requests as it
// chooses.
struct ServedFixture : ResetFixture {
  using Answerer = std::function<ReconfigResult(const ParamOutgoingResetRequest&)>;
  // Runs the peer for up to `d` (until `done` holds after a step), every 20 ms: of our DATA, the
  // chunk after its cumulative TSN is taken when `take()` holds (the others are dropped), and the
  // new cumulative TSN acknowledged; each copy of a reset request of ours is answered with
  // `answer`. Returns the copies, in order.
  std::vector<ParamOutgoingResetRequest> serve(util::Duration d, const std::function<bool()>& take, const Answerer& answer,
                                               const std::function<bool()>& done = [] { return false; }) {
    std::vector<ParamOutgoingResetRequest> seen;
    const auto end = h.clock->now() + d;
    do {
      h.run_until([] { return false; }, std::chrono::milliseconds(20));
      std::vector<Packet> answers;
      bool advanced = false;
      for (auto& p : peer->received) {
        for (auto& c : p.chunks) {
          if (auto* dc = c->as<ChunkPayloadData>()) {
            if (dc->tsn == cum_ + 1 && take()) {
              cum_ = dc->tsn;
              advanced = true;
            }
          } else if (auto* rc = c->as<ChunkReconfig>()) {
            for (const Param* prm : {rc->param_a.get(), rc->param_b.get()}) {
              auto* req = prm ? prm->as<ParamOutgoingResetRequest>() : nullptr;
              if (!req) continue;
              seen.push_back(*req);
              answers.push_back(response(req->reconfig_request_sequence_number, answer(*req)));
            }
          }
        }
      }
      peer->received.clear();
      if (advanced) send_sack(cum_);
      for (auto& a : answers) peer->send(std::move(a));
    } while (h.clock->now() < end && !done());
    return seen;
  }
  void SetUp() override {
    ResetFixture::SetUp();
    if (assoc) cum_ = internal(*assoc).my_next_tsn - 1;
  }
  Tsn cum_;  // the peer's cumulative TSN of our DATA
};

// A peer that refuses a request listing more than a number of identifiers (libusrsctp refuses one
// of more than 248), or one listing a certain identifier: a refusal of a request that lists several
// is no refusal of each. They are listed again in requests of half its size, no later request lists
// more, each identifier is reset once, and only one refused alone stays out of use.
struct DeniedCase {
  const char* name;
  uint16_t streams;                 // closed at once: 1..streams
  size_t denies_over = SIZE_MAX;    // the peer refuses a request listing more
  std::optional<uint16_t> denied;   // and any request listing this one
};
void PrintTo(const DeniedCase& c, std::ostream* os) { *os << c.name; }
class LargeResetDenied : public ServedFixture, public ::testing::WithParamInterface<DeniedCase> {};

TEST_P(LargeResetDenied, IsListedAgainInSmallerRequests) {
  const auto tc = GetParam();
  auto& in = internal(*assoc);
  std::vector<std::shared_ptr<Stream>> streams;
  for (uint16_t id = 1; id <= tc.streams; ++id) {
    auto s = assoc->open_stream(id, PayloadProtocolIdentifier::Binary);
    ASSERT_TRUE(s);
    streams.push_back(*s);
    write(*s, "m", 10);
  }
  for (auto& s : streams) testkit::spawn(h.io, s->shutdown(Shutdown::Both));
  std::map<uint16_t, size_t> performed;  // how many performed requests list each identifier
  std::optional<size_t> smallest_denied;
  std::vector<std::string> faults;
  auto requests = serve(
      std::chrono::minutes(2), [] { return true; },
      [&](const ParamOutgoingResetRequest& r) {
        const auto& ids = r.stream_identifiers;
        if (smallest_denied && ids.size() > (*smallest_denied + 1) / 2) {
          faults.push_back(fmt::format("request {} lists {} after a refusal of {}", r.reconfig_request_sequence_number,
                                       ids.size(), *smallest_denied));
        }
        if (ids.size() > tc.denies_over || (tc.denied && std::find(ids.begin(), ids.end(), *tc.denied) != ids.end())) {
          if (ids.size() > 1) smallest_denied = std::min(smallest_denied.value_or(SIZE_MAX), ids.size());
          return ReconfigResult::Denied;
        }
        for (auto id : ids) ++performed[id];
        return ReconfigResult::SuccessPerformed;
      },
      [&] { return in.lifecycle.settled() && in.shared->pending_queue.empty(); });
  EXPECT_TRUE(in.lifecycle.settled()) << requests.size() << " requests";
  EXPECT_EQ(faults, std::vector<std::string>{});
  // The peer's direction is reset too (as its data channel does): every identifier is free, but
  // one refused alone.
  std::vector<uint16_t> all;
  for (uint16_t id = 1; id <= tc.streams; ++id) all.push_back(id);
  peer->reset(all);
  serve(std::chrono::seconds(1), [] { return true; }, [](auto&) { return ReconfigResult::SuccessPerformed; });
  for (uint16_t id = 1; id <= tc.streams; ++id) {
    const bool refused = tc.denied == id;
    EXPECT_EQ(performed[id], refused ? 0u : 1u) << "stream " << id;
    EXPECT_EQ(in.lifecycle.describe(id), refused ? "blocked" : "none") << "stream " << id;
  }
  EXPECT_EQ(in.lifecycle.size(), tc.denied ? 1u : 0u);
  EXPECT_EQ(assoc->state(), AssociationState::Established);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, LargeResetDenied,
    ::testing::Values(DeniedCase{"SevenAtMost", 40, 7, std::nullopt}, DeniedCase{"LikeLibusrsctp", 700, 248, std::nullopt},
                      DeniedCase{"OneIdentifier", 40, SIZE_MAX, 13}, DeniedCase{"OneIdentifierAndTheSize", 700, 248, 650}),
    [](const auto& info) { return std::string(info.param.name); });

// A peer that lacks some of our data up to a reset request's Sender's Last TSN has to keep the
// request "in progress" until the data is there, and some peers mishandle the DATA that follows a
// request they keep. Here the peer takes at most one chunk of ours every 3 s (the rest is lost),
// and each comes after a retransmission time-out (backed off to a minute by the expiries, since no
// chunk sent once measures the round trip): our request waits minutes for the acknowledgement of
// the stream's data, with no timer of its own running (the wait is no retransmission), then
// leaves once and is performed at once.
TEST_F(ServedFixture, OurRequestWaitsUntilThePeerHasAllOurData) {
  auto& in = internal(*assoc);
  auto s = assoc->open_stream(4, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(s);
  for (int k = 0; k < 10; ++k) write(*s, "m" + std::to_string(k), 100);
  testkit::spawn(h.io, (*s)->shutdown(Shutdown::Both));
  util::Instant last_taken{};
  auto slowly = [&] {
    if (h.clock->now() - last_taken < std::chrono::seconds(3)) return false;
    last_taken = h.clock->now();
    EXPECT_FALSE(in.treconfig.running);
    return true;
  };
  std::vector<std::pair<Tsn, Tsn>> asked;  // each copy's Sender's Last TSN, and the peer's cumulative TSN then
  serve(
      std::chrono::minutes(20), slowly,
      [&](const ParamOutgoingResetRequest& r) {
        asked.emplace_back(r.sender_last_tsn, cum_);
        return r.sender_last_tsn <= cum_ ? ReconfigResult::SuccessPerformed : ReconfigResult::InProgress;
      },
      [&] { return !in.lifecycle.outstanding() && !asked.empty(); });
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].first, asked[0].second);
  EXPECT_EQ(asked[0].first, in.my_next_tsn - 1);
  EXPECT_EQ(in.lifecycle.describe(4), "[offered in open out reset]");
  EXPECT_EQ(assoc->state(), AssociationState::Established);
}

// Our reset beside a stream that keeps data queued: its request waits for the acknowledgement of
// the closed stream's own data only, and the busy stream's DATA is not held back, so the request
// leaves about a round trip after the reset is due (here the peer answers every 20 ms), as of the
// acknowledgement the peer gave. The stream closed has messages of its own queued ahead of the
// busy stream's (the reset is due once the last has left), or none (its request leaves at once).
struct BusyCase {
  const char* name;
  int own_messages;
};
void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }
class AResetBesideABusyStream : public ResetFixture, public ::testing::WithParamInterface<BusyCase> {};

TEST_P(AResetBesideABusyStream, LeavesWhenTheAcknowledgementCatchesUpAndTheDataGoesOn) {
  const auto tc = GetParam();
  auto& in = internal(*assoc);
  auto closing = assoc->open_stream(2, PayloadProtocolIdentifier::Binary);
  auto busy = assoc->open_stream(1, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(closing && busy);
  for (int k = 0; k < tc.own_messages; ++k) write(*closing, "c" + std::to_string(k));
  // The busy stream: a message of 1,000 B every millisecond.
  auto stop = std::make_shared<bool>(false);
  testkit::spawn(h.io, [s = *busy, stop, clock = h.clock]() -> awaitable<bool> {
    for (int k = 0; !*stop; ++k) {
      if (!co_await s->write_message(message("b" + std::to_string(k)), PayloadProtocolIdentifier::Binary)) break;
      co_await clock->sleep(std::chrono::milliseconds(1));
    }
    co_return true;
  });
  std::optional<util::Instant> due;  // when the reset became due: the stream's last message taken, or its close
  if (tc.own_messages == 0) {
    take_and_ack(std::chrono::milliseconds(200));  // the busy stream under way
    due = h.clock->now();
  }
  testkit::spawn(h.io, (*closing)->shutdown(Shutdown::Both));

  // The peer takes every chunk in order; every 20 ms it acknowledges the highest TSN taken and
  // answers our requests "performed".
  struct Request {
    ParamOutgoingResetRequest r;
    Tsn acked;  // the peer's cumulative TSN, acknowledged before the request came
    util::Instant at;
  };
  std::vector<Request> requests;
  Tsn acked = in.cumulative_tsn_ack_point;
  Tsn highest = acked;
  size_t busy_after = 0;  // the busy stream's chunks taken after the request
  const std::string last_own = "c" + std::to_string(tc.own_messages - 1) + " ";
  const auto end = h.clock->now() + std::chrono::seconds(2);
  while (h.clock->now() < end) {
    h.run_until([] { return false; }, std::chrono::milliseconds(20));
    std::vector<uint32_t> answers;
    for (auto& p : peer->received) {
      for (auto& c : p.chunks) {
        if (auto* dc = c->as<ChunkPayloadData>()) {
          if (highest < dc->tsn) highest = dc->tsn;
          if (dc->stream_identifier == 2 && dc->user_data.as_string_view().starts_with(last_own)) due = h.clock->now();
          if (dc->stream_identifier == 1 && !requests.empty()) ++busy_after;
        } else if (auto* rc = c->as<ChunkReconfig>()) {
          if (auto* req = rc->param_a ? rc->param_a->as<ParamOutgoingResetRequest>() : nullptr) {
            requests.push_back({*req, acked, h.clock->now()});
            answers.push_back(req->reconfig_request_sequence_number);
          }
        }
      }
    }
    peer->received.clear();
    if (acked < highest) {
      acked = highest;
      send_sack(acked);
    }
    for (auto rsn : answers) peer->send(response(rsn, ReconfigResult::SuccessPerformed));
  }
  *stop = true;
  ASSERT_TRUE(due);
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.r.stream_identifiers, std::vector<uint16_t>{2});
  EXPECT_LE(req.r.sender_last_tsn, req.acked) << "sent while the acknowledgement was behind";
  EXPECT_LE(req.at - *due, std::chrono::milliseconds(100));
  EXPECT_GT(busy_after, 1500u);
  EXPECT_EQ(in.lifecycle.describe(2), "[offered in open out reset]");
  EXPECT_EQ(assoc->state(), AssociationState::Established);
}

INSTANTIATE_TEST_SUITE_P(Streams, AResetBesideABusyStream,
                         ::testing::Values(BusyCase{"ItsOwnMessagesFirst", 10}, BusyCase{"NothingOfItsOwn", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// The peer's requests that wait for its data are kept up to a bound: one more is answered
// "request already in progress" and not taken, and taken when the peer sends it again once the
// others are performed.
TEST_F(ResetFixture, PeerRequestsWaitingBeyondTheirBoundAreTakenWhenSentAgain) {
  const uint32_t missing = peer->next_tsn++;  // sent, lost
  const uint32_t rsn = peer->next_rsn;
  const uint32_t n = detail::StreamLifecycle::kMaxDeferred;
  std::vector<Packet> requests;
  for (uint32_t k = 0; k <= n; ++k) requests.push_back(reset_request(rsn + k, missing, {static_cast<uint16_t>(k + 1)}));
  peer->send_batch(std::move(requests));
  auto waiting = reconfigs_within(std::chrono::milliseconds(10));
  for (uint32_t k = 0; k < n; ++k) EXPECT_EQ(waiting.results_of(rsn + k), std::vector<ReconfigResult>{ReconfigResult::InProgress});
  EXPECT_EQ(waiting.results_of(rsn + n), std::vector<ReconfigResult>{ReconfigResult::ErrorRequestAlreadyInProgress});
  EXPECT_EQ(internal(*assoc).lifecycle.deferred(), size_t{n});

  peer->next_tsn = missing;
  peer->send(peer->packet(peer->data(1, 0, "last")));
  auto done = reconfigs_within(std::chrono::milliseconds(10));
  for (uint32_t k = 0; k < n; ++k) {
    EXPECT_EQ(done.results_of(rsn + k), std::vector<ReconfigResult>{ReconfigResult::SuccessPerformed});
  }
  peer->send(reset_request(rsn + n, missing, {static_cast<uint16_t>(n + 1)}));
  EXPECT_EQ(reconfigs_within(std::chrono::milliseconds(10)).results_of(rsn + n),
            std::vector<ReconfigResult>{ReconfigResult::SuccessPerformed});
  EXPECT_EQ(internal(*assoc).lifecycle.deferred(), 0u);
  EXPECT_EQ(assoc->state(), AssociationState::Established);
}

// The peer gives up a message and its FORWARD-TSN is lost; then it resets the stream as of the
// message's TSN, and has nothing else to send. Our answer "in progress" goes with a SACK, whose
// cumulative TSN behind the peer's ack point makes it send its FORWARD-TSN again (RFC 3758 3.5
// C3): one SACK per request received, each time the request comes again. Once the FORWARD-TSN
// comes, the request is performed.
TEST_F(ResetFixture, AnInProgressAnswerGoesWithASack) {
  peer->send(peer->packet(peer->data(1, 0, "kept")));
  auto s1 = accept_one();
  ASSERT_TRUE(s1);
  EXPECT_EQ(read_one(s1), "kept");
  h.run_until([] { return false; }, std::chrono::seconds(1));  // its SACK has gone
  peer->received.clear();
  const uint32_t acked = peer->next_tsn - 1;
  const uint32_t given_up = peer->next_tsn++;  // lost, then given up; its FORWARD-TSN lost too
  const uint32_t rsn = peer->next_rsn++;
  for (int copy = 0; copy < 3; ++copy) {
    peer->send(reset_request(rsn, given_up, {1}));
    std::vector<ReconfigResult> answers;
    std::vector<uint32_t> sacks;  // their cumulative TSNs
    h.run_until([] { return false; }, std::chrono::milliseconds(50));
    for (auto& p : peer->received) {
      for (auto& c : p.chunks) {
        if (auto* sack = c->as<ChunkSelectiveAck>()) sacks.push_back(sack->cumulative_tsn_ack.value());
        if (auto* rc = c->as<ChunkReconfig>()) {
          for (const Param* prm : {rc->param_a.get(), rc->param_b.get()}) {
            if (auto* resp = prm ? prm->as<ParamReconfigResponse>() : nullptr) answers.push_back(resp->result);
          }
        }
      }
    }
    peer->received.clear();
    EXPECT_EQ(answers, std::vector<ReconfigResult>{ReconfigResult::InProgress}) << "copy " << copy;
    EXPECT_EQ(sacks, std::vector<uint32_t>{acked}) << "copy " << copy;
    h.run_until([] { return false; }, std::chrono::seconds(1));
    EXPECT_TRUE(peer->received.empty()) << "copy " << copy;
  }
  EXPECT_EQ(read_one(s1), "<none>");

  send_forward_tsn(Tsn(given_up), {{1, Ssn(1)}});
  auto done = reconfigs_within(std::chrono::milliseconds(50));
  EXPECT_EQ(done.results_of(rsn), std::vector<ReconfigResult>{ReconfigResult::SuccessPerformed});
  EXPECT_EQ(done.resetting(1), 1u);
  EXPECT_EQ(read_one(s1), "<end>");
  EXPECT_EQ(assoc->state(), AssociationState::Established);
}

}  // namespace
