// The heap a test program has in use, for tests that bound what a peer can make the stack hold.
#pragma once

#include <malloc.h>

#include <cstddef>

#include "util/src/asan.hpp"
#include "util/src/block_cache.hpp"

#if FL_ASAN
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace testkit {

// Bytes of heap in use by the whole program. Under AddressSanitizer, which owns the heap, its
// count of the bytes the program asked for and has not freed. Elsewhere the C library's (the
// chunks in use in its arenas, and the blocks it mapped for large requests, which the arenas'
// count leaves out), less the freed blocks that the calling thread's block caches keep for reuse
// (util::BlockCache, off under AddressSanitizer): a test that drives the stack on its own thread
// sees what it holds, not what earlier tests of the program left cached. The C library's count
// is a little larger for the same objects (each chunk's header and rounding, and the few freed
// chunks its per-thread cache keeps).
inline size_t heap_in_use() {
#if FL_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 m = mallinfo2();
  const size_t in_use = m.uordblks + m.hblkhd;
  const size_t kept = util::block_caches_kept_bytes();
  return in_use > kept ? in_use - kept : 0;
#endif
}

}  // namespace testkit
