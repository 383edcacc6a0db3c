#include "util/src/bytes.hpp"

#include <array>

namespace util::detail {

namespace {

// Two block sizes cover control packets and whole datagrams; each thread keeps up to kKeep
// freed blocks of each for reuse. A block freed on another thread than the one that made it
// simply joins that thread's cache.
constexpr std::array<size_t, 2> kClassBlock = {256, 2048};
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kKeep = 0;  // every block freed at once, so the sanitizer sees a use after release
#else
constexpr size_t kKeep = 128;
#endif

struct BlockCache {
  std::array<std::array<void*, kKeep>, kClassBlock.size()> blocks{};
  std::array<size_t, kClassBlock.size()> count{};
  ~BlockCache();
};

// Set once this thread's cache is gone (thread exit): later releases free directly.
thread_local bool t_cache_gone = false;
thread_local BlockCache t_cache;

BlockCache::~BlockCache() {
  for (size_t c = 0; c < kClassBlock.size(); ++c) {
    for (size_t i = 0; i < count[c]; ++i) ::operator delete(blocks[c][i]);
    count[c] = 0;
  }
  t_cache_gone = true;
}

int class_of(size_t block) {
  for (size_t c = 0; c < kClassBlock.size(); ++c) {
    if (block <= kClassBlock[c]) return static_cast<int>(c);
  }
  return -1;
}

}  // namespace

BytesStorage* allocate_bytes_storage(size_t n) {
  size_t block = BytesStorage::kHeaderSize + n;
  int c = class_of(block);
  void* p = nullptr;
  if (c >= 0) {
    block = kClassBlock[static_cast<size_t>(c)];
    if (!t_cache_gone) {
      auto& cache = t_cache;
      auto& k = cache.count[static_cast<size_t>(c)];
      if (k > 0) p = cache.blocks[static_cast<size_t>(c)][--k];
    }
  }
  if (!p) p = ::operator new(block);
  auto* s = new (p) BytesStorage();
  s->capacity = static_cast<uint32_t>(block - BytesStorage::kHeaderSize);
  return s;
}

void release_bytes_storage(BytesStorage* s) noexcept {
  if (s->kind == BytesStorage::Kind::Vector) {
    delete static_cast<VectorStorage*>(s);
    return;
  }
  const size_t block = BytesStorage::kHeaderSize + s->capacity;
  s->~BytesStorage();
  void* p = s;
  int c = class_of(block);
  if (kKeep > 0 && c >= 0 && kClassBlock[static_cast<size_t>(c)] == block && !t_cache_gone) {
    auto& cache = t_cache;
    auto& k = cache.count[static_cast<size_t>(c)];
    if (k < kKeep) {
      cache.blocks[static_cast<size_t>(c)][k++] = p;
      return;
    }
  }
  ::operator delete(p);
}

}  // namespace util::detail
