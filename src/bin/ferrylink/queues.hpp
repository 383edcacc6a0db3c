// The blocking queues between the forwarding threads: bounded, multi-producer and
// multi-consumer, usable from any thread. Producers never wait: an element that finds the
// queue full (or no receiving end left) is dropped and counted. Consumers wait with a time-out
// or poll. The send queues of datagrams keep their buffers and hand datagrams over in batches,
// and their count of drops covers every datagram that went in (or was offered) and never
// reached the other side: refused offers, datagrams released with the last receiving end or at
// the session's end, and those the forwarding threads took and then gave up (`add_dropped`).
#pragma once

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace ferrylink {

// How long a thread waiting for another one checks in a loop before it goes to sleep, where
// that pays (`detail::spinning_pays`). Waking a sleeping thread on another core costs the waker a
// system call and the sleeper the scheduler's round trip, far more than the gap between two
// batches under load; a wait this short costs little when the traffic stops.
inline constexpr std::chrono::microseconds kSpinBeforePark{50};
// How long it checks while its recent looks kept finding work soon (`detail::look_budget`).
inline constexpr std::chrono::microseconds kSpinWhileBusy{500};

namespace detail {

// Whether a waiting thread may spin: only where the thread it waits for runs on another core,
// so that waking it would cross cores. That is so for a thread pinned to a core of its own or
// scheduled under a real-time policy (the scheduler spreads those over the cores). Otherwise the
// scheduler puts threads that wake each other on one core, where a wake is cheap and a spinning
// thread only holds back the one it waits for; and never with one core for the whole process.
// Decided once per thread, on its first wait.
inline bool spinning_pays() {
  static const bool many_cores = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(::getpid(), sizeof set, &set) != 0) return false;
    return CPU_COUNT(&set) > 1;
  }();
  thread_local const bool pays = [] {
    if (!many_cores) return false;
    const int policy = ::sched_getscheduler(0);
    if (policy == SCHED_FIFO || policy == SCHED_RR) return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) == 1;
  }();
  return pays;
}

// Between two looks: gives the core to any thread that waits for it, the one this thread waits
// for among them when the scheduler placed both on one core.
inline void cpu_relax() { ::sched_yield(); }

// How long the calling thread looks before it sleeps. Briefly at first; once its looks find work
// within that brief while (steady traffic), longer: under load a gap longer than the brief look
// is a hiccup (a thread that lost its core for a moment, a wake that took long), and a thread
// that sleeps through it costs the others a wake each and makes them sleep in turn. A look that
// ends in sleep makes the next one brief again, so sparse traffic pays only the brief look.
inline thread_local bool looks_busy = false;

inline std::chrono::nanoseconds look_budget() { return looks_busy ? kSpinWhileBusy : kSpinBeforePark; }

// Records how the calling thread's look ended: found work after `waited`, or went to sleep.
inline void note_look(bool found, std::chrono::nanoseconds waited) {
  looks_busy = found && (waited < kSpinBeforePark || (looks_busy && waited < kSpinWhileBusy));
}

// Checks `ready` in a loop for at most the thread's look budget and at most `limit` (not at all
// where spinning cannot pay off); whether it turned true.
template <class Ready>
bool spin_until(Ready&& ready, std::chrono::nanoseconds limit = kSpinWhileBusy) {
  if (ready()) {
    note_look(true, {});
    return true;
  }
  if (!spinning_pays()) return false;
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::min(look_budget(), limit);
  for (unsigned i = 1;; ++i) {
    if (ready()) {
      note_look(true, std::chrono::steady_clock::now() - start);
      return true;
    }
    if (i % 4 == 0 && std::chrono::steady_clock::now() >= end) {
      const bool found = ready();
      note_look(found, std::chrono::steady_clock::now() - start);
      return found;
    }
    cpu_relax();
  }
}

}  // namespace detail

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

// A queue of any element: a deque under one mutex.
template <class T>
class QueueState {
 public:
  explicit QueueState(size_t cap) : capacity_(cap) {}

  void attach_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void detach_sender() {
    std::lock_guard lock(mu_);
    --senders_;
  }
  void attach_receiver() {
    std::lock_guard lock(mu_);
    ++receivers_;
  }
  void detach_receiver() {
    std::deque<T> released;
    {
      std::lock_guard lock(mu_);
      if (--receivers_ == 0) released.swap(items_);
      count_.store(items_.size(), std::memory_order_release);
    }
  }

  Offer offer(T v) {
    {
      std::lock_guard lock(mu_);
      if (receivers_ == 0) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return Offer::Disconnected;
      }
      if (items_.size() >= capacity_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return Offer::Full;
      }
      items_.push_back(std::move(v));
      count_.store(items_.size(), std::memory_order_release);
    }
    readable_.notify_one();
    return Offer::Accepted;
  }
  std::optional<T> poll() {
    // The forwarding threads poll the stop queue once per batch: an empty queue is seen without
    // taking the lock they share.
    if (count_.load(std::memory_order_acquire) == 0) return std::nullopt;
    std::lock_guard lock(mu_);
    return take_locked();
  }
  std::optional<T> recv_timeout(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    readable_.wait_for(lock, timeout, [&] { return !items_.empty(); });
    return take_locked();
  }
  size_t len() {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  void add_dropped(uint64_t n) { dropped_.fetch_add(n, std::memory_order_relaxed); }

 private:
  std::optional<T> take_locked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    count_.store(items_.size(), std::memory_order_release);
    return v;
  }
  std::mutex mu_;
  std::condition_variable readable_;
  std::deque<T> items_;
  std::atomic<size_t> count_{0};  // items_.size(), readable without the lock
  const size_t capacity_;
  size_t senders_ = 0;
  size_t receivers_ = 0;
  std::atomic<uint64_t> dropped_{0};
};

