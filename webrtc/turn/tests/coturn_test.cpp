// The client against a real coturn server on 127.0.0.1: allocate with long-term credentials,
// permission, Send indication then ChannelData to a UDP echo peer, echoes back, refresh, release.
#include <gtest/gtest.h>

#include "turn/src/client/client.hpp"
#include "turn/src/client/relay_conn.hpp"
#include "turn/tests/coturn.hpp"

namespace {

using coturn::Coturn;
using coturn::find_turnserver;
using coturn::free_port;
using coturn::wait_ready;

using namespace turn;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using util::awaitable;
using Bytes = std::vector<uint8_t>;

// Echoes every datagram back to its sender.
awaitable<void> echo(std::shared_ptr<util::Conn> conn) {
  Bytes buf(2048);
  while (true) {
    auto r = co_await conn->recv_from(buf);
    if (!r) co_return;
    co_await conn->send_to(std::span<const uint8_t>(buf.data(), r->first), r->second);
  }
}

awaitable<util::Result<std::pair<Bytes, util::SocketAddr>>> recv_within(std::shared_ptr<RelayConn> relay,
                                                                          util::Duration limit) {
  Bytes buf(2048);
  auto got = co_await (relay->recv_from(buf) || util::system_clock()->sleep(limit));
  if (got.index() == 1) co_return std::unexpected(util::Error(util::Error::Kind::ErrTimeout));
  auto& r = std::get<0>(got);
  if (!r) co_return std::unexpected(r.error());
  co_return std::pair{Bytes(buf.begin(), buf.begin() + r->first), r->second};
}

TEST(Coturn, AllocatePermitSendBindRefreshRelease) {
  const auto binary = find_turnserver();
  if (!binary) GTEST_SKIP() << "coturn's turnserver is not installed (scripts/setup.sh installs it)";
  util::asio::io_context io;
  const uint16_t port = free_port(io);
  const uint16_t min_relay = static_cast<uint16_t>(40000 + (getpid() % 400) * 50);
  Coturn server(*binary, port, min_relay);
  ASSERT_TRUE(server.started());
  const util::SocketAddr server_addr(util::asio::ip::make_address("127.0.0.1"), port);
  ASSERT_TRUE(testkit::run(io, wait_ready(server_addr))) << server.log();

  testkit::run(io, [&]() -> awaitable<void> {
    auto ex = co_await util::asio::this_coro::executor;
    auto local = util::HostUdpConn::bind(ex, {util::asio::ip::make_address("127.0.0.1"), 0});
    auto peer = util::HostUdpConn::bind(ex, {util::asio::ip::make_address("127.0.0.1"), 0});
    EXPECT_TRUE(local && peer);
    if (!local || !peer) co_return;
    std::shared_ptr<util::Conn> peer_conn = *peer;
    util::spawn(ex, echo(peer_conn), "echo peer");
    const auto peer_addr = *peer_conn->local_addr();

    TurnClientConfig cfg;
    cfg.turn_server = fmt::format("127.0.0.1:{}", port);
    cfg.username = coturn::kUser;
    cfg.password = coturn::kPassword;
    cfg.conn = *local;
    cfg.net = std::make_shared<util::Net>(std::vector<util::Interface>{});
    auto client = co_await Client::create(cfg);
    EXPECT_TRUE(client);
    if (!client) co_return;
    co_await (*client)->listen();
    auto relay = co_await (*client)->allocate();
    EXPECT_TRUE(relay) << relay.error().message() << "\n" << server.log();
    if (!relay) co_return;
    const auto relayed = *(*relay)->local_addr();
    EXPECT_EQ(relayed.address(), util::asio::ip::make_address("127.0.0.1"));
    EXPECT_GE(relayed.port(), min_relay);
    EXPECT_EQ((*client)->realm().text, "ferrylink.test");

    // First send: permission, then a Send indication; the echo comes back from the peer.
    const Bytes first{'f', 'e', 'r', 'r', 'y'};
    auto n = co_await (*relay)->send_to(first, peer_addr);
    EXPECT_TRUE(n) << n.error().message();
    EXPECT_GT(*n, first.size() + 20);  // a whole indication
    auto back = co_await recv_within(*relay, 3s);
    EXPECT_TRUE(back) << back.error().message();
    if (back) {
      EXPECT_EQ(back->first, first);
      EXPECT_EQ(back->second, peer_addr);
    }

    // Once the channel is bound, data goes as ChannelData both ways.
    for (int i = 0; i < 100; ++i) {
      auto* b = (*client)->bindings().find_by_address(peer_addr);
      if (b && b->state == ChannelBindingState::Ready) break;
      co_await util::system_clock()->sleep(20ms);
    }
    auto* bound = (*client)->bindings().find_by_address(peer_addr);
    EXPECT_TRUE(bound && bound->state == ChannelBindingState::Ready);
    for (int i = 0; i < 5; ++i) {
      const Bytes payload(100 + i, static_cast<uint8_t>(i));
      n = co_await (*relay)->send_to(payload, peer_addr);
      EXPECT_TRUE(n);
      EXPECT_EQ(*n, 4 + ((payload.size() + 3) & ~size_t{3}));  // ChannelData framing
      back = co_await recv_within(*relay, 3s);
      EXPECT_TRUE(back);
      if (back) {
        EXPECT_EQ(back->first, payload);
      }
    }

    // Refresh the allocation and the permissions now instead of waiting for the timers. The
    // server's nonces live one second (checked on its whole-second clock): once it has gone stale the server answers 438 with a new
    // one, and the retry with it succeeds.
    co_await util::system_clock()->sleep(3s);
    {
      auto state = (*relay)->state();
      auto guard = co_await state->lock.lock();
      const auto old_nonce = state->nonce.text;
      auto r = co_await state->refresh_allocation(900s, false);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error(), Error::Kind::ErrTryAgain) << r.error().message();
      }
      EXPECT_NE(state->nonce.text, old_nonce);
      r = co_await state->refresh_allocation(900s, false);
      EXPECT_TRUE(r) << r.error().message();
      EXPECT_EQ(state->lifetime, 900s);
      std::vector<util::SocketAddr> peers{peer_addr};
      auto p = co_await state->create_permissions(peers);
      EXPECT_TRUE(p) << p.error().message();
    }

    // Release: the server grants a zero lifetime; close sends the same request without waiting.
    {
      auto state = (*relay)->state();
      auto guard = co_await state->lock.lock();
      auto r = co_await state->refresh_allocation(0s, false);
      EXPECT_TRUE(r) << r.error().message();
      EXPECT_EQ(state->lifetime, 0s);
    }
    auto closed = co_await (*relay)->close();
    EXPECT_TRUE(closed);
    EXPECT_FALSE((*relay)->allocation_timer().is_running());
    co_await (*client)->close();
    co_await peer_conn->close();
    (*peer)->socket().close();
  }, std::chrono::seconds(30));
}

}  // namespace
