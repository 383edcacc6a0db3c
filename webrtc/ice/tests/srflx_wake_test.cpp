// Server-reflexive gathering on the virtual network and clock: a Binding success response that
// reaches the gathering socket in the very turn its retransmission timer (or its last deadline)
// ends is used, and no further request goes out for it. "The same turn" is exact on the virtual
// clock, which wakes every sleep of one deadline in one turn, in the order the sleeps began: the
// test's server, asleep to the gatherer's deadline since before the gatherer began its sleep,
// answers there just before the gatherer's timer is seen to end. (An answer sent just after it
// is seen reaches the gathering socket only after the timer was acted on: the virtual network
// hands datagrams to a socket's reader from a handler of its own.)
#include <gtest/gtest.h>

#include <functional>

#include "agent_fixture.hpp"
#include "stun/src/attributes.hpp"
#include "util/src/net.hpp"

namespace {

using namespace icetest;
using namespace std::chrono_literals;
using util::awaitable;

// A STUN server at 127.0.0.1:3478 of a virtual network that records the requests it gets and
// answers one only when the test says so.
struct SrflxWakeRig {
  boost::asio::io_context io;
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>(io);
  std::shared_ptr<util::Net> net = std::make_shared<util::Net>(util::NetConfig{});
  const util::SocketAddr server_addr{ip("127.0.0.1"), 3478};
  const util::SocketAddr mapped{ip("198.51.100.7"), 40000};
  std::shared_ptr<util::Conn> server = *testkit::run(io, net->bind(server_addr));
  std::vector<std::pair<stun::Message, util::SocketAddr>> requests;
  std::shared_ptr<Agent> agent;
  std::vector<std::shared_ptr<Candidate>> gathered;
  bool complete = false;

  SrflxWakeRig() {
    testkit::spawn(io, [this]() -> awaitable<void> {
      std::vector<uint8_t> buf(1500);
      while (true) {
        auto got = co_await server->recv_from(buf);
        if (!got) co_return;
        stun::Message m;
        if (m.decode_from(std::span<const uint8_t>(buf.data(), got->first))) requests.emplace_back(m, got->second);
      }
    });
    auto cfg = base_config(clock, kUfragA, kPwdA);
    cfg.net = net;
    cfg.candidate_types = {CandidateType::ServerReflexive};
    cfg.udp_network = PortRange{};
    cfg.urls = {*Url::parse("stun:127.0.0.1:3478")};
    agent = *testkit::run(io, Agent::create(cfg));
    agent->set_candidate_handler([this](std::shared_ptr<Candidate> c) -> awaitable<void> {
      if (c) {
        gathered.push_back(std::move(c));
      } else {
        complete = true;
      }
      co_return;
    });
  }
  ~SrflxWakeRig() {
    (void)testkit::run(io, agent->close());
    (void)testkit::run(io, server->close());
    clock->settle();
  }

  // Answers the latest request with a success response carrying `mapped`, in the call.
  void answer() {
    ASSERT_FALSE(requests.empty());
    const auto& [req, from] = requests.back();
    stun::Message res;
    stun::XorMappedAddress x(mapped);
    ASSERT_TRUE(res.build({&stun::kBindingSuccess, &req.transaction_id, &x}));
    auto sent = server->try_send_to(res.raw, from);
    ASSERT_TRUE(sent && *sent);
  }
  // Runs `action` in the turn the clock reaches `when`: after the tasks whose sleeps of that
  // deadline began before this call, before those whose sleeps begin after it.
  void at(util::Instant when, std::function<void()> action) {
    testkit::spawn(io, [clock = clock, when, action]() -> awaitable<void> {
      co_await clock->sleep_until(when);
      action();
    });
    clock->settle();
  }
};

TEST(SrflxGatheringWake, AnswerInTheTurnATimerEndsIsUsedWithoutAnotherRequest) {
  struct Case {
    const char* what;
    util::Duration answered_at;  // after the first request
    size_t requests;             // sent by then
  };
  // Requests go at 0, 0.5, 1.5 and 3.5 s; the gatherer gives up at 5 s.
  const Case cases[] = {
      {"at the first retransmission timer", 500ms, 1},
      {"at the last deadline", 5s, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SrflxWakeRig rig;
    const auto when = rig.clock->now() + c.answered_at;
    rig.at(when, [&rig] { rig.answer(); });
    ASSERT_TRUE(rig.agent->gather_candidates());
    rig.clock->advance(c.answered_at - 1ms);
    ASSERT_EQ(rig.requests.size(), c.requests);
    ASSERT_EQ(rig.clock->next_deadline(), when);
    rig.clock->advance(1ms);
    EXPECT_EQ(rig.requests.size(), c.requests) << "a request was sent again in the turn the answer came";
    ASSERT_TRUE(testkit::drive(*rig.clock, [&rig] { return rig.complete; }, 10s));
    EXPECT_EQ(rig.gathered.size(), 1u) << "the answer was lost";
    if (rig.gathered.size() != 1) continue;
    EXPECT_EQ(rig.gathered[0]->candidate_type(), CandidateType::ServerReflexive);
    EXPECT_EQ(rig.gathered[0]->address(), "198.51.100.7");
    EXPECT_EQ(rig.gathered[0]->port(), 40000);
    EXPECT_EQ(rig.requests.size(), c.requests);
  }
}

}  // namespace
