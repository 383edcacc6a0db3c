// A datagram that reaches a handshake in the very turn its retransmission timer ends is read
// before the timer is acted on: the flight it completes is answered in that turn, and nothing
// is resent for it. "The same turn" is made exact on the virtual clock, which wakes every sleep
// of one deadline in one turn, in the order the sleeps began: the test's own sleep, begun before
// or after the waiting end's, hands the datagram to that end (in the call, as a socket's
// readiness handler does) just before or just after the end's timer is seen to expire.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "dtls/src/conn/conn.hpp"
#include "dtls/tests/conn_fixture.hpp"
#include "util/src/byteorder.hpp"
#include "util/testkit/testkit.hpp"

using namespace std::chrono_literals;

namespace dtls {
namespace {

using Datagram = std::vector<uint8_t>;

// One end of a link, seen through: the layer bound above it can be handed a datagram directly.
class SinkTap final : public util::Conn {
 public:
  explicit SinkTap(std::shared_ptr<util::Conn> inner) : inner_(std::move(inner)) {}

  // The datagram reaches the bound layer in this call, followed by the end of its batch.
  void hand_up(util::Instant now, Datagram d) {
    ASSERT_NE(sink_, nullptr);
    sink_->on_packet(now, d, {});
    sink_->flush(now);
  }

  awaitable<util::Result<void>> connect(util::SocketAddr a) override { return inner_->connect(a); }
  awaitable<util::Result<size_t>> recv(std::span<uint8_t> b) override { return inner_->recv(b); }
  awaitable<util::Result<std::pair<size_t, util::SocketAddr>>> recv_from(std::span<uint8_t> b) override {
    return inner_->recv_from(b);
  }
  std::optional<util::Result<size_t>> try_send(std::span<const uint8_t> d) override { return inner_->try_send(d); }
  std::optional<util::Result<size_t>> try_send_to(std::span<const uint8_t> d, util::SocketAddr t) override {
    return inner_->try_send_to(d, t);
  }
  awaitable<util::Result<void>> writable() override { return inner_->writable(); }
  bool set_sink(util::PacketSink* upper) override {
    sink_ = upper;
    return inner_->set_sink(upper);
  }
  util::Result<util::SocketAddr> local_addr() const override { return inner_->local_addr(); }
  std::optional<util::SocketAddr> remote_addr() const override { return inner_->remote_addr(); }
  awaitable<util::Result<void>> close() override { return inner_->close(); }

 private:
  std::shared_ptr<util::Conn> inner_;
  util::PacketSink* sink_ = nullptr;
};

// The handshake messages of a datagram's plaintext records, by type; a protected record counts
// as 255.
std::vector<uint8_t> messages_in(const Datagram& d) {
  std::vector<uint8_t> out;
  for (size_t off = 0; off + 13 <= d.size(); off += 13 + util::load_be16(d.data() + off + 11)) {
    if (d[off] != 22) continue;
    out.push_back(util::load_be16(d.data() + off + 3) == 0 && off + 14 <= d.size() ? d[off + 13] : 255);
  }
  return out;
}

bool carries(const Datagram& d, uint8_t type) {
  auto m = messages_in(d);
  return std::find(m.begin(), m.end(), type) != m.end();
}

constexpr uint8_t kClientHello = 1, kHelloVerifyRequest = 3, kServerHelloDone = 14, kClientKeyExchange = 16;

// Both ends on a virtual clock over an in-memory link without delay, each behind a tap; every
// datagram either end sends is recorded with the time it was sent, and passes or not as the test
// decides.
struct Rig {
  struct Sent {
    util::Duration at;
    Datagram bytes;
  };
  asio::io_context io;
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>(io);
  const util::Instant start = clock->now();
  std::vector<Sent> from_client, from_server;
  std::function<bool(const Sent&)> pass_client = [](const Sent&) { return true; };
  std::function<bool(const Sent&)> pass_server = [](const Sent&) { return true; };
  std::shared_ptr<SinkTap> client_end, server_end;
  std::shared_ptr<testkit::Spawned<Result<std::shared_ptr<DTLSConn>>>> client, server;

