// The 32-byte hello random: 4 bytes of Unix seconds and 28 random bytes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "dtls/src/error.hpp"

namespace dtls {

inline constexpr size_t kHandshakeRandomLength = 32;
inline constexpr size_t kRandomBytesLength = 28;

struct HandshakeRandom {
  std::chrono::system_clock::time_point gmt_unix_time{};
  std::array<uint8_t, kRandomBytesLength> random_bytes{};

  // A fresh random: the given time and 28 bytes of the system CSPRNG; fails when the random
  // source fails.
  static Result<HandshakeRandom> generate(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

  // Whole seconds since 1970 (0 before it), low 32 bits big-endian, then the 28 bytes.
  void marshal(std::vector<uint8_t>& out) const;
  std::array<uint8_t, kHandshakeRandomLength> marshal_fixed() const;
  static Result<HandshakeRandom> unmarshal(std::span<const uint8_t> in);

  bool operator==(const HandshakeRandom&) const = default;
};

}  // namespace dtls
