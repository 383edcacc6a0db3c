// NTP time stamps of wall-clock times (RFC 3550 section 4).
#pragma once

#include <chrono>
#include <cstdint>

#include "util/src/clock.hpp"

namespace interceptor::detail {

inline constexpr uint64_t kNtpEpochOffset = 2'208'988'800;  // seconds from 1900 to 1970

// 32 bits of seconds since 1900 and 32 bits of fraction; a time before 1970 counts as 1970.
inline uint64_t ntp_time(util::WallTime t) {
  auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  if (since.count() < 0) since = {};
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto ns = static_cast<uint64_t>((since - s).count());
  return ((static_cast<uint64_t>(s.count()) + kNtpEpochOffset) << 32) + (ns << 32) / 1'000'000'000;
}

// The middle 32 bits (units of 1/65536 s), as report blocks carry them.
inline uint32_t compact_ntp(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }

// A duration in units of 1/65536 s, truncated and held to 32 bits.
inline uint32_t to_compact_duration(util::Duration d) {
  if (d.count() <= 0) return 0;
  const double units = std::chrono::duration<double>(d).count() * 65536.0;
  return units >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(units);
}

}  // namespace interceptor::detail