// The send queues: a ring of slots whose byte buffers are kept and reused, so a datagram costs
// one copy into its slot and no allocation. Producers and consumers each take a lock of their
// own side only (uncontended with the one reader thread, or the one runtime thread, as the
// producer); the consumer sleeps only when the ring stays empty for a short spin, and a producer
// wakes it only then, so steady traffic costs no wake and a burst after a pause costs one.
template <>
class QueueState<Datagram> {
 public:
  // Room reserved in each slot: the largest datagram the UDP reader forwards fits without growing.
  static constexpr size_t kSlotReserve = 2048;
  // The most datagrams one `drain` hands over.
  static constexpr size_t kMaxBatch = 64;

  explicit QueueState(size_t cap) : capacity_(cap), slots_(cap) {
    for (auto& s : slots_) s.reserve(kSlotReserve);
  }

  void attach_sender() { senders_.fetch_add(1, std::memory_order_relaxed); }
  void detach_sender() { senders_.fetch_sub(1, std::memory_order_relaxed); }
  void attach_receiver() { receivers_.fetch_add(1, std::memory_order_acq_rel); }
  void detach_receiver() {
    if (receivers_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // The last receiving end: what waits is released, never to be delivered.
    drop_waiting();
  }

  // No datagram is taken in any more (offers are refused and counted); the consumer takes what
  // waits, then finds the queue ended at once instead of waiting out its time-out.
  void close() {
    {
      std::lock_guard lock(produce_mu_);
      closed_.store(true, std::memory_order_seq_cst);
    }
    // Under the consumer's wait lock: a consumer about to park sees the flag or gets the wake.
    std::lock_guard wl(wait_mu_);
    readable_.notify_all();
  }
  // Closed, and nothing waits.
  bool ended() const { return closed_.load(std::memory_order_acquire) && !has_items(); }

  // Releases what waits, counting it as dropped.
  void drop_waiting() {
    std::scoped_lock lock(produce_mu_, consume_mu_);
    const size_t t = tail_.load(std::memory_order_relaxed);
    dropped_.fetch_add(t - head_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    head_.store(t, std::memory_order_release);
  }

  Offer offer_bytes(std::span<const uint8_t> bytes) {
    std::lock_guard lock(produce_mu_);
    if (receivers_.load(std::memory_order_acquire) == 0 || closed_.load(std::memory_order_relaxed)) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return Offer::Disconnected;
    }
    const size_t t = tail_.load(std::memory_order_relaxed);
    if (t - head_.load(std::memory_order_acquire) >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return Offer::Full;
    }
    slots_[t % capacity_].assign(bytes.begin(), bytes.end());
    tail_.store(t + 1, std::memory_order_seq_cst);
    // Pairs with the consumer's announcement in wait_readable: one of the two sees the other.
    // The first offer after it parked wakes it; the ones that follow before it runs need not.
    if (parked_.load(std::memory_order_seq_cst) && parked_.exchange(false, std::memory_order_seq_cst)) {
      std::lock_guard wl(wait_mu_);
      readable_.notify_one();
    }
    return Offer::Accepted;
  }
  // The first `valid_len` bytes, or the whole payload when `valid_len` is 0.
  Offer offer(const Datagram& d) {
    std::span<const uint8_t> bytes(d.payload);
    return offer_bytes(d.valid_len ? bytes.first(std::min(d.valid_len, bytes.size())) : bytes);
  }

  std::optional<Datagram> poll() {
    std::lock_guard lock(consume_mu_);
    const size_t h = head_.load(std::memory_order_relaxed);
    if (tail_.load(std::memory_order_acquire) == h) return std::nullopt;
    const auto& slot = slots_[h % capacity_];
    Datagram d{slot, slot.size()};
    head_.store(h + 1, std::memory_order_release);
    return d;
  }
  std::optional<Datagram> recv_timeout(std::chrono::nanoseconds timeout) {
    wait_readable(timeout);
    return poll();
  }

  // Waits at most `timeout` for a datagram, then hands every waiting one (at most `max`, and
  // at most kMaxBatch) to `f` at once, oldest first, as views that stay valid during the call;
  // their slots are freed after it. Returns how many were handed over (0 after a time-out).
  template <class F>
  size_t drain(size_t max, std::chrono::nanoseconds timeout, F&& f) {
    if (!wait_readable(timeout)) return 0;
    std::lock_guard lock(consume_mu_);
    const size_t h = head_.load(std::memory_order_relaxed);
    const size_t n = std::min({tail_.load(std::memory_order_acquire) - h, max, kMaxBatch});
    if (n == 0) return 0;
    std::array<std::span<const uint8_t>, kMaxBatch> views;
    for (size_t i = 0; i < n; ++i) views[i] = slots_[(h + i) % capacity_];
    f(std::span<const std::span<const uint8_t>>(views.data(), n));
    head_.store(h + n, std::memory_order_release);
    return n;
  }

  size_t len() const { return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire); }
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  void add_dropped(uint64_t n) { dropped_.fetch_add(n, std::memory_order_relaxed); }

