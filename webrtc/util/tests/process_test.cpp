#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "util/testkit/core/process.hpp"
#include "util/testkit/testkit.hpp"

namespace process_test {
namespace {

using namespace std::chrono_literals;

// Allocates and frees blocks of many sizes until stopped, as a test's runtime thread does while
// the test starts a browser's driver: at any moment it may hold one of the allocator's locks.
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
    for (uint32_t i = 0; !stop_; ++i) {
      const size_t size = 8 + (i * 2654435761u) % 4096;
      held[(i * 7) % held.size()] = std::make_unique_for_overwrite<char[]>(size);
    }
  }
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

// Each start must reach exec and its output come back. A child that allocated between fork and
// exec (its argument array, say: with this many arguments, blocks of many sizes, each a chance
// to need a lock that an allocating thread held at the fork) would wait for that lock forever
// and never write its line; under AddressSanitizer about 1 start in 50 did.
TEST(Process, StartsWhileOtherThreadsAllocate) {
  constexpr int kStarts = 200;
  constexpr int kArgs = 2000;
  std::string expected;
  for (int k = 0; k < kArgs; ++k) expected += " -";
  Allocating a, b;
  std::vector<std::string> failed;
  for (int i = 0; i < kStarts; ++i) {
    // Each start its own command line, as a harness builds it.
    std::vector<std::string> argv = {"echo", std::to_string(i)};
    for (int k = 0; k < kArgs; ++k) argv.push_back("-");
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    auto pid = testkit::start_process({.argv = argv, .stdout_fd = out[1]});
    ::close(out[1]);
    ASSERT_TRUE(pid) << pid.error().message();
    std::string buffered;
    auto line = testkit::read_line(out[0], buffered, 10s);
    ::close(out[0]);
    if (!line)
      failed.push_back(fmt::format("{}: {}", i, line.error() == testkit::LineEnd::TimedOut ? "no line in 10 s" : "no line"));
    else if (*line != argv[1] + expected)
      failed.push_back(fmt::format("{}: {}", i, line->substr(0, 40)));
    // A child stuck before exec is killed; one that ran ends by itself.
    testkit::end_process(*pid, 0, line ? 10s : 0s);
  }
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << kStarts << " starts failed: " << fmt::format("{}", fmt::join(failed, ", "));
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

}  // namespace
}  // namespace process_test
