/*
 * Detects STUN by its magic cookie, escapes peer text for one log line and rate-limits log lines
 * per time window.
 */
#include "ice/src/util.hpp"

#include "util/src/byteorder.hpp"
#include "util/src/error.hpp"

namespace ice {

bool looks_like_stun(std::span<const uint8_t> data) {
  return data.size() >= 20 && util::load_be32(data.data() + 4) == kStunMagicCookie;
}

std::string escape_peer_text(std::string_view text, size_t max) {
  bool cut = text.size() > max;
  std::string q = util::debug_quote(text.substr(0, max));
  // debug_quote adds surrounding quotation marks; keep the escaped body only.
  std::string body = q.substr(1, q.size() - 2);
  if (cut) body += "...";
  return body;
}

bool LogLimiter::allow(util::Instant now, uint64_t& suppressed) {
  // A clock earlier than the window start also opens a new window. The first call sees the default
  // start.
  if (now - window_start_ >= interval_ || now < window_start_) {
    window_start_ = now;
    in_window_ = 0;
  }
  if (in_window_ >= burst_) {
    ++dropped_;
    return false;
  }
  ++in_window_;
  // The drop count is reported once, with the next allowed line, then reset.
  suppressed = dropped_;
  dropped_ = 0;
  return true;
}

}  // namespace ice
