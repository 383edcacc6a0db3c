// coturn started by a test on 127.0.0.1 with a configuration, ports and files of its own:
// the TURN tests and the ICE relay-gathering tests use it as an independent server.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "stun/src/stun.hpp"
#include "util/src/host_udp_conn.hpp"
#include "util/testkit/core/process.hpp"
#include "util/testkit/testkit.hpp"

namespace coturn {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using util::awaitable;
using Bytes = std::vector<uint8_t>;

inline constexpr const char* kUser = "ferry";
inline constexpr const char* kPassword = "link-secret";

inline std::optional<std::string> find_turnserver() {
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
inline uint16_t free_port(util::asio::io_context& io, const std::string& ip = "127.0.0.1") {
  util::asio::ip::udp::socket s(io, util::asio::ip::udp::endpoint(util::asio::ip::make_address(ip), 0));
  return s.local_endpoint().port();
}

// coturn with its own configuration, ports and files, ended with the test.
class Coturn {
 public:
  // `extra`: further lines of the configuration.
  Coturn(const std::string& binary, uint16_t port, uint16_t min_relay, const std::string& ip = "127.0.0.1",
         const std::vector<std::string>& extra = {}) {
    char tmpl[] = "/tmp/fl-coturn-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const auto conf = dir_ / "turnserver.conf";
    std::ofstream(conf) << "listening-ip=" << ip << "\n"
                        << "relay-ip=" << ip << "\n"
                        << "listening-port=" << port << "\n"
                        << "min-port=" << min_relay << "\nmax-port=" << (min_relay + 49) << "\n"
                        << "lt-cred-mech\nuser=ferry:link-secret\nrealm=ferrylink.test\n"
                        << "fingerprint\nno-tls\nno-dtls\nno-tcp\nno-tcp-relay\nno-cli\nno-multicast-peers\n"
                        << "allow-loopback-peers\nstale-nonce=1\n"
                        << "userdb=" << (dir_ / "turndb").string() << "\n"
                        << "pidfile=" << (dir_ / "turnserver.pid").string() << "\n"
                        << "log-file=" << (dir_ / "turn.log").string() << "\nsimple-log\nno-stdout-log\n";
    if (!extra.empty()) {
      std::ofstream more(conf, std::ios::app);
      for (const auto& line : extra) more << line << "\n";
    }
    // The configuration is given with -c alone ("-n" would skip the file). Its standard output
    // and error go to one file of the directory, read by log().
    const std::string out = (dir_ / "stdout.log").string();
    auto pid = testkit::start_process({.argv = {binary, "-c", conf.string()}, .stdout_path = out, .stderr_path = out});
    pid_ = pid.value_or(-1);
  }
  // Stops the server: SIGTERM, then SIGKILL after 5 s.
  ~Coturn() {
    if (pid_ > 0) testkit::end_process(pid_, SIGTERM, std::chrono::seconds(5));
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
inline awaitable<bool> wait_ready(util::SocketAddr server) {
  auto ex = co_await util::asio::this_coro::executor;
  auto conn = util::HostUdpConn::bind(ex, {server.address(), 0});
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

}  // namespace coturn
