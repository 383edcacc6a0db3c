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
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

VirtualClock::VirtualClock(asio::io_context& io, WallTime wall_start)
    : io_(io), start_(Instant{} + std::chrono::hours(1)), now_(start_), wall_start_(wall_start) {}

awaitable<void> VirtualClock::sleep_until(Instant deadline) {
  if (deadline <= now_) co_return;
  auto w = std::make_shared<sync::Waiters>();
  sleepers_.emplace(deadline, w);
  try {
    co_await w->wait();
  } catch (...) {
    // Cancelled: forget the sleeper if it is still registered.
    auto [lo, hi] = sleepers_.equal_range(deadline);
    for (auto i = lo; i != hi; ++i) {
      if (i->second == w) {
        sleepers_.erase(i);
        break;
      }
    }
    throw;
  }
}

void VirtualClock::settle() {
  io_.restart();
  io_.poll();
}

void VirtualClock::advance(Duration d) {
  const Instant target = now_ + d;
  settle();
  while (!sleepers_.empty() && sleepers_.begin()->first <= target) {
    now_ = std::max(now_, sleepers_.begin()->first);
    while (!sleepers_.empty() && sleepers_.begin()->first <= now_) {
      auto w = sleepers_.begin()->second;
      sleepers_.erase(sleepers_.begin());
      w->wake_all();
    }
    settle();
  }
  now_ = target;
  settle();
}

std::optional<Instant> VirtualClock::next_deadline() const {
  if (sleepers_.empty()) return std::nullopt;
  return sleepers_.begin()->first;
}

}  // namespace util
