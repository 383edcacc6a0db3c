// The openssl command line as a black-box DTLS peer for the interoperability tests: started
// by the test on loopback, fed through its standard input, watched through its output; and a
// relay on loopback that puts a reordering, lossy path between it and our side.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dtls/tests/xorshift.hpp"
#include "util/src/runtime.hpp"
#include "util/testkit/core/process.hpp"

namespace interop {

inline bool have_openssl() { return std::system("openssl version > /dev/null 2>&1") == 0; }

// A child process with its standard input writable and its standard output and error collected.
class Process {
 public:
  explicit Process(std::vector<std::string> args) : command_(testkit::command_line(args)) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    auto pid = testkit::start_process({.argv = std::move(args), .stdin_fd = in[0], .stdout_fd = out[1], .stderr_fd = out[1]});
    close(in[0]);
    close(out[1]);
    if (!pid) {
      close(in[1]);
      close(out[0]);
      output_ = "cannot start the process: " + pid.error().message();
      return;
    }
    pid_ = *pid;
    stdin_ = in[1];
    stdout_ = out[0];
    // Our end only, so that write() keeps its limit.
    fcntl(stdin_, F_SETFL, fcntl(stdin_, F_GETFL) | O_NONBLOCK);
    reader_ = std::thread([this] {
      char buf[4096];
      while (true) {
        ssize_t n = ::read(stdout_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        output_.append(buf, static_cast<size_t>(n));
      }
    });
  }
  // Stops the child (SIGTERM, then SIGKILL after 10 s) and collects the rest of its output.
  ~Process() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) testkit::end_process(pid_, SIGTERM, std::chrono::seconds(10));
    if (reader_.joinable()) reader_.join();
    if (stdout_ >= 0) close(stdout_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Sends `s` to its standard input. A child that has ended or closed its input, or takes
  // nothing for 10 s, fails the test with what it printed.
  bool write(const std::string& s) {
    auto written = testkit::write_all(stdin_, s, std::chrono::seconds(10));
    if (!written) ADD_FAILURE() << "cannot write to `" << command_ << "`: " << written.error().message() << "; it printed:\n" << output();
    return written.has_value();
  }
  std::string output() const {
    std::lock_guard lock(mu_);
    return output_;
  }
  bool contains(const std::string& s) const { return output().find(s) != std::string::npos; }

 private:
  std::string command_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string output_;
};

// A scratch directory with the key material the tests use, made once by the openssl command.
struct Keys {
  std::filesystem::path dir;
  std::string ec_cert, ec_key, p384_cert, p384_key, rsa_cert, rsa_key;

  static const Keys& get() {
    static Keys k = [] {
      Keys k;
      k.dir = std::filesystem::temp_directory_path() / ("fl_dtls_interop_" + std::to_string(getpid()));
      std::filesystem::create_directories(k.dir);
      auto p = [&](const char* n) { return (k.dir / n).string(); };
      k.ec_cert = p("ec.pem");
      k.ec_key = p("ec.key");
      k.p384_cert = p("p384.pem");
      k.p384_key = p("p384.key");
      k.rsa_cert = p("rsa.pem");
      k.rsa_key = p("rsa.key");
      auto run = [](const std::string& cmd) { return std::system((cmd + " > /dev/null 2>&1").c_str()); };
      run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + k.ec_key + " -out " +
          k.ec_cert + " -days 30 -subj /CN=test");
      run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-384 -nodes -keyout " + k.p384_key + " -out " +
          k.p384_cert + " -days 30 -subj /CN=test");
      run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + k.rsa_key + " -out " + k.rsa_cert +
          " -days 30 -subj /CN=test");
      return k;
    }();
    return k;
  }
};

// A loopback UDP port that was free a moment ago.
inline uint16_t free_udp_port() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// The hex text after "Keying material: " in openssl's output, upper case.
inline std::string keying_material(const std::string& out) {
  auto at = out.find("Keying material: ");
  if (at == std::string::npos) return {};
  at += 17;
  auto end = out.find_first_of("\r\n", at);
  return out.substr(at, end - at);
}

// What one direction of a Relay does to the datagrams it carries.
struct PathProfile {
  double loss = 0;                         // share of datagrams dropped
  std::chrono::microseconds max_delay{0};  // each datagram held for a random time up to this
};

