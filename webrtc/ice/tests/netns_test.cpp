// Two agents over real UDP inside a network namespace made by the test (a veth pair with
// 10.55.0.1/24 and 10.55.0.2/24, both ends inside): gathering, checks, selection and data,
// with sockets of their own and behind one UDP multiplexer each.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <stdexcept>
#include <string>

#include "agent_fixture.hpp"
#include "ice/src/udp_mux/udp_mux.hpp"
#include "turn/tests/coturn.hpp"
#include "util/src/host_udp_conn.hpp"
#include "util/src/net.hpp"
#include "util/testkit/netns.hpp"
#include "util/testkit/recording_sink.hpp"

using namespace icetest;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

struct Netns : testkit::NetnsTest {
  // The body inside the namespace on an io_context of its own; what the closed agents and
  // multiplexers still have to do runs before it goes.
  template <class F>
  void in_namespace_io(F body) {
    in_namespace([&] {
      boost::asio::io_context io;
      body(io);
      io.restart();
      io.poll();
    });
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

// Where a pair of agents got to: a run that does not finish in time says the step it was in and
// each agent's state, selected pair and checklist.
struct Progress {
  std::string step = "gathering";
  std::shared_ptr<Agent> a, b;

  std::string describe() const {
    std::string out = "stuck at: " + step;
    for (const auto& [name, agent] : {std::pair{"A", a}, std::pair{"B", b}}) {
      if (!agent) continue;
      out += fmt::format("\n{}: {}", name, to_string(agent->connection_state()));
      if (auto p = agent->selected_pair()) out += ", selected " + p->to_string();
      for (const auto& p : ice::detail::TestAccess::internal(*agent).checklist) {
        out += fmt::format("\n  {} {} checks: {}", to_string(p->state), p->binding_request_count, p->to_string());
      }
    }
    return out;
  }
};

// Gathers on both, hands each side the other's candidates (or not, for `b_learns`), connects
// and echoes datagrams both ways.
awaitable<bool> connect_and_echo(AgentConfig ca, AgentConfig cb, bool give_b_candidates, CandidateType a_type,
                                 std::shared_ptr<Progress> progress) {
  Side a, b;
  co_await make_side(a, std::move(ca));
  progress->a = a.agent;
  co_await make_side(b, std::move(cb));
  progress->b = b.agent;
  progress->step = "connecting";
  EXPECT_FALSE(a.gathered.empty());
  EXPECT_FALSE(b.gathered.empty());
  for (const auto& c : a.gathered) EXPECT_EQ(c->candidate_type(), a_type);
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
      progress->step = fmt::format("datagram {} from A to B", i);
      EXPECT_TRUE(co_await conn_a->send(msg));
      auto n = co_await conn_b->recv(buf);
      EXPECT_TRUE(n && *n == msg.size() && std::equal(msg.begin(), msg.end(), buf.begin()));
      progress->step = fmt::format("datagram {} from B to A", i);
      EXPECT_TRUE(co_await conn_b->send(msg));
      auto m = co_await conn_a->recv(buf);
      EXPECT_TRUE(m && *m == msg.size());
    }
  }
  progress->step = "closing";
  (void)co_await a.agent->close();
  (void)co_await b.agent->close();
  progress->step = "done";
  co_return true;
}

// connect_and_echo on the runtime, within `limit`; a run that does not end in time fails the
// test with where it was.
bool run_echo(boost::asio::io_context& io, AgentConfig ca, AgentConfig cb, bool give_b_candidates,
              CandidateType a_type = CandidateType::Host, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto progress = std::make_shared<Progress>();
  try {
    return testkit::run(io, connect_and_echo(std::move(ca), std::move(cb), give_b_candidates, a_type, progress), limit);
  } catch (const std::runtime_error& e) {
    ADD_FAILURE() << e.what() << "\n" << progress->describe();
    return false;
  }
}

// The fixture's configuration on the system clock: these agents run on real sockets.
AgentConfig real_config(const char* u, const char* p) { return base_config(nullptr, u, p); }

}  // namespace

TEST_F(Netns, TwoAgentsOnSocketsOfTheirOwnConnectAndEcho) {
  in_namespace_io([](boost::asio::io_context& io) {
    auto ca = real_config(kUfragA, kPwdA);
    auto cb = real_config(kUfragB, kPwdB);
    cb.udp_network = PortRange{40000, 40100};
    EXPECT_TRUE(run_echo(io, ca, cb, true));
  });
}

