// Per-thread caches of freed fixed-size blocks for objects that every packet makes and drops
// (chunks, message records): a block freed goes back to the freeing thread's cache, bounded, and
// the next object of that size takes it without a trip to the allocator.
#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

#include "util/src/asan.hpp"

namespace util {

// A cache keeps up to KeepBytes of freed blocks per thread (4 MB by default): about what the
// messages of one connection's send and receive windows hold at once, so a burst that fills
// the windows and drains again reuses its blocks instead of returning them to the allocator.
// Under AddressSanitizer the caches are off, so that every use after release is seen (`Keep`
// turns one on regardless, for the cache's own tests).
inline constexpr bool kBlockCachesOn = !FL_ASAN;

namespace detail {
// A thread's cache of one block size, linked into the list of that thread's caches.
struct ThreadBlockCache {
  std::vector<void*> blocks;
  size_t block_size = 0;
  ThreadBlockCache* next = nullptr;
};
inline ThreadBlockCache*& thread_block_caches() {
  static thread_local ThreadBlockCache* first = nullptr;
  return first;
}
}  // namespace detail

// The bytes of freed blocks that the calling thread's caches keep, all sizes together: the
// allocator counts them in use (for tests that measure the heap in use).
inline size_t block_caches_kept_bytes() {
  size_t n = 0;
  for (const auto* c = detail::thread_block_caches(); c; c = c->next) n += c->blocks.size() * c->block_size;
  return n;
}

template <size_t BlockSize, size_t KeepBytes = (size_t{4} << 20), bool Keep = kBlockCachesOn>
class BlockCache {
 public:
  static constexpr size_t kBlockSize = BlockSize;

  // n at most BlockSize: a cached block or a new one; larger requests go to the allocator.
  static void* allocate(size_t n) {
    if (n <= BlockSize && kKeep > 0 && !gone()) {
      auto& c = cache();
      if (!c.blocks.empty()) {
        void* b = c.blocks.back();
        c.blocks.pop_back();
        return b;
      }
    }
    return ::operator new(n <= BlockSize ? BlockSize : n);
  }
  static void deallocate(void* p, size_t n) noexcept {
    if (!p) return;
    if (n <= BlockSize && kKeep > 0 && !gone()) {
      auto& c = cache();
      if (c.blocks.size() < kKeep) {
        try {
          c.blocks.push_back(p);
          return;
        } catch (const std::bad_alloc&) {
          // no room to remember it: the block goes back below
        }
      }
    }
    ::operator delete(p);
  }
  // Blocks held by the calling thread's cache.
  static size_t cached() { return gone() ? 0 : cache().blocks.size(); }
  static constexpr size_t kKeepBlocks = KeepBytes / BlockSize;

 private:
  static constexpr size_t kKeep = Keep ? kKeepBlocks : 0;
  // The freed blocks' addresses: taking one touches only this list, not the block itself
  // (a block at the bottom of a large cache is cold). The list grows with the most blocks
  // held at once, up to the bound.
  struct Cache : detail::ThreadBlockCache {
    Cache() {
      block_size = BlockSize;
      next = std::exchange(detail::thread_block_caches(), this);
    }
    ~Cache() {
      for (void* b : blocks) ::operator delete(b);
      blocks.clear();
      for (auto** at = &detail::thread_block_caches(); *at; at = &(*at)->next) {
        if (*at == this) {
          *at = next;
          break;
        }
      }
      gone() = true;
    }
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;
  };
  static Cache& cache() {
    static thread_local Cache c;
    return c;
  }
  // Set when the thread's cache has been destroyed (thread exit): later frees go straight back.
  static bool& gone() {
    static thread_local bool g = false;
    return g;
  }
};

// An allocator over a BlockCache, for std::allocate_shared and node containers whose nodes fit.
template <class T, size_t BlockSize>
struct CachedAllocator {
  using value_type = T;
  CachedAllocator() noexcept = default;
  template <class U>
  CachedAllocator(const CachedAllocator<U, BlockSize>&) noexcept {}  // NOLINT(google-explicit-constructor)
  template <class U>
  struct rebind {
    using other = CachedAllocator<U, BlockSize>;
  };
  T* allocate(size_t n) { return static_cast<T*>(BlockCache<BlockSize>::allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { BlockCache<BlockSize>::deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const CachedAllocator<U, BlockSize>&) const noexcept {
    return true;
  }
};

}  // namespace util