  Rig() {
    testkit::LinkProfile c2s, s2c;
    c2s.filter = [this](std::span<const uint8_t> d) {
      from_client.push_back({clock->now() - start, Datagram(d.begin(), d.end())});
      return pass_client(from_client.back());
    };
    s2c.filter = [this](std::span<const uint8_t> d) {
      from_server.push_back({clock->now() - start, Datagram(d.begin(), d.end())});
      return pass_server(from_server.back());
    };
    auto link = testkit::pipe(io.get_executor(), clock, c2s, s2c);
    client_end = std::make_shared<SinkTap>(link.a);
    server_end = std::make_shared<SinkTap>(link.b);
  }
  // Closing the link ends a handshake still in progress, so that no task is left waiting.
  ~Rig() {
    testkit::spawn(io, client_end->close());
    testkit::spawn(io, server_end->close());
    clock->settle();
    client.reset();
    server.reset();
    clock->settle();
  }

  static Config config(std::shared_ptr<util::Clock> clock, size_t mtu) {
    Config c;
    c.clock = std::move(clock);
    c.mtu = mtu;
    c.skip_peer_verification = true;
    c.certificates = {fixture::certificate()};
    return c;
  }
  // Both handshakes start now (the server's first); neither has run yet.
  void start_both(size_t mtu = 0) {
    server = testkit::spawn(io, DTLSConn::create(server_end, config(clock, mtu), false));
    client = testkit::spawn(io, DTLSConn::create(client_end, config(clock, mtu), true));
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
  // What an end sent at `t` after the start.
  static std::vector<Datagram> sent_at(const std::vector<Sent>& log, util::Duration t) {
    std::vector<Datagram> out;
    for (const auto& s : log) {
      if (s.at == t) out.push_back(s.bytes);
    }
    return out;
  }
};

// The two places of the datagram in the deadline's turn.
struct Ordering {
  const char* what;
  bool before_the_timer;
};
const Ordering kOrderings[] = {
    {"handed up just before the timer's end is seen", true},
    {"handed up just after the timer's end is seen", false},
};

// The server waits on flight 0, which sends nothing and so is not resent: a ClientHello that
// reaches it as its first timer ends (1 s) is answered with the HelloVerifyRequest in that turn,
// not at the client's next retransmission.
TEST(HandshakerWake, ClientHelloAtTheServersFlight0DeadlineIsAnsweredInThatTurn) {
  for (const auto& order : kOrderings) {
    SCOPED_TRACE(order.what);
    Rig rig;
    // The client's datagrams are only recorded: its first ClientHello is handed up by the test.
    rig.pass_client = [](const Rig::Sent&) { return false; };
    rig.pass_server = [](const Rig::Sent&) { return false; };
    const auto deadline = rig.start + 1s;
    auto hand_up = [&rig] {
      ASSERT_FALSE(rig.from_client.empty());
      ASSERT_TRUE(carries(rig.from_client.front().bytes, kClientHello));
      rig.server_end->hand_up(rig.clock->now(), rig.from_client.front().bytes);
    };
    if (order.before_the_timer) rig.at(deadline, hand_up);
    rig.start_both();
    rig.clock->settle();
    ASSERT_EQ(rig.clock->next_deadline(), deadline);
    ASSERT_TRUE(rig.from_server.empty());
    if (!order.before_the_timer) rig.at(deadline, hand_up);
    rig.clock->advance(1s);
    auto answer = Rig::sent_at(rig.from_server, 1s);
    ASSERT_EQ(answer.size(), 1u) << "no answer in the turn the ClientHello came";
    EXPECT_EQ(messages_in(answer[0]), std::vector<uint8_t>{kHelloVerifyRequest});
    EXPECT_EQ(rig.from_server.size(), 1u);
  }
}

// The client waits on flight 3 with the server's flight 4 partly in (MTU 300: several
// datagrams); the datagram with the ServerHelloDone reaches it as its flight-3 timer ends (1 s):
// it sends flight 5 in that turn and does not send flight 3 again.
TEST(HandshakerWake, ServerHelloDoneAtTheClientsFlight3DeadlineIsAnsweredWithFlight5InThatTurn) {
  for (const auto& order : kOrderings) {
    SCOPED_TRACE(order.what);
    Rig rig;
    // The server's flight 4 passes at once but for its datagram with the ServerHelloDone, which
    // the test hands up; nothing the server sends later passes.
    Datagram held;
    rig.pass_server = [&held](const Rig::Sent& s) {
      if (s.at != 0s) return false;
      if (!carries(s.bytes, kServerHelloDone)) return true;
      held = s.bytes;
      return false;
    };
    const auto deadline = rig.start + 1s;
    auto hand_up = [&rig, &held] {
      ASSERT_FALSE(held.empty());
      rig.client_end->hand_up(rig.clock->now(), held);
    };
    if (order.before_the_timer) rig.at(deadline, hand_up);
    rig.start_both(300);
    rig.clock->settle();
    // Flight 3 (the second ClientHello) went at 0 s; flight 4 came in more than one datagram.
    ASSERT_EQ(Rig::sent_at(rig.from_client, 0s).size(), 2u);
    ASSERT_FALSE(held.empty());
    ASSERT_GT(Rig::sent_at(rig.from_server, 0s).size(), 2u);
    ASSERT_EQ(rig.clock->next_deadline(), deadline);
    if (!order.before_the_timer) rig.at(deadline, hand_up);
    rig.clock->advance(1s);
    auto answer = Rig::sent_at(rig.from_client, 1s);
    bool flight5 = false, flight3_again = false;
    for (const auto& d : answer) {
      flight5 = flight5 || carries(d, kClientKeyExchange);
      flight3_again = flight3_again || carries(d, kClientHello);
    }
    EXPECT_TRUE(flight5) << "no flight 5 in the turn the ServerHelloDone came";
    EXPECT_FALSE(flight3_again) << "flight 3 was sent again";
  }
}

// An established connection's read with a deadline: a record that arrives in the turn the
// deadline passes is read, not reported as a time-out.
TEST(HandshakerWake, RecordInTheTurnTheReadDeadlinePassesIsRead) {
  for (const auto& order : kOrderings) {
    SCOPED_TRACE(order.what);
    Rig rig;
    bool hold = false;
    Datagram held;
    rig.pass_server = [&](const Rig::Sent& s) {
      if (!hold) return true;
      held = s.bytes;
      return false;
    };
    rig.start_both();
    rig.clock->settle();
    ASSERT_TRUE(rig.client->done && rig.server->done);
    ASSERT_TRUE(*rig.client->value && *rig.server->value);
    auto client = **rig.client->value;
    auto server = **rig.server->value;
    hold = true;
    const std::vector<uint8_t> text{'o', 'n', ' ', 't', 'i', 'm', 'e'};
    auto wrote = testkit::spawn(rig.io, server->write(text));
    rig.clock->settle();
    ASSERT_TRUE(wrote->done && *wrote->value);
    ASSERT_FALSE(held.empty());

    const auto deadline = rig.clock->now() + 100ms;
    auto hand_up = [&rig, &held] { rig.client_end->hand_up(rig.clock->now(), held); };
    if (order.before_the_timer) rig.at(deadline, hand_up);
    std::vector<uint8_t> buf(64);
    auto got = testkit::spawn(rig.io, client->read(buf, 100ms));
    rig.clock->settle();
    if (!order.before_the_timer) rig.at(deadline, hand_up);
    rig.clock->advance(100ms);
    ASSERT_TRUE(got->done);
    const auto& n = *got->value;
    EXPECT_TRUE(n) << n.error().message();
    EXPECT_EQ(n.value_or(0), text.size());
  }
}

}  // namespace
}  // namespace dtls
