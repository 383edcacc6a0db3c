// A bounded first-in first-out queue of whole packets between a producer and one reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "util/src/clock.hpp"
#include "util/src/error.hpp"
#include "util/src/sync/notify.hpp"

namespace util {

// Packets are stored whole and in order in one growable byte ring, each behind its length as a
// 16-bit big-endian number. The queue may be bounded by a number of packets and a number of bytes
// (length headers included; 0: no bound) and it can be closed: writes then fail, reads deliver
// what is stored and then fail with ErrBufferClosed. No allocation per packet: only growth
// allocates. Copies of a Buffer share the same queue; all of it belongs to the runtime thread.
class Buffer {
 public:
  static constexpr size_t kMaxPacketSize = 65535;
  static constexpr size_t kMinSize = 2048;
  static constexpr size_t kCutoffSize = 128 * 1024;  // growth doubles below, adds a quarter above
  static constexpr size_t kMaxSize = 4 * 1024 * 1024;

  // `clock` times the reads that have a time-out.
  Buffer(size_t packet_limit, size_t byte_limit, std::shared_ptr<Clock> clock = system_clock());

  // Stores one packet. ErrPacketTooBig (over 65,535 bytes), ErrBufferClosed, or ErrBufferFull
  // (packet limit, byte limit, or the ring cannot grow enough); a refused packet is not stored.
  awaitable<Result<size_t>> write(std::span<const uint8_t> packet);
  // `write` without a task, for a producer that runs to completion (a driver's turn): the same
  // results, or none when another task holds the queue at the moment (nothing stored).
  std::optional<Result<size_t>> try_write(std::span<const uint8_t> packet);
  // Closes the queue without a task (as `close`); false when another task holds the queue.
  bool try_close();

  // Takes the oldest packet, waiting for one (at most `timeout` per wait, then ErrTimeout).
  // A packet longer than `dest` is consumed with its head in `dest` and fails with
  // ErrBufferShort. ErrBufferClosed once closed and empty.
  awaitable<Result<size_t>> read(std::span<uint8_t> dest, std::optional<Duration> timeout = std::nullopt);
  // `read` without a task: the oldest packet as `read` gives it, ErrBufferClosed once closed and
  // empty, or none when there is nothing to take now (empty, or another task holds the queue).
  std::optional<Result<size_t>> try_read(std::span<uint8_t> dest);

  // Closes the queue and wakes the reader; a second close does nothing.
  awaitable<void> close();

  // Introspection: packets stored, bytes in use (headers included), ring capacity.
  size_t count() const;
  size_t size() const;
  size_t capacity() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace util
