// The SCTP packet: common header, CRC32c and chunks.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "sctp/src/chunk/chunk.hpp"
#include "util/src/block_cache.hpp"

namespace sctp {

struct Packet {
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  uint32_t verification_tag = 0;
  // Nearly every packet carries one or two chunks: those stay inside the packet; a packet of
  // many small messages keeps its list in a block from the per-thread cache (up to 32 chunks).
  using ChunkList = boost::container::small_vector<ChunkPtr, 2, util::CachedAllocator<ChunkPtr, 256>>;
  ChunkList chunks;

  static constexpr size_t kCommonHeaderSize = 12;

  // Reads one whole datagram. Chunks keep slices of `raw`.
  static Result<Packet> unmarshal(const util::Bytes& raw);
  // The checks every accepted packet passes (ports, INIT bundling and tag).
  Result<void> check() const;
  // Appends the whole packet, padding and checksum included, to `out` (which must be empty).
  Result<void> marshal_into(std::vector<uint8_t>& out) const;
  Result<util::Bytes> marshal() const;
};

}  // namespace sctp
