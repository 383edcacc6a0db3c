// The UDP multiplexer over real sockets on loopback: routing by address and by USERNAME, route
// take-over, close, and IPv4-mapped sources on a dual-stack socket.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <map>

#include "agent_fixture.hpp"
#include "ice/src/udp_mux/udp_mux.hpp"
#include "util/src/host_udp_conn.hpp"
#include "util/testkit/recording_sink.hpp"
#include <boost/asio/ip/v6_only.hpp>

using namespace icetest;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

struct MuxFixture {
  boost::asio::io_context io;
  std::shared_ptr<UdpMuxSocket> mux;
  std::shared_ptr<util::HostUdpConn> client;
  util::SocketAddr mux_addr;
  // What each connection got, by ufrag: a test sink is its reader.
  std::map<std::string, std::unique_ptr<testkit::RecordingSink>> sinks;

  MuxFixture() {
    auto sock = util::HostUdpConn::bind(io.get_executor(), util::SocketAddr(ip("127.0.0.1"), 0));
    EXPECT_TRUE(sock);
    mux_addr = *(*sock)->local_addr();
    mux = UdpMuxSocket::create(*sock);
    client = *util::HostUdpConn::bind(io.get_executor(), util::SocketAddr(ip("127.0.0.1"), 0));
  }
  ~MuxFixture() {
    testkit::run(io, [&]() -> awaitable<bool> {
      (void)co_await mux->close();
      co_return true;
    });
    io.restart();
    io.poll();
  }
  // The connection of a ufrag, with a test sink bound on first use.
  std::shared_ptr<UdpMuxConn> conn(const std::string& ufrag) {
    auto c = testkit::run(io, mux->get_conn(ufrag));
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    auto& sink = sinks[ufrag];
    if (!sink) {
      sink = std::make_unique<testkit::RecordingSink>();
      EXPECT_TRUE((*c)->add_sink(sink.get()));
    }
    return *c;
  }
  void client_send(std::vector<uint8_t> b) {
    testkit::run(io, [&, b]() -> awaitable<bool> {
      co_return (co_await client->send_to(b, mux_addr)).has_value();
    });
  }
  // The next datagram the connection's sink gets within a short while, or none.
  std::optional<std::pair<std::vector<uint8_t>, util::SocketAddr>> next(const std::shared_ptr<UdpMuxConn>& c,
                                                                         std::chrono::milliseconds within = 300ms) {
    auto& sink = *sinks.at(c->ufrag());
    if (!sink.wait_for(io, 1, within)) return std::nullopt;
    auto d = std::move(sink.got.front());
    sink.got.pop_front();
    return std::pair{std::move(d.bytes), d.from.value_or(util::SocketAddr())};
  }
  // The next datagram the client reads within a short while, or none.
  std::optional<std::pair<std::vector<uint8_t>, util::SocketAddr>> client_next(std::chrono::milliseconds within = 300ms) {
    auto c = client;
    return testkit::run(io, [&]() -> awaitable<std::optional<std::pair<std::vector<uint8_t>, util::SocketAddr>>> {
      std::vector<uint8_t> buf(9000);
      auto r = co_await (c->recv_from(buf) || util::system_clock()->sleep(within));
      if (r.index() != 0 || !std::get<0>(r)) co_return std::nullopt;
      auto [n, from] = *std::get<0>(r);
      co_return std::pair{std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(n)), from};
    });
  }
};

}  // namespace

