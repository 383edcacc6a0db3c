#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/testkit/core/process.hpp"
#include "util/testkit/json_child.hpp"
#include "util/testkit/testkit.hpp"

namespace process_test {
namespace {

using namespace std::chrono_literals;

// Takes and gives back blocks of 4, 8 and 16 KiB until stopped, as a test's runtime thread does
// while the test starts a browser's driver: at any moment it may hold the allocator's lock for
// blocks of one of those sizes. The allocator keeps blocks this large per thread only a few at a
// time, so nearly every one is taken from, and given back to, the shared pool under that lock.
class Allocating {
 public:
  Allocating() : thread_([this] { run(); }) {}
  ~Allocating() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    std::vector<std::unique_ptr<char[]>> held(256);
    for (uint32_t i = 0; !stop_; ++i) held[(i * 7) % held.size()] = std::make_unique_for_overwrite<char[]>(size_t{4096} << (i % 3));
  }
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// Each start must reach exec and its output come back. A child that allocated between fork and
// exec would wait forever for a lock an allocating thread held at the fork, and never write its
// line: an argument array built in the child, say, which with this many arguments grows through
// the sizes the four threads keep taking. Each command line here is reserved at once, so this
// thread keeps few blocks of those sizes at hand for such a child, which then goes to the shared
// pool. Under AddressSanitizer, with the array built in the forked child, this test failed in 10
// runs of 10 on eight shared cores (28 of 193 starts hung; a run stops at its third) and in 5 of
// 5 on two cores kept busy by two other processes (13 of 203).
TEST(Process, StartsWhileOtherThreadsAllocate) {
  constexpr int kStarts = 100;
  constexpr int kArgs = 2000;
  std::string expected;
  for (int k = 0; k < kArgs; ++k) expected += " -";
  std::vector<std::unique_ptr<Allocating>> allocating;
  for (int t = 0; t < 4; ++t) allocating.push_back(std::make_unique<Allocating>());
  std::vector<std::string> failed;
  int started = 0;
  for (; started < kStarts && failed.size() < 3; ++started) {
    // Each start its own command line, as a harness builds it.
    std::vector<std::string> argv;
    argv.reserve(kArgs + 2);
    argv.push_back("echo");
    argv.push_back(std::to_string(started));
    for (int k = 0; k < kArgs; ++k) argv.push_back("-");
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    auto pid = testkit::start_process({.argv = argv, .stdout_fd = out[1]});
    ::close(out[1]);
    if (!pid) ::close(out[0]);
    ASSERT_TRUE(pid) << pid.error().message();
    std::string buffered;
    auto line = testkit::read_line(out[0], buffered, 10s);
    ::close(out[0]);
    if (!line)
      failed.push_back(fmt::format("{}: {}", started, line.error() == testkit::LineEnd::TimedOut ? "no line in 10 s" : "no line"));
    else if (*line != argv[1] + expected)
      failed.push_back(fmt::format("{}: {}", started, line->substr(0, 40)));
    // A child stuck before exec is killed; one that ran ends by itself.
    testkit::end_process(*pid, 0, line ? 10s : 0s);
  }
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << started << " starts failed: " << fmt::format("{}", fmt::join(failed, ", "));
}

// A child that never writes gives no line within the limit, and is ended by a signal.
TEST(Process, SilentChildTimesOutAndIsEnded) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  auto pid = testkit::start_process({.argv = {"sleep", "60"}, .stdout_fd = out[1]});
  ::close(out[1]);
  ASSERT_TRUE(pid) << pid.error().message();
  std::string buffered;
  auto line = testkit::read_line(out[0], buffered, 200ms);
  ::close(out[0]);
  EXPECT_EQ(line, std::unexpected(testkit::LineEnd::TimedOut));
  EXPECT_EQ(testkit::end_process(*pid, SIGTERM, 10s), 128 + SIGTERM);
}

// Writing to a child that has ended fails, and the test program lives on to say so: SIGPIPE,
// whose default action would end it without a word (status 141), is ignored once it starts
// children. write_all gives EPIPE; JsonChild says which child and how it ended.
TEST(Process, WriteToAChildThatEndedFailsWithAMessage) {
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  auto pid = testkit::start_process({.argv = {"true"}, .stdin_fd = in[0]});
  ::close(in[0]);
  if (!pid) ::close(in[1]);
  ASSERT_TRUE(pid) << pid.error().message();
  EXPECT_EQ(testkit::wait_process(*pid, 10s), 0);
  auto written = testkit::write_all(in[1], "after its end\n", 10s);
  ::close(in[1]);
  EXPECT_EQ(written, std::unexpected(std::make_error_code(std::errc::broken_pipe)));

  // Its input closed before it says so (the end of its output is no proof: an ending process may
  // let go of its output before its input).
  testkit::JsonChild child({"sh", "-c", "exec 0<&-; echo '{}'; exit 3"});
  EXPECT_EQ(child.read(10s), nlohmann::json::object());
  EXPECT_FALSE(child.write({{"cmd", "go"}}));
  EXPECT_EQ(child.error(), "`sh -c exec 0<&-; echo '{}'; exit 3`: cannot write to it: Broken pipe (it ended with status 3)");
}

// A child that takes no input fails a write once the limit has passed, instead of holding the test
// (our end of the pipe is non-blocking, as JsonChild makes its own).
TEST(Process, WriteToAChildThatReadsNothingGivesUpAtTheLimit) {
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  auto pid = testkit::start_process({.argv = {"sleep", "60"}, .stdin_fd = in[0]});
  ::close(in[0]);
  if (!pid) ::close(in[1]);
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_EQ(::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK), 0);
  const std::string more_than_a_pipe_holds(4 << 20, 'x');
  auto written = testkit::write_all(in[1], more_than_a_pipe_holds, 200ms);
  ::close(in[1]);
  EXPECT_EQ(written, std::unexpected(std::make_error_code(std::errc::timed_out)));
  EXPECT_EQ(testkit::end_process(*pid, SIGTERM, 10s), 128 + SIGTERM);
}

