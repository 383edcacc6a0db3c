// The peer's SHUTDOWN: what our application wrote before it still reaches the peer (RFC 9260 9.2:
// the SHUTDOWN's receiver takes no new data from its user, sends what it has queued, and reads the
// chunk's Cumulative TSN Ack), and every message we acknowledged reaches our application at an
// orderly end.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "sctp/tests/harness.hpp"

using namespace sctp;
using namespace sctp_test;

namespace {

// What a write spawned by the test gave.
using Write = std::shared_ptr<testkit::Spawned<Result<size_t>>>;

// The write holds its stream: a writer still waiting when a test ends early outlives it safely.
Write spawn_write(Harness& h, std::shared_ptr<Stream> s, util::Bytes m) {
  return testkit::spawn(h.io, [](std::shared_ptr<Stream> s, util::Bytes m) -> awaitable<Result<size_t>> {
    co_return co_await s->write_message(std::move(m), PayloadProtocolIdentifier::Binary);
  }(std::move(s), std::move(m)));
}

size_t writes_ok(const std::vector<Write>& ws) {
  return std::count_if(ws.begin(), ws.end(), [](const Write& w) { return w->done && w->value && *w->value; });
}

// Reads every message of `s` to its end (the first word of each).
std::shared_ptr<testkit::Spawned<std::vector<std::string>>> read_to_end(Harness& h, std::shared_ptr<Stream> s) {
  return testkit::spawn(h.io, [s]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    std::vector<uint8_t> buf(4000);
    while (true) {
      auto r = co_await s->read_message(buf);
      if (!r || r->first == 0) co_return got;
      std::string text(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->first));
      got.push_back(text.substr(0, text.find(' ')));
    }
  });
}

// How the scripted peer acknowledges our DATA once it has sent its SHUTDOWN: with SACKs, or, as
// RFC 9260 9.2 asks of a SHUTDOWN's sender, with a SHUTDOWN for each packet of DATA.
enum class AckWith { Sack, Shutdown };
struct PeerShutdownCase {
  const char* name;
  AckWith ack;
};
void PrintTo(const PeerShutdownCase& c, std::ostream* os) { *os << c.name; }

// A scripted peer that ends the association.
struct ShuttingPeer : ResetFixture {
  Packet shutdown(uint32_t cum) {
    auto s = std::make_unique<ChunkShutdown>();
    s->cumulative_tsn_ack = Tsn(cum);
    return peer->packet(std::move(s));
  }
  // The peer's window: room for 8 of our messages.
  Packet sack(uint32_t cum) {
    auto s = std::make_unique<ChunkSelectiveAck>();
    s->cumulative_tsn_ack = Tsn(cum);
    s->advertised_receiver_window_credit = 8000;
    return peer->packet(std::move(s));
  }

  std::set<std::string> seen;  // the first words of the messages whose first DATA the peer received
  uint32_t highest = 0;        // that DATA's highest TSN
  // Takes what came: the DATA's messages and highest TSN; whether a SHUTDOWN-ACK came.
  bool take() {
    bool ack = false;
    for (auto& p : peer->received) {
      for (auto& c : p.chunks) {
        if (auto* d = c->as<ChunkPayloadData>()) {
          std::string text(d->user_data.as_string_view());
          if (d->beginning_fragment) seen.insert(text.substr(0, text.find(' ')));
          if (highest == 0 || Tsn(highest) < d->tsn) highest = d->tsn.value();
        }
        ack = ack || c->as<ChunkShutdownAck>() != nullptr;
      }
    }
    peer->received.clear();
    return ack;
  }
  // Every 20 ms, acknowledges the DATA that came (with `ack`) until the SHUTDOWN-ACK comes: the
  // rounds it took, none when it did not come within 500.
  std::optional<int> ack_until_shutdown_ack(AckWith ack) {
    for (int rounds = 1; rounds <= 500; ++rounds) {
      h.run_until([] { return false; }, std::chrono::milliseconds(20));
      const uint32_t before = highest;
      if (take()) return rounds;
      if (highest != before) peer->send(ack == AckWith::Sack ? sack(highest) : shutdown(highest));
    }
    return std::nullopt;
  }
};
struct PeerShutdown : ShuttingPeer, ::testing::WithParamInterface<PeerShutdownCase> {};

