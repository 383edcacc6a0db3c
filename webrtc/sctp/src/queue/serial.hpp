// Serial-number order of TSNs (32-bit) and stream sequence numbers (16-bit).
#pragma once

#include <cstdint>

namespace sctp {

// True when a is later than b in 32-bit serial order, counted across the wrap: a=1, b=0xFFFFFFFF
// gives b-a=0xFFFFFFFE, at least 2^31, so true.
inline bool tsn_after(uint32_t a, uint32_t b) {
  return (a > b && a - b <= (1u << 31)) || (a < b && b - a >= (1u << 31));
}
inline bool tsn_before(uint32_t a, uint32_t b) { return (a < b && b - a < (1u << 31)) || (a > b && a - b > (1u << 31)); }
inline bool tsn_before_eq(uint32_t a, uint32_t b) { return a == b || tsn_before(a, b); }
// The same rule for 16-bit stream sequence numbers, with 2^15 as the half.
inline bool ssn_after(uint16_t a, uint16_t b) {
  return (a > b && a - b <= (1 << 15)) || (a < b && b - a >= (1 << 15));
}
inline bool ssn_before(uint16_t a, uint16_t b) { return (a < b && b - a < (1 << 15)) || (a > b && a - b > (1 << 15)); }

}  // namespace sctp
