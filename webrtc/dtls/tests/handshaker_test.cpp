/*
 * Runs a client ConnInner's handshake on a virtual clock with a flight that never gets a usable
 * answer, checking its retransmission times, its overall time-out, and how it ends when reading
 * ends. The fixture places the connection on one end of an in-memory pipe and gives it a 1 s
 * retransmission interval. Each test spawns handshake_for_test and then moves the clock to resume
 * it.
 */
#include <gtest/gtest.h>

#include "dtls/src/conn/conn_inner.hpp"
#include "util/testkit/testkit.hpp"

using namespace std::chrono_literals;

namespace dtls {
namespace {

// A flight that sends one ClientHello and never hears an answer it can use.
class SilentFlight final : public Flight {
 public:
  explicit SilentFlight(bool retransmit) : retransmit_(retransmit) {}
  std::string to_string() const override { return "Flight 1"; }
  std::string debug() const override { return "Flight1"; }
  bool has_retransmit() const override { return retransmit_; }
  std::span<const HandshakeType> awaited_messages() const override { return {}; }
  // The flight always asks to keep waiting, so only a timer or the end of reading can move the
  // handshake on.
  awaitable<FlightResult<FlightPtr>> parse(FlightContext&) override { co_return flight_wait(); }
  awaitable<FlightResult<std::vector<Packet>>> generate(FlightContext&) override {
    HandshakeMessageClientHello ch;
    ch.compression_methods = {CompressionMethod::Null};
    std::vector<Packet> out;
    out.push_back(handshake_packet(std::move(ch)));
    co_return out;
  }

 private:
  bool retransmit_;
};

struct Handshaker : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>(io);

  std::shared_ptr<ConnInner> inner(std::shared_ptr<util::Conn> next, bool retransmit) {
    auto c = std::make_shared<ConnInner>();
    c->next = std::move(next);
    c->clock = clock;
    c->cfg.clock = clock;
    c->cfg.retransmit_interval = 1s;
    c->is_client = true;
    c->flight = std::make_unique<SilentFlight>(retransmit);
    return c;
  }
};

TEST_F(Handshaker, RetransmissionBacksOffAndTheHandshakeTimesOut) {
  std::vector<util::Duration> sent_at;
  auto start = clock->now();
  testkit::LinkProfile watch;
  watch.filter = [&](std::span<const uint8_t>) {
    sent_at.push_back(clock->now() - start);
    // Returning false drops the datagram after its send time is recorded, so no peer ever answers.
    return false;
  };
  auto pair = testkit::pipe(io.get_executor(), clock, watch);
  auto c = inner(pair.a, true);
  auto task = testkit::spawn(io, ConnInner::handshake_for_test(c));
  // The last send is at 63 s and the handshake gives up at 123 s, so 200 s is well past the
  // deadline.
  clock->advance(200s);
  ASSERT_TRUE(task->done);
  ASSERT_TRUE(task->value);
  ASSERT_FALSE(*task->value);
  EXPECT_EQ(task->value->error(), Error::Kind::ErrDeadlineExceeded);
  // Sent at 0, then after waits of 1, 2, 4, 8, 16 and 32 seconds; given up after 60 more.
  std::vector<util::Duration> want = {0s, 1s, 3s, 7s, 15s, 31s, 63s};
  EXPECT_EQ(sent_at, want);
  // The advance runs the clock the full 200 s even though the task ended earlier.
  EXPECT_EQ(clock->now() - start, 200s);
}

TEST_F(Handshaker, AFlightWithoutRetransmissionIsSentOnceAndStillTimesOut) {
  int sent = 0;
  testkit::LinkProfile watch;
  watch.filter = [&](std::span<const uint8_t>) {
    ++sent;
    return false;
  };
  auto pair = testkit::pipe(io.get_executor(), clock, watch);
  auto c = inner(pair.a, false);
  auto task = testkit::spawn(io, ConnInner::handshake_for_test(c));
  // Although only one datagram goes out, the time-out still comes after 122 s and by 124 s, the
  // same window as the 123 s above.
  clock->advance(122s);
  EXPECT_FALSE(task->done);
  clock->advance(2s);
  ASSERT_TRUE(task->done && task->value);
  EXPECT_EQ(task->value->error(), Error::Kind::ErrDeadlineExceeded);
  EXPECT_EQ(sent, 1);
}

TEST_F(Handshaker, TheEndOfReadingEndsTheHandshake) {
  auto pair = testkit::pipe(io.get_executor(), clock);
  auto c = inner(pair.a, true);
  auto task = testkit::spawn(io, ConnInner::handshake_for_test(c));
  clock->advance(500ms);
  EXPECT_FALSE(task->done);
  c->reader_done.cancel();
  // Cancelling reader_done is followed by a notify so the waiting handshake wakes up and sees that
  // reading has ended; settle then runs it without advancing time.
  c->handshake_notify.notify_one();
  clock->settle();
  ASSERT_TRUE(task->done && task->value);
  EXPECT_EQ(task->value->error(), Error::Kind::ErrAlertFatalOrClose);
}

}  // namespace
}  // namespace dtls
