#include "util/src/buffer.hpp"

#include <algorithm>
#include <cstring>

namespace util {

struct Buffer::State {
  sync::Mutex mutex;
  sync::Notify notify;  // a write or close wakes the waiting reader
  std::shared_ptr<Clock> clock;
  std::vector<uint8_t> storage;
  size_t head = 0;
  size_t tail = 0;
  size_t packet_count = 0;
  size_t packet_limit = 0;
  size_t byte_limit = 0;
  bool closed = false;
  bool reader_waiting = false;

  size_t capacity() const { return storage.size(); }
  size_t used() const { return tail >= head ? tail - head : capacity() - head + tail; }
  size_t available() const { return head > tail ? head - tail : capacity() - tail + head; }

  bool grow() {
    const size_t c = capacity();
    size_t next = c < kCutoffSize ? 2 * c : 5 * c / 4;
    next = std::max(next, kMinSize);
    next = std::min(next, byte_limit == 0 ? kMaxSize : byte_limit + 1);
    if (next <= c) return false;
    std::vector<uint8_t> grown(next);
    const size_t n = used();
    if (tail < head) {
      std::memcpy(grown.data(), storage.data() + head, c - head);
      std::memcpy(grown.data() + (c - head), storage.data(), tail);
    } else if (n != 0) {
      std::memcpy(grown.data(), storage.data() + head, n);
    }
    storage = std::move(grown);
    head = 0;
    tail = n;
    return true;
  }

  // Copies into the ring at `tail`, wrapping at most once.
  void put(const uint8_t* p, size_t n) {
    const size_t first = std::min(n, capacity() - tail);
    if (first) std::memcpy(storage.data() + tail, p, first);
    tail += first;
    if (tail == capacity()) {
      const size_t rest = n - first;
      if (rest) std::memcpy(storage.data(), p + first, rest);
      tail = rest;
    }
  }

  void put_byte(uint8_t b) {
    storage[tail] = b;
    if (++tail == capacity()) tail = 0;
  }

  uint8_t take_byte() {
    const uint8_t b = storage[head];
    if (++head == capacity()) head = 0;
    return b;
  }

