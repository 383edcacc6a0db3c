// The 1:1 NAT mapper's rules, and server-reflexive gathering against a STUN server on 127.0.0.1
// that answers only the retransmitted request.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "agent_fixture.hpp"
#include "ice/src/external_ip_mapper/external_ip_mapper.hpp"
#include "stun/src/attributes.hpp"

namespace {

using namespace icetest;
using namespace std::chrono_literals;
using util::awaitable;

// Each case builds a mapper from its entries and expects either the listed error kind or success
// with a non-null mapper; the lookups below then check how sole addresses and local/external pairs
// resolve.
TEST(ExternalIpMapper, EntriesAreCheckedAndLookedUpByFamily) {
  using K = Error::Kind;
  const std::vector<CandidateType> host{CandidateType::Host};
  // The entries, the candidate type the mapping applies to, the agent's mDNS mode and candidate
  // types, and the expected error, where empty means success.
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    CandidateType type;
    MulticastDnsMode mode;
    std::vector<CandidateType> types;
    std::optional<K> error;
  };
  // "malformed before conflicting" has both an unparsable entry and the mDNS conflict, and expects
  // the invalid-mapping error, so entries are checked before the mDNS rule. "one per family"
  // passes while "two sole addresses" fails: one sole address is allowed per family.
  const Case cases[] = {
      {"one sole address", {"203.0.113.5"}, CandidateType::Host, MulticastDnsMode::QueryOnly, host, {}},
      {"pairs", {"203.0.113.5/10.0.0.2", "203.0.113.6/10.0.0.3"}, CandidateType::Host, MulticastDnsMode::QueryOnly, host, {}},
      {"two sole addresses", {"203.0.113.5", "203.0.113.6"}, CandidateType::Host, MulticastDnsMode::QueryOnly, host, K::ErrInvalidNat1to1IpMapping},
      {"one per family", {"203.0.113.5", "2001:db8::1"}, CandidateType::Host, MulticastDnsMode::QueryOnly, host, {}},
      {"families differ", {"203.0.113.5/2001:db8::1"}, CandidateType::Host, MulticastDnsMode::QueryOnly, host, K::ErrInvalidNat1to1IpMapping},
      {"three parts", {"1.1.1.1/2.2.2.2/3.3.3.3"}, CandidateType::Host, MulticastDnsMode::QueryOnly, host, K::ErrInvalidNat1to1IpMapping},
      {"empty entry", {""}, CandidateType::Host, MulticastDnsMode::QueryOnly, host, K::ErrInvalidNat1to1IpMapping},
      {"leading blank", {" 203.0.113.5"}, CandidateType::Host, MulticastDnsMode::QueryOnly, host, K::ErrInvalidNat1to1IpMapping},
      {"local mapped twice", {"203.0.113.5/10.0.0.2", "203.0.113.6/10.0.0.2"}, CandidateType::Host, MulticastDnsMode::QueryOnly, host, K::ErrInvalidNat1to1IpMapping},
      {"relay type", {"203.0.113.5"}, CandidateType::Relay, MulticastDnsMode::QueryOnly, host, K::ErrUnsupportedNat1to1IpCandidateType},
      {"srflx type without srflx", {"203.0.113.5"}, CandidateType::ServerReflexive, MulticastDnsMode::QueryOnly, {CandidateType::Host, CandidateType::Relay}, K::ErrIneffectiveNat1to1IpMappingSrflx},
      {"host type without host", {"203.0.113.5"}, CandidateType::Host, MulticastDnsMode::QueryOnly, {CandidateType::Relay}, K::ErrIneffectiveNat1to1IpMappingHost},
      {"unspecified with mDNS names", {"203.0.113.5"}, CandidateType::Unspecified, MulticastDnsMode::QueryAndGather, host, K::ErrMulticastDnsWithNat1to1IpMapping},
      {"malformed before conflicting", {"x"}, CandidateType::Unspecified, MulticastDnsMode::QueryAndGather, host, K::ErrInvalidNat1to1IpMapping},
  };
  for (const auto& c : cases) {
    auto m = ExternalIpMapper::create(c.entries, c.type, c.mode, c.types);
    if (c.error) {
      ASSERT_FALSE(m) << c.what;
      EXPECT_EQ(m.error().kind(), *c.error) << c.what;
    } else {
      // Success needs both an ok result and a non-null mapper.
      ASSERT_TRUE(m && *m) << c.what;
    }
  }
  // With no entries, create succeeds with a null mapper, even for the Relay type that is rejected
  // when entries are present.
  auto none = ExternalIpMapper::create({}, CandidateType::Relay, MulticastDnsMode::QueryOnly, host);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  // A sole IPv4 address maps every IPv4 local address, but an IPv6 lookup finds nothing.
  auto sole = *ExternalIpMapper::create({"203.0.113.5"}, CandidateType::Host, MulticastDnsMode::QueryOnly, host);
  EXPECT_EQ(sole->find_external_ip("10.1.2.3")->to_string(), "203.0.113.5");
  EXPECT_EQ(sole->find_external_ip("fe80::1").error().message(), "external mapped IP not found");
  auto pairs = *ExternalIpMapper::create({"203.0.113.5/10.0.0.2", "203.0.113.6/10.0.0.3"}, CandidateType::Host,
                                         MulticastDnsMode::QueryOnly, host);
  EXPECT_EQ(pairs->find_external_ip("10.0.0.2")->to_string(), "203.0.113.5");
  EXPECT_EQ(pairs->find_external_ip("10.0.0.3")->to_string(), "203.0.113.6");
  EXPECT_FALSE(pairs->find_external_ip("10.0.0.4"));
}

