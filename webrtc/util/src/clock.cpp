/*
 * Implements the two Clock variants: a process-wide real clock backed by the steady and system
 * clocks and an Asio steady timer, and a virtual clock whose time moves only when a test calls
 * advance. The virtual clock keeps pending sleeps in a multimap ordered by deadline. Each sleeping
 * coroutine awaits its own Waiters until advance wakes it or the clock's destructor cancels it.
 * The clock and the coroutine share a Sleeper through shared_ptr, so its registered flag tells a
 * cancelled sleep whether its entry must still be erased.
 */
#include "util/src/clock.hpp"

#include <boost/asio/steady_timer.hpp>

namespace util {

namespace {
class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const override { return std::chrono::system_clock::now(); }
  awaitable<void> sleep_until(Instant deadline) override {
    asio::steady_timer t(co_await asio::this_coro::executor, deadline);
    co_await t.async_wait(asio::use_awaitable);
  }
};
}  // namespace

std::shared_ptr<Clock> system_clock() {
  // A function-local static, so every caller gets the same instance, built on the first call.
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

VirtualClock::VirtualClock(asio::io_context& io, WallTime wall_start)
    : io_(io), start_(Instant{} + std::chrono::hours(1)), now_(start_), wall_start_(wall_start) {}

awaitable<void> VirtualClock::sleep_until(Instant deadline) {
  // A deadline already reached returns at once without registering, so advance never has to wake
  // it.
  if (deadline <= now_) co_return;
  auto sleeper = std::make_shared<Sleeper>();
  // A multimap inserts after existing equal keys, so sleepers of one deadline stay in the order
  // they began.
  sleepers_.emplace(deadline, sleeper);
  try {
    co_await sleeper->waiters.wait();
  } catch (...) {
    // Cancelled: forget the sleeper if the clock still holds it.
    if (sleeper->registered) {
      // Only this coroutine's own entry is erased; other sleepers on the same deadline stay
      // registered.
      auto [lo, hi] = sleepers_.equal_range(deadline);
      for (auto i = lo; i != hi; ++i) {
        if (i->second == sleeper) {
          sleepers_.erase(i);
          break;
        }
      }
    }
    // Rethrown so the awaiting caller still sees the cancellation.
    throw;
  }
}

VirtualClock::~VirtualClock() {
  // Moved out first, so sleepers_ is already empty while the waiters are cancelled.
  auto sleepers = std::move(sleepers_);
  for (auto& [deadline, sleeper] : sleepers) {
    // Cleared before cancelling, so the cancelled coroutine's catch block does not erase from a
    // clock being destroyed.
    sleeper->registered = false;
    sleeper->waiters.cancel_all();
  }
}

void VirtualClock::settle() {
  // Needed because an io_context that has run out of work will not run again until restarted.
  io_.restart();
  io_.poll();
}

void VirtualClock::advance(Duration d) {
  const Instant target = now_ + d;
  settle();
  // Example: now_ is 0, and advance(10s) sees sleepers at 3s and 7s. It moves to 3s, wakes, and
  // settles; a woken task that sleeps 2s more adds 5s, which is picked before 7s.
  while (!sleepers_.empty() && sleepers_.begin()->first <= target) {
    // Keeps now_ from ever moving backward.
    now_ = std::max(now_, sleepers_.begin()->first);
    // Every sleeper of this deadline is woken before settle, so none of their tasks runs until all
    // are woken.
    while (!sleepers_.empty() && sleepers_.begin()->first <= now_) {
      auto sleeper = sleepers_.begin()->second;
      sleepers_.erase(sleepers_.begin());
      sleeper->registered = false;
      sleeper->waiters.wake_all();
    }
    settle();
  }
  // After the last reached deadline, time still moves to the full target.
  now_ = target;
  settle();
}

std::optional<Instant> VirtualClock::next_deadline() const {
  if (sleepers_.empty()) return std::nullopt;
  return sleepers_.begin()->first;
}

}  // namespace util
