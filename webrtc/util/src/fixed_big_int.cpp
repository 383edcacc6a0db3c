/*
 * Implements a fixed-width bit set over 64-bit words, lowest word first; bits at or beyond the
 * width stay zero.
 */
#include "util/src/fixed_big_int.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace util {

// Always at least one word; width 65 gives (65 + 63) / 64 = 2 words.
FixedBigInt::FixedBigInt(size_t width) : words_(std::max<size_t>(1, (width + 63) / 64), 0), width_(width) {}

unsigned FixedBigInt::bit(size_t i) const {
  if (i >= width_) return 0;
  return static_cast<unsigned>((words_[i / 64] >> (i % 64)) & 1);
}

void FixedBigInt::set_bit(size_t i) {
  if (i >= width_) return;
  words_[i / 64] |= uint64_t{1} << (i % 64);
}

void FixedBigInt::shift_up(size_t k) {
  if (k == 0) return;
  const size_t n = words_.size();
  if (k >= width_) {
    std::fill(words_.begin(), words_.end(), 0);
    return;
  }
  const size_t word_shift = k / 64;
  const unsigned bit_shift = k % 64;
  // Runs from the top word down, so each source word is read before it is overwritten.
  for (size_t i = n; i-- > 0;) {
    uint64_t v = 0;
    if (i >= word_shift) {
      v = words_[i - word_shift] << bit_shift;
      // The bit_shift guard avoids a shift by 64, which is undefined.
      if (bit_shift != 0 && i >= word_shift + 1) v |= words_[i - word_shift - 1] >> (64 - bit_shift);
    }
    words_[i] = v;
  }
  // Keep the bits at or beyond the width clear.
  if (const size_t rest = width_ % 64; rest != 0) words_[n - 1] &= (uint64_t{1} << rest) - 1;
}

std::string FixedBigInt::to_string() const {
  std::string out;
  // Each word prints as 16 digits, so width 65 gives 32.
  for (size_t i = words_.size(); i-- > 0;) out += fmt::format("{:016x}", words_[i]);
  return out;
}

}  // namespace util
