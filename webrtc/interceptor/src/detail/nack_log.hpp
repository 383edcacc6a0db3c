// The bookkeeping of the NACK interceptors: which incoming sequence numbers arrived (receive
// log), the recently sent packets (send buffer), and the NACK pairs naming missing numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rtcp/src/feedback.hpp"
#include "rtp/src/packet.hpp"
#include "util/src/serial.hpp"

namespace interceptor::detail {

// One bit per sequence number over a window of 2^(k+6) numbers (k from 0 to 9).
class ReceiveLog {
 public:
  explicit ReceiveLog(uint8_t exponent);

  void add(uint16_t s);
  // The numbers after the last consecutive one, up to the newest minus `skip_last`, that have
  // not arrived, oldest first.
  std::vector<uint16_t> missing(uint16_t skip_last) const;

  uint16_t end() const { return end_.value(); }
  uint16_t last_consecutive() const { return last_consecutive_.value(); }

 private:
  using Seq = util::Serial<16>;
  size_t word(Seq s) const { return (s.value() % size_) / 64; }
  void set(Seq s) { packets_[word(s)] |= uint64_t{1} << (s.value() % 64); }
  void clear(Seq s) { packets_[word(s)] &= ~(uint64_t{1} << (s.value() % 64)); }
  bool received(Seq s) const { return (packets_[word(s)] >> (s.value() % 64)) & 1; }
  void advance();

  std::vector<uint64_t> packets_;
  uint32_t size_;
  Seq end_;
  Seq last_consecutive_;
  bool started_ = false;
};

// Pairs of (first number, bitmask of the 16 after it) for a list of missing numbers in order.
// The comparison does not wrap: a list crossing 65,535 -> 0 starts a new pair at 0.
std::vector<rtcp::NackPair> nack_pairs(std::span<const uint16_t> missing);

// The last 2^k packets sent on a stream (k from 0 to 15), by sequence number.
class SendBuffer {
 public:
  explicit SendBuffer(uint8_t exponent) : slots_(size_t{1} << exponent), size_(uint32_t{1} << exponent) {}

  // A copy of the packet (its payload shared). A newer number empties the slots it skipped;
  // an older one is kept when it is still within reach but leaves the newest mark alone, so
  // a late write cannot hide the packets sent after it.
  void add(const rtp::Packet& packet);
  // The stored packet, if still within reach.
  std::optional<rtp::Packet> get(uint16_t s) const;

  uint16_t last_added() const { return last_added_.value(); }

 private:
  using Seq = util::Serial<16>;
  std::optional<rtp::Packet>& slot(Seq s) { return slots_[s.value() % size_]; }
  std::vector<std::optional<rtp::Packet>> slots_;
  uint32_t size_;
  Seq last_added_;
  bool started_ = false;
};

}  // namespace interceptor::detail
