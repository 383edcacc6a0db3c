// The gathering driver, host gathering through the multiplexer and on sockets of their own,
// port-range binding, and the notification routines.
#include "agent_fixture.hpp"
#include "ice/src/udp_mux/udp_mux.hpp"
#include "util/src/host_udp_conn.hpp"
#include "util/src/net.hpp"

using namespace icetest;
using namespace std::chrono_literals;
using K = Error::Kind;

namespace {

struct Gathered {
  std::vector<std::shared_ptr<Candidate>> candidates;
  int end_markers = 0;
};

std::shared_ptr<Gathered> collect(Agent& a) {
  auto g = std::make_shared<Gathered>();
  a.set_candidate_handler([g](std::shared_ptr<Candidate> c) -> awaitable<void> {
    if (c) {
      g->candidates.push_back(std::move(c));
    } else {
      ++g->end_markers;
    }
    co_return;
  });
  return g;
}

// Runs until gathering is complete and the end marker was delivered.
void finish(boost::asio::io_context& io, Agent& a, Gathered& g, int markers = 1) {
  testkit::run(io, [&]() -> awaitable<bool> {
    while (a.gathering_state() != GatheringState::Complete || g.end_markers < markers) {
      co_await util::system_clock()->sleep(2ms);
    }
    co_return true;
  });
}

}  // namespace

TEST(Gathering, DriverStatesEndMarkerAndRefusals) {
  boost::asio::io_context io;
  auto clock = util::system_clock();
  auto cfg = base_config(clock, kUfragA, kPwdA);
  // An interface whose address this machine does not have: every bind fails, gathering still
  // completes.
  cfg.net = std::make_shared<util::Net>(std::vector<util::Interface>{{"eth9", {{ip("10.200.0.1"), 24}}}});
  auto agent = *testkit::run(io, Agent::create(cfg));
  EXPECT_EQ(agent->gather_candidates().error(), K::ErrNoOnCandidateHandler);
  EXPECT_EQ(agent->gathering_state(), GatheringState::New);
  auto g = collect(*agent);
  EXPECT_TRUE(agent->gather_candidates());
  // Marked at once: a second call right away is refused, not a second driver.
  EXPECT_EQ(agent->gathering_state(), GatheringState::Gathering);
  auto second = agent->gather_candidates();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), K::ErrMultipleGatherAttempted);
  finish(io, *agent, *g);
  EXPECT_TRUE(g->candidates.empty());
  EXPECT_EQ(g->end_markers, 1);
  EXPECT_EQ(agent->gather_candidates().error(), K::ErrMultipleGatherAttempted);
  EXPECT_TRUE(testkit::run(io, agent->restart("", "")));
  EXPECT_EQ(agent->gathering_state(), GatheringState::New);
  EXPECT_TRUE(agent->gather_candidates());
  finish(io, *agent, *g, 2);
  EXPECT_EQ(g->end_markers, 2);
  (void)testkit::run(io, agent->close());

  // Only kinds that are never gathered: the end marker alone.
  auto prflx_only = base_config(clock, kUfragA, kPwdA);
  prflx_only.candidate_types = {CandidateType::PeerReflexive};
  auto b = *testkit::run(io, Agent::create(prflx_only));
  auto gb = collect(*b);
  EXPECT_TRUE(b->gather_candidates());
  finish(io, *b, *gb);
  EXPECT_TRUE(gb->candidates.empty());
  EXPECT_EQ(gb->end_markers, 1);
  (void)testkit::run(io, b->close());
  io.restart();
  io.poll();
}

TEST(Gathering, MultiplexerPathAdvertisesTheBoundAddressAndSharesOneConnection) {
  boost::asio::io_context io;
  auto sock = *util::HostUdpConn::bind(io.get_executor(), util::SocketAddr(ip("127.0.0.1"), 0));
  auto port = sock->local_addr()->port();
  auto mux = UdpMuxSocket::create(sock);
  struct Case {
    std::vector<CandidateType> types;
    std::vector<NetworkType> networks;
    size_t want;
  } cases[] = {
      {{CandidateType::Host}, {NetworkType::Udp4}, 1},
      // "host" twice: the second round's candidates are duplicates, dropped without closing
      // the connection that the filed ones share.
      {{CandidateType::Host, CandidateType::Host}, {NetworkType::Udp4, NetworkType::Udp6}, 1},
      {{CandidateType::Host}, {NetworkType::Tcp4}, 0},
  };
  for (const auto& c : cases) {
    auto cfg = base_config(util::system_clock(), kUfragA, kPwdA);
    cfg.candidate_types = c.types;
    cfg.network_types = c.networks;
    cfg.udp_network = std::shared_ptr<UdpMux>(mux);
    auto agent = *testkit::run(io, Agent::create(cfg));
    auto g = collect(*agent);
    ASSERT_TRUE(agent->gather_candidates());
    finish(io, *agent, *g);
    ASSERT_EQ(g->candidates.size(), c.want);
    if (c.want == 1) {
      EXPECT_EQ(g->candidates[0]->address(), "127.0.0.1");
      EXPECT_EQ(g->candidates[0]->port(), port);
      auto mc = std::dynamic_pointer_cast<UdpMuxLocalConn>(g->candidates[0]->conn());
      ASSERT_NE(mc, nullptr);
      EXPECT_FALSE(mc->mux_conn()->is_closed());
    }
    (void)testkit::run(io, agent->close());
    EXPECT_EQ(mux->conn_count(), 0u);
  }
  (void)testkit::run(io, mux->close());
  io.restart();
  io.poll();
}

