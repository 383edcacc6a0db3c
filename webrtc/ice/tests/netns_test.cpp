// Two agents over real UDP inside a network namespace made by the test (a veth pair with
// 10.55.0.1/24 and 10.55.0.2/24, both ends inside): gathering, checks, selection and data,
// with sockets of their own and behind one UDP multiplexer each.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdlib>
#include <thread>

#include "agent_fixture.hpp"
#include "ice/src/udp_mux/udp_mux.hpp"
#include "util/src/host_udp_conn.hpp"
#include "util/src/net.hpp"

using namespace icetest;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

class Netns : public ::testing::Test {
 protected:
  static inline std::string ns_;
  static inline std::string why_not_;

  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      why_not_ = "needs root to create a network namespace";
      return;
    }
    ns_ = "flice" + std::to_string(getpid());
    const std::string n = "ip -n " + ns_ + " ";
    if (!sh("ip netns add " + ns_) || !sh(n + "link add fl0 type veth peer name fl1") ||
        !sh(n + "addr add 10.55.0.1/24 dev fl0") || !sh(n + "addr add 10.55.0.2/24 dev fl1") ||
        !sh(n + "link set lo up") || !sh(n + "link set fl0 up") || !sh(n + "link set fl1 up")) {
      why_not_ = "network namespaces with veth pairs are not available here";
      sh("ip netns del " + ns_);
      ns_.clear();
    }
  }
  static void TearDownTestSuite() {
    if (!ns_.empty()) sh("ip netns del " + ns_);
  }
  void SetUp() override {
    if (ns_.empty()) GTEST_SKIP() << why_not_;
  }

  // Runs the body on a thread that has entered the namespace.
  template <class F>
  void in_namespace(F body) {
    std::thread t([&] {
      int fd = open(("/var/run/netns/" + ns_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "cannot enter the namespace";
        if (fd >= 0) close(fd);
        return;
      }
      close(fd);
      body();
    });
    t.join();
  }
};

// A copy of a peer's candidate as a remote description would give it: address and port only.
std::shared_ptr<Candidate> as_remote(const Candidate& c) {
  HostCandidateConfig cfg;
  cfg.base.network = "udp";
  cfg.base.address = c.address();
  cfg.base.port = c.port();
  cfg.base.component = c.component();
  return *new_host_candidate(std::move(cfg));
}

struct Side {
  std::shared_ptr<Agent> agent;
  std::vector<std::shared_ptr<Candidate>> gathered;
  bool complete = false;
};

awaitable<void> make_side(Side& s, AgentConfig cfg) {
  s.agent = *co_await Agent::create(std::move(cfg));
  s.agent->set_candidate_handler([&s](std::shared_ptr<Candidate> c) -> awaitable<void> {
    if (c) {
      s.gathered.push_back(c);
    } else {
      s.complete = true;
    }
    co_return;
  });
  EXPECT_TRUE(s.agent->gather_candidates());
  while (!s.complete) co_await util::system_clock()->sleep(5ms);
}

// Gathers on both, hands each side the other's candidates (or not, for `b_learns`), connects
// and echoes datagrams both ways.
awaitable<bool> connect_and_echo(AgentConfig ca, AgentConfig cb, bool give_b_candidates) {
  Side a, b;
  co_await make_side(a, std::move(ca));
  co_await make_side(b, std::move(cb));
  EXPECT_FALSE(a.gathered.empty());
  EXPECT_FALSE(b.gathered.empty());
  for (const auto& c : a.gathered) EXPECT_EQ(c->candidate_type(), CandidateType::Host);
  for (const auto& c : b.gathered) (void)co_await a.agent->add_remote_candidate(as_remote(*c));
  if (give_b_candidates) {
    for (const auto& c : a.gathered) (void)co_await b.agent->add_remote_candidate(as_remote(*c));
  }
  auto [ctx_a, crx_a] = util::sync::channel<Unit>(1);
  auto [ctx_b, crx_b] = util::sync::channel<Unit>(1);
  auto [ua, pa] = a.agent->local_credentials();
  auto [ub, pb] = b.agent->local_credentials();
  auto [ra, rb] = co_await (a.agent->dial(std::move(crx_a), ub, pb) && b.agent->accept(std::move(crx_b), ua, pa));
  EXPECT_TRUE(ra && rb);
  if (ra && rb) {
    auto conn_a = *ra, conn_b = *rb;
    EXPECT_EQ(*conn_a->local_addr(), *conn_b->remote_addr());
    EXPECT_EQ(*conn_b->local_addr(), *conn_a->remote_addr());
    EXPECT_EQ(a.agent->connection_state(), ConnectionState::Connected);
    EXPECT_EQ(b.agent->connection_state(), ConnectionState::Connected);
    if (!give_b_candidates) {
      EXPECT_EQ(b.agent->selected_pair()->remote->candidate_type(), CandidateType::PeerReflexive);
    }
    std::vector<uint8_t> buf(2000);
    for (int i = 0; i < 20; ++i) {
      std::vector<uint8_t> msg(100 + static_cast<size_t>(i), static_cast<uint8_t>(i));
      EXPECT_TRUE(co_await conn_a->send(msg));
      auto n = co_await conn_b->recv(buf);
      EXPECT_TRUE(n && *n == msg.size() && std::equal(msg.begin(), msg.end(), buf.begin()));
      EXPECT_TRUE(co_await conn_b->send(msg));
      auto m = co_await conn_a->recv(buf);
      EXPECT_TRUE(m && *m == msg.size());
    }
  }
  (void)co_await a.agent->close();
  (void)co_await b.agent->close();
  co_return true;
}

