// Clocks and sleeps, injectable so that tests run on virtual time.
#pragma once

#include <chrono>
#include <map>
#include <memory>

#include "util/src/runtime.hpp"
#include "util/src/sync/waiters.hpp"
#include <optional>

namespace util {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Every component that uses time takes a Clock. `now` is monotonic and used for all intervals
// and deadlines; `wall_now` only where wall time is asked for (timestamps on the wire).
// A sleep is cancellable like any Asio operation (it throws operation_aborted when cancelled).
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  virtual WallTime wall_now() const = 0;
  virtual awaitable<void> sleep_until(Instant deadline) = 0;
  awaitable<void> sleep(Duration d) { return sleep_until(now() + d); }
};

// The process's real clocks, on Asio's steady timer.
std::shared_ptr<Clock> system_clock();

// Virtual time for tests: sleeps end only when the test advances the clock. `advance` steps
// from deadline to deadline and runs the io_context's ready work after each step, so that
// timers set by woken tasks within the advanced span fire at their own times.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(asio::io_context& io, WallTime wall_start = WallTime{} + std::chrono::hours(24 * 365 * 50));
  // Sleepers still waiting are cancelled, so their tasks can end (or be destroyed with the
  // io_context) instead of keeping each other alive.
  ~VirtualClock() override;
  Instant now() const override { return now_; }
  WallTime wall_now() const override {
    return wall_start_ + std::chrono::duration_cast<WallTime::duration>(now_ - start_);
  }
  awaitable<void> sleep_until(Instant deadline) override;

  // Moves time forward by d, firing every sleep whose deadline is reached, in order. The sleeps
  // of one deadline are all woken in one turn, in the order they began, before any of their
  // tasks runs on: a test places an event just before or just after another task's timer by
  // sleeping to the same deadline from before or after that task began its sleep.
  void advance(Duration d);
  // Runs ready work without moving time.
  void settle();
  // The earliest pending deadline, if any.
  std::optional<Instant> next_deadline() const;
  size_t pending() const { return sleepers_.size(); }

 private:
  asio::io_context& io_;
  Instant start_;
  Instant now_;
  WallTime wall_start_;
  struct Sleeper {
    sync::Waiters waiters;
    bool registered = true;  // still in sleepers_ (the clock may be gone once it is false)
  };
  std::multimap<Instant, std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace util
