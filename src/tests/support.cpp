/*
 * Runs child programs and manages scratch files for the tests. `run_process` wires the child's
 * three standard streams to pipes, writes its input, drains stdout and stderr together with `poll`
 * until both reach end of file or a deadline passes, then reaps the child or kills it.
 * `Background` keeps only the child's stdout pipe; `read_line` and `wait_and_read_rest` share the
 * `buffered_` text, so bytes read past a line are returned by the next call. `TempDir` creates a
 * unique directory on construction and deletes it, with its contents, on destruction.
 */
#include "support.hpp"

#include "util/testkit/core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace fltest {

namespace {

// Wraps `testkit::start_process` so that a launch failure becomes an exception naming the full
// command line.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int in_fd, int out_fd,
            int err_fd) {
  auto pid = testkit::start_process({.argv = argv, .env = env, .stdin_fd = in_fd, .stdout_fd = out_fd, .stderr_fd = err_fd});
  if (!pid) throw std::runtime_error("cannot start " + testkit::command_line(argv) + ": " + pid.error().message());
  return *pid;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                          const std::string& input, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The time left, rounded up to whole milliseconds and never negative, so `poll` never gets a
  // negative timeout. For example, 0.4 ms left gives 1 and 3 ms overdue gives 0.
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  int in[2], out[2], err[2];
  // O_CLOEXEC stops later children from inheriting these ends. Without it, a copy of a write end
  // could stay open elsewhere and hold off end of file.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  // The parent then closes the child's ends. Otherwise its own copies of `out[1]` and `err[1]`
  // would keep the reads below from ever seeing end of file.
  pid_t pid = spawn(argv, env, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Small inputs only: the pipe buffer holds them without a reader. A child that ended (or closed
  // its input) before taking it fails the write, which the result says.
  ProcessResult r;
  if (!input.empty()) {
    if (auto w = testkit::write_all(in[1], input, left()); !w) {
      r.err += "\n[run_process: cannot write the input of `" + testkit::command_line(argv) + "`: " + w.error().message() + "]\n";
    }
  }
  ::close(in[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  // Draining both pipes in the same loop keeps a child that fills one pipe from blocking while the
  // other is being read.
  while (open_fds > 0 && left().count() > 0) {
    int n = ::poll(fds, 2, static_cast<int>(left().count()));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the deadline passed, and any other error also stops reading.
    if (n <= 0) break;
    for (int i = 0; i < 2; ++i) {
      // `poll` ignores entries with a negative fd, so setting it to -1 below drops a finished pipe
      // from later calls.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // A read of 0 is end of file, meaning the child closed that stream; an error is handled the
      // same way.
      if (got <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  // These are the pipes still open when the deadline cut the loop short.
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  // Whatever time the reads left over is the time allowed for the exit.
  if (auto st = testkit::wait_process(pid, left())) {
    r.status = *st;
  } else {
    r.status = testkit::end_process(pid, SIGKILL, std::chrono::seconds(0));
    r.err += "\n[run_process: `" + testkit::command_line(argv) + "` did not end within " +
             std::to_string(limit.count()) + " s and was killed]\n";
  }
  return r;
}

Background::Background(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int out[2];
  // This pipe carries only stdout. If `spawn` throws, both ends are closed before the exception is
  // rethrown.
  if (::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
  try {
    pid_ = spawn(argv, env, -1, out[1], -1);
  } catch (...) {
    ::close(out[0]);
    ::close(out[1]);
    throw;
  }
  ::close(out[1]);
  out_fd_ = out[0];
}

Background::~Background() {
  // `pid_` is -1 once `wait_exit` has reaped the child, so a process that has ended is not
  // signalled.
  if (pid_ > 0) testkit::end_process(pid_, SIGTERM, std::chrono::seconds(10));
  if (out_fd_ >= 0) ::close(out_fd_);
}

std::optional<std::string> Background::read_line(int seconds) {
  // Text read past the line stays in `buffered_` for the next call.
  auto line = testkit::read_line(out_fd_, buffered_, std::chrono::seconds(seconds));
  if (!line) return std::nullopt;
  return std::move(*line);
}

std::string Background::wait_and_read_rest(int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The loop stops at the deadline, when `poll` times out or fails, or when a read returns end of
  // file or an error.
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = ::read(out_fd_, buf, sizeof buf);
    if (n <= 0) break;
    buffered_.append(buf, static_cast<size_t>(n));
  }
  // Returns the buffer, unread lines included, and leaves it empty.
  return std::exchange(buffered_, {});
}

std::optional<int> Background::wait_exit(int seconds) {
  if (pid_ <= 0) return std::nullopt;
  auto st = testkit::wait_process(pid_, std::chrono::seconds(seconds));
  // Forgetting the pid after reaping makes a repeated call return nullopt.
  if (st) pid_ = -1;
  return st;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ferrylink-test-XXXXXX").string();
  // `mkdtemp` replaces the XXXXXX in place, which is why it is given the string's own writable
  // buffer.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  std::string p = path_ + "/" + name;
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

}  // namespace fltest
