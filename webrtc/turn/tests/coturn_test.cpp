// The client against a real coturn server on 127.0.0.1: allocate with long-term credentials,
// permission, Send indication then ChannelData to a UDP echo peer, echoes back, refresh, release.
#include <gtest/gtest.h>

#include <algorithm>

#include "turn/src/client/client.hpp"
#include "turn/src/client/relay_conn.hpp"
#include "turn/src/proto/attributes.hpp"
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

// The client's socket with a hand on what leaves it: requests of a kind can be dropped, or held
// back a while before they go.
class ImpairedConn final : public util::Conn {
 public:
  explicit ImpairedConn(std::shared_ptr<util::Conn> inner) : inner_(std::move(inner)) {}
  std::function<bool(const stun::Message&)> drop;
  std::function<util::Duration(const stun::Message&)> hold;
  std::vector<stun::Message> sent;  // every STUN message that left, retransmissions once

  awaitable<util::Result<void>> connect(util::SocketAddr a) override { return inner_->connect(a); }
  awaitable<util::Result<size_t>> recv(std::span<uint8_t> b) override { return inner_->recv(b); }
  awaitable<util::Result<std::pair<size_t, util::SocketAddr>>> recv_from(std::span<uint8_t> b) override {
    return inner_->recv_from(b);
  }
  bool add_sink(util::PacketSink* sink) override { return inner_->add_sink(sink); }
  void remove_sink(util::PacketSink* sink) override { inner_->remove_sink(sink); }
  awaitable<util::Result<size_t>> send_to(std::span<const uint8_t> d, util::SocketAddr t) override {
    stun::Message m;
    if (stun::is_message(d) && m.decode_from(d)) {
      if (drop && drop(m)) co_return d.size();
      if (hold) {
        if (const auto wait = hold(m); wait.count() > 0) co_await util::system_clock()->sleep(wait);
      }
      const bool again = std::any_of(sent.begin(), sent.end(),
                                     [&](const stun::Message& s) { return s.transaction_id == m.transaction_id; });
      if (!again) sent.push_back(m);
    }
    co_return co_await inner_->send_to(d, t);
  }
  std::optional<util::Result<size_t>> try_send_to(std::span<const uint8_t> d, util::SocketAddr t) override {
    return inner_->try_send_to(d, t);
  }
  awaitable<util::Result<void>> writable() override { return inner_->writable(); }
  util::Result<util::SocketAddr> local_addr() const override { return inner_->local_addr(); }
  std::optional<util::SocketAddr> remote_addr() const override { return std::nullopt; }
  awaitable<util::Result<void>> close() override { return inner_->close(); }

 private:
  std::shared_ptr<util::Conn> inner_;
};

// The system clock moved forward by `ahead`, so that a binding can be made old at once.
struct AheadClock final : util::Clock {
  util::Duration ahead{};
  util::Instant now() const override { return util::system_clock()->now() + ahead; }
  util::WallTime wall_now() const override { return util::system_clock()->wall_now(); }
  awaitable<void> sleep_until(util::Instant deadline) override {
    return util::system_clock()->sleep_until(deadline - ahead);
  }
};

// coturn, an echo peer, and a client (fast retransmissions: a lost request fails in 2.5 s) whose
// socket and clock the test holds.
struct CoturnSession {
  std::optional<Coturn> server;
  uint16_t port = 0;
  std::shared_ptr<ImpairedConn> conn;
  std::shared_ptr<AheadClock> clock = std::make_shared<AheadClock>();
  std::shared_ptr<Client> client;
  std::shared_ptr<RelayConn> relay;
  std::shared_ptr<util::HostUdpConn> peer;
  util::SocketAddr peer_addr;

