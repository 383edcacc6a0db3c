// Child processes of tests and benchmarks (a browser's driver, openssl, the tool itself): started
// with nothing run in the child between fork and exec, and watched with deadlines, so that a child
// that never answers fails its test with a message instead of holding it until CTest's time-out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace testkit {

// What a child is started with. Each standard stream is one of ours (`*_fd`, moved to the child's
// 0, 1 or 2), else a file (`*_path`: input opened to read, output and error opened to append and
// created if missing), else the one the child inherits from us.
struct ProcessSpec {
  std::vector<std::string> argv{};           // argv[0] is looked up on PATH unless it names a path
  std::map<std::string, std::string> env{};  // set in the child's environment, over ours
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  std::string stdin_path{};
  std::string stdout_path{};
  std::string stderr_path{};
};

// Starts `spec` with posix_spawnp. The argument and environment arrays are built here, before the
// child exists, and the child only moves descriptors before exec: a test is threaded, and at the
// moment of a fork another thread may hold a lock (the allocator's, stdio's, the environment's)
// that a forked child which allocates, formats or calls setenv would wait for forever. Our other
// descriptors reach the child unless they are close-on-exec, so make pipes with O_CLOEXEC.
// The child starts with no signal blocked and SIGPIPE at its default action. This process, from
// its first start on, ignores SIGPIPE (unless it has a handler): a write to a child that has ended
// then fails with EPIPE (see write_all) instead of ending the test program without a word.
std::expected<pid_t, std::error_code> start_process(const ProcessSpec& spec);

// Writes all of `data` to `fd` (our end of a pipe to a child), waiting at most `limit` for room
// when the pipe is full. A reader that has gone gives EPIPE, the limit std::errc::timed_out. The
// limit holds only for a descriptor in non-blocking mode: on a blocking one write() itself waits
// until everything fits. Set O_NONBLOCK on our end only: the child's end is a file description
// of its own.
std::expected<void, std::error_code> write_all(int fd, std::string_view data, std::chrono::milliseconds limit);

// The exit status of `pid` (128 + the signal when one ended it) once it ends within `limit`;
// none while it still runs.
std::optional<int> wait_process(pid_t pid, std::chrono::milliseconds limit);

// Ends `pid`: sends it `signal` (unless 0), waits up to `grace` for its end, then kills it.
// Its exit status as wait_process gives it.
int end_process(pid_t pid, int signal, std::chrono::milliseconds grace);

// Why read_line gave no line.
enum class LineEnd {
  TimedOut,  // no line feed within the limit
  Closed,    // the end of the output (or a read error) before a line feed
};

// Reads `fd` into `buffered` until it holds a line feed, and takes the line before it (without
// the feed) out of `buffered`. What was read stays in `buffered` when no line came.
std::expected<std::string, LineEnd> read_line(int fd, std::string& buffered, std::chrono::milliseconds limit);

// "a b c" from {"a", "b", "c"}, for messages.
std::string command_line(const std::vector<std::string>& argv);

}  // namespace testkit