// A STUN server that drops the first request, answers the second with a wrong transaction and
// an error response first, and only then with the real success response.
awaitable<void> picky_stun_server(std::shared_ptr<boost::asio::ip::udp::socket> s, int* requests) {
  // Loops until a receive fails, which happens once the test closes the socket; `requests` is
  // shared with the test through the pointer.
  std::vector<uint8_t> buf(1500);
  while (true) {
    boost::asio::ip::udp::endpoint from;
    auto [ec, n] = co_await s->async_receive_from(boost::asio::buffer(buf), from,
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    stun::Message req;
    // Datagrams that do not decode as STUN are neither counted nor answered.
    if (!req.decode_from(std::span<const uint8_t>(buf.data(), n))) continue;
    // The first decodable request is dropped, so the client gets a response only if it
    // retransmits.
    if (++*requests == 1) continue;
    // The test expects a candidate with exactly this address and port.
    stun::XorMappedAddress mapped(util::SocketAddr(ip("198.51.100.7"), 40000));
    stun::Message wrong, refused, ok;
    const auto other = stun::TransactionId::random();
    (void)wrong.build({&stun::kBindingSuccess, &other, &mapped});
    (void)refused.build({&stun::kBindingError, &req.transaction_id, &mapped});
    (void)ok.build({&stun::kBindingSuccess, &req.transaction_id, &mapped});
    // Order matters: the client first sees a success with a foreign transaction ID and then an
    // error with its own ID. Gathering must still take the success that follows.
    for (auto* m : {&wrong, &refused, &ok}) s->send_to(boost::asio::buffer(m->raw), from);
  }
}

TEST(ServerReflexiveGathering, RetransmitsAndTakesOnlyTheMatchingSuccess) {
  boost::asio::io_context io;
  auto server = std::make_shared<boost::asio::ip::udp::socket>(
      io, boost::asio::ip::udp::endpoint(ip("127.0.0.1"), 0));
  int requests = 0;
  util::spawn(io.get_executor(), picky_stun_server(server, &requests), "stun server");
  auto cfg = base_config(nullptr, kUfragA, kPwdA);  // on the system clock, with a real server
  cfg.candidate_types = {CandidateType::ServerReflexive};
  cfg.udp_network = PortRange{};
  // The server is bound to an ephemeral port, so the URL is built from the port it actually got.
  cfg.urls = {*Url::parse("stun:127.0.0.1:" + std::to_string(server->local_endpoint().port()))};
  testkit::run(io, [&]() -> awaitable<bool> {
    auto agent = *co_await Agent::create(cfg);
    std::vector<std::shared_ptr<Candidate>> got;
    bool complete = false;
    // A null candidate marks the end of gathering.
    agent->set_candidate_handler([&](std::shared_ptr<Candidate> c) -> awaitable<void> {
      if (c) {
        got.push_back(c);
      } else {
        complete = true;
      }
      co_return;
    });
    EXPECT_TRUE(agent->gather_candidates());
    while (!complete) co_await util::system_clock()->sleep(10ms);
    // Exactly one candidate: neither the foreign-transaction success nor the error response
    // produced one.
    EXPECT_EQ(got.size(), 1u);
    if (!got.empty()) {
      EXPECT_EQ(got[0]->candidate_type(), CandidateType::ServerReflexive);
      EXPECT_EQ(got[0]->address(), "198.51.100.7");
      EXPECT_EQ(got[0]->port(), 40000);
      EXPECT_EQ(got[0]->related_address()->address, "0.0.0.0");
    }
    // At least two requests reached the server, which shows that the dropped first request was
    // retransmitted.
    EXPECT_GE(requests, 2);
    (void)co_await agent->close();
    // Closing the socket makes the pending receive in picky_stun_server fail, which ends that
    // coroutine.
    server->close();
    co_return true;
  });
}

}  // namespace
