// A bit set of fixed width, shiftable towards higher positions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace util {

class FixedBigInt {
 public:
  explicit FixedBigInt(size_t width);

  size_t width() const { return width_; }
  // 0 or 1; 0 at or beyond the width.
  unsigned bit(size_t i) const;
  // Ignored at or beyond the width.
  void set_bit(size_t i);
  // Moves every bit from position i to i + k; positions below k are cleared, bits moved to the
  // width or beyond are lost.
  void shift_up(size_t k);
  // The bits as hexadecimal, most significant word first (for tests and logs).
  std::string to_string() const;

 private:
  std::vector<uint64_t> words_;
  size_t width_;
};

}  // namespace util