  // Copies k bytes from `head` (without moving it), wrapping at most once.
  void peek(uint8_t* out, size_t k) const {
    const size_t first = std::min(k, capacity() - head);
    if (first) std::memcpy(out, storage.data() + head, first);
    if (k > first) std::memcpy(out + first, storage.data(), k - first);
  }
};


Buffer::Buffer(size_t packet_limit, size_t byte_limit, std::shared_ptr<Clock> clock)
    : s_(std::make_shared<State>()) {
  s_->packet_limit = packet_limit;
  s_->byte_limit = byte_limit;
  s_->clock = std::move(clock);
}

namespace {
// Stores one packet into a queue whose lock the caller holds.
Result<size_t> store(auto& s, std::span<const uint8_t> packet) {
  const size_t n = packet.size();
  if (s.closed) return std::unexpected(Error(Error::Kind::ErrBufferClosed));
  if (s.packet_limit != 0 && s.packet_count >= s.packet_limit) {
    return std::unexpected(Error(Error::Kind::ErrBufferFull));
  }
  if (s.byte_limit != 0 && s.used() + n + 2 > s.byte_limit) {
    return std::unexpected(Error(Error::Kind::ErrBufferFull));
  }
  while (n + 2 >= s.available()) {
    if (!s.grow()) return std::unexpected(Error(Error::Kind::ErrBufferFull));
  }
  s.put_byte(static_cast<uint8_t>(n >> 8));
  s.put_byte(static_cast<uint8_t>(n));
  s.put(packet.data(), n);
  ++s.packet_count;
  if (s.reader_waiting) {
    // A single permit: it also reaches a reader that has not begun to wait yet.
    s.notify.notify_one();
    s.reader_waiting = false;
  }
  return n;
}
}  // namespace

awaitable<Result<size_t>> Buffer::write(std::span<const uint8_t> packet) {
  if (packet.size() > kMaxPacketSize) co_return std::unexpected(Error(Error::Kind::ErrPacketTooBig));
  State& s = *s_;
  auto keep = s_;
  sync::Mutex::Guard guard;
  if (auto g = s.mutex.try_lock()) {
    guard = std::move(*g);
  } else {
    guard = co_await s.mutex.lock();
  }
  co_return store(s, packet);
}

std::optional<Result<size_t>> Buffer::try_write(std::span<const uint8_t> packet) {
  if (packet.size() > kMaxPacketSize) return Result<size_t>(std::unexpected(Error(Error::Kind::ErrPacketTooBig)));
  State& s = *s_;
  auto guard = s.mutex.try_lock();
  if (!guard) return std::nullopt;
  return store(s, packet);
}

namespace {
// Takes the oldest packet of a non-empty queue whose lock the caller holds.
Result<size_t> take(auto& s, std::span<uint8_t> dest) {
  size_t n = static_cast<size_t>(s.take_byte()) << 8;
  n |= s.take_byte();
  const size_t k = std::min(n, dest.size());
  s.peek(dest.data(), k);
  s.head += n;
  if (s.head >= s.capacity()) s.head -= s.capacity();
  if (s.head == s.tail) s.head = s.tail = 0;
  --s.packet_count;
  if (n > dest.size()) return std::unexpected(Error(Error::Kind::ErrBufferShort));
  return n;
}
}  // namespace

std::optional<Result<size_t>> Buffer::try_read(std::span<uint8_t> dest) {
  State& s = *s_;
  auto guard = s.mutex.try_lock();
  if (!guard) return std::nullopt;
  if (s.head != s.tail) return take(s, dest);
  if (s.closed) return Result<size_t>(std::unexpected(Error(Error::Kind::ErrBufferClosed)));
  return std::nullopt;
}

awaitable<Result<size_t>> Buffer::read(std::span<uint8_t> dest, std::optional<Duration> timeout) {
  State& s = *s_;
  auto keep = s_;
  // The queue is looked at after every wait, the one the time-out ended too: a packet stored in
  // the turn the time-out ends is read, not reported as a time-out.
  bool timed_out = false;
  while (true) {
    sync::Mutex::Guard guard;
    if (auto g = s.mutex.try_lock()) {
      guard = std::move(*g);
    } else {
      guard = co_await s.mutex.lock();
    }
    if (s.head != s.tail) co_return take(s, dest);
    if (s.closed) co_return std::unexpected(Error(Error::Kind::ErrBufferClosed));
    if (timed_out) {
      s.reader_waiting = false;
      co_return std::unexpected(Error(Error::Kind::ErrTimeout));
    }
    s.reader_waiting = true;
    guard.unlock();
    if (!timeout) {
      co_await s.notify.notified();
    } else {
      auto timer = s.clock->sleep(*timeout);
      timed_out = !co_await s.notify.notified_or(std::move(timer));
    }
  }
}

awaitable<void> Buffer::close() {
  State& s = *s_;
  auto keep = s_;
  auto guard = co_await s.mutex.lock();
  if (s.closed) co_return;
  s.closed = true;
  // The permit reaches a reader that looked at the queue but has not begun to wait; the
  // broadcast reaches any further one.
  s.notify.notify_one();
  s.notify.notify_waiters();
  s.reader_waiting = false;
}

bool Buffer::try_close() {
  State& s = *s_;
  auto guard = s.mutex.try_lock();
  if (!guard) return false;
  if (s.closed) return true;
  s.closed = true;
  s.notify.notify_one();
  s.notify.notify_waiters();
  s.reader_waiting = false;
  return true;
}

size_t Buffer::count() const { return s_->packet_count; }
size_t Buffer::size() const { return s_->used(); }
size_t Buffer::capacity() const { return s_->capacity(); }

}  // namespace util
