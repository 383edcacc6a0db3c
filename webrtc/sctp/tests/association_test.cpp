/*
 * Tests an SCTP association end to end over simulated links: the handshake, how a failing read or
 * write on the underlying connection ends pending stream reads, an abandoned client creation that
 * detaches from its link, and bulk transfer over links that lose, reorder, duplicate or cap
 * datagrams. Each test builds a Harness, spawns coroutines on its io context, and drives the
 * simulated clock with run_until or settle until a condition holds. Message content is regenerated
 * from (stream, index) on the receiving side, so the reader can check every byte without a copy of
 * what was sent.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <set>

#include "sctp/tests/harness.hpp"

using namespace sctp;
using namespace sctp_test;

namespace {

// Deterministic message content: its length and bytes follow from (stream, index).
std::vector<uint8_t> message_bytes(uint16_t stream, uint32_t index, size_t max_len) {
  // Mixes stream and index into the starting state, so every (stream, index) pair yields its own
  // length and bytes.
  uint32_t x = (stream + 1) * 2654435761u ^ (index * 40503u + 17);
  // The length runs from 4 to max_len + 3 bytes, e.g. up to 2,003 with kMaxLen 2000; the minimum
  // of 4 keeps room for the index header.
  size_t len = 4 + (x % max_len);
  std::vector<uint8_t> v(len);
  for (size_t i = 0; i < len; ++i) {
    // Linear congruential step; each byte takes bits 16 to 23 of the new state.
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>(x >> 16);
  }
  // The index travels in the first bytes so that the reader can check it.
  for (size_t i = 0; i < 4 && i < len; ++i) v[i] = static_cast<uint8_t>(index >> (8 * i));
  return v;
}

// Inverse of the index header: reassembles up to four bytes little-endian, e.g. bytes 0x39 0x30 0
// 0 give 12345.
uint32_t index_of(std::span<const uint8_t> m) {
  uint32_t idx = 0;
  for (size_t i = 0; i < 4 && i < m.size(); ++i) idx |= uint32_t{m[i]} << (8 * i);
  return idx;
}

// Starts reading one message of up to 1,500 bytes from the stream.
auto read_message(Harness& h, std::shared_ptr<Stream> st) {
  // The lambda holds the stream's shared_ptr and owns the 1,500-byte buffer in its frame, so both
  // outlive the caller while the read is pending.
  return testkit::spawn(h.io, [st]() -> awaitable<Result<std::pair<size_t, PayloadProtocolIdentifier>>> {
    std::vector<uint8_t> buf(1500);
    co_return co_await st->read_message(buf);
  });
}

TEST(Association, HandshakeWithInitCollision) {
  Harness h;
  auto [a, b] = h.connect();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->state(), AssociationState::Established);
  EXPECT_EQ(b->state(), AssociationState::Established);
  // A zero tag would mean no tag was chosen during the handshake.
  EXPECT_NE(internal(*a).my_verification_tag, 0u);
  // Each side's peer tag must be exactly the tag the other side chose for itself.
  EXPECT_EQ(internal(*a).peer_verification_tag, internal(*b).my_verification_tag);
  EXPECT_EQ(internal(*b).peer_verification_tag, internal(*a).my_verification_tag);
  EXPECT_TRUE(internal(*a).use_forward_tsn);
  // Expects the advertised receive window of 2,097,152 bytes.
  EXPECT_EQ(internal(*a).rwnd, 2097152u);
  h.close(a);
  h.close(b);
  // Lets the shutdown exchange finish on the simulated clock before checking that both
  // associations let go of their links.
  h.clock->settle();
  EXPECT_TRUE(a->unbound());
  EXPECT_TRUE(b->unbound());
}

TEST(Association, FailedReadOfTheConnectionEndsStreamsWithThatFailureAsCause) {
  Harness h;
  auto link = h.link();
  auto [a, b] = h.connect_over(link.a, link.b);
  ASSERT_TRUE(a && b);
  auto st = a->open_stream(1, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(st);
  auto read = read_message(h, *st);
  // The peer's end goes away under the association: its reads fail.
  testkit::run(h.io, link.b->close());
  ASSERT_TRUE(h.run_until([&] { return read->done; }));
  // The task produced a value, and that value is an error rather than a message.
  ASSERT_TRUE(read->value && !*read->value);
  const Error& e = read->value->error();
  EXPECT_EQ(e, Error::Kind::ErrNetConnReadError);
  EXPECT_EQ(e.message(), "Net Conn read error");
  ASSERT_NE(e.cause(), nullptr);
  // The cause carries the connection's own failure, not just the association-level kind.
  EXPECT_EQ(e.cause()->debug(), "ErrUseClosedNetworkConn");
  h.close(a);
  h.close(b);
}

// An association whose creation is abandoned half-way (its task cancelled while the peer never
// answers) leaves the link no pointer to it: a packet that comes later stays with the link.
TEST(Association, AnAbandonedCreationUnbindsFromTheLink) {
  using namespace boost::asio::experimental::awaitable_operators;
  Harness h;
  auto link = h.link();
  // Races client creation against a one-second simulated sleep; nobody runs a server on link.b, so
  // only the sleep can finish, and the creation task is cancelled.
  auto gave_up = testkit::spawn(h.io, [&]() -> awaitable<bool> {
    auto creating = Association::client(h.config(link.a, "a"));
    auto waiting = h.clock->sleep(1s);
    auto r = co_await (std::move(creating) || std::move(waiting));
    // Index 1 of the variant means the sleep won.
    co_return r.index() == 1;
  });
  ASSERT_TRUE(h.run_until([&] { return gave_up->done; }));
  ASSERT_TRUE(gave_up->value && *gave_up->value);
  // Forty bytes sent from the far end after creation was abandoned; if the association were still
  // bound, it would consume them.
  std::vector<uint8_t> junk(40, 7);
  testkit::spawn(h.io, link.b->send(junk));
  h.clock->settle();
  auto got = testkit::spawn(h.io, [&]() -> awaitable<size_t> {
    std::vector<uint8_t> buf(100);
    // Reading the link directly gets the whole 40-byte datagram only if nothing else took it.
    auto n = co_await link.a->recv(buf);
    co_return n ? *n : 0;
  });
  h.clock->settle();
  ASSERT_TRUE(got->done);
  EXPECT_EQ(*got->value, junk.size());
}

// A connection that passes everything through to a pipe end until told to fail its sends.
struct FailingSends final : util::Conn {
  std::shared_ptr<util::Conn> inner;
  bool fail = false;
  explicit FailingSends(std::shared_ptr<util::Conn> c) : inner(std::move(c)) {}
  // Every refused send returns the same network_unreachable io error, which the test later
  // compares by message.
  util::Result<size_t> refused() const {
    return std::unexpected(util::Error::io(std::make_error_code(std::errc::network_unreachable)));
  }
  awaitable<util::Result<void>> connect(util::SocketAddr a) override { co_return co_await inner->connect(a); }
  awaitable<util::Result<size_t>> recv(std::span<uint8_t> b) override { co_return co_await inner->recv(b); }
  awaitable<util::Result<std::pair<size_t, util::SocketAddr>>> recv_from(std::span<uint8_t> b) override {
    co_return co_await inner->recv_from(b);
  }
  awaitable<util::Result<size_t>> send(std::span<const uint8_t> d) override {
    if (fail) co_return refused();
    co_return co_await inner->send(d);
  }
  awaitable<util::Result<size_t>> send_to(std::span<const uint8_t> d, util::SocketAddr t) override {
    if (fail) co_return refused();
    co_return co_await inner->send_to(d, t);
  }
  std::optional<util::Result<size_t>> try_send(std::span<const uint8_t> d) override {
    if (fail) return refused();
    return inner->try_send(d);
  }
  // Delegating the sink keeps inbound packets flowing to the association even while sends fail.
  bool set_sink(util::PacketSink* upper) override { return inner->set_sink(upper); }
  util::Result<util::SocketAddr> local_addr() const override { return inner->local_addr(); }
  std::optional<util::SocketAddr> remote_addr() const override { return inner->remote_addr(); }
  awaitable<util::Result<void>> close() override { co_return co_await inner->close(); }
};

TEST(Association, FailedWriteOfTheConnectionEndsStreamsWithThatFailureAsCause) {
  Harness h;
  auto link = h.link();
  auto failing = std::make_shared<FailingSends>(link.a);
  auto [a, b] = h.connect_over(failing, link.b);
  ASSERT_TRUE(a && b);
  auto st = a->open_stream(1, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(st);
  auto read = read_message(h, *st);
  failing->fail = true;
  util::Bytes msg(std::vector<uint8_t>{1, 2, 3});
  (void)testkit::run(h.io, (*st)->write_message(std::move(msg), PayloadProtocolIdentifier::Binary));
  ASSERT_TRUE(h.run_until([&] { return read->done; }));
  ASSERT_TRUE(read->value && !*read->value);
  const Error& e = read->value->error();
  EXPECT_EQ(e, Error::Kind::ErrNetConnWriteError);
  ASSERT_NE(e.cause(), nullptr);
  // The cause is compared by message with a freshly built copy of the refused error.
  EXPECT_EQ(e.cause()->message(), util::Error::io(std::make_error_code(std::errc::network_unreachable)).message());
  h.close(a);
  h.close(b);
}

// One link condition; loss, reorder and duplicate are probabilities applied on both directions.
struct TransferCase {
  const char* name;
  double loss;
  double reorder;
  double duplicate;
  // Datagrams the link holds in flight before it refuses more for now (0: no limit): the
  // association keeps what the link cannot take and sends it, in order, once it has room.
  size_t capacity = 0;
};

// Lets gtest print a failing parameter by its name.
void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class Transfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(Transfer, TenThousandMessagesOnFourStreamsArriveByteExact) {
  const auto tc = GetParam();
  Harness h;
  // The two directions use different seeds, so their losses and reorderings differ; each datagram
  // is delayed 5 ms.
  testkit::LinkProfile ab{.loss = tc.loss, .duplicate = tc.duplicate, .reorder = tc.reorder, .delay = 5ms, .seed = 11,
                          .capacity = tc.capacity};
  testkit::LinkProfile ba{.loss = tc.loss, .duplicate = tc.duplicate, .reorder = tc.reorder, .delay = 5ms, .seed = 23,
                          .capacity = tc.capacity};
  auto [a, b] = h.connect(ab, ba);
  ASSERT_TRUE(a && b);

  constexpr int kStreams = 4;
  // Four streams of 2,500 messages each give the 10,000 messages.
  constexpr uint32_t kPerStream = 2500;
  constexpr size_t kMaxLen = 2000;  // one or two fragments
  std::array<uint32_t, kStreams> sent{};
  std::array<std::vector<uint32_t>, kStreams> got;
  std::array<bool, kStreams> reader_done{};
  // Counts received messages whose bytes differ from what message_bytes regenerates for their
  // index.
  int mismatches = 0;
  std::array<std::shared_ptr<Stream>, kStreams> senders;

  for (uint16_t s = 0; s < kStreams; ++s) {
    auto st = a->open_stream(s, PayloadProtocolIdentifier::Binary);
    ASSERT_TRUE(st);
    senders[s] = *st;
    (*st)->set_reliability_params(s >= 2, ReliabilityType::Reliable, 0);
    // One writer per stream; it stops at the first failed write, and sent records how far it got.
    testkit::spawn(h.io, [&, s, st = *st]() -> awaitable<bool> {
      for (uint32_t i = 0; i < kPerStream; ++i) {
        auto m = message_bytes(s, i, kMaxLen);
        auto r = co_await st->write_message(util::Bytes(std::move(m)), PayloadProtocolIdentifier::Binary);
        if (!r) co_return false;
        ++sent[s];
      }
      co_return true;
    });
  }
  // Accepts exactly four streams and starts a reader for each, indexed by the stream identifier.
  testkit::spawn(h.io, [&]() -> awaitable<bool> {
    for (int n = 0; n < kStreams; ++n) {
      auto st = co_await b->accept_stream();
      if (!st) co_return false;
      testkit::spawn(h.io, [&, st]() -> awaitable<bool> {
        // Large enough for any single message here.
        std::vector<uint8_t> buf(70000);
        uint16_t s = st->stream_identifier();
        while (got[s].size() < kPerStream) {
          auto r = co_await st->read_message(buf);
          // An error or an empty read ends this reader early; the size checks below then report
          // the shortfall.
          if (!r || r->first == 0) break;
          auto msg = std::span<const uint8_t>(buf.data(), r->first);
          uint32_t idx = index_of(msg);
          auto want = message_bytes(s, idx, kMaxLen);
          if (want.size() != msg.size() || !std::equal(want.begin(), want.end(), msg.begin())) ++mismatches;
          // The index is recorded even for a mismatch, so order and count are checked separately
          // from content.
          got[s].push_back(idx);
        }
        reader_done[s] = true;
        co_return true;
      });
    }
    co_return true;
  });

  // Bounded by two simulated hours; on timeout the message shows how many messages each stream
  // received.
  ASSERT_TRUE(h.run_until([&] { return std::all_of(reader_done.begin(), reader_done.end(), [](bool d) { return d; }); },
                          std::chrono::hours(2)))
      << "received " << got[0].size() << " " << got[1].size() << " " << got[2].size() << " " << got[3].size();
  EXPECT_EQ(mismatches, 0);
  for (uint16_t s = 0; s < kStreams; ++s) {
    ASSERT_EQ(got[s].size(), kPerStream) << "stream " << s;
    if (s < 2) {
      // Ordered streams must deliver indices 0 to 2,499 exactly in sequence.
      for (uint32_t i = 0; i < kPerStream; ++i) ASSERT_EQ(got[s][i], i) << "ordered stream " << s;
    } else {
      // Unordered streams may reorder, but 2,500 distinct indices out of 2,500 received rules out
      // duplicates.
      std::set<uint32_t> uniq(got[s].begin(), got[s].end());
      EXPECT_EQ(uniq.size(), kPerStream) << "unordered stream " << s;
    }
  }
  // With loss configured, recovery must have used fast retransmit or a T3 timeout at least once.
  if (tc.loss > 0) {
    EXPECT_GT(a->stats().n_fast_retrans + a->stats().n_t3_timeouts, 0u);
  }
  // Once everything is acknowledged, each stream got back exactly what it wrote, whichever
  // streams shared the acknowledging SACKs.
  ASSERT_TRUE(h.run_until([&] { return a->inflight_queue_length() == 0; }, std::chrono::minutes(5)));
  for (uint16_t s = 0; s < kStreams; ++s) EXPECT_EQ(senders[s]->buffered_amount(), 0u) << "stream " << s;
  h.close(a);
  h.close(b);
}

// Five link conditions; the narrow cases cap the link at four datagrams in flight, with and
// without loss.
INSTANTIATE_TEST_SUITE_P(Links, Transfer,
                         ::testing::Values(TransferCase{"clean", 0, 0, 0}, TransferCase{"loss1", 0.01, 0.01, 0.01},
                                           TransferCase{"loss5", 0.05, 0.02, 0.02},
                                           TransferCase{"narrow", 0, 0, 0, 4}, TransferCase{"narrowLoss1", 0.01, 0.01, 0.01, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
