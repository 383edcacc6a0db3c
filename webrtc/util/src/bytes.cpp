/*
 * Allocates and frees the inline storage behind Bytes, rounding each request up to a size class so
 * that small and datagram-sized blocks come from per-thread block caches and the rest straight
 * from the allocator.
 */
#include "util/src/bytes.hpp"

#include "util/src/block_cache.hpp"

namespace util::detail {

namespace {

// Two block sizes cover control packets and whole datagrams (up to 2,048 bytes); larger storage
// is allocated as asked.
using SmallBlocks = BlockCache<256>;
using DatagramBlocks = BlockCache<2048 + BytesStorage::kHeaderSize>;

// Rounds up to a block size: n = 100 wants 116 bytes and takes a 256-byte block; n = 1,500 wants
// 1,516 and takes a 2,064-byte block; larger requests get exactly what they want.
size_t block_for(size_t n) {
  const size_t want = BytesStorage::kHeaderSize + n;
  if (want <= SmallBlocks::kBlockSize) return SmallBlocks::kBlockSize;
  if (want <= DatagramBlocks::kBlockSize) return DatagramBlocks::kBlockSize;
  return want;
}

}  // namespace

BytesStorage* allocate_bytes_storage(size_t n) {
  const size_t block = block_for(n);
  void* p = block == SmallBlocks::kBlockSize      ? SmallBlocks::allocate(block)
            : block == DatagramBlocks::kBlockSize ? DatagramBlocks::allocate(block)
                                                  : ::operator new(block);
  auto* s = new (p) BytesStorage();
  // Recording the whole block less the header lets release recompute the block size and so find
  // its cache.
  s->capacity = static_cast<uint32_t>(block - BytesStorage::kHeaderSize);
  return s;
}

size_t bytes_storage_footprint(size_t n) { return block_for(n); }

void release_bytes_storage(BytesStorage* s) noexcept {
  if (s->kind == BytesStorage::Kind::Vector) {
    delete static_cast<VectorStorage*>(s);
    return;
  }
  const size_t block = BytesStorage::kHeaderSize + s->capacity;
  s->~BytesStorage();
  if (block == SmallBlocks::kBlockSize) {
    SmallBlocks::deallocate(s, block);
  } else if (block == DatagramBlocks::kBlockSize) {
    DatagramBlocks::deallocate(s, block);
  } else {
    ::operator delete(s);
  }
}

}  // namespace util::detail
