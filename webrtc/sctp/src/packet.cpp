/*
 * Converts SCTP packets between wire bytes and a Packet of parsed chunks, and checks the rules a
 * received packet must meet. unmarshal verifies the CRC32c over the whole datagram before walking
 * the chunks, reading each one with ChunkHeader::unmarshal and then unmarshal_chunk. marshal_into
 * writes the header with a zero checksum field, appends each chunk's marshal_to output plus
 * padding, and then fills in the checksum. unmarshal does not call check, so the packet rules are
 * applied by a separate call.
 */
#include "sctp/src/packet.hpp"

#include "util/src/crc32c.hpp"
#include "util/src/byteorder.hpp"

namespace sctp {

Result<Packet> Packet::unmarshal(const util::Bytes& raw) {
  if (raw.size() < kCommonHeaderSize) return std::unexpected(Error::Kind::ErrPacketRawTooSmall);
  Packet p;
  p.source_port = util::load_be16(raw.data());
  p.destination_port = util::load_be16(raw.data() + 2);
  p.verification_tag = util::load_be32(raw.data() + 4);
  // The checksum is stored least-significant byte first.
  const uint8_t* c8 = raw.data() + 8;
  // Assembled byte by byte, so the result does not depend on the host's byte order.
  uint32_t stored = uint32_t{c8[0]} | (uint32_t{c8[1]} << 8) | (uint32_t{c8[2]} << 16) | (uint32_t{c8[3]} << 24);
  static const uint8_t kZero[4] = {0, 0, 0, 0};
  // The CRC covers the datagram as if the checksum field held zeros: bytes 0..7, then four zero
  // bytes, then everything from byte 12 on.
  uint32_t crc = util::crc32c_extend(0, raw.span().subspan(0, 8));
  crc = util::crc32c_extend(crc, kZero);
  crc = util::crc32c_extend(crc, raw.span().subspan(12));
  if (crc != stored) return std::unexpected(Error::Kind::ErrChecksumMismatch);

  size_t offset = kCommonHeaderSize;
  // The loop ends only when offset lands exactly on the end; the check after each step turns an
  // overshoot into an error before the condition is tested again.
  while (offset != raw.size()) {
    if (offset + 4 > raw.size()) return std::unexpected(Error::Kind::ErrParseSctpChunkNotEnoughData);
    // The header check sees the rest of the datagram so that a final chunk's padding is checked.
    auto h = ChunkHeader::unmarshal(raw.span().subspan(offset));
    if (!h) return std::unexpected(h.error());
    // The slice covers the chunk header and value but not the padding, e.g. a value_length of 13
    // gives a 17-byte chunk.
    size_t len = 4 + size_t{h->value_length};
    auto c = unmarshal_chunk(raw.slice(offset, len));
    if (!c) return std::unexpected(c.error());
    p.chunks.push_back(std::move(*c));
    // Each chunk is bounded by its own length field; the walk skips its padding.
    offset += len + padding_of(len);
    if (offset > raw.size()) return std::unexpected(Error::Kind::ErrParseSctpChunkNotEnoughData);
  }
  return p;
}

Result<void> Packet::check() const {
  if (source_port == 0) return std::unexpected(Error::Kind::ErrSctpPacketSourcePortZero);
  if (destination_port == 0) return std::unexpected(Error::Kind::ErrSctpPacketDestinationPortZero);
  bool has_init = false;
  for (auto& c : chunks) {
    if (auto* i = c->as<ChunkInit>(); i && !i->is_ack) has_init = true;
  }
  if (has_init && chunks.size() > 1) return std::unexpected(Error::Kind::ErrInitChunkBundled);
  if (has_init && verification_tag != 0) return std::unexpected(Error::Kind::ErrInitChunkVerifyTagNotZero);
  return {};
}

Result<void> Packet::marshal_into(std::vector<uint8_t>& out) const {
  out.resize(kCommonHeaderSize);
  util::store_be16(out.data(), source_port);
  util::store_be16(out.data() + 2, destination_port);
  util::store_be32(out.data() + 4, verification_tag);
  // Zeroed so that the CRC below is taken over the same bytes the reader checks.
  std::memset(out.data() + 8, 0, 4);
  for (auto& c : chunks) {
    auto r = c->marshal_to(out);
    if (!r) return std::unexpected(r.error());
    out.resize(out.size() + padding_of(out.size()), 0);
  }
  uint32_t crc = util::crc32c(out);
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(crc >> (8 * i));  // least-significant first
  return {};
}

Result<util::Bytes> Packet::marshal() const {
  std::vector<uint8_t> out;
  out.reserve(1500);
  auto r = marshal_into(out);
  if (!r) return std::unexpected(r.error());
  return util::Bytes(std::move(out));
}

}  // namespace sctp
