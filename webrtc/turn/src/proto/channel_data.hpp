// ChannelData framing (RFC 5766 section 11.4): channel number, data length, data, padding to 4.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "turn/src/error.hpp"

namespace turn {

inline constexpr uint16_t kMinChannelNumber = 0x4000;
inline constexpr uint16_t kMaxChannelNumber = 0x7FFF;
inline constexpr size_t kChannelDataHeaderSize = 4;

struct ChannelData {
  uint16_t number = 0;
  std::vector<uint8_t> data;

  // Whether the bytes look like ChannelData: a header, a number in range, a length that fits.
  static bool matches(std::span<const uint8_t> b);
  // Reads the header and the data it announces; padding after them is ignored.
  static Result<ChannelData> decode(std::span<const uint8_t> b);
  // As decode, with the data left in place.
  struct View {
    uint16_t number = 0;
    std::span<uint8_t> data;
  };
  static Result<View> view(std::span<uint8_t> b);
  static std::vector<uint8_t> encode(uint16_t number, std::span<const uint8_t> data);
};

}  // namespace turn