// A multiplexer on the unspecified address gives each local address a view of the one
// connection that all of them stand on. On a host with more addresses than the agent keeps
// candidates for (a container host has one per virtual interface), a candidate beyond the cap
// is turned away without closing that connection; closing it took every filed candidate's
// connection with it, so no check could go out or come in.
TEST(Gathering, MultiplexerPathBeyondTheCandidateCapKeepsTheSharedConnectionOpen) {
  boost::asio::io_context io;
  auto sock = *util::HostUdpConn::bind(io.get_executor(), util::SocketAddr(ip("0.0.0.0"), 0));
  auto mux = UdpMuxSocket::create(sock);
  std::vector<util::IpNet> addrs;
  for (size_t i = 1; i <= kMaxCandidates + 5; ++i) {
    addrs.push_back({util::IpAddr(boost::asio::ip::address_v4(0x0a4d0000u + static_cast<uint32_t>(i))), 16});
  }
  auto cfg = base_config(util::system_clock(), kUfragA, kPwdA);
  cfg.net = std::make_shared<util::Net>(std::vector<util::Interface>{{"eth0", addrs}});
  cfg.udp_network = std::shared_ptr<UdpMux>(mux);
  auto agent = *testkit::run(io, Agent::create(cfg));
  auto g = collect(*agent);
  ASSERT_TRUE(agent->gather_candidates());
  finish(io, *agent, *g);
  ASSERT_EQ(g->candidates.size(), kMaxCandidates);
  auto view = std::dynamic_pointer_cast<UdpMuxLocalConn>(g->candidates.back()->conn());
  ASSERT_NE(view, nullptr);
  EXPECT_FALSE(view->mux_conn()->is_closed());
  EXPECT_EQ(mux->conn_count(), 1u);
  (void)testkit::run(io, agent->close());
  EXPECT_EQ(mux->conn_count(), 0u);
  (void)testkit::run(io, mux->close());
  io.restart();
  io.poll();
}

TEST(PortRange, BindingRules) {
  boost::asio::io_context io;
  util::Net net;
  const util::IpAddr lo = ip("127.0.0.1");
  testkit::run(io, [&]() -> awaitable<bool> {
    auto any = co_await bind_udp_in_port_range(net, 0, 0, util::SocketAddr(lo, 0));
    EXPECT_TRUE(any);
    EXPECT_NE((*any)->local_addr()->port(), 0);
    auto bad = co_await bind_udp_in_port_range(net, 4000, 5000, util::SocketAddr(lo, 0));
    EXPECT_EQ(bad.error(), K::ErrPort);
    EXPECT_EQ(bad.error().message(), "invalid port number");

    // A one-port range whose port is busy, then free.
    uint16_t p = (*any)->local_addr()->port();
    auto busy = co_await bind_udp_in_port_range(net, p, p, util::SocketAddr(lo, 0));
    EXPECT_EQ(busy.error(), K::ErrPort);
    // A fixed port ignores the range; its bind failure is the network's.
    auto fixed = co_await bind_udp_in_port_range(net, 2000, 1000, util::SocketAddr(lo, p));
    EXPECT_EQ(fixed.error().kind(), K::Util);
    any = Result<std::shared_ptr<util::Conn>>(nullptr);
    auto again = co_await bind_udp_in_port_range(net, p, p, util::SocketAddr(lo, 0));
    EXPECT_TRUE(again);
    if (again) {
      EXPECT_EQ((*again)->local_addr()->port(), p);
    }
    // A range: the port lies inside it.
    auto ranged = co_await bind_udp_in_port_range(net, 45100, 45000, util::SocketAddr(lo, 0));
    EXPECT_TRUE(ranged);
    if (ranged) {
      auto got = (*ranged)->local_addr()->port();
      EXPECT_GE(got, 45000);
      EXPECT_LE(got, 45100);
    }
    co_return true;
  });
}

using Notifications = LoneAgent;

TEST_F(Notifications, StatesOnceEachAndOnlyToHandlersPresent) {
  testkit::run(io, ai.set_connection_state(ConnectionState::Checking));  // no handler yet: dropped
  clock->settle();
  std::vector<ConnectionState> seen;
  agent->set_connection_state_handler([&](ConnectionState s) -> awaitable<void> {
    seen.push_back(s);
    co_return;
  });
  testkit::run(io, ai.set_connection_state(ConnectionState::Connected));
  testkit::run(io, ai.set_connection_state(ConnectionState::Connected));
  clock->settle();
  EXPECT_EQ(seen, std::vector<ConnectionState>{ConnectionState::Connected});
  // Failed closes every local candidate, and is reported once however often it is set.
  auto local = host("10.0.0.1", 5000, testkit::pipe(io.get_executor(), clock).a);
  testkit::run(io, ai.add_local_candidate(local));
  testkit::run(io, ai.set_connection_state(ConnectionState::Failed));
  testkit::run(io, ai.set_connection_state(ConnectionState::Failed));
  clock->settle();
  EXPECT_EQ(seen.back(), ConnectionState::Failed);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_TRUE(agent->local_candidates().empty());
  EXPECT_EQ(testkit::run(io, local->close()).error(), K::ErrClosed);
  (void)testkit::run(io, agent->close());
  clock->settle();
  EXPECT_EQ(seen.back(), ConnectionState::Closed);
  EXPECT_EQ(to_string(connection_state_from_byte(9)), "Unspecified");
}
