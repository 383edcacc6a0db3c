// Channels: multi-producer single-consumer (bounded or unbounded, closing when the last
// sender goes), one-shot, broadcast and watch.
//
// Receiving is split in two so that waiting on several sources at once never loses an item:
// `readable()` waits without taking anything, `try_recv()` takes without waiting. A select is
// `co_await (a.readable() || b.readable() || clock.sleep(d))` followed by `try_recv()` on the
// source that woke; nothing runs in between, so the item is still there. A select that runs
// on every tick waits with `readable_ec()`, whose losing branch ends without an exception. `recv()` combines the
// two for a plain wait on one source.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "util/src/sync/waiters.hpp"

namespace util::sync {

enum class TrySendError { Full, Closed };

namespace detail {
template <class T>
struct MpscState {
  std::deque<T> queue;
  size_t capacity = 0;  // 0: unbounded
  size_t senders = 0;
  bool receiver_alive = true;
  bool closed = false;  // no sender left, or closed by the receiver
  Waiters readers;
  Waiters writers;
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::MpscState<T>> s) : s_(std::move(s)) {
    if (s_) ++s_->senders;
  }
  Sender(const Sender& o) : Sender(o.s_) {}
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sending end; the channel closes when it was the last.
  void reset() {
    if (!s_) return;
    if (--s_->senders == 0) {
      s_->closed = true;
      s_->readers.wake_all();
      s_->writers.wake_all();
    }
    s_.reset();
  }
  explicit operator bool() const { return s_ != nullptr; }
  bool is_closed() const { return !s_ || s_->closed || !s_->receiver_alive; }

  // Offers without waiting.
  std::optional<TrySendError> try_send(T v) {
    if (is_closed()) return TrySendError::Closed;
    if (s_->capacity != 0 && s_->queue.size() >= s_->capacity) return TrySendError::Full;
    s_->queue.push_back(std::move(v));
    s_->readers.wake_one();
    return std::nullopt;
  }

  // Sends, waiting for room on a bounded channel. False when the channel is closed.
  awaitable<bool> send(T v) {
    auto s = s_;
    while (true) {
      if (!s || s->closed || !s->receiver_alive) co_return false;
      if (s->capacity == 0 || s->queue.size() < s->capacity) break;
      Waiters::Node node;
      co_await s->writers.async_wait(node, asio::use_awaitable);
    }
    s->queue.push_back(std::move(v));
    s->readers.wake_one();
    co_return true;
  }

 private:
  std::shared_ptr<detail::MpscState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::MpscState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }

  void reset() {
    if (!s_) return;
    s_->receiver_alive = false;
    s_->queue.clear();
    s_->writers.wake_all();
    s_.reset();
  }
  explicit operator bool() const { return s_ != nullptr; }

  // Closes the channel from the receiving side: senders fail, queued items can still be read.
  void close() {
    if (!s_) return;
    s_->closed = true;
    s_->writers.wake_all();
  }

  // Takes an item without waiting.
  std::optional<T> try_recv() {
    if (!s_ || s_->queue.empty()) return std::nullopt;
    T v = std::move(s_->queue.front());
    s_->queue.pop_front();
    s_->writers.wake_one();
    return v;
  }
  // True when no item is left and no item can come any more.
  bool is_finished() const { return !s_ || (s_->closed && s_->queue.empty()); }
  size_t len() const { return s_ ? s_->queue.size() : 0; }

  // Waits until an item is there or the channel is finished; takes nothing.
  awaitable<void> readable() {
    auto s = s_;
    while (s && s->queue.empty() && !s->closed) {
      Waiters::Node node;
      co_await s->readers.async_wait(node, asio::use_awaitable);
    }
  }
  // Waits as readable() does; a cancelled wait ends with operation_aborted as its value instead
  // of throwing. The branch to use in a select against a timer that usually wins
  // (`co_await (clock->sleep(d) || rx.readable_ec())`): the losing wait costs no exception.
  awaitable<error_code> readable_ec() {
    auto s = s_;
    while (s && s->queue.empty() && !s->closed) {
      Waiters::Node node;
      auto [ec] = co_await s->readers.async_wait(node, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec;
    }
    co_return error_code{};
  }

  // Waits for the next item; none when the channel is finished.
  awaitable<std::optional<T>> recv() {
    co_await readable();
    co_return try_recv();
  }

 private:
  std::shared_ptr<detail::MpscState<T>> s_;
};

// A channel that holds at most `capacity` items; `send` waits for room.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  auto s = std::make_shared<detail::MpscState<T>>();
  s->capacity = capacity == 0 ? 1 : capacity;
  return {Sender<T>(s), Receiver<T>(s)};
}

// A channel without a bound; `send` never waits.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto s = std::make_shared<detail::MpscState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