  // Starts coturn and the echo peer and makes the client; false (with the reason) otherwise.
  std::optional<std::string> start(util::asio::io_context& io, const std::vector<std::string>& config = {}) {
    const auto binary = find_turnserver();
    if (!binary) return "coturn's turnserver is not installed (scripts/setup.sh installs it)";
    port = free_port(io);
    server.emplace(*binary, port, static_cast<uint16_t>(40000 + (getpid() % 400) * 50), "127.0.0.1", config);
    if (!server->started()) return "coturn did not start";
    if (!testkit::run(io, wait_ready(util::SocketAddr(util::asio::ip::make_address("127.0.0.1"), port)))) {
      return "coturn did not answer\n" + server->log();
    }
    const util::SocketAddr lo(util::asio::ip::make_address("127.0.0.1"), 0);
    auto local = util::HostUdpConn::bind(io.get_executor(), lo);
    auto p = util::HostUdpConn::bind(io.get_executor(), lo);
    if (!local || !p) return "no loopback socket";
    peer = *p;
    peer_addr = *peer->local_addr();
    util::spawn(io.get_executor(), echo(peer), "echo peer");
    conn = std::make_shared<ImpairedConn>(*local);
    TurnClientConfig cfg;
    cfg.turn_server = fmt::format("127.0.0.1:{}", port);
    cfg.username = coturn::kUser;
    cfg.password = coturn::kPassword;
    cfg.rto_ms = 20;
    cfg.conn = conn;
    cfg.net = std::make_shared<util::Net>(std::vector<util::Interface>{});
    cfg.clock = clock;
    auto made = testkit::run(io, Client::create(cfg));
    if (!made) return made.error().message();
    client = *made;
    (void)testkit::run(io, client->listen());
    return std::nullopt;
  }

  // One payload to the peer and its echo back; false when none came within 5 s (a send may wait
  // for a ChannelBind's transaction, 2.5 s when it is lost).
  awaitable<bool> echoes(uint8_t tag) {
    const Bytes payload(64, tag);
    auto n = co_await relay->send_to(payload, peer_addr);
    if (!n) co_return false;
    auto back = co_await recv_within(relay, 5s);
    co_return back && back->first == payload && back->second == peer_addr;
  }
  // Waits (at most 5 s) for the peer's binding to reach the state.
  awaitable<const ChannelBinding*> binding_in(ChannelBindingState state) {
    for (int i = 0; i < 250; ++i) {
      auto* b = client->bindings().find_by_address(peer_addr);
      if (b && b->state == state) co_return b;
      co_await util::system_clock()->sleep(20ms);
    }
    co_return nullptr;
  }
  std::vector<std::pair<std::string, uint16_t>> channel_binds() const {
    std::vector<std::pair<std::string, uint16_t>> out;
    for (const auto& m : conn->sent) {
      if (m.typ != stun::MessageType(stun::kMethodChannelBind, stun::kClassRequest)) continue;
      auto v = m.get(stun::kAttrChannelNumber);
      auto n = stun::TextAttribute::get_from_as(m, stun::kAttrNonce);
      out.emplace_back(n ? n->text : std::string(), v ? static_cast<uint16_t>((*v)[0] << 8 | (*v)[1]) : 0);
    }
    return out;
  }
  awaitable<void> end() {
    if (relay) co_await relay->close();
    if (client) co_await client->close();
    if (peer) {
      co_await peer->close();
      peer->socket().close();
    }
  }
};

// A channel refresh whose every transmission is lost: the server still has the channel bound
// and relays the peer's echoes on it. They are taken, the peer stays on its number, the next
// send binds that number again, and the data keeps flowing both ways throughout.
TEST(Coturn, AChannelRefreshWithoutAnswerKeepsThePeerOnItsChannel) {
  util::asio::io_context io;
  CoturnSession s;
  if (auto why = s.start(io)) {
    if (why->starts_with("coturn's")) GTEST_SKIP() << *why;
    FAIL() << *why;
  }
  testkit::run(io, [&]() -> awaitable<void> {
    auto relay = co_await s.client->allocate();
    EXPECT_TRUE(relay) << relay.error().message();
    if (!relay) co_return;
    s.relay = *relay;
    EXPECT_TRUE(co_await s.echoes(1));  // a Send indication; the channel is bound meanwhile
    auto* bound = co_await s.binding_in(ChannelBindingState::Ready);
    EXPECT_TRUE(bound);
    if (!bound) co_return;
    EXPECT_EQ(bound->number, 0x4000);
    EXPECT_TRUE(co_await s.echoes(2));

    // The binding is old: the next send refreshes it, and the refresh is lost.
    s.conn->drop = [](const stun::Message& m) { return m.typ.method == stun::kMethodChannelBind; };
    s.clock->ahead = 301s;
    EXPECT_TRUE(co_await s.echoes(3));
    EXPECT_TRUE(co_await s.binding_in(ChannelBindingState::Idle));
    s.conn->drop = nullptr;
    EXPECT_TRUE(co_await s.echoes(4));  // the send as an indication, the echo on the channel
    bound = co_await s.binding_in(ChannelBindingState::Ready);
    EXPECT_TRUE(bound);
    for (uint8_t i = 5; i < 10; ++i) EXPECT_TRUE(co_await s.echoes(i)) << int(i);
    for (const auto& [nonce, number] : s.channel_binds()) EXPECT_EQ(number, 0x4000);
    co_await s.end();
  }(), std::chrono::seconds(40));
}

