// An agent with a host candidate and a relay candidate whose TURN allocation is held by a
// scripted server, on virtual time: what the agent sends through the relay never waits for the
// client's own transactions.
#include "agent_fixture.hpp"
#include "turn/tests/fake_server.hpp"

using namespace icetest;
using namespace std::chrono_literals;

namespace {

struct RelayedAgent {
  boost::asio::io_context io;
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>(io);
  // The TURN client on end a (10.0.0.1:5000), the scripted server on end b (10.0.0.2:5000).
  testkit::PipePair turn_link = testkit::pipe(io.get_executor(), clock);
  // The agent's host candidate on end a, a peer's host candidate on end b.
  testkit::PipePair host_link = testkit::pipe(io.get_executor(), clock);
  std::shared_ptr<turn_test::FakeServer> server = std::make_shared<turn_test::FakeServer>();
  std::shared_ptr<turn::Client> client;
  std::shared_ptr<Agent> agent;
  std::shared_ptr<Capture> host_peer;
  // A peer reachable only through the relay.
  util::SocketAddr relayed_peer{ip("203.0.113.9"), 7000};
  bool lose_refreshes = false;

  RelayedAgent() {
    server->conn = turn_link.b;
    server->clock = clock;
    server->lifetime_s = 20;  // refreshed every 10 s
    server->answer = [this](const stun::Message& req) -> std::optional<turn_test::Bytes> {
      if (lose_refreshes && req.typ.method == stun::kMethodRefresh) return std::nullopt;
      return server->standard(req);
    };
    testkit::spawn(io, turn_test::FakeServer::run(server));
    turn::TurnClientConfig tc;
    tc.turn_server = "10.0.0.2:5000";
    tc.username = std::string(turn_test::kUser);
    tc.password = std::string(turn_test::kPass);
    tc.conn = turn_link.a;
    tc.net = std::make_shared<util::Net>(std::vector<util::Interface>{});
    tc.clock = clock;
    client = *testkit::run(io, turn::Client::create(tc));
    EXPECT_TRUE(testkit::run(io, client->listen()));
    auto relay = testkit::run(io, client->allocate());
    EXPECT_TRUE(relay);

    RelayCandidateConfig rc;
    rc.base.network = "udp";
    rc.base.address = server->relayed.address().to_string();
    rc.base.port = server->relayed.port();
    rc.base.component = 1;
    rc.base.conn = *relay;
    rc.related_address = "10.0.0.1";
    rc.related_port = 5000;
    rc.turn_client = client;
    auto relay_candidate = *new_relay_candidate(std::move(rc));

    agent = *testkit::run(io, Agent::create(base_config(clock, kUfragA, kPwdA)));
    host_peer = capture(io, host_link.b);
    auto& ai = internal(*agent);
    testkit::run(io, ai.add_local_candidate(host("10.0.0.1", 5000, host_link.a)));
    testkit::run(io, ai.add_local_candidate(relay_candidate));
    testkit::run(io, ai.add_remote_candidate(host("10.0.0.2", 5000)));
    testkit::run(io, ai.add_remote_candidate(host("203.0.113.9", 7000)));
  }
  ~RelayedAgent() {
    (void)testkit::run(io, agent->close());
    (void)testkit::run(io, turn_link.b->close());
    clock->advance(10s);
  }

  // A check from the peer behind the relay, as the server hands it over (a Data indication).
  void relayed_peer_sends(std::vector<uint8_t> check) {
    auto indication = server->data_indication(relayed_peer, std::move(check));
    testkit::run(io, [this, indication]() -> awaitable<bool> {
      co_await server->push(indication);
      co_return true;
    });
  }
  // The STUN messages the server got from index `from` on, out of Send indications and ChannelData.
  std::vector<stun::Message> relayed_out(size_t from) {
    std::vector<stun::Message> out;
    for (size_t i = from; i < server->got.size(); ++i) {
      auto& r = server->got[i];
      std::vector<uint8_t> payload;
      if (r.msg && r.msg->typ.method == stun::kMethodSend) {
        payload = *turn::Data::get_from(*r.msg);
      } else if (!r.msg) {
        auto cd = turn::ChannelData::view(r.raw);
        if (!cd) continue;
        payload.assign(cd->data.begin(), cd->data.end());
      }
      stun::Message m;
      if (stun::is_message(payload) && m.decode_from(payload)) out.push_back(std::move(m));
    }
    return out;
  }
};

bool answered(const std::vector<stun::Message>& sent, const std::vector<uint8_t>& request) {
  const auto id = decode(request).transaction_id;
  for (const auto& m : sent) {
    if (m.typ == stun::kBindingSuccess && m.transaction_id == id) return true;
  }
  return false;
}

}  // namespace

// A refresh of the allocation outstanding, every transmission of it lost (it waits up to 7.8 s
// for an answer): a check arriving on the relay candidate and one arriving on the host candidate
// right after it are both answered at once.
TEST(RelayedChecks, AnswersWaitForNoTurnTransaction) {
  RelayedAgent t;
  ASSERT_TRUE(testkit::run(t.io, internal(*t.agent).start_connectivity_checks(false, kUfragB, kPwdB)));
  const std::string user = std::string(kUfragA) + ":" + kUfragB;
  // Checks go out through the relay once the peers' permissions are granted.
  t.clock->advance(2s);
  ASSERT_FALSE(t.relayed_out(0).empty());
  ASSERT_EQ(t.client->pending_transactions(), 0u);

  t.lose_refreshes = true;
  t.clock->advance(8s + 10ms);
  ASSERT_EQ(t.server->of(stun::kMethodRefresh).size(), 1u);
  ASSERT_EQ(t.client->pending_transactions(), 1u);

  const size_t from = t.server->got.size();
  take_stun(*t.host_peer);
  const auto via_relay = make_request(user, kPwdA, false, true);
  const auto via_host = make_request(user, kPwdA, false, true);
  t.relayed_peer_sends(via_relay);
  EXPECT_TRUE(testkit::run(t.io, send_raw(t.host_link.b, via_host)));
  t.clock->settle();  // no time passes
  EXPECT_TRUE(answered(t.relayed_out(from), via_relay));
  EXPECT_TRUE(answered(take_stun(*t.host_peer), via_host));
  EXPECT_EQ(t.client->pending_transactions(), 1u);  // the refresh still waits
}
