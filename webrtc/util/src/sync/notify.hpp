// Notification, mutex, wait group and cancellation token.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "util/src/sync/waiters.hpp"

namespace util::sync {

// Wakes one waiter, keeping one permit when nobody waits (the next wait then ends at once),
// or wakes every current waiter.
//
// A wake is consumed by the wait it reaches. `co_await (n.notified() || timer)` can therefore
// lose one: when the wake reaches the waiter in the turn the timer ends, and the timer's end is
// seen first, the `||` reports the timer and drops the wake (no permit is left, the waiter had
// taken it). That is harmless only to a loop that looks at its state after every wait; any
// other wait that races a notification against something else uses `notified_or`.
class Notify {
 public:
  awaitable<void> notified() {
    if (take_permit()) co_return;
    Waiters::Node node;
    co_await waiters_.async_wait(node, asio::use_awaitable);
  }
  // Waits for a wake or for `other` to end, whichever comes first; true when woken. No wake is
  // lost to `other`: one that reaches this wait, or comes while the race is being decided, is
  // reported (true) even when `other` ended in the same turn, or first. The caller, told of the
  // wake, learns whether `other` has ended too from its own state (a deadline from its clock).
  awaitable<bool> notified_or(awaitable<void> other);
  void notify_one() {
    if (!waiters_.wake_one()) permit_ = true;
  }
  void notify_waiters() { waiters_.wake_all(); }

 private:
  bool take_permit() { return std::exchange(permit_, false); }
  // notified(), then `woken` is set: a wake taken is known even when a race drops the result.
  awaitable<void> notified_into(bool& woken);

  Waiters waiters_;
  bool permit_ = false;
};

// A FIFO asynchronous mutex that may be held across awaits. `lock` gives a guard; the lock
// passes straight to the oldest waiter on release.
class Mutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(Mutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->release();
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    Mutex* m_ = nullptr;
  };

  awaitable<Guard> lock() {
    if (!locked_ && waiters_.empty()) {
      locked_ = true;
      co_return Guard(this);
    }
    // release() hands the lock to us before waking us.
    Waiters::Node node;
    co_await waiters_.async_wait(node, asio::use_awaitable);
    co_return Guard(this);
  }
  std::optional<Guard> try_lock() {
    if (locked_ || !waiters_.empty()) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }
  bool is_locked() const { return locked_; }

 private:
  void release() {
    if (!waiters_.wake_one()) locked_ = false;
  }
  Waiters waiters_;
  bool locked_ = false;
};

// Counts outstanding work; `wait` ends when the count is back at zero.
class WaitGroup {
 public:
  void add(size_t n = 1) { count_ += n; }
  void done() {
    if (count_ > 0 && --count_ == 0) waiters_.wake_all();
  }
  size_t count() const { return count_; }
  awaitable<void> wait() {
    while (count_ != 0) {
      Waiters::Node node;
      co_await waiters_.async_wait(node, asio::use_awaitable);
    }
  }

 private:
  Waiters waiters_;
  size_t count_ = 0;
};

// A shared cancellation flag that tasks can poll or await. Children are cancelled with their
// parent. Copies share the same state.
class CancellationToken {
 public:
  CancellationToken() : state_(std::make_shared<State>()) {}

  void cancel() const {
    if (state_->cancelled) return;
    state_->cancelled = true;
    state_->waiters.wake_all();
    for (auto& weak : state_->children) {
      if (auto child = weak.lock()) CancellationToken(child).cancel();
    }
    state_->children.clear();
  }
  bool is_cancelled() const { return state_->cancelled; }
  // Waits until the token is cancelled. Meant as a branch of `co_await (work || cancelled())`:
  // when the other branch wins, this wait ends quietly, without throwing, so a loop that races
  // every packet against its stop signal pays no exception per packet. Nothing may follow it
  // that assumes the token is cancelled; check `is_cancelled()`.
  awaitable<void> cancelled() const {
    auto s = state_;
    while (!s->cancelled) {
      Waiters::Node node;
      auto [ec] = co_await s->waiters.async_wait(node, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }
  CancellationToken child() const {
    CancellationToken c;
    if (state_->cancelled) {
      c.state_->cancelled = true;
    } else {
      state_->children.push_back(c.state_);
    }
    return c;
  }

 private:
  struct State {
    bool cancelled = false;
    Waiters waiters;
    std::vector<std::weak_ptr<State>> children;
  };
  explicit CancellationToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Starts a long-running task (as util::spawn does) that ends when `token` is cancelled: the
// cancellation reaches the task's pending wait as asio's per-operation cancellation, so the task
// waits on its source alone instead of racing every wait against the token. The wait it was in
// ends with operation_aborted (thrown by `use_awaitable` waits); an escaping operation_aborted
// is a normal end.
void spawn_until(const Executor& ex, awaitable<void> task, CancellationToken token, const char* what = "task");

}  // namespace util::sync
