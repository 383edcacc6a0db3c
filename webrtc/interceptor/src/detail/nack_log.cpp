#include "interceptor/src/detail/nack_log.hpp"

#include <algorithm>

namespace interceptor::detail {

ReceiveLog::ReceiveLog(uint8_t exponent)
    : packets_(size_t{1} << exponent), size_(uint32_t{1} << (exponent + 6)) {}

void ReceiveLog::add(uint16_t s) {
  if (!started_) {
    set(s);
    end_ = last_consecutive_ = s;
    started_ = true;
    return;
  }
  const auto d = static_cast<uint16_t>(s - end_);
  if (d == 0) return;
  if (d < 0x8000) {
    // Positions of the skipped numbers may still hold marks from one window earlier.
    if (d - 1u >= size_) {
      std::fill(packets_.begin(), packets_.end(), 0);
    } else {
      for (auto i = static_cast<uint16_t>(end_ + 1); i != s; ++i) clear(i);
    }
    end_ = s;
    if (s == static_cast<uint16_t>(last_consecutive_ + 1)) {
      last_consecutive_ = s;
    } else if (static_cast<uint16_t>(s - last_consecutive_) > size_) {
      last_consecutive_ = static_cast<uint16_t>(s - size_);
      advance();
    }
    set(s);
    return;
  }
  if (s == static_cast<uint16_t>(last_consecutive_ + 1)) {
    last_consecutive_ = s;
    advance();
  }
  set(s);
}

void ReceiveLog::advance() {
  auto i = static_cast<uint16_t>(last_consecutive_ + 1);
  const auto stop = static_cast<uint16_t>(end_ + 1);
  while (i != stop && received(i)) ++i;
  last_consecutive_ = static_cast<uint16_t>(i - 1);
}

std::vector<uint16_t> ReceiveLog::missing(uint16_t skip_last) const {
  std::vector<uint16_t> out;
  const auto until = static_cast<uint16_t>(end_ - skip_last);
  if (static_cast<uint16_t>(until - last_consecutive_) >= 0x8000) return out;
  const auto stop = static_cast<uint16_t>(until + 1);
  for (auto i = static_cast<uint16_t>(last_consecutive_ + 1); i != stop; ++i)
    if (!received(i)) out.push_back(i);
  return out;
}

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
    cur.lost_packets = static_cast<uint16_t>(cur.lost_packets | (1u << (s - cur.packet_id - 1)));
  }
  out.push_back(cur);
  return out;
}

void SendBuffer::add(const rtp::Packet& packet) {
  const uint16_t s = packet.header.sequence_number;
  if (!started_) {
    slot(s) = packet;
    last_added_ = s;
    started_ = true;
    return;
  }
  const auto d = static_cast<uint16_t>(s - last_added_);
  if (d == 0) return;
  if (d < 0x8000) {
    if (d - 1u >= size_) {
      for (auto& p : slots_) p.reset();
    } else {
      for (auto i = static_cast<uint16_t>(last_added_ + 1); i != s; ++i) slot(i).reset();
    }
    slot(s) = packet;
    last_added_ = s;
    return;
  }
  if (static_cast<uint16_t>(last_added_ - s) < size_) slot(s) = packet;
}

std::optional<rtp::Packet> SendBuffer::get(uint16_t s) const {
  const auto d = static_cast<uint16_t>(last_added_ - s);
  if (d >= 0x8000 || d >= size_) return std::nullopt;
  return slots_[s % size_];
}

}  // namespace interceptor::detail