// A child starts with SIGPIPE at its default action and nothing blocked, although this process
// ignores SIGPIPE and the starting thread blocks SIGPIPE and SIGTERM: both would otherwise pass
// through exec (a driver that never dies of a closed pipe, or ignores SIGTERM). The child (grep)
// reads its own signal masks.
TEST(Process, ChildStartsWithSigpipeAtItsDefaultAndNothingBlocked) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGPIPE);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  auto pid = testkit::start_process({.argv = {"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"}, .stdout_fd = out[1]});
  ::close(out[1]);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!pid) ::close(out[0]);
  ASSERT_TRUE(pid) << pid.error().message();
  struct sigaction ours {};
  ::sigaction(SIGPIPE, nullptr, &ours);
  EXPECT_EQ(ours.sa_handler, SIG_IGN);

  std::map<std::string, uint64_t> masks;
  std::string buffered;
  while (auto line = testkit::read_line(out[0], buffered, 10s)) {
    const auto colon = line->find(':');
    if (colon != std::string::npos) masks[line->substr(0, colon)] = std::stoull(line->substr(colon + 1), nullptr, 16);
  }
  ::close(out[0]);
  EXPECT_EQ(testkit::end_process(*pid, 0, 10s), 0);
  ASSERT_EQ(masks.size(), 2u) << "grep printed " << buffered;
  const uint64_t pipe = uint64_t{1} << (SIGPIPE - 1), term = uint64_t{1} << (SIGTERM - 1);
  EXPECT_EQ(masks["SigIgn"] & pipe, 0u) << fmt::format("ignored: {:x}", masks["SigIgn"]);
  EXPECT_EQ(masks["SigBlk"] & (pipe | term), 0u) << fmt::format("blocked: {:x}", masks["SigBlk"]);
}

}  // namespace
}  // namespace process_test
