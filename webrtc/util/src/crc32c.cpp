#include "util/src/crc32c.hpp"

#include <array>
#include <cstring>

namespace util {

namespace {

constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr auto kTable = make_table();
static_assert(kTable[1] == 0xF26B8303u);

// The register after n zero bytes, from any starting register: a linear map, kept as one table
// per byte of the register. Three lanes checksummed side by side join through it (the register
// of lane one, shifted past lane two's bytes, is folded into lane two's, and so on).
struct ZeroShift {
  std::array<std::array<uint32_t, 256>, 4> t{};
  explicit constexpr ZeroShift(size_t n) {
    std::array<uint32_t, 32> bit{};
    for (int i = 0; i < 32; ++i) {
      uint32_t c = uint32_t{1} << i;
      for (size_t k = 0; k < n; ++k) c = (c >> 8) ^ kTable[c & 0xFF];
      bit[static_cast<size_t>(i)] = c;
    }
    for (size_t k = 0; k < 4; ++k) {
      for (uint32_t b = 0; b < 256; ++b) {
        uint32_t v = 0;
        for (size_t j = 0; j < 8; ++j) {
          if (b & (1u << j)) v ^= bit[8 * k + j];
        }
        t[k][b] = v;
      }
    }
  }
  uint32_t operator()(uint32_t c) const {
    return t[0][c & 0xFF] ^ t[1][(c >> 8) & 0xFF] ^ t[2][(c >> 16) & 0xFF] ^ t[3][c >> 24];
  }
};

#if defined(__x86_64__)
// The crc32 instruction takes three cycles to give its result but starts one every cycle, so a
// single running register uses a third of it: runs of 3 x kLane bytes go through three registers
// at once, joined at the end of each run.
constexpr size_t kLane = 128;
constexpr ZeroShift kShiftLane(kLane);

__attribute__((target("sse4.2"))) uint32_t crc32c_sse42(uint32_t crc, const uint8_t* p, size_t n) {
  auto load = [](const uint8_t* q) {
    uint64_t v;
    std::memcpy(&v, q, 8);
    return v;
  };
  uint64_t c = ~crc;
  while (n >= 3 * kLane) {
    uint64_t c1 = 0, c2 = 0;
    for (size_t i = 0; i < kLane; i += 8) {
      c = __builtin_ia32_crc32di(c, load(p + i));
      c1 = __builtin_ia32_crc32di(c1, load(p + kLane + i));
      c2 = __builtin_ia32_crc32di(c2, load(p + 2 * kLane + i));
    }
    c = kShiftLane(kShiftLane(static_cast<uint32_t>(c)) ^ static_cast<uint32_t>(c1)) ^ static_cast<uint32_t>(c2);
    p += 3 * kLane;
    n -= 3 * kLane;
  }
  while (n >= 8) {
    c = __builtin_ia32_crc32di(c, load(p));
    p += 8;
    n -= 8;
  }
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n > 0) {
    c32 = __builtin_ia32_crc32qi(c32, *p++);
    --n;
  }
  return ~c32;
}
#endif

bool detect_hardware() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("sse4.2");
#else
  return false;
#endif
}

const bool kHardware = detect_hardware();

}  // namespace

uint32_t crc32c_table(uint32_t crc, std::span<const uint8_t> data) {
  uint32_t c = ~crc;
  for (uint8_t b : data) c = (c >> 8) ^ kTable[(c ^ b) & 0xFF];
  return ~c;
}

bool crc32c_hardware_available() { return kHardware; }

uint32_t crc32c_extend(uint32_t crc, std::span<const uint8_t> data) {
#if defined(__x86_64__)
  if (kHardware) return crc32c_sse42(crc, data.data(), data.size());
#endif
  return crc32c_table(crc, data);
}

uint32_t crc32c(std::span<const uint8_t> data) { return crc32c_extend(0, data); }

}  // namespace util