TEST_F(Netns, TwoAgentsBehindOneMultiplexerEachConnectAndEcho) {
  in_namespace_io([](boost::asio::io_context& io) {
    auto mux_for = [&](const char* addr) {
      auto sock = util::HostUdpConn::bind(io.get_executor(), util::SocketAddr(ip(addr), 0));
      EXPECT_TRUE(sock);
      return UdpMuxSocket::create(*sock);
    };
    auto mux_a = mux_for("0.0.0.0");
    auto mux_b = mux_for("10.55.0.2");
    auto ca = real_config(kUfragA, kPwdA);
    auto cb = real_config(kUfragB, kPwdB);
    ca.udp_network = std::shared_ptr<UdpMux>(mux_a);
    cb.udp_network = std::shared_ptr<UdpMux>(mux_b);
    EXPECT_TRUE(run_echo(io, ca, cb, true));
    // The agents' close unregistered their username fragments.
    EXPECT_EQ(mux_a->conn_count(), 0u);
    EXPECT_EQ(mux_b->conn_count(), 0u);
    testkit::run(io, [&]() -> awaitable<bool> {
      (void)co_await mux_a->close();
      (void)co_await mux_b->close();
      co_return true;
    });
  });
}

// A multiplexer on the unspecified address stands for every local address at once: each
// candidate's view of it gets only the datagrams that came to its own address (by USERNAME and,
// once the route is known, by sender), and what it sends leaves from that address, awaited or
// not. Without that a peer sees a candidate's checks come from another address and the two
// sides settle on different pairs.
TEST_F(Netns, MultiplexerOnTheUnspecifiedAddressKeepsEachCandidateOnItsOwnAddress) {
  in_namespace_io([](boost::asio::io_context& io) {
    auto sock = util::HostUdpConn::bind(io.get_executor(), util::SocketAddr(ip("0.0.0.0"), 0));
    ASSERT_TRUE(sock);
    const uint16_t port = (*sock)->local_addr()->port();
    auto mux = UdpMuxSocket::create(*sock);
    auto peer = *util::HostUdpConn::bind(io.get_executor(), util::SocketAddr(ip("10.55.0.2"), 0));
    const auto peer_addr = *peer->local_addr();

    const std::array<util::IpAddr, 2> locals{ip("10.55.0.1"), ip("10.55.0.2")};
    std::array<testkit::RecordingSink, 2> sinks;
    std::array<std::shared_ptr<UdpMuxLocalConn>, 2> views;
    auto conn = *testkit::run(io, mux->get_conn("frag"));
    ASSERT_NE(conn, nullptr);
    for (size_t i = 0; i < 2; ++i) {
      views[i] = conn->local_conn({locals[i]});
      ASSERT_TRUE(views[i]->add_sink(&sinks[i]));
      EXPECT_EQ(*views[i]->local_addr(), util::SocketAddr(locals[i], port));
    }
    EXPECT_EQ(conn->local_conn({locals[0]}), views[0]);  // one view per address while in use

    auto peer_send = [&](std::vector<uint8_t> b, util::IpAddr to) {
      ASSERT_TRUE(testkit::run(io, peer->send_to(b, util::SocketAddr(to, port))));
    };
    auto wait_for = [&](testkit::RecordingSink& r, size_t n) {
      r.wait_for(io, n);
      ASSERT_EQ(r.got.size(), n);
    };
    // Where the peer sees a datagram from the multiplexer come from.
    auto peer_source = [&]() {
      return testkit::run(io, [&]() -> awaitable<util::SocketAddr> {
        std::vector<uint8_t> buf(2000);
        auto r = co_await (peer->recv_from(buf) || util::system_clock()->sleep(1s));
        co_return r.index() == 0 && std::get<0>(r) ? std::get<0>(r)->second : util::SocketAddr();
      });
    };
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(locals[i].to_string());
      // Not yet known by sender: routed by USERNAME, to the view of the address it came to.
      const auto check = stun_with_username("frag:peer");
      peer_send(check, locals[i]);
      wait_for(sinks[i], 1);
      EXPECT_EQ(sinks[i].got[0].bytes, check);
      EXPECT_EQ(sinks[i].got[0].to, locals[i]);
      EXPECT_TRUE(sinks[1 - i].got.size() == i);  // the other view got nothing new
      // Awaited and immediate sends leave from the view's address.
      const std::vector<uint8_t> reply{1, 2, 3};
      ASSERT_TRUE(testkit::run(io, views[i]->send_to(reply, peer_addr)));
      EXPECT_EQ(peer_source(), util::SocketAddr(locals[i], port));
      auto now = views[i]->try_send_to(reply, peer_addr);
      ASSERT_TRUE(now && *now);
      EXPECT_EQ(peer_source(), util::SocketAddr(locals[i], port));
    }
    // Known by sender now: plain data still goes to the view of the address it came to.
    for (size_t i = 0; i < 2; ++i) {
      const std::vector<uint8_t> data{9, static_cast<uint8_t>(i)};
      peer_send(data, locals[i]);
      wait_for(sinks[i], 2);
      EXPECT_EQ(sinks[i].got[1].bytes, data);
    }
    for (size_t i = 0; i < 2; ++i) views[i]->remove_sink(&sinks[i]);
    testkit::run(io, [&]() -> awaitable<bool> {
      (void)co_await mux->close();
      co_return true;
    });
  });
}

