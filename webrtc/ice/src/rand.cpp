#include "ice/src/rand.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "util/src/rand.hpp"

namespace ice {

std::string random_string_from_alphabet(size_t n, std::string_view alphabet) {
  if (alphabet.empty() || alphabet.size() > 256) return util::random_string(n, alphabet);
  // One draw from the secure source serves many characters (a draw per character made a
  // candidate id 32 trips through the source's locks and fork check, on the path that answers
  // a peer's first check). Bytes at or above the largest multiple of the alphabet's size are
  // rejected: no modulo bias.
  const unsigned size = static_cast<unsigned>(alphabet.size());
  const unsigned limit = 256 - 256 % size;
  std::string s;
  s.reserve(n);
  std::array<uint8_t, 64> pool{};
  size_t used = pool.size();
  while (s.size() < n) {
    if (used == pool.size()) {
      if (!util::random_bytes(pool)) {
        std::fputs("fatal: the system's random source failed\n", stderr);
        std::abort();
      }
      used = 0;
    }
    const unsigned b = pool[used++];
    if (b < limit) s.push_back(alphabet[b % size]);
  }
  return s;
}

std::string generate_cand_id() { return "candidate:" + random_string_from_alphabet(32, kRunesCandidateIdFoundation); }
std::string generate_ufrag() { return random_string_from_alphabet(kLenUfrag, kRunesAlpha); }
std::string generate_pwd() { return random_string_from_alphabet(kLenPwd, kRunesAlpha); }

}  // namespace ice