// One DTLS record the relay saw, as it saw it (dropped or passed on).
struct SeenRecord {
  std::chrono::microseconds at{};  // since the relay started
  bool from_ours = false;          // sent by our side, else by openssl
  size_t datagram = 0;             // the side's datagrams, counted from 0
  bool dropped = false;
  std::chrono::microseconds delay{};  // how long the relay held it
  uint8_t content_type = 0;  // 20 ChangeCipherSpec, 21 alert, 22 handshake, 23 application data
  uint16_t epoch = 0;
  uint16_t length = 0;
  // The handshake fragment, for the plaintext handshake records of epoch 0 (the first one of
  // the record, which is all either side puts in one).
  std::optional<uint8_t> msg_type{};
  uint32_t message_length = 0;
  uint16_t message_seq = 0;
  uint32_t fragment_offset = 0;
  uint32_t fragment_length = 0;
};

// The records of a datagram that a side sent, each as a SeenRecord like `base` (what does not
// parse as a record is left out).
inline std::vector<SeenRecord> parse_records(std::span<const uint8_t> d, SeenRecord base) {
  auto be = [&](size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | d[at + i];
    return v;
  };
  std::vector<SeenRecord> out;
  size_t at = 0;
  while (d.size() - at >= 13) {
    SeenRecord r = base;
    r.content_type = d[at];
    r.epoch = static_cast<uint16_t>(be(at + 3, 2));
    r.length = static_cast<uint16_t>(be(at + 11, 2));
    if (d.size() - at - 13 < r.length) break;
    if (r.content_type == 22 && r.epoch == 0 && r.length >= 12) {
      size_t h = at + 13;
      r.msg_type = d[h];
      r.message_length = be(h + 1, 3);
      r.message_seq = static_cast<uint16_t>(be(h + 4, 2));
      r.fragment_offset = be(h + 6, 3);
      r.fragment_length = be(h + 9, 3);
    }
    out.push_back(r);
    at += 13 + r.length;
  }
  return out;
}

// A UDP relay on 127.0.0.1 between our DTLS side and openssl, on the test's io_context: each
// direction drops and delays datagrams by its profile, from a generator seeded per direction,
// so the same seed drops the same datagrams of each direction by their order (delays that
// differ reorder them). Each side talks to its own socket of the relay: ours to `for_ours()`,
// openssl to `for_theirs()`; datagrams from any other address are ignored. It logs every
// record both sides sent, to count their flights.
class Relay {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;

  static std::shared_ptr<Relay> start(const util::Executor& ex, Endpoint ours, Endpoint theirs, uint64_t seed,
                                      PathProfile to_theirs, PathProfile to_ours) {
    auto r = std::shared_ptr<Relay>(new Relay(ex, ours, theirs, seed, to_theirs, to_ours));
    boost::asio::co_spawn(ex, r->pump(r, true), boost::asio::detached);
    boost::asio::co_spawn(ex, r->pump(r, false), boost::asio::detached);
    return r;
  }
  ~Relay() { stop(); }

  Endpoint for_ours() const { return sock_[0].local_endpoint(); }
  Endpoint for_theirs() const { return sock_[1].local_endpoint(); }
  // From now on nothing is dropped (delays stay).
  void heal() { dir_[0].profile.loss = dir_[1].profile.loss = 0; }
  void stop() {
    boost::system::error_code ec;
    for (auto& s : sock_) s.close(ec);
  }

  const std::vector<SeenRecord>& seen() const { return seen_; }
  // The transmissions of handshake message `msg_type` by a side: its fragments at offset 0 (of
  // sequence `seq` when given), dropped or not.
  size_t sent_messages(bool from_ours, uint8_t msg_type, std::optional<uint16_t> seq = std::nullopt) const {
    return static_cast<size_t>(std::ranges::count_if(seen_, [&](const SeenRecord& r) {
      return r.from_ours == from_ours && r.msg_type == msg_type && r.fragment_offset == 0 &&
             (!seq || r.message_seq == *seq);
    }));
  }
  // The ChangeCipherSpec records a side sent: one per transmission of its last flight.
  size_t sent_change_cipher_specs(bool from_ours) const {
    return static_cast<size_t>(std::ranges::count_if(
        seen_, [&](const SeenRecord& r) { return r.from_ours == from_ours && r.content_type == 20; }));
  }
  // The handshake records of both sides in order, one line each, for failure messages.
  std::string timeline() const {
    static const std::map<int, const char*> names = {{1, "ClientHello"},       {2, "ServerHello"},
                                                     {3, "HelloVerifyRequest"}, {11, "Certificate"},
                                                     {12, "ServerKeyExchange"}, {13, "CertificateRequest"},
                                                     {14, "ServerHelloDone"},   {15, "CertificateVerify"},
                                                     {16, "ClientKeyExchange"}, {20, "Finished"}};
    std::string s;
    for (const auto& r : seen_) {
      if (r.content_type == 23) continue;
      s += fmt::format("{:9.1f} ms {} #{:<3} ", static_cast<double>(r.at.count()) / 1000.0,
                       r.from_ours ? "ours    -> openssl" : "openssl -> ours   ", r.datagram);
      if (r.msg_type) {
        auto n = names.find(*r.msg_type);
        s += fmt::format("{} seq {} offset {} length {}", n == names.end() ? "handshake" : n->second, r.message_seq,
                         r.fragment_offset, r.fragment_length);
      } else if (r.content_type == 20) {
        s += "ChangeCipherSpec";
      } else {
        s += fmt::format("type {} epoch {} ({} bytes)", r.content_type, r.epoch, r.length);
      }
      s += r.dropped ? "  dropped\n"
                     : fmt::format("  passed at {:.1f} ms\n", static_cast<double>((r.at + r.delay).count()) / 1000.0);
    }
    return s;
  }

