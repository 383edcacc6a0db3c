/*
 * Reads and writes the 4-byte common header, builds a packet's buffer through the virtual
 * marshal_size and marshal_to, and keeps packets of unmodelled types as their raw bytes with the
 * header checked on the way in.
 */
#include "rtcp/src/packet.hpp"

#include <fmt/format.h>

#include "rtcp/src/detail/wire.hpp"

namespace rtcp {

Result<Header> Header::unmarshal(std::span<const uint8_t> d) {
  if (d.size() < kHeaderLength) return util::fail(Error(ErrorKind::PacketTooShort));
  // The top two bits hold the version, and only version 2 is accepted.
  if ((d[0] >> 6) != 2) return util::fail(Error(ErrorKind::BadVersion));
  Header h;
  h.padding = (d[0] & 0x20) != 0;
  // The low five bits are the count, or the feedback format for types 205 and 206.
  h.count = d[0] & 0x1F;
  // Any type byte is kept as its value, even one outside the named enumerators.
  h.packet_type = static_cast<PacketType>(d[1]);
  h.length = util::load_be16(&d[2]);
  return h;
}

Result<size_t> Header::marshal_to(std::span<uint8_t> out) const {
  // A count above 31 does not fit in the five bits.
  if (count > 31) return util::fail(Error(ErrorKind::InvalidHeader));
  if (out.size() < kHeaderLength) return util::fail(Error(ErrorKind::BufferTooShort));
  // 0x80 writes version 2 in the top two bits.
  out[0] = static_cast<uint8_t>(0x80 | (padding ? 0x20 : 0) | count);
  out[1] = static_cast<uint8_t>(packet_type);
  util::store_be16(&out[2], length);
  return kHeaderLength;
}

Result<util::Bytes> Header::marshal() const {
  std::vector<uint8_t> b(kHeaderLength);
  FL_TRY(marshal_to(b));
  return util::Bytes(std::move(b));
}

Result<util::Bytes> Packet::marshal() const {
  const size_t n = marshal_size();
  std::vector<uint8_t> buf(n);
  const size_t written = FL_TRY(marshal_to(buf));
  // A mismatch between raw_size and what marshal_to actually writes becomes an error, not a short
  // or overlong buffer.
  if (written != n) return util::fail(Error::other(fmt::format("marshal_to output size {}, but expect {}", written, n)));
  return util::Bytes(std::move(buf));
}

Result<RawPacket> RawPacket::unmarshal(const util::Bytes& data) {
  FL_TRY(Header::unmarshal(data));
  // The header is kept as received: its version is 2 (checked) and its type byte stays.
  return RawPacket(data);
}

Header RawPacket::header() const {
  auto h = Header::unmarshal(bytes);
  // Bytes that do not parse as a header give the default Header.
  return h ? *h : Header{};
}

Result<size_t> RawPacket::marshal_to(std::span<uint8_t> out) const {
  const Header h = FL_TRY(Header::unmarshal(bytes));
  const size_t n = marshal_size();
  if (out.size() < n) return util::fail(Error(ErrorKind::BufferTooShort));
  std::memcpy(out.data(), bytes.data(), bytes.size());
  // The gap between bytes.size() and marshal_size is filled by write_padding only when the padding
  // bit is set. Otherwise those bytes of out are left as they were.
  if (h.padding && bytes.size() % 4 != 0) detail::write_padding(out.data(), bytes.size());
  return n;
}

std::string RawPacket::debug() const {
  std::string out = "RawPacket([";
  for (size_t i = 0; i < bytes.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", bytes[i]);
  return out + "])";
}

std::string RawPacket::display() const { return "RawPacket: " + debug(); }

}  // namespace rtcp
