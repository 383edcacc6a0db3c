/*
 * Exercises HostUdpConn, a UDP connection on a host socket, over both loopback families. Each
 * parameterized test binds fresh sockets on port 0 through the fixture and drives its coroutines
 * to completion on one io_context with testkit::run. The tests cover addressed and connected send
 * and receive, repeated close, datagrams longer than the buffer, a pending receive beside sends,
 * non-waiting sends through try_send_to, mapping of operating system failures, the as_any
 * downcast, IPv6-only binding, socket buffer sizes with their one-time warning, and cancellation
 * of a receive.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "util/src/host_udp_conn.hpp"
#include "util/testkit/testkit.hpp"
#include <boost/asio/ip/v6_only.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <sys/socket.h>

#include <fstream>

#include "util/src/log.hpp"

using namespace std::chrono_literals;
using util::awaitable;
using util::HostUdpConn;
using util::SocketAddr;
namespace asio = boost::asio;

namespace {

// Copies the characters of a string view into a byte vector, so "hello" becomes five bytes; tests
// use it both to build payloads and to compare what arrived.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Parameterized by a loopback address literal; every connection a test binds takes its executor
// from this io_context, so testkit::run on io drives all of their operations.
struct HostUdpConnTest : ::testing::TestWithParam<const char*> {
  asio::io_context io;
  // Port 0 lets the system choose a free port, so sockets in one test never clash; tests read the
  // chosen port back through local_addr.
  SocketAddr any_port() { return SocketAddr(asio::ip::make_address(GetParam()), 0); }
  std::shared_ptr<HostUdpConn> bind() {
    auto c = HostUdpConn::bind(io.get_executor(), any_port());
    // A failed bind becomes an exception, so the test stops at once instead of dereferencing an
    // empty result.
    if (!c) throw std::runtime_error(c.error().message());
    return *c;
  }
};

INSTANTIATE_TEST_SUITE_P(Loopback, HostUdpConnTest, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return info.index == 0 ? "v4" : "v6"; });

TEST_P(HostUdpConnTest, SendToAndRecvFromCarryOneDatagramWithItsSender) {
  auto a = bind();
  auto b = bind();
  testkit::run(io, [&]() -> awaitable<void> {
    auto payload = bytes("hello");
    auto sent = co_await a->send_to(payload, *b->local_addr());
    EXPECT_EQ(sent, 5u);
    std::array<uint8_t, 64> buf{};
    auto got = co_await b->recv_from(buf);
    EXPECT_TRUE(got.has_value());
    EXPECT_EQ(got->first, 5u);
    // The sender reported by recv_from equals a's bound address, port included.
    EXPECT_EQ(got->second, *a->local_addr());
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 5), payload);
  });
}

TEST_P(HostUdpConnTest, ConnectSetsThePeerButRemoteAddrStaysNone) {
  auto a = bind();
  auto b = bind();
  // A third socket whose datagram the connected socket must not deliver.
  auto stranger = bind();
  const auto port_before = a->local_addr()->port();
  EXPECT_FALSE(a->remote_addr());
  testkit::run(io, [&]() -> awaitable<void> {
    // Connecting neither rebinds the socket nor makes the peer visible through remote_addr, which
    // still reports none.
    EXPECT_TRUE(co_await a->connect(*b->local_addr()));
    EXPECT_FALSE(a->remote_addr());
    EXPECT_EQ(a->local_addr()->port(), port_before);
    // Only the peer's datagrams arrive on a connected socket.
    EXPECT_TRUE(co_await stranger->send_to(bytes("noise"), *a->local_addr()));
    // The stranger's "noise" went out first, so a's recv yielding the 4 bytes of "peer" shows the
    // connected socket dropped it.
    EXPECT_TRUE(co_await b->send_to(bytes("peer"), *a->local_addr()));
    std::array<uint8_t, 64> buf{};
    auto n = co_await a->recv(buf);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + 4), "peer");
    // send goes to the peer.
    EXPECT_EQ(co_await a->send(bytes("back")), 4u);
    // b sees the reply coming from a's bound address, so the plain send went to the connected
    // peer.
    auto got = co_await b->recv_from(buf);
    EXPECT_EQ(got->second, *a->local_addr());
  });
}

TEST_P(HostUdpConnTest, CloseSucceedsAndTheSocketStaysUsable) {
  auto a = bind();
  auto b = bind();
  testkit::run(io, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await a->close());
    EXPECT_TRUE(co_await a->close());
    // After two successful closes the socket still sends, and b receiving the 1 byte shows the
    // datagram left.
    EXPECT_EQ(co_await a->send_to(bytes("x"), *b->local_addr()), 1u);
    std::array<uint8_t, 8> buf{};
    EXPECT_EQ(co_await b->recv(buf), 1u);
  });
}

TEST_P(HostUdpConnTest, DatagramLongerThanTheBufferIsReportedAndConsumed) {
  auto a = bind();
  auto b = bind();
  testkit::run(io, [&]() -> awaitable<void> {
    // Two datagrams are queued in order, 10 bytes and then 3; the 4-byte buffer below is too small
    // for the first and large enough for the second.
    co_await a->send_to(bytes("0123456789"), *b->local_addr());
    co_await a->send_to(bytes("abc"), *b->local_addr());
    std::array<uint8_t, 4> small{};
    auto r = co_await b->recv_from(small);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().kind(), util::Error::Kind::Io);
      // The message carries the system's error text for a truncated datagram.
      EXPECT_EQ(r.error().message(), "io error: Message too long");
    }
    // The long datagram is gone; the next one arrives whole.
    auto n = co_await b->recv(small);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(std::string(small.begin(), small.begin() + 3), "abc");
  });
}

TEST_P(HostUdpConnTest, PendingReceiveDoesNotHoldUpASend) {
  auto a = bind();
  auto b = bind();
  std::array<uint8_t, 16> abuf{};
  // Starts a receive on a that stays pending until a datagram arrives; the handle's done and value
  // fields are read after the first run ends.
  auto pending = testkit::spawn(io, [&]() -> awaitable<util::Result<size_t>> { return a->recv(abuf); });
  testkit::run(io, [&]() -> awaitable<void> {
    EXPECT_EQ(co_await a->send_to(bytes("out"), *b->local_addr()), 3u);
    std::array<uint8_t, 16> buf{};
    auto got = co_await b->recv_from(buf);
    EXPECT_EQ(got->first, 3u);
    // a's receive is still waiting after its own send completed, so the send did not queue behind
    // it.
    EXPECT_FALSE(pending->done);
    // b's 4-byte "in!!" is what completes the pending receive.
    co_await b->send_to(bytes("in!!"), *a->local_addr());
  });
  testkit::run(io, [&]() -> awaitable<void> {
    while (!pending->done) co_await util::system_clock()->sleep(1ms);
  });
  // value holds the receive's Result, whose count is the 4 bytes b sent.
  EXPECT_EQ(pending->value->value(), 4u);
}

// Datagrams sent without waiting go out in batches: every one arrives, in the order of the
// calls, with an awaited send in the middle keeping its place; one the system refuses inside a
// batch (a port of 0) is counted and costs no other datagram.
TEST_P(HostUdpConnTest, ImmediateSendsLeaveInOrderAroundAwaitedOnesAndARefusedOneIsLostAlone) {
  auto a = bind();
  auto b = bind();
  const auto to = *b->local_addr();
  // The same address with port 0, a destination the system refuses when the datagram is sent.
  const SocketAddr nowhere(to.address(), 0);
  constexpr size_t kCount = 100;  // three full batches and a rest
  // Datagram i is 50 + i bytes, each set to i, so any reordering or mix-up shows in content and
  // length; datagram 99 is 149 bytes of 99.
  auto datagram = [](size_t i) { return std::vector<uint8_t>(50 + i, static_cast<uint8_t>(i)); };
  testkit::run(io, [&]() -> awaitable<void> {
    for (size_t i = 0; i < kCount; ++i) {
      const auto d = datagram(i);
      // At i == 40 an awaited send_to goes between queued ones, and the receive loop expects it as
      // the 41st datagram.
      if (i == 40) {
        EXPECT_EQ(co_await a->send_to(d, to), d.size());
      } else {
        auto r = a->try_send_to(d, to);
        // try_send_to's result is nested: the test needs the outer and the inner result to hold
        // and the innermost value to equal the datagram's size.
        EXPECT_TRUE(r && *r && **r == d.size()) << i;
      }
      if (i == 70) {
        // An extra datagram after the 71st is taken without error; it never reaches b, so b still
        // gets exactly kCount datagrams, and it alone is counted by refused_after_send.
        auto r = a->try_send_to(d, nowhere);
        EXPECT_TRUE(r && *r) << "taken, and refused when its batch goes";
      }
    }
    std::vector<uint8_t> buf(2048);
    for (size_t i = 0; i < kCount; ++i) {
      auto got = co_await b->recv_from(buf);
      EXPECT_TRUE(got);
      // Breaking on the first failure stops the loop from reading further datagrams in the wrong
      // order.
      if (!got) break;
      EXPECT_EQ(got->second, *a->local_addr());
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(got->first)), datagram(i)) << i;
    }
  });
  EXPECT_EQ(a->refused_after_send(), 1u);
  // What the system refuses on its face is still reported to the caller.
  const std::vector<uint8_t> too_long(70000, 1);
  auto r = a->try_send_to(too_long, to);
  ASSERT_TRUE(r);
  // The outer result holds but the inner one is an error: this refusal comes back to the caller
  // instead of being counted.
  EXPECT_FALSE(*r);
}

TEST_P(HostUdpConnTest, OperatingSystemFailuresAreIoErrors) {
  auto a = bind();
  // The same address again.
  auto again = HostUdpConn::bind(io.get_executor(), *a->local_addr());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), util::Error::Kind::Io);
  EXPECT_EQ(again.error().io_error()->kind(), util::IoKind::AddrInUse);
  testkit::run(io, [&]() -> awaitable<void> {
    // send without a peer.
    auto r = co_await a->send(bytes("x"));
    EXPECT_FALSE(r.has_value());
    if (!r) {
      EXPECT_EQ(r.error().kind(), util::Error::Kind::Io);
    }
  });
}

TEST(HostUdpConn, AsAnyRecoversTheHostConnectionOnly) {
  asio::io_context io;
  auto c = HostUdpConn::bind(io.get_executor(), SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  ASSERT_TRUE(c);
  std::shared_ptr<util::Conn> conn = *c;
  // as_any on the base Conn pointer lets dynamic_cast recover the concrete HostUdpConn, whose
  // socket is still open.
  auto* host = dynamic_cast<HostUdpConn*>(conn->as_any());
  ASSERT_NE(host, nullptr);
  EXPECT_TRUE(host->socket().is_open());
  auto pipe = testkit::pipe(io.get_executor(), std::make_shared<util::VirtualClock>(io));
  // A testkit pipe end is a different Conn, so the same cast gives null.
  EXPECT_EQ(dynamic_cast<HostUdpConn*>(pipe.a->as_any()), nullptr);
}

TEST(HostUdpConn, Ipv6SocketsAreIpv6Only) {
  asio::io_context io;
  auto c = HostUdpConn::bind(io.get_executor(), SocketAddr(asio::ip::address_v6::any(), 0));
  ASSERT_TRUE(c);
  asio::ip::v6_only opt;
  (*c)->socket().get_option(opt);
  // A socket bound on the IPv6 unspecified address has IPV6_V6ONLY set, so it does not also take
  // IPv4-mapped traffic.
  EXPECT_TRUE(opt.value());
}

// Reads the first integer from a proc file; an unreadable file or non-number leaves 0, which the
// ASSERT_GT on rmem_max then catches.
int read_sysctl(const char* path) {
  std::ifstream f(path);
  int v = 0;
  f >> v;
  return v;
}

// Bound sockets ask for large buffers; the kernel caps them at its maxima and reports twice what
// it grants. A request beyond the maxima is reported, once.
TEST(HostUdpConn, BoundSocketsGetLargeBuffersAndAShortGrantIsReportedOnce) {
  const int rmem_max = read_sysctl("/proc/sys/net/core/rmem_max");
  const int wmem_max = read_sysctl("/proc/sys/net/core/wmem_max");
  ASSERT_GT(rmem_max, 0);
  asio::io_context io;
  auto c = *HostUdpConn::bind(io.get_executor(), SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  // The kernel's own figures (Asio's option halves them on Linux).
  int rcv = 0, snd = 0;
  // One length serves both calls since both options are plain ints.
  socklen_t len = sizeof rcv;
  ASSERT_EQ(::getsockopt(c->socket().native_handle(), SOL_SOCKET, SO_RCVBUF, &rcv, &len), 0);
  ASSERT_EQ(::getsockopt(c->socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &snd, &len), 0);
  // The kernel grants the smaller of the request and its maximum and reports double; with rmem_max
  // at 1000000 and a larger request, rcv reads 2000000.
  EXPECT_EQ(rcv, 2 * std::min(util::kUdpSocketBufferBytes, rmem_max));
  EXPECT_EQ(snd, 2 * std::min(util::kUdpSocketBufferBytes, wmem_max));
  if (rmem_max >= (1 << 20)) {
    // When the system allows 1 MiB, the reported 2 << 20 means at least 1 MiB was granted.
    EXPECT_GE(rcv, 2 << 20);
  }

  auto log = util::log::get("util::host_udp_conn");
  // Captures up to 16 formatted lines at warn level; the sink and the level are restored after the
  // two calls.
  auto ring = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  const auto level = log->level();
  log->set_level(spdlog::level::warn);
  log->sinks().push_back(ring);
  // Exceeds both maxima by 1 MiB, so both grants fall short on each call.
  const int huge = std::max(rmem_max, wmem_max) + (1 << 20);
  for (int i = 0; i < 2; ++i) {
    auto got = util::set_socket_buffers(c->socket(), huge);
    // set_socket_buffers returns the kernel's doubled figures, capped at the maxima.
    EXPECT_EQ(got.receive, 2 * rmem_max);
    EXPECT_EQ(got.send, 2 * wmem_max);
  }
  log->sinks().pop_back();
  log->set_level(level);
  const auto lines = ring->last_formatted();
  // Sockets bound with the default request only warn when the maxima are below it.
  if (rmem_max >= util::kUdpSocketBufferBytes && wmem_max >= util::kUdpSocketBufferBytes) {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("UDP socket buffers smaller than asked"), std::string::npos) << lines[0];
  } else {
    EXPECT_LE(lines.size(), 1u);
  }
}

TEST(HostUdpConn, CancelledReceiveEndsByCancellation) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::io_context io;
  auto c = *HostUdpConn::bind(io.get_executor(), SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
  testkit::run(io, [&]() -> awaitable<void> {
    std::array<uint8_t, 8> buf{};
    auto r = co_await (c->recv(buf) || util::system_clock()->sleep(5ms));
    // Nothing is sent to c, so the 5 ms sleep wins the race with index 1 and the receive is
    // cancelled.
    EXPECT_EQ(r.index(), 1u);
  });
}

}  // namespace