 private:
  bool has_items() const { return tail_.load(std::memory_order_seq_cst) != head_.load(std::memory_order_relaxed); }
  bool closed() const { return closed_.load(std::memory_order_seq_cst); }
  // Whether a datagram waits, after at most `timeout`; a closed queue ends the wait at once.
  bool wait_readable(std::chrono::nanoseconds timeout) {
    // Under steady traffic the next datagram comes before the spin ends: no sleep, no wake.
    if (spin_until([this] { return has_items() || closed(); }, timeout)) return has_items();
    std::unique_lock lock(wait_mu_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      parked_.store(true, std::memory_order_seq_cst);
      if (has_items() || closed()) break;
      if (readable_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
    parked_.store(false, std::memory_order_relaxed);
    return has_items();
  }

  const size_t capacity_;
  std::vector<std::vector<uint8_t>> slots_;
  std::mutex produce_mu_;
  std::mutex consume_mu_;
  alignas(64) std::atomic<size_t> head_{0};  // next slot to take
  alignas(64) std::atomic<size_t> tail_{0};  // next slot to fill
  std::mutex wait_mu_;
  std::condition_variable readable_;
  std::atomic<bool> parked_{false};
  std::atomic<size_t> senders_{0};
  std::atomic<size_t> receivers_{0};
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> dropped_{0};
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
    s_->detach_sender();
    s_.reset();
  }

  // Offers without waiting; a refused element is dropped and counted.
  Offer offer(T v) const {
    if (!s_) return Offer::Disconnected;
    return s_->offer(std::move(v));
  }
  // A send queue takes a copy of the bytes into a slot of its own.
  Offer offer_bytes(std::span<const uint8_t> bytes) const
    requires std::same_as<T, Datagram>
  {
    if (!s_) return Offer::Disconnected;
    return s_->offer_bytes(bytes);
  }

  size_t len() const { return s_ ? s_->len() : 0; }
  // How many elements were given up so far: offers refused, and (send queues) datagrams
  // released undelivered or counted with add_dropped.
  uint64_t dropped() const { return s_ ? s_->dropped() : 0; }
  // Counts `n` datagrams that were meant for the queue and given up before it.
  void add_dropped(uint64_t n) const {
    if (s_) s_->add_dropped(n);
  }

  // Ends a send queue for every end: later offers are refused (and counted), the receiver takes
  // what waits and then finds the queue ended (`QueueReceiver::ended`).
  void close() const
    requires std::same_as<T, Datagram>
  {
    if (s_) s_->close();
  }
  // Releases what waits on a send queue, counting it as dropped.
  void drop_waiting() const
    requires std::same_as<T, Datagram>
  {
    if (s_) s_->drop_waiting();
  }

 private:
  void attach() {
    if (s_) s_->attach_sender();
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

  // Drops this receiving end; with the last one gone, waiting elements are released (counted as
  // dropped) and further offers are refused.
  void reset() {
    if (!s_) return;
    s_->detach_receiver();
    s_.reset();
  }

  // Takes an element without waiting.
  std::optional<T> poll() { return s_ ? s_->poll() : std::nullopt; }

  // Takes an element, waiting at most `timeout` for one. Without senders left the wait still
  // lasts the whole time-out, so a consumer never spins.
  std::optional<T> recv_timeout(std::chrono::nanoseconds timeout) {
    return s_ ? s_->recv_timeout(timeout) : std::nullopt;
  }

  // Waits at most `timeout` for a datagram, then hands up to `max` waiting datagrams to `f`
  // in one call (a span of byte views, valid during the call). Returns how many.
  template <class F>
  size_t drain(size_t max, std::chrono::nanoseconds timeout, F&& f)
    requires std::same_as<T, Datagram>
  {
    return s_ ? s_->drain(max, timeout, std::forward<F>(f)) : 0;
  }

  size_t len() const { return s_ ? s_->len() : 0; }
  // Whether a send queue was closed and everything in it taken: nothing will come any more.
  bool ended() const
    requires std::same_as<T, Datagram>
  {
    return !s_ || s_->ended();
  }
  // Counts `n` datagrams that were taken off the queue and given up undelivered.
  void add_dropped(uint64_t n) const {
    if (s_) s_->add_dropped(n);
  }
  // Another sending end of the same queue: it keeps no receiving end attached, and counts
  // (add_dropped) what is given up after this end is gone.
  QueueSender<T> sender() const { return QueueSender<T>(s_); }

 private:
  void attach() {
    if (s_) s_->attach_receiver();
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