// 50 messages of 1,000 bytes on stream 3, a few in flight and the rest queued; the peer
// acknowledges those in flight and sends SHUTDOWN. Every message reaches it before the
// SHUTDOWN-ACK, every write reports success, a write after the SHUTDOWN is refused, and the
// association ends in order. A SHUTDOWN acknowledges as a SACK does, and leaves the window the
// peer advertised last (8 messages) open: the messages go in a few round trips, not one per trip.
TEST_P(PeerShutdown, EveryQueuedMessageLeavesBeforeTheShutdownAck) {
  auto s = assoc->open_stream(3, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(s);
  std::vector<Write> writes;
  for (int i = 0; i < 50; ++i) writes.push_back(spawn_write(h, *s, message("m" + std::to_string(i))));
  h.run_until([] { return false; }, std::chrono::milliseconds(10));
  ASSERT_FALSE(take());
  const size_t in_flight = seen.size();
  ASSERT_GT(in_flight, 0u);
  ASSERT_LT(in_flight, 50u);
  std::vector<Packet> acks;
  acks.push_back(sack(highest));
  acks.push_back(shutdown(highest));
  peer->send_batch(std::move(acks));

  auto late = spawn_write(h, *s, message("late"));
  ASSERT_TRUE(h.run_until([&] { return late->done; }, std::chrono::seconds(1)));
  ASSERT_FALSE(*late->value);
  EXPECT_EQ(late->value->error().kind(), Error::Kind::ErrPayloadDataStateNotExist);

  const auto rounds = ack_until_shutdown_ack(GetParam().ack);
  ASSERT_TRUE(rounds) << seen.size() << " of 50 messages reached the peer";
  EXPECT_EQ(seen.size(), 50u) << "messages that reached the peer before the SHUTDOWN-ACK";
  EXPECT_LE(*rounds, 12) << "round trips";
  EXPECT_EQ(writes_ok(writes), 50u);
  EXPECT_EQ(assoc->state(), AssociationState::ShutdownAckSent);

  peer->send(peer->packet(std::make_unique<ChunkShutdownComplete>()));
  ASSERT_TRUE(h.run_until([&] { return assoc->state() == AssociationState::Closed; }, std::chrono::seconds(1)));
  EXPECT_FALSE(assoc->close_error());
}

INSTANTIATE_TEST_SUITE_P(Acks, PeerShutdown,
                         ::testing::Values(PeerShutdownCase{"Sacks", AckWith::Sack},
                                           PeerShutdownCase{"Shutdowns", AckWith::Shutdown}),
                         [](const auto& info) { return std::string(info.param.name); });

// Messages of 60,000 bytes fill the pending queue's budget (1 MiB) and the next writers wait for
// room when the peer's SHUTDOWN comes: they are refused at once, as a write after the SHUTDOWN is,
// and their bytes leave the buffered amount; the messages queued before all reach the peer before
// the SHUTDOWN-ACK, and nothing else does.
TEST_F(ShuttingPeer, WritersWaitingForRoomAreRefusedAndWhatWasQueuedLeaves) {
  constexpr size_t kSize = 60000;
  auto s = assoc->open_stream(3, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(s);
  std::vector<Write> writes;
  for (int i = 0; i < 20; ++i) writes.push_back(spawn_write(h, *s, message("m" + std::to_string(i), kSize)));
  h.run_until([] { return false; }, std::chrono::milliseconds(10));
  ASSERT_FALSE(take());
  const size_t queued = writes_ok(writes);
  ASSERT_GT(queued, 0u);
  ASSERT_LT(queued, writes.size());
  for (size_t i = queued; i < writes.size(); ++i) ASSERT_FALSE(writes[i]->done) << i;
  EXPECT_EQ((*s)->buffered_amount(), writes.size() * kSize);
  peer->send(shutdown(highest));

  EXPECT_TRUE(h.run_until([&] { return std::all_of(writes.begin(), writes.end(), [](const Write& w) { return w->done; }); },
                          std::chrono::milliseconds(1)))
      << "writers still waiting after the peer's SHUTDOWN";
  for (size_t i = queued; i < writes.size(); ++i) {
    if (!writes[i]->done) continue;
    ASSERT_FALSE(*writes[i]->value) << i;
    EXPECT_EQ(writes[i]->value->error().kind(), Error::Kind::ErrPayloadDataStateNotExist);
  }
  EXPECT_LE((*s)->buffered_amount(), queued * kSize);
  EXPECT_GT((*s)->buffered_amount(), (queued - 1) * kSize);

  ASSERT_TRUE(ack_until_shutdown_ack(AckWith::Sack)) << seen.size() << " messages reached the peer";
  EXPECT_EQ(seen.size(), queued) << "messages that reached the peer before the SHUTDOWN-ACK";
  EXPECT_TRUE(seen.contains("m" + std::to_string(queued - 1)));
  EXPECT_EQ(writes_ok(writes), queued);
  EXPECT_EQ((*s)->buffered_amount(), 0u);
  peer->send(peer->packet(std::make_unique<ChunkShutdownComplete>()));
  ASSERT_TRUE(h.run_until([&] { return assoc->state() == AssociationState::Closed; }, std::chrono::seconds(1)));
  EXPECT_FALSE(assoc->close_error());
}

// A SHUTDOWN alone acknowledges the chunks in flight (no SACK before it): the SHUTDOWN-ACK goes at
// once, without waiting for a retransmission time-out, and nothing is sent again.
TEST_F(ShuttingPeer, ItsCumulativeAckSparesTheRetransmissionTimeout) {
  auto s = assoc->open_stream(3, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(s);
  for (int i = 0; i < 3; ++i) spawn_write(h, *s, message("m" + std::to_string(i)));
  auto sent = peer->data_within(std::chrono::milliseconds(10));
  ASSERT_EQ(sent.size(), 3u);
  const auto start = h.clock->now();
  peer->send(shutdown(sent.back()));
  ASSERT_TRUE(peer->wait_for<ChunkShutdownAck>(std::chrono::seconds(10)));
  EXPECT_LT(h.clock->now() - start, std::chrono::milliseconds(100));
  for (auto& p : peer->received) {
    for (auto& c : p.chunks) EXPECT_FALSE(c->as<ChunkPayloadData>()) << "DATA sent again";
  }
}

// The peer's SHUTDOWN says it sends nothing more: what arrived whole from it is final, even when
// the end fails later. Here the peer never answers our SHUTDOWN-ACK, and the association ends when
// the SHUTDOWN-ACK has been sent as often as it may (a failure). The reader of the stream the
// application holds reads both of its messages, then the failure; the stream the application had
// not accepted yet is still handed out and read; the message missing its end is not.
TEST_F(ShuttingPeer, WhatArrivedWholeIsReadWhenTheEndFailsAfterItsShutdown) {
  std::vector<Packet> in;
  in.push_back(peer->packet(peer->data(3, 0, "p0")));
  in.push_back(peer->packet(peer->data(3, 1, "p1")));
  in.push_back(peer->packet(peer->fragment(3, 2, 100, true, false)));
  peer->send_batch(std::move(in));
  auto held = accept_one();
  ASSERT_TRUE(held);
  ASSERT_EQ(held->stream_identifier(), 3);
  peer->send(peer->packet(peer->data(4, 0, "q0")));
  peer->send(shutdown(internal(*assoc).my_next_tsn.value() - 1));
  ASSERT_TRUE(peer->wait_for<ChunkShutdownAck>(std::chrono::seconds(1)));
  ASSERT_TRUE(h.run_until([&] { return assoc->state() == AssociationState::Closed; }, std::chrono::minutes(30)));
  ASSERT_TRUE(assoc->close_error());

  auto read_held = read_to_end(h, held);
  ASSERT_TRUE(h.run_until([&] { return read_held->done; }, std::chrono::seconds(1)));
  EXPECT_EQ(*read_held->value, (std::vector<std::string>{"p0", "p1"}));
  auto late = accept_one();
  ASSERT_TRUE(late) << "q0 was acknowledged and never handed out";
  EXPECT_EQ(late->stream_identifier(), 4);
  auto read_late = read_to_end(h, late);
  ASSERT_TRUE(h.run_until([&] { return read_late->done; }, std::chrono::seconds(1)));
  EXPECT_EQ(*read_late->value, std::vector<std::string>{"q0"});
  EXPECT_FALSE(accept_one());
}

// Our own two ends, 20 ms apart: A writes 200 messages, B reads 5 and closes its association (in
// order) while most of them still wait in A's queue. B reads all 200 before its stream ends, and
// every write of A's reports success.
TEST(PeerShutdownOwnEnds, TheClosingSideReadsEveryMessageWrittenBeforeItsClose) {
  Harness h;
  const testkit::LinkProfile path{.delay = std::chrono::milliseconds(20)};
  auto [a, b] = h.connect(path, path);
  ASSERT_TRUE(a && b);
  auto out = a->open_stream(3, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(out);
  std::vector<Write> writes;
  for (int i = 0; i < 200; ++i) {
    writes.push_back(spawn_write(h, *out, ResetFixture::message("m" + std::to_string(i))));
  }
  auto acc = testkit::spawn(h.io, b->accept_stream());
  ASSERT_TRUE(h.run_until([&] { return acc->done; }, std::chrono::seconds(5)));
  ASSERT_TRUE(*acc->value);
  auto in = *acc->value;
  std::vector<std::string> got;
  auto buf = std::make_shared<std::vector<uint8_t>>(2000);
  for (int i = 0; i < 5; ++i) {
    auto r = testkit::spawn(h.io, in->read_message(*buf));
    ASSERT_TRUE(h.run_until([&] { return r->done; }, std::chrono::seconds(5)));
    ASSERT_TRUE(*r->value && (**r->value).first > 0);
    got.push_back("m" + std::to_string(i));
  }
  auto closed = testkit::spawn(h.io, b->close());
  auto rest = read_to_end(h, in);
  ASSERT_TRUE(h.run_until([&] { return closed->done && rest->done && a->state() == AssociationState::Closed; },
                          std::chrono::seconds(30)));
  EXPECT_EQ(got.size() + rest->value->size(), 200u);
  if (!rest->value->empty()) {
    EXPECT_EQ(rest->value->back(), "m199");
  }
  EXPECT_EQ(writes_ok(writes), 200u);
  // (A may see B's connection close before B's SHUTDOWN-COMPLETE, which the link still delays.)
  EXPECT_FALSE(b->close_error()) << b->close_error()->message();
}

// How B's orderly end reaches A: whole, or without its last datagram (B's SHUTDOWN-COMPLETE is
// lost and B's connection closes, which A counts as a failure).
struct OrderlyEndCase {
  const char* name;
  bool shutdown_complete_lost;
};
void PrintTo(const OrderlyEndCase& c, std::ostream* os) { *os << c.name; }
struct OrderlyEnd : ::testing::TestWithParam<OrderlyEndCase> {};

// Our own two ends, one datagram lost: B writes b1 on 5 and closes it, A closes its side too, and
// B's answer "performed" to A's reset is lost. B's 5 is free: B opens it again, writes b2 (which A
// acknowledges and keeps aside, since its own reset of the first use is unanswered), writes c1 on
// 7 (which A's application holds and has not read) and closes its association. B's SHUTDOWN says
// it sends nothing more, so what A acknowledged is final however the end goes on: A's application
// reads c1, gets the second use of 5 at the end and reads b2.
TEST_P(OrderlyEnd, AUseKeptAsideIsHandedOutWhenThePeerEndsTheAssociation) {
  Harness h;
  auto responses_dropped = std::make_shared<int>(0);
  testkit::LinkProfile ba;
  ba.filter = [responses_dropped, complete_lost = GetParam().shutdown_complete_lost](std::span<const uint8_t> bytes) {
    auto p = Packet::unmarshal(util::Bytes::copy_from(bytes));
    if (!p) return true;
    for (auto& c : p->chunks) {
      if (complete_lost && c->as<ChunkShutdownComplete>()) return false;
      auto* rc = c->as<ChunkReconfig>();
      if (!rc || *responses_dropped > 0) continue;
      for (const Param* prm : {rc->param_a.get(), rc->param_b.get()}) {
        if (prm && prm->as<ParamReconfigResponse>()) {
          ++*responses_dropped;
          return false;
        }
      }
    }
    return true;
  };
  auto [a, b] = h.connect({}, ba);
  ASSERT_TRUE(a && b);
  auto b1 = b->open_stream(5, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(b1);
  spawn_write(h, *b1, ResetFixture::message("b1"));
  testkit::spawn(h.io, (*b1)->shutdown(Shutdown::Both));
  auto acc = testkit::spawn(h.io, a->accept_stream());
  ASSERT_TRUE(h.run_until([&] { return acc->done; }, std::chrono::seconds(5)));
  ASSERT_TRUE(*acc->value);
  auto first = read_to_end(h, *acc->value);
  ASSERT_TRUE(h.run_until([&] { return first->done; }, std::chrono::seconds(5)));
  EXPECT_EQ(*first->value, std::vector<std::string>{"b1"});
  testkit::spawn(h.io, (*acc->value)->shutdown(Shutdown::Both));
  ASSERT_TRUE(h.run_until([&] { return *responses_dropped > 0 && !b->has_stream(5); }, std::chrono::seconds(5)));
  ASSERT_TRUE(internal(*a).lifecycle.outstanding());  // A's reset waits for its answer

  auto b2 = b->open_stream(5, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(b2);
  auto w = spawn_write(h, *b2, ResetFixture::message("b2"));
  auto c = b->open_stream(7, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(c);
  auto wc = spawn_write(h, *c, ResetFixture::message("c1"));
  auto held = testkit::spawn(h.io, a->accept_stream());
  ASSERT_TRUE(h.run_until([&] { return w->done && wc->done && held->done && b->inflight_queue_length() == 0; },
                          std::chrono::milliseconds(200)));
  ASSERT_TRUE(*w->value && *wc->value);
  ASSERT_TRUE(*held->value);
  ASSERT_EQ((*held->value)->stream_identifier(), 7);
  ASSERT_TRUE(internal(*a).lifecycle.outstanding()) << "the test ends before A sends its reset again";
  auto closed = testkit::spawn(h.io, b->close());
  ASSERT_TRUE(h.run_until([&] { return closed->done && a->state() == AssociationState::Closed; }, std::chrono::seconds(10)));
  if (GetParam().shutdown_complete_lost) {
    EXPECT_TRUE(a->close_error()) << "A never learnt that its SHUTDOWN-ACK arrived";
  } else {
    EXPECT_FALSE(a->close_error()) << a->close_error()->message();
  }

  auto kept = read_to_end(h, *held->value);
  ASSERT_TRUE(h.run_until([&] { return kept->done; }, std::chrono::seconds(1)));
  EXPECT_EQ(*kept->value, std::vector<std::string>{"c1"}) << "the message of the use A's application holds";
  auto second = testkit::spawn(h.io, a->accept_stream());
  ASSERT_TRUE(h.run_until([&] { return second->done; }, std::chrono::seconds(1)));
  ASSERT_TRUE(*second->value) << "b2 was acknowledged and never handed out";
  EXPECT_EQ((*second->value)->stream_identifier(), 5);
  auto got = read_to_end(h, *second->value);
  ASSERT_TRUE(h.run_until([&] { return got->done; }, std::chrono::seconds(1)));
  EXPECT_EQ(*got->value, std::vector<std::string>{"b2"});
}

INSTANTIATE_TEST_SUITE_P(Ends, OrderlyEnd,
                         ::testing::Values(OrderlyEndCase{"Whole", false},
                                           OrderlyEndCase{"ShutdownCompleteLost", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
