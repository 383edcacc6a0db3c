// The openssl command line as a black-box DTLS peer for the interoperability tests: started
// by the test on loopback, fed through its standard input, watched through its output.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace interop
