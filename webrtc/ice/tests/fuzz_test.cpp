// Robustness of the inbound paths: random and mutated datagrams from unknown and known senders
// through an agent's candidate and through the UDP multiplexer's demultiplexing. Nothing may
// crash or trip the sanitizers; the agent must still work afterwards.
#include <random>

#include "agent_fixture.hpp"
#include "ice/src/udp_mux/udp_mux.hpp"
#include "util/testkit/recording_sink.hpp"

using namespace icetest;
using namespace std::chrono_literals;

namespace {

// A datagram drawn from one of several shapes: random bytes, STUN headers with random
// attributes, valid checks with one byte flipped, truncated checks.
std::vector<uint8_t> fuzz_datagram(std::mt19937_64& rng, const std::vector<std::vector<uint8_t>>& seeds) {
  std::uniform_int_distribution<int> shape(0, 4), byte(0, 255);
  std::vector<uint8_t> d;
  switch (shape(rng)) {
    case 0: {
      d.resize(std::uniform_int_distribution<size_t>(0, 300)(rng));
      for (auto& b : d) b = static_cast<uint8_t>(byte(rng));
      break;
    }
    case 1: {
      // A STUN header announcing a random length, followed by random attribute TLVs.
      size_t body = std::uniform_int_distribution<size_t>(0, 200)(rng);
      d.resize(20 + body);
      for (auto& b : d) b = static_cast<uint8_t>(byte(rng));
      d[0] &= 0x3F;
      util::store_be16(d.data() + 2, static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 260)(rng)));
      util::store_be32(d.data() + 4, 0x2112A442);
      for (size_t off = 20; off + 4 <= d.size(); off += 8) {
        static const uint16_t types[] = {0x0006, 0x0008, 0x0024, 0x0025, 0x8028, 0x8029, 0x802A, 0x0020};
        util::store_be16(d.data() + off, types[std::uniform_int_distribution<int>(0, 7)(rng)]);
      }
      break;
    }
    default: {
      d = seeds[std::uniform_int_distribution<size_t>(0, seeds.size() - 1)(rng)];
      int flips = std::uniform_int_distribution<int>(0, 3)(rng);
      for (int i = 0; i < flips && !d.empty(); ++i) {
        d[std::uniform_int_distribution<size_t>(0, d.size() - 1)(rng)] ^= static_cast<uint8_t>(1 + byte(rng) % 255);
      }
      if (std::uniform_int_distribution<int>(0, 3)(rng) == 0) d.resize(std::uniform_int_distribution<size_t>(0, d.size())(rng));
      break;
    }
  }
  return d;
}

std::vector<std::vector<uint8_t>> seed_messages() {
  const std::string user = std::string(kUfragA) + ":" + kUfragB;
  std::vector<std::vector<uint8_t>> seeds;
  seeds.push_back(make_request(user, kPwdA, false, true));
  seeds.push_back(make_request(user, kPwdA, true, true));
  seeds.push_back(make_request(user, kPwdA, false, false));
  seeds.push_back(make_request("x", "y", false, std::nullopt));
  seeds.push_back(make_success(decode(seeds[0]), kPwdB, util::SocketAddr(ip("10.0.0.1"), 5000)));
  return seeds;
}

}  // namespace

TEST(InboundFuzz, AgentSurvivesRandomDatagrams) {
  boost::asio::io_context io;
  auto clock = std::make_shared<util::VirtualClock>(io);
  auto link = testkit::pipe(io.get_executor(), clock);
  auto agent = *testkit::run(io, Agent::create(base_config(clock, kUfragA, kPwdA)));
  auto& ai = internal(*agent);
  auto local = host("10.0.0.1", 5000, link.a);
  testkit::run(io, ai.add_local_candidate(local));
  ASSERT_TRUE(testkit::run(io, ai.start_connectivity_checks(false, kUfragB, kPwdB)));
  auto cap = capture(io, link.b);
  auto seeds = seed_messages();
  std::mt19937_64 rng(20261214);
  const util::SocketAddr sources[] = {util::SocketAddr(ip("10.0.0.2"), 5000), util::SocketAddr(ip("10.9.9.9"), 1),
                                      util::SocketAddr(ip("::ffff:10.0.0.2"), 5000), util::SocketAddr(ip("fe80::1"), 9)};
  testkit::run(io, [&]() -> awaitable<bool> {
    for (int i = 0; i < 20000; ++i) {
      auto d = fuzz_datagram(rng, seeds);
      auto src = sources[static_cast<size_t>(i) % 4];
      ai.handle_datagram(clock->now(), local, src, d);
      // Lets the STUN task answer before the next datagram, as a peer waiting for answers would.
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      cap->items.clear();
    }
    co_return true;
  }, std::chrono::seconds(120));
  clock->advance(1s);
  // Bounded whatever the peer sent.
  size_t remotes = 0;
  for (const auto& [nt, l] : ai.remote_candidates) remotes += l.size();
  EXPECT_LE(remotes, kMaxCandidates);
  EXPECT_LE(ai.checklist.size(), kMaxPairs);
  EXPECT_LE(detail::TestAccess::buffer(*ai.agent_conn).size(), kAgentConnBufferBytes);
  // Still answers a valid check.
  cap->items.clear();
  EXPECT_TRUE(testkit::run(io, send_raw(link.b, seeds[0])));
  clock->settle();
  bool answered = false;
  for (const auto& m : take_stun(*cap)) answered = answered || m.typ.klass == stun::kClassSuccessResponse;
  EXPECT_TRUE(answered);
  (void)testkit::run(io, agent->close());
  clock->settle();
}

TEST(InboundFuzz, MultiplexerSurvivesRandomDatagrams) {
  boost::asio::io_context io;
  auto clock = std::make_shared<util::VirtualClock>(io);
  auto link = testkit::pipe(io.get_executor(), clock);
  auto mux = UdpMuxSocket::create(link.a);
  auto conn = *testkit::run(io, mux->get_conn(kUfragA));
  testkit::RecordingSink sink;
  ASSERT_TRUE(conn->add_sink(&sink));
  auto seeds = seed_messages();
  std::mt19937_64 rng(7);
  testkit::run(io, [&]() -> awaitable<bool> {
    for (int i = 0; i < 2000; ++i) {
      auto d = fuzz_datagram(rng, seeds);
      (void)co_await link.b->send(d);
    }
    co_return true;
  });
  clock->settle();
  // Whatever reached the connection came whole, with the sender's address.
  EXPECT_GT(sink.got.size(), 0u);
  for (const auto& d : sink.got) EXPECT_EQ(d.from, util::SocketAddr(ip("10.0.0.2"), 5000));
  conn->remove_sink(&sink);
  testkit::run(io, [&]() -> awaitable<bool> {
    (void)co_await mux->close();
    co_return true;
  });
  clock->settle();
}
