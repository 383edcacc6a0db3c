#include "util/src/rand.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace util {

bool random_bytes(std::span<uint8_t> out) {
  if (out.empty()) return true;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

namespace {
void must_random_bytes(std::span<uint8_t> out) {
  if (!random_bytes(out)) {
    std::fputs("fatal: the system's random source failed\n", stderr);
    std::abort();
  }
}

template <class T>
T must_random() {
  T v{};
  must_random_bytes({reinterpret_cast<uint8_t*>(&v), sizeof v});
  return v;
}
}  // namespace

uint32_t random_u32() { return must_random<uint32_t>(); }
uint64_t random_u64() { return must_random<uint64_t>(); }

uint64_t random_below(uint64_t bound) {
  if (bound <= 1) return 0;
  // Rejection sampling: no modulo bias.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  uint64_t v;
  do {
    v = random_u64();
  } while (v >= limit);
  return v % bound;
}

std::string random_string(size_t n, std::string_view alphabet) {
  if (alphabet.empty() || alphabet.size() > 256) {
    std::string s(n, '\0');
    for (auto& c : s) c = alphabet[random_below(alphabet.size())];
    return s;
  }
  // One draw from the source serves many characters (a draw per character made a candidate id
  // 32 trips through the source's locks and fork check, on the path that answers a peer's first
  // check). Bytes at or above the largest multiple of the alphabet's size are rejected: no
  // modulo bias.
  const unsigned size = static_cast<unsigned>(alphabet.size());
  const unsigned limit = 256 - 256 % size;
  std::string s;
  s.reserve(n);
  std::array<uint8_t, 64> pool{};
  size_t used = pool.size();
  while (s.size() < n) {
    if (used == pool.size()) {
      must_random_bytes(pool);
      used = 0;
    }
    const unsigned b = pool[used++];
    if (b < limit) s.push_back(alphabet[b % size]);
  }
  return s;
}

}  // namespace util
