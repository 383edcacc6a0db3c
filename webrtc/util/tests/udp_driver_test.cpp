// The socket driver over real loopback sockets: batches read in order with their senders, the
// flush after each batch, oversize datagrams dropped and counted, and reading handed back; and
// the rule for receive errors that every reader follows.
#include <cerrno>
#include <cstring>

#include "util/src/host_udp_conn.hpp"
#include "util/src/udp_driver.hpp"
#include "util/testkit/recording_sink.hpp"
#include "util/testkit/testkit.hpp"

namespace {

using util::HostUdpConn;
using util::SocketAddr;
namespace asio = boost::asio;

TEST(UdpDriver, HandsEveryWaitingDatagramToTheSinkInOrderThenFlushes) {
  asio::io_context io;
  const SocketAddr lo(asio::ip::make_address("127.0.0.1"), 0);
  auto a = *HostUdpConn::bind(io.get_executor(), lo);
  auto b = *HostUdpConn::bind(io.get_executor(), lo);
  const auto to = *b->local_addr();
  testkit::RecordingSink sink;
  ASSERT_TRUE(b->add_sink(&sink));

  // More than one recvmmsg batch, waiting before the first readiness callback runs (sent in
  // one handler, each at once).
  constexpr size_t kCount = util::UdpDriver::kBatch * 2 + 5;
  const std::vector<uint8_t> last{1, 2, 3};
  ASSERT_TRUE(testkit::run(io, [&]() -> util::awaitable<bool> {
    bool ok = true;
    for (size_t i = 0; i < kCount; ++i) {
      std::vector<uint8_t> d(100 + i, static_cast<uint8_t>(i));
      ok = ok && (co_await a->send_to(d, to)).value_or(0) == d.size();
    }
    std::vector<uint8_t> too_long(util::UdpDriver::kSlot + 1, 7);
    ok = ok && (co_await a->send_to(too_long, to)).has_value();
    ok = ok && (co_await a->send_to(last, to)).has_value();
    co_return ok;
  }));
  sink.wait_for(io, kCount + 1);

  ASSERT_EQ(sink.got.size(), kCount + 1);
  for (size_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(sink.got[i].bytes, std::vector<uint8_t>(100 + i, static_cast<uint8_t>(i))) << i;
    EXPECT_EQ(sink.got[i].from, *a->local_addr());
  }
  EXPECT_EQ(sink.got.back().bytes, last);  // the oversize one is gone, the next one is not
  // One turn took every waiting datagram before its flush, its only one.
  EXPECT_EQ(sink.flushes, std::vector<size_t>{kCount + 1});

  // Without a sink the socket is read with recv_from again.
  b->remove_sink(&sink);
  ASSERT_TRUE(a->try_send_to(last, to));
  auto r = testkit::run(io, [&]() -> util::awaitable<util::Result<std::pair<size_t, SocketAddr>>> {
    std::array<uint8_t, 16> buf{};
    co_return co_await b->recv_from(buf);
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, last.size());
  EXPECT_EQ(sink.got.size(), kCount + 1);
}

// The one rule for receive errors: a fatal one ends reading at once, per-datagram ones are
// borne without end, and only a bounded run of unknown ones in a row is borne.
TEST(UdpDriver, ReceiveErrorsEndReadingOnlyWhenFatalOrUnknownTooManyTimesInARow) {
  using util::ReceiveError;
  const std::pair<int, ReceiveError> cases[] = {
      {EBADF, ReceiveError::Fatal},
      {ENOTSOCK, ReceiveError::Fatal},
      {ECONNREFUSED, ReceiveError::PerDatagram},
      {EMSGSIZE, ReceiveError::PerDatagram},
      {EIO, ReceiveError::Unknown},
  };
  for (const auto& [error, kind] : cases) {
    SCOPED_TRACE(std::strerror(error));
    EXPECT_EQ(util::classify_receive_errno(error), kind);
    int run = 0;
    int borne = 0;
    while (borne < 1000 && util::continue_after_receive_error(kind, run)) ++borne;
    const int expected = kind == ReceiveError::Fatal ? 0
                         : kind == ReceiveError::PerDatagram ? 1000
                                                             : util::kMaxConsecutiveReceiveErrors - 1;
    EXPECT_EQ(borne, expected);
  }
}

// A socket whose last sink went away is not waited on: the runtime runs out of work while the
// socket stays open, and a sink set again (also before the stopped wait has ended) reads on.
TEST(UdpDriver, WithoutASinkNothingWaitsOnTheSocket) {
  const SocketAddr lo(asio::ip::make_address("127.0.0.1"), 0);
  for (const bool set_again_at_once : {false, true}) {
    SCOPED_TRACE(set_again_at_once ? "sink set again before the runtime ran" : "sink set again later");
    asio::io_context io;
    auto a = *HostUdpConn::bind(io.get_executor(), lo);
    auto b = *HostUdpConn::bind(io.get_executor(), lo);
    testkit::RecordingSink sink;
    ASSERT_TRUE(b->add_sink(&sink));
    b->remove_sink(&sink);
    if (!set_again_at_once) {
      io.poll();
      EXPECT_TRUE(io.stopped());
      io.restart();
    }
    ASSERT_TRUE(b->add_sink(&sink));
    const std::vector<uint8_t> d{4, 5, 6};
    ASSERT_TRUE(a->try_send_to(d, *b->local_addr()));
    sink.wait_for(io, 1);
    ASSERT_EQ(sink.got.size(), 1u);
    EXPECT_EQ(sink.got[0].bytes, d);
    b->remove_sink(&sink);
    io.restart();
    io.poll();
    EXPECT_TRUE(io.stopped());
  }
}

}  // namespace
