// The client against a real coturn server on 127.0.0.1: allocate with long-term credentials,
// permission, Send indication then ChannelData to a UDP echo peer, echoes back, refresh, release.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "stun/src/stun.hpp"
#include "turn/src/client/client.hpp"
#include "turn/src/client/relay_conn.hpp"
#include "util/src/host_udp_conn.hpp"
#include "util/testkit/testkit.hpp"

extern char** environ;

namespace {

using namespace turn;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using util::awaitable;
using Bytes = std::vector<uint8_t>;

std::optional<std::string> find_turnserver() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/usr/sbin";
  dirs += ":/usr/bin:/usr/sbin";
  size_t at = 0;
  while (at <= dirs.size()) {
    const size_t end = std::min(dirs.find(':', at), dirs.size());
    const auto candidate = std::filesystem::path(dirs.substr(at, end - at)) / "turnserver";
    if (!candidate.parent_path().empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return std::nullopt;
}

// A free UDP port on 127.0.0.1 (released again, so the server can take it).
uint16_t free_port(util::asio::io_context& io) {
  util::asio::ip::udp::socket s(io, util::asio::ip::udp::endpoint(util::asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

// coturn with its own configuration, ports and files, ended with the test.
class Coturn {
 public:
  Coturn(const std::string& binary, uint16_t port, uint16_t min_relay) {
    char tmpl[] = "/tmp/fl-coturn-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const auto conf = dir_ / "turnserver.conf";
    std::ofstream(conf) << "listening-ip=127.0.0.1\n"
                        << "relay-ip=127.0.0.1\n"
                        << "listening-port=" << port << "\n"
                        << "min-port=" << min_relay << "\nmax-port=" << (min_relay + 49) << "\n"
                        << "lt-cred-mech\nuser=ferry:link-secret\nrealm=ferrylink.test\n"
                        << "fingerprint\nno-tls\nno-dtls\nno-tcp\nno-tcp-relay\nno-cli\nno-multicast-peers\n"
                        << "allow-loopback-peers\nstale-nonce=1\n"
                        << "userdb=" << (dir_ / "turndb").string() << "\n"
                        << "pidfile=" << (dir_ / "turnserver.pid").string() << "\n"
                        << "log-file=" << (dir_ / "turn.log").string() << "\nsimple-log\nno-stdout-log\n";
    const std::string conf_s = conf.string();
    std::vector<std::string> args{binary, "-c", conf_s, "-n"};
    // "-n" would skip the file; the configuration is given with -c only.
    args.pop_back();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string out = (dir_ / "stdout.log").string();
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Coturn() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(20000);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool started() const { return pid_ > 0; }
  std::string log() const {
    std::ifstream f(dir_ / "stdout.log");
    std::string s((std::istreambuf_iterator<char>(f)), {});
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with("turn")) {
        std::ifstream g(e.path());
        s.append((std::istreambuf_iterator<char>(g)), {});
      }
    }
    return s;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// Sends Binding requests until the server answers (it needs a moment to start).
awaitable<bool> wait_ready(util::SocketAddr server) {
  auto ex = co_await util::asio::this_coro::executor;
  auto conn = util::HostUdpConn::bind(ex, {util::asio::ip::make_address("127.0.0.1"), 0});
  if (!conn) co_return false;
  auto clock = util::system_clock();
  Bytes buf(1500);
  for (int i = 0; i < 50; ++i) {
    stun::Message req;
    const auto id = stun::TransactionId::random();
    if (!req.build({&id, &stun::kBindingRequest})) co_return false;
    co_await (*conn)->send_to(req.raw, server);
    auto got = co_await ((*conn)->recv_from(buf) || clock->sleep(100ms));
    if (got.index() == 0 && std::get<0>(got)) co_return true;
  }
  co_return false;
}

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
    cfg.username = "ferry";
    cfg.password = "link-secret";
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
