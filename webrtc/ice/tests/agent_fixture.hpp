// Agents on virtual time over in-memory links, and a scripted peer that reads what an agent
// sends and answers with hand-made STUN messages.
#pragma once

#include <gtest/gtest.h>

#include <deque>

#include "ice/src/agent/agent.hpp"
#include "ice/src/attributes.hpp"
#include "ice/src/detail/test_access.hpp"
#include "stun/src/stun.hpp"
#include "util/src/byteorder.hpp"
#include "util/testkit/testkit.hpp"

namespace icetest {

using namespace ice;
using util::awaitable;

inline constexpr const char* kUfragA = "ufragAAA";
inline constexpr const char* kPwdA = "passwordA-0123456789abcdef";
inline constexpr const char* kUfragB = "ufragBBB";
inline constexpr const char* kPwdB = "passwordB-0123456789abcdef";

// The agent's hidden state, for tests that drive or inspect it directly.
inline ice::detail::AgentInternal& internal(const Agent& a) { return ice::detail::TestAccess::internal(a); }

inline util::IpAddr ip(const char* s) { return boost::asio::ip::make_address(s); }

inline AgentConfig base_config(std::shared_ptr<util::Clock> clock, const char* ufrag, const char* pwd) {
  AgentConfig c;
  c.clock = std::move(clock);
  c.local_ufrag = ufrag;
  c.local_pwd = pwd;
  c.multicast_dns_mode = MulticastDnsMode::Disabled;
  c.candidate_types = {CandidateType::Host};
  c.network_types = {NetworkType::Udp4};
  return c;
}

inline std::shared_ptr<Candidate> host(const char* addr, uint16_t port, std::shared_ptr<util::Conn> conn = nullptr) {
  HostCandidateConfig cfg;
  cfg.base.network = "udp";
  cfg.base.address = addr;
  cfg.base.port = port;
  cfg.base.component = 1;
  cfg.base.conn = std::move(conn);
  return *new_host_candidate(std::move(cfg));
}

// One agent (host candidates, IPv4, mDNS off) on virtual time, closed when the test ends.
struct LoneAgent : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>(io);
  std::shared_ptr<Agent> agent = *testkit::run(io, Agent::create(base_config(clock, kUfragA, kPwdA)));
  ice::detail::AgentInternal& ai = internal(*agent);
  ~LoneAgent() override {
    (void)testkit::run(io, agent->close());
    clock->settle();
  }
};

// Everything a connection receives, collected by a task of its own.
struct Capture {
  std::deque<std::vector<uint8_t>> items;
  bool stopped = false;
};
inline std::shared_ptr<Capture> capture(boost::asio::io_context& io, std::shared_ptr<util::Conn> conn) {
  auto cap = std::make_shared<Capture>();
  testkit::spawn(io, [cap, conn]() -> awaitable<bool> {
    std::vector<uint8_t> buf(9000);
    while (true) {
      auto r = co_await conn->recv(buf);
      if (!r) break;
      cap->items.emplace_back(buf.begin(), buf.begin() + static_cast<long>(*r));
    }
    cap->stopped = true;
    co_return true;
  });
  return cap;
}

inline stun::Message decode(const std::vector<uint8_t>& b) {
  stun::Message m;
  EXPECT_TRUE(m.decode_from(b));
  return m;
}

// The STUN messages among what was captured, taken out of the capture.
inline std::vector<stun::Message> take_stun(Capture& cap) {
  std::vector<stun::Message> out;
  while (!cap.items.empty()) {
    if (stun::is_message(cap.items.front())) out.push_back(decode(cap.items.front()));
    cap.items.pop_front();
  }
  return out;
}

inline std::vector<uint16_t> attr_types(const stun::Message& m) {
  std::vector<uint16_t> v;
  for (const auto& a : m.attributes) v.push_back(a.typ.value);
  return v;
}

// A binding request as the peer would send it.
inline std::vector<uint8_t> make_request(const std::string& username, const std::string& key, bool use_candidate,
                                         std::optional<bool> controlling, uint32_t prio = 1000) {
  stun::Message m;
  auto tid = stun::TransactionId::random();
  stun::TextAttribute user(stun::kAttrUsername, username);
  UseCandidateAttribute use;
  IceControllingAttribute ctl(1);
  IceControlledAttribute ctd(2);
  PriorityAttribute p(prio);
  auto mi = stun::MessageIntegrity::new_short_term(key);
  std::vector<const stun::Setter*> setters{&stun::kBindingRequest, &tid, &user};
  if (use_candidate) setters.push_back(&use);
  if (controlling) setters.push_back(*controlling ? static_cast<const stun::Setter*>(&ctl) : &ctd);
  setters.push_back(&p);
  setters.push_back(&mi);
  setters.push_back(&stun::kFingerprint);
  EXPECT_TRUE(m.build(setters));
  return m.raw;
}

// The success response to a request, as the peer would send it.
inline std::vector<uint8_t> make_success(const stun::Message& req, const std::string& key, util::SocketAddr mapped) {
  stun::Message m;
  stun::XorMappedAddress x(mapped.address(), mapped.port());
  auto mi = stun::MessageIntegrity::new_short_term(key);
  EXPECT_TRUE(m.build({&req, &stun::kBindingSuccess, &x, &mi, &stun::kFingerprint}));
  return m.raw;
}

// A binding request carrying only a USERNAME: what the multiplexer routes by.
inline std::vector<uint8_t> stun_with_username(const std::string& user) {
  stun::Message m;
  auto tid = stun::TransactionId::random();
  stun::TextAttribute u(stun::kAttrUsername, user);
  EXPECT_TRUE(m.build({&stun::kBindingRequest, &tid, &u}));
  return m.raw;
}

inline awaitable<bool> send_raw(std::shared_ptr<util::Conn> c, std::vector<uint8_t> b) {
  auto r = co_await c->send(b);
  co_return r.has_value();
}

// Steps virtual time in small increments until the predicate holds or the budget is spent.
template <class Pred>
bool advance_until(util::VirtualClock& clock, Pred pred, util::Duration budget, util::Duration step = std::chrono::milliseconds(10)) {
  for (util::Duration t{}; t <= budget; t += step) {
    if (pred()) return true;
    clock.advance(step);
  }
  return pred();
}

}  // namespace icetest
