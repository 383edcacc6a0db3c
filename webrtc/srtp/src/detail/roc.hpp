// Rollover-counter estimation (RFC 3711 Appendix A): a received sequence number belongs to the
// cycle that puts its index closest to the highest index seen so far.
#pragma once

#include <cstdint>

namespace srtp::detail {

// -1: the cycle before the highest index's, 0: the same, +1: the next.
inline int roc_step(uint16_t highest, uint16_t seq) {
  const int h = highest;
  const int s = seq;
  if (h < 0x8000) return s - h > 0x8000 ? -1 : 0;
  return h - 0x8000 > s ? 1 : 0;
}

// The rollover counter and highest sequence number of one stream. The counter only moves
// forward: a late packet from the previous cycle is processed with that cycle's counter and
// changes nothing.
struct RolloverState {
  uint32_t roc = 0;
  uint16_t highest = 0;
  bool seen = false;

  uint32_t estimate(uint16_t seq) const { return seen ? roc + static_cast<uint32_t>(roc_step(highest, seq)) : roc; }
  // Whether the estimate for `seq` would leave the counter's range (the 48-bit index is used up).
  bool exhausted(uint16_t seq) const { return seen && roc == UINT32_MAX && roc_step(highest, seq) > 0; }
  void update(uint16_t seq) {
    if (!seen) {
      seen = true;
      highest = seq;
      return;
    }
    const int step = roc_step(highest, seq);
    if (step > 0) {
      ++roc;
      highest = seq;
    } else if (step == 0 && seq > highest) {
      highest = seq;
    }
  }
};

}  // namespace srtp::detail