TEST_F(Netns, MultiplexerBoundToOneAddressAdvertisesOnlyThatAddress) {
  in_namespace_io([](boost::asio::io_context& io) {
    auto sock = util::HostUdpConn::bind(io.get_executor(), util::SocketAddr(ip("10.55.0.2"), 0));
    ASSERT_TRUE(sock);
    auto port = (*sock)->local_addr()->port();
    auto mux = UdpMuxSocket::create(*sock);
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
  });
}

TEST_F(Netns, ControlledSideLearnsThePeerAsPeerReflexive) {
  in_namespace_io([](boost::asio::io_context& io) {
    EXPECT_TRUE(run_echo(io, real_config(kUfragA, kPwdA), real_config(kUfragB, kPwdB), false));
  });
}

// One side publishes its host candidates under its multicast DNS name only; the other resolves
// the name over multicast DNS inside the namespace and the pair connects on real addresses.
TEST_F(Netns, HostCandidatesBehindAnMdnsNameAreResolvedAndConnect) {
  in_namespace_io([](boost::asio::io_context& io) {
    auto ca = real_config(kUfragA, kPwdA);
    ca.multicast_dns_mode = MulticastDnsMode::QueryAndGather;
    ca.udp_network = PortRange{41000, 41100};
    auto cb = real_config(kUfragB, kPwdB);
    cb.multicast_dns_mode = MulticastDnsMode::QueryOnly;
    testkit::run(io, [&]() -> awaitable<bool> {
      Side named, asker;
      co_await make_side(named, ca);
      co_await make_side(asker, cb);
      for (const auto& c : named.gathered) {
        EXPECT_TRUE(c->address().ends_with(".local")) << c->address();
        EXPECT_EQ(c->addr().address().to_string().rfind("10.55.0.", 0), 0u);
        (void)co_await asker.agent->add_remote_candidate(as_remote(*c));
      }
      // The names resolve to real addresses, each keeping its port.
      auto& remotes = ice::detail::TestAccess::internal(*asker.agent).remote_candidates;
      for (int i = 0; i < 300 && remotes[NetworkType::Udp4].size() < named.gathered.size(); ++i)
        co_await util::system_clock()->sleep(10ms);
      EXPECT_EQ(remotes[NetworkType::Udp4].size(), named.gathered.size());
      for (const auto& r : remotes[NetworkType::Udp4]) {
        EXPECT_EQ(r->candidate_type(), CandidateType::Host);
        EXPECT_EQ(r->addr().address().to_string().rfind("10.55.0.", 0), 0u);
      }
      (void)co_await named.agent->close();
      (void)co_await asker.agent->close();
      co_return true;
    });
    EXPECT_TRUE(run_echo(io, cb, ca, true, CandidateType::Host, std::chrono::seconds(30)));
  });
}

namespace {

struct TurnInNamespace {
  std::optional<coturn::Coturn> server;
  uint16_t port = 0;
  std::string why_not;

  explicit TurnInNamespace(boost::asio::io_context& io) {
    auto bin = coturn::find_turnserver();
    if (!bin) {
      why_not = "coturn (turnserver) is not installed";
      return;
    }
    port = coturn::free_port(io, "10.55.0.1");
    server.emplace(*bin, port, 52000, "10.55.0.1");
    if (!server->started() ||
        !testkit::run(io, coturn::wait_ready(util::SocketAddr(ip("10.55.0.1"), port)))) {
      why_not = "coturn did not start";
    }
  }
  Url turn_url(bool with_credentials) const {
    auto u = *Url::parse(fmt::format("turn:10.55.0.1:{}?transport=udp", port));
    if (with_credentials) {
      u.username = coturn::kUser;
      u.password = coturn::kPassword;
    }
    return u;
  }
  Url stun_url() const { return *Url::parse(fmt::format("stun:10.55.0.1:{}", port)); }
};

}  // namespace