AgentConfig real_config(const char* u, const char* p) {
  AgentConfig c;
  c.local_ufrag = u;
  c.local_pwd = p;
  c.multicast_dns_mode = MulticastDnsMode::Disabled;
  c.candidate_types = {CandidateType::Host};
  c.network_types = {NetworkType::Udp4};
  return c;
}

}  // namespace

TEST_F(Netns, TwoAgentsOnSocketsOfTheirOwnConnectAndEcho) {
  in_namespace([] {
    boost::asio::io_context io;
    auto ca = real_config(kUfragA, kPwdA);
    auto cb = real_config(kUfragB, kPwdB);
    cb.udp_network = PortRange{40000, 40100};
    EXPECT_TRUE(testkit::run(io, connect_and_echo(ca, cb, true)));
    io.restart();
    io.poll();
  });
}

TEST_F(Netns, TwoAgentsBehindOneMultiplexerEachConnectAndEcho) {
  in_namespace([] {
    boost::asio::io_context io;
    auto mux_for = [&](const char* addr) {
      auto sock = util::HostUdpConn::bind(io.get_executor(), util::SocketAddr(ip(addr), 0));
      EXPECT_TRUE(sock);
      return UdpMuxSocket::create(io.get_executor(), *sock);
    };
    auto mux_a = mux_for("0.0.0.0");
    auto mux_b = mux_for("10.55.0.2");
    auto ca = real_config(kUfragA, kPwdA);
    auto cb = real_config(kUfragB, kPwdB);
    ca.udp_network = std::shared_ptr<UdpMux>(mux_a);
    cb.udp_network = std::shared_ptr<UdpMux>(mux_b);
    EXPECT_TRUE(testkit::run(io, connect_and_echo(ca, cb, true)));
    // The agents' close unregistered their username fragments.
    EXPECT_EQ(mux_a->conn_count(), 0u);
    EXPECT_EQ(mux_b->conn_count(), 0u);
    testkit::run(io, [&]() -> awaitable<bool> {
      (void)co_await mux_a->close();
      (void)co_await mux_b->close();
      co_return true;
    });
    io.restart();
    io.poll();
  });
}

TEST_F(Netns, MultiplexerBoundToOneAddressAdvertisesOnlyThatAddress) {
  in_namespace([] {
    boost::asio::io_context io;
    auto sock = util::HostUdpConn::bind(io.get_executor(), util::SocketAddr(ip("10.55.0.2"), 0));
    ASSERT_TRUE(sock);
    auto port = (*sock)->local_addr()->port();
    auto mux = UdpMuxSocket::create(io.get_executor(), *sock);
    auto cfg = real_config(kUfragA, kPwdA);
    cfg.udp_network = std::shared_ptr<UdpMux>(mux);
    testkit::run(io, [&]() -> awaitable<bool> {
      Side s;
      co_await make_side(s, cfg);
      EXPECT_EQ(s.gathered.size(), 1u);
      if (!s.gathered.empty()) {
        EXPECT_EQ(s.gathered[0]->address(), "10.55.0.2");
        EXPECT_EQ(s.gathered[0]->port(), port);
      }
      (void)co_await s.agent->close();
      (void)co_await mux->close();
      co_return true;
    });
    io.restart();
    io.poll();
  });
}

TEST_F(Netns, ControlledSideLearnsThePeerAsPeerReflexive) {
  in_namespace([] {
    boost::asio::io_context io;
    EXPECT_TRUE(testkit::run(io, connect_and_echo(real_config(kUfragA, kPwdA), real_config(kUfragB, kPwdB), false)));
    io.restart();
    io.poll();
  });
}