 private:
  struct Direction {
    PathProfile profile;
    dtls::fixture::XorShift rng;
    size_t datagrams = 0;
  };

  Relay(const util::Executor& ex, Endpoint ours, Endpoint theirs, uint64_t seed, PathProfile to_theirs,
        PathProfile to_ours)
      : ex_(ex),
        peer_{ours, theirs},
        sock_{boost::asio::ip::udp::socket(ex), boost::asio::ip::udp::socket(ex)},
        dir_{Direction{to_theirs, {mix(seed * 2)}, 0}, Direction{to_ours, {mix(seed * 2 + 1)}, 0}},
        start_(std::chrono::steady_clock::now()) {
    for (auto& s : sock_) {
      s.open(boost::asio::ip::udp::v4());
      s.bind(Endpoint(boost::asio::ip::address_v4::loopback(), 0));
    }
  }

  // splitmix64's output step: well spread, never zero for these inputs, unlike small seeds.
  static uint64_t mix(uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return (z ^ (z >> 31)) | 1;
  }

  // Carries what arrives from our side (`from_ours`) or openssl's to the other.
  util::awaitable<void> pump(std::shared_ptr<Relay> self, bool from_ours) {
    const size_t in = from_ours ? 0 : 1;
    Direction& dir = dir_[in];
    std::vector<uint8_t> buf(65536);
    while (true) {
      Endpoint sender;
      auto b = boost::asio::buffer(buf);
      auto op = sock_[in].async_receive_from(b, sender, boost::asio::as_tuple(boost::asio::use_awaitable));
      auto [ec, n] = co_await std::move(op);
      if (ec == boost::asio::error::operation_aborted || !sock_[in].is_open()) co_return;
      if (ec || sender != peer_[in]) continue;
      // Both draws for every datagram: the k-th datagram's fate depends on the seed alone.
      bool drop = static_cast<double>(dir.rng() % 1'000'000) < dir.profile.loss * 1e6;
      auto delay = std::chrono::microseconds(dir.rng() % (static_cast<uint64_t>(dir.profile.max_delay.count()) + 1));
      std::span<const uint8_t> d(buf.data(), n);
      auto at = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_);
      const SeenRecord base{
          .at = at, .from_ours = from_ours, .datagram = dir.datagrams++, .dropped = drop, .delay = delay};
      for (auto& r : parse_records(d, base)) seen_.push_back(r);
      if (drop) continue;
      boost::asio::co_spawn(ex_, forward(self, 1 - in, std::vector<uint8_t>(d.begin(), d.end()), delay),
                            boost::asio::detached);
    }
  }

  // Sends `d` from socket `out` to the side behind it after `delay`.
  static util::awaitable<void> forward(std::shared_ptr<Relay> self, size_t out, std::vector<uint8_t> d,
                                       std::chrono::microseconds delay) {
    boost::asio::steady_timer t(self->ex_, delay);
    auto wait = t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)co_await std::move(wait);
    if (!self->sock_[out].is_open()) co_return;
    boost::system::error_code ec;
    self->sock_[out].send_to(boost::asio::buffer(d), self->peer_[out], 0, ec);
  }

  util::Executor ex_;
  Endpoint peer_[2];  // [0] our side, [1] openssl
  boost::asio::ip::udp::socket sock_[2];
  Direction dir_[2];  // [0] from ours towards openssl, [1] back
  std::chrono::steady_clock::time_point start_;
  std::vector<SeenRecord> seen_;
};

}  // namespace interop
