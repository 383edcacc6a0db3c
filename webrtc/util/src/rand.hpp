// Randomness from the operating system's cryptographic source.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace util {

// Fills the buffer with cryptographically secure random bytes. A failure of the source is
// fatal to whatever needed the bytes, so it is reported and the caller decides.
[[nodiscard]] bool random_bytes(std::span<uint8_t> out);

// Uniform random numbers from the same source; a failing source aborts the process (it means
// the system is unusable, and going on with predictable values would be worse).
uint32_t random_u32();
uint64_t random_u64();
// Uniform in [0, bound).
uint64_t random_below(uint64_t bound);
// A text of `n` characters drawn uniformly from `alphabet`.
std::string random_string(size_t n, std::string_view alphabet);

}  // namespace util
