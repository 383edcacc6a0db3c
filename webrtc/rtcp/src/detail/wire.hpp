// Wire helpers shared by the packet readers and writers.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "rtcp/src/error.hpp"
#include "util/src/byteorder.hpp"

namespace rtcp::detail {

inline size_t padded(size_t n) { return (n + 3) / 4 * 4; }

// Writes the padding after `raw` content bytes up to the next multiple of 4: zero bytes, the
// last holding their count. Returns the padded size.
inline size_t write_padding(uint8_t* p, size_t raw) {
  const size_t pad = padded(raw) - raw;
  if (pad == 0) return raw;
  std::memset(p + raw, 0, pad - 1);
  p[raw + pad - 1] = static_cast<uint8_t>(pad);
  return raw + pad;
}

inline void write_header(uint8_t* p, bool padding, uint8_t count, uint8_t type, size_t marshal_size) {
  p[0] = static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0) | (count & 0x1F));
  p[1] = type;
  util::store_be16(p + 2, static_cast<uint16_t>(marshal_size / 4 - 1));
}

inline Error err(ErrorKind k) { return Error(k); }

}  // namespace rtcp::detail
