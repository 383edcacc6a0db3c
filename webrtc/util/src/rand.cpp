#include "util/src/rand.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace util {

bool random_bytes(std::span<uint8_t> out) {
  if (out.empty()) return true;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

namespace {
template <class T>
T must_random() {
  T v{};
  if (!random_bytes({reinterpret_cast<uint8_t*>(&v), sizeof v})) {
    std::fputs("fatal: the system's random source failed\n", stderr);
    std::abort();
  }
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
  std::string s(n, '\0');
  for (auto& c : s) c = alphabet[random_below(alphabet.size())];
  return s;
}

}  // namespace util
