// Wire helpers shared by the packet readers and writers.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "rtcp/src/error.hpp"
#include "rtcp/src/packet.hpp"
#include "util/src/byteorder.hpp"
#include "util/src/bytes.hpp"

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

inline void write_header(uint8_t* p, bool padding, uint8_t count, PacketType type, size_t marshal_size) {
  p[0] = static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0) | (count & 0x1F));
  p[1] = static_cast<uint8_t>(type);
  util::store_be16(p + 2, static_cast<uint16_t>(marshal_size / 4 - 1));
}

inline Header make_header(bool padding, size_t count, PacketType type, size_t marshal_size) {
  return Header{padding, static_cast<uint8_t>(count), type, static_cast<uint16_t>(marshal_size / 4 - 1)};
}

inline std::unexpected<Error> fail(ErrorKind k) { return std::unexpected<Error>(Error(k)); }

// Reads and checks the common header of one packet's bytes.
inline Result<Header> expect_header(std::span<const uint8_t> data, PacketType type) {
  Header h = FL_TRY(Header::unmarshal(data));
  if (h.packet_type != type) return fail(ErrorKind::WrongType);
  return h;
}

// The bytes of a packet without its padding: when the P bit is set, the last byte counts the
// padding octets, which must lie after `content_start` (else the packet is malformed).
inline Result<size_t> content_end(std::span<const uint8_t> data, const Header& h, size_t content_start) {
  if (!h.padding) return data.size();
  if (data.size() <= content_start) return fail(ErrorKind::WrongPadding);
  const size_t pad = data.back();
  if (pad == 0 || pad > data.size() - content_start) return fail(ErrorKind::WrongPadding);
  return data.size() - pad;
}

}  // namespace rtcp::detail