TEST(UdpMux, RoutesByUsernameThenByAddress) {
  MuxFixture f;
  auto x = f.conn("abcd");
  auto y = f.conn("wxyz");
  EXPECT_EQ(f.conn("abcd"), x);  // the same connection, no second one
  EXPECT_EQ(f.mux->conn_count(), 2u);
  auto client_addr = *f.client->local_addr();

  // USERNAME abcd:efgh, and abcd without a colon, reach abcd.
  for (const char* user : {"abcd:efgh", "abcd"}) {
    f.client_send(stun_with_username(user));
    auto got = f.next(x);
    ASSERT_TRUE(got) << user;
    EXPECT_EQ(got->second, client_addr);
    EXPECT_FALSE(f.next(y, 50ms)) << user;
  }
  // Not STUN, from an address nobody sent to: dropped. A 19-byte datagram with the cookie
  // is not STUN either.
  f.client_send({1, 2, 3});
  std::vector<uint8_t> cookie19(19, 0);
  util::store_be32(cookie19.data() + 4, 0x2112A442);
  f.client_send(cookie19);
  EXPECT_FALSE(f.next(x, 50ms));
  EXPECT_FALSE(f.next(y, 50ms));

  // Once x sent to the client, the client's datagrams go to x, whatever their USERNAME.
  std::vector<uint8_t> hi{'h', 'i'};
  EXPECT_TRUE(testkit::run(f.io, x->send_to(hi, client_addr)));
  EXPECT_EQ(f.mux->conn_for_address(client_addr), x);
  auto quick = x->try_send_to(hi, client_addr);
  ASSERT_TRUE(quick && *quick);
  f.client_send(stun_with_username("wxyz:1234"));
  EXPECT_TRUE(f.next(x));
  f.client_send({9, 9});
  auto data = f.next(x);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->first, (std::vector<uint8_t>{9, 9}));

  // y takes the address over.
  EXPECT_TRUE(testkit::run(f.io, y->send_to(hi, client_addr)));
  EXPECT_EQ(f.mux->conn_for_address(client_addr), y);
  EXPECT_FALSE(x->addresses().contains(client_addr));  // x no longer speaks for the address
  f.client_send({7});
  EXPECT_TRUE(f.next(y));

  // Removing y removes its routes; an unknown ufrag changes nothing.
  testkit::run(f.io, f.mux->remove_conn("nobody"));
  EXPECT_EQ(f.mux->conn_count(), 2u);
  testkit::run(f.io, f.mux->remove_conn("wxyz"));
  EXPECT_EQ(f.mux->conn_for_address(client_addr), nullptr);
  EXPECT_EQ(f.mux->conn_count(), 1u);
}

TEST(UdpMux, ClosedConnectionLeavesNoRouteAndRefusesToSend) {
  MuxFixture f;
  auto x = f.conn("abcd");
  auto client_addr = *f.client->local_addr();
  std::vector<uint8_t> hi{'h', 'i'};
  EXPECT_TRUE(testkit::run(f.io, x->send_to(hi, client_addr)));
  // The close itself ends the registration, before anything else runs.
  x->close_now();
  EXPECT_EQ(f.mux->conn_for_address(client_addr), nullptr);
  EXPECT_EQ(f.mux->conn_count(), 0u);
  EXPECT_TRUE(testkit::run(f.io, x->close()));  // a second close succeeds too
  // Neither the route nor the USERNAME reaches the closed connection.
  f.client_send({7});
  f.client_send(stun_with_username("abcd:z"));
  EXPECT_FALSE(f.next(x, 50ms));
  auto r = testkit::run(f.io, x->send_to(hi, client_addr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), util::Error::Kind::ErrUseClosedNetworkConn);
  // Its datagrams go to sinks: a connection read directly has nothing to give.
  std::vector<uint8_t> buf(100);
  EXPECT_EQ(testkit::run(f.io, x->recv_from(buf)).error().message(), "io error: Not applicable");
  EXPECT_EQ(testkit::run(f.io, x->recv(buf)).error().message(), "io error: Not applicable");
  EXPECT_FALSE(x->remote_addr());
}

