// Retransmission and acknowledgement timers. They are plain deadlines kept in the association
// record; one sleeper task per association wakes at the earliest one (see the association).
#pragma once

#include <algorithm>
#include <cstdint>

#include "util/src/clock.hpp"

namespace sctp {

enum class RtxTimerId : uint8_t { T1Init = 0, T1Cookie = 1, T2Shutdown = 2, T3Rtx = 3, Reconfig = 4 };
const char* rtx_timer_name(RtxTimerId id);

inline constexpr uint64_t kRtoMaxMs = 60000;
// The least retransmission time-out computed from RTT samples. RFC 9260 sets RTO.Min to 1 s;
// WebRTC peers retransmit a lost chunk by timer after 400 ms, then 800 ms (what browsers do), and
// a 1 s floor left a tail loss on a short path waiting two and a half times as long as theirs. The
// floor stays above a peer's 200 ms delayed SACK plus a round trip of up to 200 ms.
inline constexpr uint64_t kRtoMinMs = 400;

// The interval after n expiries: rto x 2^n milliseconds, capped at 60 s.
inline uint64_t rtx_interval_ms(uint64_t rto, uint32_t n) {
  if (n >= 31) return kRtoMaxMs;
  uint64_t v = rto << n;
  if ((v >> n) != rto) return kRtoMaxMs;
  return std::min(v, kRtoMaxMs);
}

struct RtxTimer {
  RtxTimerId id;
  size_t max_retrans;  // expiries reported as time-outs before the next is a failure; 0: no limit
  bool running = false;
  uint64_t rto = 0;
  uint32_t n = 0;  // expiries so far that count against max_retrans
  // Earlier expiries of this run that no longer count against max_retrans (forgive) but still
  // set the back-off.
  uint32_t forgiven = 0;
  util::Instant deadline{};

  RtxTimer(RtxTimerId i, size_t max) : id(i), max_retrans(max) {}
  // False when already running (the running timer keeps its interval).
  bool start(util::Instant now, uint64_t rto_ms) {
    if (running) return false;
    running = true;
    rto = rto_ms;
    n = 0;
    forgiven = 0;
    deadline = now + std::chrono::milliseconds(rto_ms);
    return true;
  }
  // Every expiry of this run, forgiven or not: the exponent of the back-off (rtx_interval_ms).
  uint32_t backoff() const { return n > UINT32_MAX - forgiven ? UINT32_MAX : n + forgiven; }
  // The expiries so far stop counting towards the failure, but for `keep` of them, and the
  // interval keeps backing off from where it is: the peer has shown it is there, but a shorter
  // interval would not make it answer sooner.
  void forgive(uint32_t keep = 0) {
    const uint32_t all = backoff();
    n = std::min(keep, all);
    forgiven = all - n;
  }
  // Runs again from `now` for `rto_ms` (a time-out already backed off as the caller's rule says);
  // the expiries that count stay counted, the forgiven ones are dropped.
  void restart_counted(util::Instant now, uint64_t rto_ms) {
    running = true;
    rto = rto_ms;
    forgiven = 0;
    deadline = now + std::chrono::milliseconds(rto_ms);
  }
  void stop() { running = false; }
};

struct AckTimer {
  static constexpr auto kInterval = std::chrono::milliseconds(200);
  bool running = false;
  util::Instant deadline{};
  bool start(util::Instant now) {
    if (running) return false;
    running = true;
    deadline = now + kInterval;
    return true;
  }
  void stop() { running = false; }
};

}  // namespace sctp
