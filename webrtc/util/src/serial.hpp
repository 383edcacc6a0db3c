// Sequence numbers that wrap on the wire (TSNs, stream sequence numbers, RTP sequence numbers,
// rollover counters): serial-number arithmetic over Bits bits (RFC 1982) and an unwrapper that
// turns them into 64-bit indices (RFC 3711, Appendix A).
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

namespace util {

template <unsigned Bits>
class Serial {
  static_assert(Bits >= 2 && Bits <= 32, "a serial number has 2 to 32 bits");

 public:
  using Rep = std::conditional_t<(Bits <= 16), uint16_t, uint32_t>;
  static constexpr unsigned kBits = Bits;
  static constexpr uint64_t kModulus = uint64_t{1} << Bits;
  static constexpr Rep kMask = static_cast<Rep>(kModulus - 1);
  static constexpr Rep kHalf = static_cast<Rep>(kModulus >> 1);

  constexpr Serial() = default;
  constexpr explicit Serial(Rep v) : v_(static_cast<Rep>(v & kMask)) {}

  constexpr Rep value() const { return v_; }

  friend constexpr bool operator==(Serial, Serial) = default;

  // RFC 1982: a precedes b when b lies less than half the space ahead of a. The pair exactly half
  // the space apart is undefined there; here neither precedes the other (and both differ).
  friend constexpr bool operator<(Serial a, Serial b) {
    return (a.v_ < b.v_ && b.v_ - a.v_ < kHalf) || (a.v_ > b.v_ && a.v_ - b.v_ > kHalf);
  }
  friend constexpr bool operator>(Serial a, Serial b) { return b < a; }
  friend constexpr bool operator<=(Serial a, Serial b) { return a == b || a < b; }
  friend constexpr bool operator>=(Serial a, Serial b) { return a == b || b < a; }

  // Wrapping steps forward and back.
  friend constexpr Serial operator+(Serial a, uint32_t n) { return Serial(static_cast<Rep>(a.v_ + n)); }
  friend constexpr Serial operator-(Serial a, uint32_t n) { return Serial(static_cast<Rep>(a.v_ - n)); }
  constexpr Serial& operator+=(uint32_t n) { return *this = *this + n; }
  constexpr Serial& operator-=(uint32_t n) { return *this = *this - n; }
  constexpr Serial& operator++() { return *this += 1; }
  constexpr Serial operator++(int) {
    Serial old = *this;
    ++*this;
    return old;
  }

  // Steps from `from` forward to `to`, modulo the space (0 .. 2^Bits - 1).
  static constexpr Rep forward_distance(Serial from, Serial to) { return static_cast<Rep>((to.v_ - from.v_) & kMask); }
  // Signed steps from `from` to `to`, the shorter way round: -2^(Bits-1) .. 2^(Bits-1) - 1
  // (the half-space pair counts as behind).
  static constexpr int64_t distance(Serial from, Serial to) {
    const int64_t d = forward_distance(from, to);
    return d >= kHalf ? d - static_cast<int64_t>(kModulus) : d;
  }

 private:
  Rep v_ = 0;
};

// Places wrapped serial numbers on a 64-bit index line. It follows the highest index seen; a new
// number goes to the index nearest that highest one, so a straggler from before a wrap lands in
// the previous cycle and a number past the wrap in the next (RFC 3711, Appendix A: the rollover
// counter is index >> Bits). Before anything is seen, a number is its own index (cycle 0); an
// index before that start is negative.
template <unsigned Bits>
class SerialUnwrapper {
 public:
  using Number = Serial<Bits>;

  // The index a number would get, without recording it.
  constexpr int64_t index_of(Number s) const {
    if (!highest_) return s.value();
    const int64_t h = *highest_;
    const int64_t cycle = h >> Bits;  // arithmetic shift: the cycle of a negative index is negative
    const int64_t low = h & Number::kMask;
    const int64_t v = s.value();
    int64_t c = cycle;
    if (low < Number::kHalf) {
      if (v - low > Number::kHalf) --c;
    } else if (low - Number::kHalf > v) {
      ++c;
    }
    return c * static_cast<int64_t>(Number::kModulus) + v;
  }
  // Records an index (as given by index_of); the highest one is kept.
  constexpr void commit(int64_t index) {
    if (!highest_ || index > *highest_) highest_ = index;
  }
  // index_of and commit in one.
  constexpr int64_t unwrap(Number s) {
    const int64_t i = index_of(s);
    commit(i);
    return i;
  }
  constexpr std::optional<int64_t> highest() const { return highest_; }

 private:
  std::optional<int64_t> highest_;
};

}  // namespace util

template <unsigned Bits>
struct fmt::formatter<util::Serial<Bits>> : fmt::formatter<typename util::Serial<Bits>::Rep> {
  auto format(util::Serial<Bits> s, fmt::format_context& ctx) const {
    return fmt::formatter<typename util::Serial<Bits>::Rep>::format(s.value(), ctx);
  }
};
