// The seeded generator of the tests that feed readers mutated input: one seed, the same cases on
// every run.
#pragma once

#include <cstdint>

namespace dtls::fixture {

// Marsaglia's xorshift64; `next()` gives the next number.
struct XorShift {
  uint64_t state;
  uint64_t operator()() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

}  // namespace dtls::fixture
