// Counts the heap allocations of a whole program, for benchmarks that report allocations per
// operation: it replaces the global operator new and delete. Include it in exactly one
// translation unit of a program (a benchmark's own source); a second one fails to link.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace testkit {

// Every operator new of the program so far (scalar, array and aligned); a benchmark may add
// allocations it routes here itself (OpenSSL's, for instance).
inline std::atomic<uint64_t> allocation_count{0};

inline uint64_t allocations() { return allocation_count.load(std::memory_order_relaxed); }

}  // namespace testkit

// Kept out of line, as the library's own are: inlined, g++ would see the malloc of one paired
// with the free of the other and warn about a mismatch that is none.
[[gnu::noinline]] void* operator new(std::size_t n) {
  testkit::allocation_count.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](std::size_t n) { return ::operator new(n); }
[[gnu::noinline]] void* operator new(std::size_t n, std::align_val_t a) {
  testkit::allocation_count.fetch_add(1, std::memory_order_relaxed);
  const auto al = static_cast<std::size_t>(a);
  if (void* p = std::aligned_alloc(al, (n ? n + al - 1 : al) / al * al)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