// A connection's registration lives in the multiplexer's tables alone: getting a connection and
// closing it leave nothing to run, and the multiplexer goes away with its last holder.
TEST(UdpMux, ConnectionsLeaveNothingRunning) {
  boost::asio::io_context io;
  auto clock = std::make_shared<util::VirtualClock>(io);
  auto link = testkit::pipe(io.get_executor(), clock);
  auto mux = UdpMuxSocket::create(link.a);
  auto x = *testkit::run(io, mux->get_conn("abcd"));
  auto y = *testkit::run(io, mux->get_conn("wxyz"));
  io.restart();
  EXPECT_EQ(io.poll(), 0u);
  x->close_now();
  EXPECT_EQ(mux->conn_count(), 1u);
  io.restart();
  EXPECT_EQ(io.poll(), 0u);
  std::weak_ptr<UdpMuxSocket> held = mux;
  mux.reset();
  EXPECT_TRUE(held.expired());
  y->close_now();  // its multiplexer is gone: nothing to tell
  EXPECT_TRUE(y->is_closed());
}

// try_send_to sends at once, the first send to an address too, registering its route (its
// replies come to the connection that sent); a closed connection refuses.
TEST(UdpMux, TrySendToRegistersTheRouteAndSendsAtOnce) {
  MuxFixture f;
  auto x = f.conn("abcd");
  auto client_addr = *f.client->local_addr();
  std::vector<uint8_t> hi{'h', 'i'}, ho{'h', 'o'};
  EXPECT_EQ(f.mux->conn_for_address(client_addr), nullptr);
  for (const auto* d : {&hi, &ho}) {
    auto now = x->try_send_to(*d, client_addr);
    ASSERT_TRUE(now && *now);
    EXPECT_EQ(**now, d->size());
  }
  EXPECT_NE(f.mux->conn_for_address(client_addr), nullptr);
  auto got = f.client_next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, hi);
  got = f.client_next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, ho);
  EXPECT_EQ(got->second, f.mux_addr);
  EXPECT_TRUE(testkit::run(f.io, x->close()));
  auto refused = x->try_send_to(ho, client_addr);
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error(), util::Error::Kind::ErrUseClosedNetworkConn);
}

TEST(UdpMux, CloseEndsEveryConnection) {
  MuxFixture f;
  auto x = f.conn("abcd");
  f.client_send(stun_with_username("abcd:x"));
  EXPECT_TRUE(f.next(x));
  EXPECT_TRUE(testkit::run(f.io, f.mux->close()));
  EXPECT_EQ(testkit::run(f.io, f.mux->close()).error(), util::Error::Kind::ErrAlreadyClosed);
  EXPECT_EQ(testkit::run(f.io, f.mux->get_conn("abcd")).error(), util::Error::Kind::ErrUseClosedNetworkConn);
  EXPECT_TRUE(x->is_closed());
  EXPECT_EQ(f.mux->conn_count(), 0u);
  // The multiplexer no longer reads the socket: nothing more reaches the connection.
  f.client_send(stun_with_username("abcd:x"));
  EXPECT_FALSE(f.next(x, 50ms));
  // The multiplexer's connections are gone; a send reports it.
  std::vector<uint8_t> buf(100);
  auto r = testkit::run(f.io, x->send_to(buf, *f.client->local_addr()));
  EXPECT_FALSE(r);
}

// Closing the multiplexer ends all it started, while its owner still holds it and the socket:
// the runtime has nothing left to do.
TEST(UdpMux, CloseLeavesTheRuntimeNoWork) {
  boost::asio::io_context io;
  auto sock = util::HostUdpConn::bind(io.get_executor(), util::SocketAddr(ip("127.0.0.1"), 0));
  ASSERT_TRUE(sock);
  auto mux = UdpMuxSocket::create(*sock);
  EXPECT_TRUE(testkit::run(io, mux->close()));
  EXPECT_TRUE(testkit::run(io, (*sock)->close()));
  io.restart();
  io.poll();
  EXPECT_TRUE(io.stopped());
}

