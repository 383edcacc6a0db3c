// Per-thread caches of freed fixed-size blocks for objects that every packet makes and drops
// (chunks, message records): a block freed goes back to the freeing thread's cache, bounded, and
// the next object of that size takes it without a trip to the allocator.
#pragma once

#include <array>
#include <cstddef>
#include <new>

namespace util {

template <size_t BlockSize, size_t Keep = 64>
class BlockCache {
 public:
  static constexpr size_t kBlockSize = BlockSize;

  // n at most BlockSize: a cached block or a new one; larger requests go to the allocator.
  static void* allocate(size_t n) {
    if (n <= BlockSize && kKeep > 0 && !gone()) {
      auto& c = cache();
      if (c.count > 0) return c.blocks[--c.count];
    }
    return ::operator new(n <= BlockSize ? BlockSize : n);
  }
  static void deallocate(void* p, size_t n) noexcept {
    if (!p) return;
    if (n <= BlockSize && kKeep > 0 && !gone()) {
      auto& c = cache();
      if (c.count < kKeep) {
        c.blocks[c.count++] = p;
        return;
      }
    }
    ::operator delete(p);
  }

 private:
#if defined(__SANITIZE_ADDRESS__)
  static constexpr size_t kKeep = 0;  // the sanitizer sees every use after release
#else
  static constexpr size_t kKeep = Keep;
#endif
  struct Cache {
    std::array<void*, kKeep> blocks{};
    size_t count = 0;
    ~Cache() {
      for (size_t i = 0; i < count; ++i) ::operator delete(blocks[i]);
      count = 0;
      gone() = true;
    }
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
