// The blocking queues between the forwarding threads: bounded, multi-producer and
// multi-consumer, usable from any thread. Producers never wait: an element that finds the
// queue full (or no receiving end left) is dropped and counted. Consumers wait with a time-out
// or poll.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ferrylink {

// One datagram on a send queue: the first `valid_len` bytes of `payload` (toward the peer), or
// all of `payload` (toward the local service, where `valid_len` is 0).
struct Datagram {
  std::vector<uint8_t> payload;
  size_t valid_len = 0;
};

// A request to end, always true.
struct StopSignal {
  bool stop = true;
};

enum class Offer { Accepted, Full, Disconnected };

namespace detail {
template <class T>
struct QueueState {
  explicit QueueState(size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable readable;
  std::deque<T> items;
  const size_t capacity;
  size_t senders = 0;
  size_t receivers = 0;
  std::atomic<uint64_t> dropped{0};
};
}  // namespace detail

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) { attach(); }
  QueueSender(const QueueSender& o) : s_(o.s_) { attach(); }
  QueueSender(QueueSender&& o) noexcept : s_(std::move(o.s_)) {}
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~QueueSender() { reset(); }

  void reset() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    --s_->senders;
    s_.reset();
  }

  // Offers without waiting; a refused element is dropped and counted.
  Offer offer(T v) const {
    if (!s_) return Offer::Disconnected;
    {
      std::lock_guard lock(s_->mu);
      if (s_->receivers == 0) {
        s_->dropped.fetch_add(1, std::memory_order_relaxed);
        return Offer::Disconnected;
      }
      if (s_->items.size() >= s_->capacity) {
        s_->dropped.fetch_add(1, std::memory_order_relaxed);
        return Offer::Full;
      }
      s_->items.push_back(std::move(v));
    }
    s_->readable.notify_one();
    return Offer::Accepted;
  }

  size_t len() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }
  // How many offers were refused so far.
  uint64_t dropped() const { return s_ ? s_->dropped.load(std::memory_order_relaxed) : 0; }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->senders;
  }
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) { attach(); }
  QueueReceiver(const QueueReceiver& o) : s_(o.s_) { attach(); }
  QueueReceiver(QueueReceiver&& o) noexcept : s_(std::move(o.s_)) {}
  QueueReceiver& operator=(QueueReceiver o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~QueueReceiver() { reset(); }

  // Drops this receiving end; with the last one gone, waiting elements are released and
  // further offers are refused.
  void reset() {
    if (!s_) return;
    std::deque<T> released;
    {
      std::lock_guard lock(s_->mu);
      if (--s_->receivers == 0) released.swap(s_->items);
    }
    s_.reset();
  }

  // Takes an element without waiting.
  std::optional<T> poll() {
    if (!s_) return std::nullopt;
    std::lock_guard lock(s_->mu);
    return take_locked();
  }

  // Takes an element, waiting at most `timeout` for one. Without senders left the wait still
  // lasts the whole time-out, so a consumer never spins.
  std::optional<T> recv_timeout(std::chrono::nanoseconds timeout) {
    if (!s_) return std::nullopt;
    std::unique_lock lock(s_->mu);
    s_->readable.wait_for(lock, timeout, [&] { return !s_->items.empty(); });
    return take_locked();
  }

  size_t len() const {
    if (!s_) return 0;
    std::lock_guard lock(s_->mu);
    return s_->items.size();
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    ++s_->receivers;
  }
  std::optional<T> take_locked() {
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    return v;
  }
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> bounded_queue(size_t capacity) {
  auto s = std::make_shared<detail::QueueState<T>>(capacity);
  return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

// The two send queues hold 128 datagrams each; the stop queue holds 4 signals.
inline constexpr size_t kSendQueueCapacity = 128;
inline constexpr size_t kStopQueueCapacity = 4;

}  // namespace ferrylink