TEST(UdpMux, DualStackSocketMapsIpv4SourcesBack) {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io);
  boost::system::error_code ec;
  s.open(boost::asio::ip::udp::v6(), ec);
  if (!ec) s.set_option(boost::asio::ip::v6_only(false), ec);
  if (!ec) s.bind({boost::asio::ip::address_v6::any(), 0}, ec);
  if (ec) GTEST_SKIP() << "no dual-stack IPv6 socket here: " << ec.message();
  const uint16_t port = s.local_endpoint().port();
  auto mux = UdpMuxSocket::create(std::make_shared<util::HostUdpConn>(std::move(s)));
  auto client = *util::HostUdpConn::bind(io.get_executor(), util::SocketAddr(ip("127.0.0.1"), 0));
  auto client_addr = *client->local_addr();
  auto c = *testkit::run(io, mux->get_conn("abcd"));
  testkit::RecordingSink sink;
  ASSERT_TRUE(c->add_sink(&sink));
  const auto check = stun_with_username("abcd:z");
  ASSERT_TRUE(testkit::run(io, client->send_to(check, util::SocketAddr(ip("127.0.0.1"), port))));
  sink.wait_for(io, 1);
  ASSERT_EQ(sink.got.size(), 1u);
  // The source comes back as the IPv4 address it is, not as ::ffff:127.0.0.1.
  EXPECT_EQ(sink.got[0].from, client_addr);
  testkit::run(io, [&]() -> awaitable<bool> {
    std::vector<uint8_t> buf(1000);
    // A reply to the IPv4 address leaves through the IPv6 socket and registers the IPv4 route.
    std::vector<uint8_t> hi{'h', 'i'};
    EXPECT_TRUE(co_await c->send_to(hi, client_addr));
    auto back = co_await client->recv_from(buf);
    EXPECT_TRUE(back);
    EXPECT_EQ(back->first, 2u);
    co_return true;
  });
  EXPECT_EQ(mux->conn_for_address(client_addr), c);
  c->remove_sink(&sink);
  testkit::run(io, [&]() -> awaitable<bool> {
    (void)co_await mux->close();
    co_return true;
  });
  io.restart();
  io.poll();
}

TEST(OversizedDatagram, NeitherTheMultiplexerNorACandidateGoesDeaf) {
  MuxFixture f;
  auto x = f.conn("abcd");
  std::vector<uint8_t> huge(9000, 0x55);
  for (int i = 0; i < 100; ++i) f.client_send(huge);
  f.client_send(stun_with_username("abcd:z"));
  EXPECT_TRUE(f.next(x, 1000ms));
  EXPECT_FALSE(f.mux->is_closed());

  // A candidate on a socket of its own.
  auto sock = *util::HostUdpConn::bind(f.io.get_executor(), util::SocketAddr(ip("127.0.0.1"), 0));
  auto addr = *sock->local_addr();
  auto cfg = base_config(util::system_clock(), kUfragA, kPwdA);
  auto agent = *testkit::run(f.io, Agent::create(cfg));
  testkit::run(f.io, internal(*agent).add_local_candidate(host("127.0.0.1", addr.port(), sock)));
  ASSERT_TRUE(testkit::run(f.io, internal(*agent).start_connectivity_checks(false, kUfragB, kPwdB)));
  testkit::run(f.io, [&]() -> awaitable<bool> {
    for (int i = 0; i < 100; ++i) (void)co_await f.client->send_to(huge, addr);
    auto req = make_request(std::string(kUfragA) + ":" + kUfragB, kPwdA, false, true);
    (void)co_await f.client->send_to(req, addr);
    std::vector<uint8_t> buf(2000);
    bool answered = false;
    for (int i = 0; i < 4 && !answered; ++i) {
      auto r = co_await (f.client->recv_from(buf) || util::system_clock()->sleep(500ms));
      if (r.index() != 0 || !std::get<0>(r)) break;
      stun::Message m;
      if (m.decode_from(std::span<const uint8_t>(buf.data(), std::get<0>(r)->first))) {
        answered = m.typ.klass == stun::kClassSuccessResponse;
      }
    }
    EXPECT_TRUE(answered);
    (void)co_await agent->close();
    co_return true;
  });
}
