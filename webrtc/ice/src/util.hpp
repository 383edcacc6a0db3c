// Small helpers of the ICE layer: the STUN test, CRC-32C, log hygiene for peer text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "util/src/clock.hpp"
#include "util/src/error.hpp"

namespace ice {

inline constexpr uint32_t kStunMagicCookie = 0x2112A442;

// A datagram is taken for STUN when it is at least 20 bytes long and bytes 4 to 7 hold the
// magic cookie.
bool looks_like_stun(std::span<const uint8_t> data);

// Text that a peer sent, made safe for one log line: control characters, quotation marks and
// backslashes escaped, cut to `max` bytes.
std::string escape_peer_text(std::string_view text, size_t max = 256);

// Lets at most `burst` lines through per `interval`; the rest are counted and reported with
// the next line that passes, so that a peer cannot flood the log.
class LogLimiter {
 public:
  LogLimiter(size_t burst = 10, util::Duration interval = std::chrono::seconds(1)) : burst_(burst), interval_(interval) {}
  // True when a line may be written now; `suppressed` receives how many were dropped since
  // the last line written.
  bool allow(util::Instant now, uint64_t& suppressed);

 private:
  size_t burst_;
  util::Duration interval_;
  util::Instant window_start_{};
  size_t in_window_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace ice