TEST_F(Netns, ServerReflexiveAndRelayCandidatesComeFromCoturnAndACredentiallessUrlIsSkipped) {
  in_namespace_io([](boost::asio::io_context& io) {
    TurnInNamespace turn(io);
    if (!turn.why_not.empty()) {
      std::cerr << "skipped: " << turn.why_not << "\n";
      return;
    }
    auto cfg = real_config(kUfragA, kPwdA);
    cfg.candidate_types = {CandidateType::ServerReflexive, CandidateType::Relay};
    cfg.udp_network = PortRange{};
    cfg.urls = {turn.turn_url(false), turn.stun_url(), turn.turn_url(true)};
    testkit::run(io, [&]() -> awaitable<bool> {
      Side s;
      co_await make_side(s, cfg);
      int srflx = 0, relay = 0;
      for (const auto& c : s.gathered) {
        if (c->candidate_type() == CandidateType::ServerReflexive) {
          ++srflx;
          EXPECT_EQ(c->address(), "10.55.0.1");
          EXPECT_EQ(c->related_address()->address, "0.0.0.0");
        }
        if (c->candidate_type() == CandidateType::Relay) {
          ++relay;
          EXPECT_EQ(c->address(), "10.55.0.1");
          EXPECT_GE(c->port(), 52000);
          EXPECT_LT(c->port(), 52050);
        }
      }
      // One srflx per server answering STUN (both TURN URLs and the STUN URL name the same
      // server), and one relay: the URL without credentials is skipped, the next one used.
      EXPECT_EQ(srflx, 3);
      EXPECT_EQ(relay, 1);
      (void)co_await s.agent->close();
      co_return true;
    }, std::chrono::seconds(30));
  });
}

TEST_F(Netns, ARelayCandidateAgainstAHostCandidateConnectsThroughCoturn) {
  in_namespace_io([](boost::asio::io_context& io) {
    TurnInNamespace turn(io);
    if (!turn.why_not.empty()) {
      std::cerr << "skipped: " << turn.why_not << "\n";
      return;
    }
    auto ca = real_config(kUfragA, kPwdA);
    ca.candidate_types = {CandidateType::Relay};
    ca.urls = {turn.turn_url(true)};
    auto cb = real_config(kUfragB, kPwdB);
    cb.udp_network = PortRange{42000, 42100};
    EXPECT_TRUE(run_echo(io, ca, cb, true, CandidateType::Relay, std::chrono::seconds(30)));
  });
}

TEST_F(Netns, OneToOneNatMapsHostCandidatesAndDuplicatesShareTheMultiplexer) {
  in_namespace_io([](boost::asio::io_context& io) {
    auto own = real_config(kUfragA, kPwdA);
    own.udp_network = PortRange{43000, 43100};
    own.nat_1to1_ips = {"203.0.113.5/10.55.0.1"};
    auto sock = util::HostUdpConn::bind(io.get_executor(), util::SocketAddr(ip("0.0.0.0"), 0));
    ASSERT_TRUE(sock);
    auto mux = UdpMuxSocket::create(*sock);
    auto shared = real_config(kUfragB, kPwdB);
    shared.udp_network = std::shared_ptr<UdpMux>(mux);
    shared.nat_1to1_ips = {"203.0.113.9"};  // both local addresses stand behind one address
    testkit::run(io, [&]() -> awaitable<bool> {
      Side a;
      co_await make_side(a, own);
      std::set<std::string> addresses;
      for (const auto& c : a.gathered) addresses.insert(c->address());
      // 10.55.0.1 is mapped; 10.55.0.2 has no entry and keeps its own address.
      EXPECT_EQ(addresses, (std::set<std::string>{"203.0.113.5", "10.55.0.2"}));
      Side b;
      co_await make_side(b, shared);
      EXPECT_EQ(b.gathered.size(), 1u);
      if (!b.gathered.empty()) {
        EXPECT_EQ(b.gathered[0]->address(), "203.0.113.9");
      }
      EXPECT_EQ(mux->conn_count(), 1u);
      (void)co_await a.agent->close();
      (void)co_await b.agent->close();
      (void)co_await mux->close();
      co_return true;
    });
  });
}
