// Reception statistics of one incoming RTP stream (RFC 3550 appendix A.1, A.3 and A.8): the
// extended highest sequence number, cumulative and interval loss, interarrival jitter, and the
// time of the last sender report.
#pragma once

#include <cstdint>
#include <optional>

#include "rtcp/src/reports.hpp"
#include "util/src/clock.hpp"
#include "util/src/serial.hpp"

namespace interceptor::detail {

class ReceptionStats {
 public:
  ReceptionStats(uint32_t ssrc, double clock_rate) : ssrc_(ssrc), clock_rate_(clock_rate) {}

  // One packet read at monotonic time `at`.
  void record(uint16_t seq, uint32_t rtp_timestamp, util::Instant at);
  // A sender report of the stream with this NTP time, read at `at`.
  void sender_report(uint64_t ntp_time, util::Instant at);
  // The report block for the interval since the previous one, made at `at`.
  rtcp::ReceptionReport report(util::Instant at);

  double jitter() const { return jitter_; }

 private:
  static constexpr uint32_t kMaxDropout = 3000;
  static constexpr uint32_t kMaxMisorder = 100;
  static constexpr uint32_t kSeqMod = 1u << 16;

  void init_seq(uint16_t seq);
  uint64_t expected() const { return cycles_ * kSeqMod + max_seq_.value() - base_seq_ + 1; }

  uint32_t ssrc_;
  double clock_rate_;
  bool started_ = false;
  util::Serial<16> max_seq_;
  uint64_t cycles_ = 0;       // wraps of the sequence number
  uint32_t base_seq_ = 0;
  uint32_t bad_seq_ = kSeqMod + 1;  // the number that would confirm a jump (none: out of range)
  uint64_t received_ = 0;
  uint64_t expected_prior_ = 0;
  uint64_t received_prior_ = 0;
  int64_t lost_before_restart_ = 0;  // cumulative loss carried over a sequence restart
  uint32_t last_rtp_timestamp_ = 0;
  util::Instant last_arrival_{};
  double jitter_ = 0;
  uint32_t last_sender_report_ = 0;
  std::optional<util::Instant> last_sender_report_time_;
};

}  // namespace interceptor::detail
