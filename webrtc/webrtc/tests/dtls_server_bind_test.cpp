// Our side as the DTLS server over a real ICE agent: the peer's first ClientHello can come after
// ICE has connected but before the multiplexer and the DTLS layer are bound on the agent's
// connection; it must be handed up then, not lost until the peer sends it again.
#include "ice/tests/agent_fixture.hpp"
#include "webrtc/tests/transport_fixture.hpp"

namespace dtls_server_bind_test {
namespace {

using namespace std::chrono_literals;
using namespace transport_test;

// A DTLS handshake record carrying a ClientHello (content type 22, handshake type 1).
bool is_client_hello(std::span<const uint8_t> d) { return d.size() > 13 && d[0] == 22 && d[13] == 1; }

TEST(DtlsServerOverIce, ClientHelloBeforeTheBindingIsNotLost) {
  boost::asio::io_context io;
  auto clock = std::make_shared<util::VirtualClock>(io);
  auto hellos = std::make_shared<int>(0);
  testkit::LinkProfile to_us;
  to_us.filter = [hellos](std::span<const uint8_t> d) {
    if (is_client_hello(d)) ++*hellos;
    return true;
  };
  auto link = testkit::pipe(io.get_executor(), clock, to_us, {});
  // The peer (A) controls ICE and is the DTLS client; we (B) answer as the controlled agent.
  auto peer = *testkit::run(io, ice::Agent::create(icetest::base_config(clock, icetest::kUfragA, icetest::kPwdA)));
  auto agent = *testkit::run(io, ice::Agent::create(icetest::base_config(clock, icetest::kUfragB, icetest::kPwdB)));
  testkit::run(io, [&]() -> awaitable<bool> {
    co_await icetest::internal(*peer).add_local_candidate(icetest::host("10.0.0.1", 5000, link.a));
    co_await icetest::internal(*agent).add_local_candidate(icetest::host("10.0.0.2", 5000, link.b));
    co_await peer->add_remote_candidate(icetest::host("10.0.0.2", 5000));
    co_await agent->add_remote_candidate(icetest::host("10.0.0.1", 5000));
    co_return true;
  });
  auto [tx_a, rx_a] = util::sync::channel<ice::Unit>(1);
  auto [tx_b, rx_b] = util::sync::channel<ice::Unit>(1);
  auto dialled = testkit::spawn(io, peer->dial(std::move(rx_a), icetest::kUfragB, icetest::kPwdB));
  auto accepted = testkit::spawn(io, agent->accept(std::move(rx_b), icetest::kUfragA, icetest::kPwdA));
  ASSERT_TRUE(testkit::drive(*clock, [&] { return dialled->done && accepted->done; }, 5s));
  ASSERT_TRUE(*dialled->value && *accepted->value);

  // The peer's first flight reaches our agent connection while nothing is bound on it.
  auto peer_cert = RTCCertificate::generate();
  ASSERT_TRUE(peer_cert);
  dtls::Config peer_cfg;
  peer_cfg.certificates = {peer_cert->certificate()};
  peer_cfg.skip_peer_verification = true;
  peer_cfg.clock = clock;
  auto theirs = testkit::spawn(io, dtls::DTLSConn::create(**dialled->value, std::move(peer_cfg), true));
  clock->settle();
  ASSERT_EQ(*hellos, 1);
  ASSERT_FALSE(theirs->done);

  // Then our transports bind on it as the peer connection starts them once the agent has
  // connected: the multiplexer on the agent's connection, then, in the same turn, DTLS.
  Side b;
  b.se->clock = clock;
  ASSERT_TRUE(b.build());
  const DTLSParameters params{DTLSRole::Client, peer_cert->get_fingerprints(), false};  // a=setup:active
  auto ours = testkit::spawn(io, [&]() -> awaitable<Result<void>> {
    webrtc::detail::TransportTestAccess::start_over(*b.ice, io.get_executor(), **accepted->value,
                                                    RTCIceRole::Controlled);
    co_return co_await b.dtls->start(params);
  });
  const auto bound_at = clock->now();
  ASSERT_TRUE(testkit::drive(*clock, [&] { return ours->done && theirs->done; }, 10s));
  ASSERT_TRUE(*ours->value) << ours->value->error().message();
  ASSERT_TRUE(*theirs->value) << theirs->value->error().message();
  EXPECT_EQ(b.dtls->role(), DTLSRole::Server);
  // Without waiting for the peer's retransmission (one second): the first ClientHello was used.
  EXPECT_LT(clock->now() - bound_at, 1s);
  EXPECT_EQ(b.ice->demux()->stats().no_endpoint, 0u);

  auto stopped = testkit::spawn(io, [&]() -> awaitable<bool> {
    (void)co_await b.dtls->stop();
    b.ice->demux()->close();
    (void)co_await (**theirs->value)->close();
    (void)co_await peer->close();
    (void)co_await agent->close();
    co_return true;
  });
  testkit::drive(*clock, [&] { return stopped->done; });
  // Let every timer still armed run out, so no task is left waiting.
  testkit::drive(*clock, [] { return false; }, std::chrono::minutes(5));
}

}  // namespace
}  // namespace dtls_server_bind_test