// The server's nonces live one second: the authenticated Allocate held back 2.5 s, and a channel
// refresh sent 2.5 s after the last request, are answered 438 with a new nonce, sent again with
// it and granted; the relay goes on with the new nonce.
TEST(Coturn, StaleNonceIsTakenFromTheAnswerToAllocateAndChannelBind) {
  util::asio::io_context io;
  CoturnSession s;
  if (auto why = s.start(io)) {
    if (why->starts_with("coturn's")) GTEST_SKIP() << *why;
    FAIL() << *why;
  }
  testkit::run(io, [&]() -> awaitable<void> {
    bool held = false;
    s.conn->hold = [&](const stun::Message& m) -> util::Duration {
      if (m.typ.method != stun::kMethodAllocate || !m.contains(stun::kAttrMessageIntegrity) || held) return {};
      held = true;
      return 2500ms;
    };
    auto relay = co_await s.client->allocate();
    EXPECT_TRUE(relay) << relay.error().message() << "\n" << s.server->log();
    if (!relay) co_return;
    s.relay = *relay;
    std::vector<std::string> allocate_nonces;
    for (const auto& m : s.conn->sent) {
      if (m.typ.method == stun::kMethodAllocate && m.contains(stun::kAttrNonce)) {
        allocate_nonces.push_back(stun::TextAttribute::get_from_as(m, stun::kAttrNonce)->text);
      }
    }
    // Each try carries the nonce of the answer before it (on a busy machine the fresh nonce may
    // be stale again by the time the next try arrives).
    EXPECT_GE(allocate_nonces.size(), 2u);
    for (size_t i = 1; i < allocate_nonces.size(); ++i) EXPECT_NE(allocate_nonces[i - 1], allocate_nonces[i]);

    EXPECT_TRUE(co_await s.echoes(1));
    EXPECT_TRUE(co_await s.binding_in(ChannelBindingState::Ready));
    co_await util::system_clock()->sleep(2500ms);
    s.clock->ahead = 301s;
    EXPECT_TRUE(co_await s.echoes(2));  // ChannelData; the refresh starts
    co_await util::system_clock()->sleep(200ms);
    auto* bound = co_await s.binding_in(ChannelBindingState::Ready);
    EXPECT_TRUE(bound);
    auto binds = s.channel_binds();
    EXPECT_GE(binds.size(), 2u);
    if (binds.size() >= 2) {
      const auto& refresh = binds.back();
      EXPECT_EQ(refresh.first, (*relay)->state()->nonce.text);  // sent with the nonce it was given
      EXPECT_EQ(refresh.second, 0x4000);
      EXPECT_NE(binds[binds.size() - 2].first, refresh.first);
    }
    EXPECT_GT(bound ? bound->refreshed_at : util::Instant{}, s.clock->now() - 5s);
    for (uint8_t i = 3; i < 6; ++i) EXPECT_TRUE(co_await s.echoes(i)) << int(i);
    co_await s.end();
  }(), std::chrono::seconds(40));
}

// An allocation of 20 s (refreshed every 10 s) whose first refresh is lost: it is tried again
// 5 s after its failure, before the allocation expires, and the relay still carries data after
// the first lifetime is over.
TEST(Coturn, ALostAllocationRefreshIsMadeGoodBeforeTheAllocationExpires) {
  util::asio::io_context io;
  CoturnSession s;
  if (auto why = s.start(io, {"max-allocate-lifetime=20"})) {
    if (why->starts_with("coturn's")) GTEST_SKIP() << *why;
    FAIL() << *why;
  }
  testkit::run(io, [&]() -> awaitable<void> {
    std::optional<stun::TransactionId> lost;
    s.conn->drop = [&](const stun::Message& m) {
      if (m.typ.method != stun::kMethodRefresh) return false;
      if (!lost) lost = m.transaction_id;
      return m.transaction_id == *lost;
    };
    auto relay = co_await s.client->allocate();
    EXPECT_TRUE(relay) << relay.error().message();
    if (!relay) co_return;
    s.relay = *relay;
    EXPECT_EQ((*relay)->state()->lifetime, 20s);
    EXPECT_TRUE(co_await s.echoes(1));
    co_await util::system_clock()->sleep(22s);
    EXPECT_TRUE(lost);
    EXPECT_FALSE((*relay)->state()->gone);
    EXPECT_TRUE(co_await s.echoes(2)) << s.server->log();
    co_await s.end();
  }(), std::chrono::seconds(40));
}

}  // namespace