// One value, once. The receiver gets none when the sender goes without sending.
template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {
template <class T>
struct OneshotState {
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  Waiters waiters;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      drop();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }
  // False when the receiver is gone (the value is dropped) or a value was sent already.
  bool send(T v) {
    if (!s_ || s_->receiver_gone) return false;
    s_->value = std::move(v);
    auto s = std::move(s_);
    s->sender_gone = true;
    s->waiters.wake_all();
    return true;
  }
  bool is_closed() const { return !s_ || s_->receiver_gone; }

 private:
  void drop() {
    if (!s_) return;
    s_->sender_gone = true;
    s_->waiters.wake_all();
    s_.reset();
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (s_) s_->receiver_gone = true;
  }
  awaitable<void> readable() {
    auto s = s_;
    while (s && !s->sender_gone) {
      Waiters::Node node;
      co_await s->waiters.async_wait(node, asio::use_awaitable);
    }
  }
  std::optional<T> try_recv() {
    if (!s_ || !s_->value) return std::nullopt;
    auto v = std::move(s_->value);
    s_->value.reset();
    return v;
  }
  awaitable<std::optional<T>> recv() {
    co_await readable();
    co_return try_recv();
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

// Every receiver sees every value sent after it subscribed; a receiver that falls more than
// `capacity` values behind loses the oldest ones and is told how many it missed.
template <class T>
class Broadcast {
  struct State;  // defined below; its receiver names it first

 public:
  struct Lagged {
    uint64_t missed;
  };
  class Receiver {
   public:
    Receiver() = default;
    // The next value, Lagged when values were lost, or none when the broadcast is closed.
    std::optional<std::variant<T, Lagged>> try_recv() {
      auto& st = *s_;
      if (next_ < st.first_seq) {
        Lagged l{st.first_seq - next_};
        next_ = st.first_seq;
        return std::variant<T, Lagged>(l);
      }
      if (next_ >= st.first_seq + st.values.size()) return std::nullopt;
      T v = st.values[next_ - st.first_seq];
      ++next_;
      return std::variant<T, Lagged>(std::move(v));
    }
    awaitable<void> readable() {
      auto s = s_;
      while (!s->closed && next_ >= s->first_seq + s->values.size()) {
        Waiters::Node node;
        co_await s->waiters.async_wait(node, asio::use_awaitable);
      }
    }
    // Waits for the next value, skipping over lost ones; none once closed and drained.
    awaitable<std::optional<T>> recv() {
      while (true) {
        co_await readable();
        auto r = try_recv();
        if (!r) co_return std::nullopt;
        if (auto* v = std::get_if<T>(&*r)) co_return std::move(*v);
      }
    }

   private:
    friend class Broadcast;
    std::shared_ptr<typename Broadcast::State> s_;
    uint64_t next_ = 0;
  };

  explicit Broadcast(size_t capacity) : s_(std::make_shared<State>()) { s_->capacity = capacity ? capacity : 1; }
  Receiver subscribe() {
    Receiver r;
    r.s_ = s_;
    r.next_ = s_->first_seq + s_->values.size();
    return r;
  }
  void send(T v) {
    s_->values.push_back(std::move(v));
    if (s_->values.size() > s_->capacity) {
      s_->values.pop_front();
      ++s_->first_seq;
    }
    s_->waiters.wake_all();
  }
  void close() {
    s_->closed = true;
    s_->waiters.wake_all();
  }

 private:
  struct State {
    std::deque<T> values;
    uint64_t first_seq = 0;
    size_t capacity = 1;
    bool closed = false;
    Waiters waiters;
  };
  std::shared_ptr<State> s_;
};

// Holds the latest value; receivers wait for a change.
template <class T>
class Watch {
  struct State;  // defined below; its receiver names it first

 public:
  class Receiver {
   public:
    const T& borrow() const { return s_->value; }
    // Waits until a value newer than the last seen one is there; false when closed.
    awaitable<bool> changed() {
      auto s = s_;
      while (seen_ == s->version && !s->closed) {
        Waiters::Node node;
        co_await s->waiters.async_wait(node, asio::use_awaitable);
      }
      if (seen_ == s->version) co_return false;
      seen_ = s->version;
      co_return true;
    }
    bool has_changed() const { return seen_ != s_->version; }

   private:
    friend class Watch;
    std::shared_ptr<typename Watch::State> s_;
    uint64_t seen_ = 0;
  };

  explicit Watch(T initial) : s_(std::make_shared<State>()) { s_->value = std::move(initial); }
  Receiver subscribe() {
    Receiver r;
    r.s_ = s_;
    r.seen_ = s_->version;
    return r;
  }
  void send(T v) {
    s_->value = std::move(v);
    ++s_->version;
    s_->waiters.wake_all();
  }
  const T& borrow() const { return s_->value; }
  void close() {
    s_->closed = true;
    s_->waiters.wake_all();
  }

 private:
  struct State {
    T value;
    uint64_t version = 0;
    bool closed = false;
    Waiters waiters;
  };
  std::shared_ptr<State> s_;
};

}  // namespace util::sync
