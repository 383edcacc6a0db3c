#include "util/testkit/core/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace testkit {

namespace {

int process_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// posix_spawn's file actions, released at the end of the scope.
struct SpawnActions {
  posix_spawn_file_actions_t a;
  SpawnActions() { posix_spawn_file_actions_init(&a); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  // Child's descriptor `target` from our `fd`, else from the file at `path`; 0 for success.
  int stream(int target, int fd, const std::string& path, int flags) {
    if (fd >= 0) return posix_spawn_file_actions_adddup2(&a, fd, target);
    if (!path.empty()) return posix_spawn_file_actions_addopen(&a, target, path.c_str(), flags, 0644);
    return 0;
  }
};

// posix_spawn's attributes: the child starts with no signal blocked and SIGPIPE at its default
// action, whatever the starting thread blocks and whatever this process ignores. Both survive
// exec otherwise: a browser or a driver started with SIGPIPE ignored would go on writing into a
// pipe nobody reads, and one started from a thread that blocks signals (an Asio pool thread
// blocks them all) would not even end on SIGTERM.
struct SpawnAttributes {
  posix_spawnattr_t a;
  SpawnAttributes() {
    posix_spawnattr_init(&a);
    sigset_t none, pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    posix_spawnattr_setsigmask(&a, &none);
    posix_spawnattr_setsigdefault(&a, &pipe);
    posix_spawnattr_setflags(&a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&a); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// A write into a pipe whose reader has gone raises SIGPIPE, whose default action ends the
// program without a word (status 141): a test writing to a child that has ended would vanish
// with it. A process that starts children therefore ignores SIGPIPE from its first start on, and
// such a write fails with EPIPE, which the writer reports. A handler installed by someone else
// is left in place.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old {};
    if (::sigaction(SIGPIPE, nullptr, &old) != 0) return;
    if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  });
}

}  // namespace

std::expected<pid_t, std::error_code> start_process(const ProcessSpec& spec) {
  if (spec.argv.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Ours, without the variables `env` sets, then those.
  std::vector<std::string> entries;
  std::vector<char*> envp;
  if (!spec.env.empty()) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (spec.env.contains(std::string(entry.substr(0, eq)))) continue;
      entries.emplace_back(entry);
    }
    for (const auto& [k, v] : spec.env) entries.push_back(k + "=" + v);
    envp.reserve(entries.size() + 1);
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  ignore_sigpipe();
  SpawnActions actions;
  SpawnAttributes attributes;
  int rc = 0;
  if (rc == 0) rc = actions.stream(0, spec.stdin_fd, spec.stdin_path, O_RDONLY);
  if (rc == 0) rc = actions.stream(1, spec.stdout_fd, spec.stdout_path, O_WRONLY | O_CREAT | O_APPEND);
  if (rc == 0) rc = actions.stream(2, spec.stderr_fd, spec.stderr_path, O_WRONLY | O_CREAT | O_APPEND);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  pid_t pid = -1;
  rc = posix_spawnp(&pid, argv[0], &actions.a, &attributes.a, argv.data(), spec.env.empty() ? environ : envp.data());
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  return pid;
}

std::optional<int> wait_process(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return process_status(st);
    if (r < 0 && errno != EINTR) return std::nullopt;  // not our child (any more)
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

int end_process(pid_t pid, int signal, std::chrono::milliseconds grace) {
  if (pid <= 0) return -1;
  if (signal != 0) ::kill(pid, signal);
  if (auto st = wait_process(pid, grace)) return *st;
  ::kill(pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return process_status(st);
}

std::expected<void, std::error_code> write_all(int fd, std::string_view data, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(std::error_code(errno, std::generic_category()));
    // Full (a non-blocking descriptor): wait for room until the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return std::unexpected(std::error_code(errno, std::generic_category()));
    // POLLERR (the reader went away) or room: the next write tells which.
  }
  return {};
}

std::expected<std::string, LineEnd> read_line(int fd, std::string& buffered, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t searched = 0;
  while (true) {
    if (auto nl = buffered.find('\n', searched); nl != std::string::npos) {
      std::string line = buffered.substr(0, nl);
      buffered.erase(0, nl + 1);
      return line;
    }
    searched = buffered.size();
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(LineEnd::TimedOut);
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(LineEnd::Closed);
    if (n == 0) return std::unexpected(LineEnd::TimedOut);
    char buf[4096];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::unexpected(LineEnd::Closed);
    buffered.append(buf, static_cast<size_t>(got));
  }
}

std::string command_line(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

}  // namespace testkit
