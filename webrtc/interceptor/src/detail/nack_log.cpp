/*
 * Keeps the NACK bookkeeping in rings indexed by sequence number modulo their size. The receive
 * log marks arrivals as bits, tracks the newest number and the last one up to which all arrived,
 * and lists the gaps between the two. nack_pairs packs such a list into pairs, and the send buffer
 * keeps packet copies while they are within reach.
 */
#include "interceptor/src/detail/nack_log.hpp"

#include <algorithm>

namespace interceptor::detail {

// Each of the 2^k words holds 64 marks, so the window is 2^(k+6) numbers; exponent 1 gives 2 words
// and 128 numbers.
ReceiveLog::ReceiveLog(uint8_t exponent)
    : packets_(size_t{1} << exponent), size_(uint32_t{1} << (exponent + 6)) {}

void ReceiveLog::add(uint16_t number) {
  const Seq s(number);
  if (!started_) {
    set(s);
    end_ = last_consecutive_ = s;
    started_ = true;
    return;
  }
  if (s == end_) return;
  if (end_ < s) {
    // Positions of the skipped numbers may still hold marks from one window earlier.
    if (Seq::forward_distance(end_, s) - 1u >= size_) {
      // A jump of a full window or more leaves every mark stale, so all words are zeroed at once
      // rather than walking the gap.
      std::fill(packets_.begin(), packets_.end(), 0);
    } else {
      for (Seq i = end_ + 1; i != s; ++i) clear(i);
    }
    end_ = s;
    if (s == last_consecutive_ + 1) {
      last_consecutive_ = s;
    } else if (Seq::forward_distance(last_consecutive_, s) > size_) {
      // Keeps last_consecutive_ one window behind end_: with window 128 and end 300 it becomes
      // 172, and advance then moves it over any marks that follow.
      last_consecutive_ = s - size_;
      advance();
    }
    set(s);
    return;
  }
  if (s == last_consecutive_ + 1) {
    last_consecutive_ = s;
    advance();
  }
  set(s);
}

void ReceiveLog::advance() {
  Seq i = last_consecutive_ + 1;
  const Seq stop = end_ + 1;
  while (i != stop && received(i)) ++i;
  last_consecutive_ = i - 1;
}

std::vector<uint16_t> ReceiveLog::missing(uint16_t skip_last) const {
  std::vector<uint16_t> out;
  const Seq until = end_ - skip_last;
  // When skip_last reaches back to or past last_consecutive_, the forward distance wraps to half
  // the space or more and nothing is reported.
  if (Seq::forward_distance(last_consecutive_, until) >= Seq::kHalf) return out;
  const Seq stop = until + 1;
  for (Seq i = last_consecutive_ + 1; i != stop; ++i)
    if (!received(i)) out.push_back(i.value());
  return out;
}

// The pairs compare plain 16-bit values: a pair never spans the wrap.
std::vector<rtcp::NackPair> nack_pairs(std::span<const uint16_t> missing) {
  std::vector<rtcp::NackPair> out;
  if (missing.empty()) return out;
  rtcp::NackPair cur{missing[0], 0};
  for (const uint16_t s : missing.subspan(1)) {
    if (s == cur.packet_id) continue;
    const uint32_t top = std::min<uint32_t>(0xFFFF, uint32_t{cur.packet_id} + 16);
    if (s < cur.packet_id || s > top) {
      out.push_back(cur);
      cur = {s, 0};
      continue;
    }
    // Sets bit s - packet_id - 1: with packet_id 100, number 103 sets bit 2.
    cur.lost_packets = static_cast<uint16_t>(cur.lost_packets | (1u << (s - cur.packet_id - 1)));
  }
  out.push_back(cur);
  return out;
}

void SendBuffer::add(const rtp::Packet& packet) {
  const Seq s(packet.header.sequence_number);
  if (!started_) {
    slot(s) = packet;
    last_added_ = s;
    started_ = true;
    return;
  }
  if (s == last_added_) return;
  if (last_added_ < s) {
    if (Seq::forward_distance(last_added_, s) - 1u >= size_) {
      for (auto& p : slots_) p.reset();
    } else {
      for (Seq i = last_added_ + 1; i != s; ++i) slot(i).reset();
    }
    slot(s) = packet;
    last_added_ = s;
    return;
  }
  // An older packet is stored only if it lies within the buffer size behind last_added_.
  if (Seq::forward_distance(s, last_added_) < size_) slot(s) = packet;
}

std::optional<rtp::Packet> SendBuffer::get(uint16_t number) const {
  const Seq s(number);
  const auto d = Seq::forward_distance(s, last_added_);
  // A distance of half the space or more means the number is ahead of last_added_.
  if (d >= Seq::kHalf || d >= size_) return std::nullopt;
  return slots_[s.value() % size_];
}

}  // namespace interceptor::detail
