#include "interceptor/src/detail/reception_stats.hpp"

#include <algorithm>
#include <cmath>

#include "interceptor/src/detail/ntp.hpp"

namespace interceptor::detail {

void ReceptionStats::init_seq(uint16_t seq) {
  base_seq_ = seq;
  max_seq_ = util::Serial<16>(seq);
  bad_seq_ = kSeqMod + 1;
  cycles_ = 0;
  received_ = 0;
  received_prior_ = 0;
  expected_prior_ = 0;
}

void ReceptionStats::record(uint16_t seq, uint32_t rtp_timestamp, util::Instant at) {
  if (!started_) {
    started_ = true;
    init_seq(seq);
    received_ = 1;
    last_rtp_timestamp_ = rtp_timestamp;
    last_arrival_ = at;
    return;
  }
  const util::Serial<16> s(seq);
  const uint32_t udelta = util::Serial<16>::forward_distance(max_seq_, s);
  bool counted = true;
  if (udelta < kMaxDropout) {
    // In order, with a permissible gap; a step forward to a smaller value crossed the wrap.
    if (s.value() < max_seq_.value()) ++cycles_;
    max_seq_ = s;
  } else if (udelta <= kSeqMod - kMaxMisorder) {
    // A very large jump: taken as a restart of the sequence only when the next packet follows
    // it; a straggler far behind is neither a wrap nor a restart.
    if (seq == bad_seq_) {
      const int64_t lost = static_cast<int64_t>(expected()) - static_cast<int64_t>(received_);
      lost_before_restart_ += std::max<int64_t>(lost, 0);
      init_seq(seq);
    } else {
      bad_seq_ = (s + 1).value();
      counted = false;
    }
  }
  // Otherwise a duplicate or a reordered packet: counted, nothing moves.
  if (counted) ++received_;

  // Interarrival jitter over the signed modular difference of the RTP timestamps.
  const double arrival = std::chrono::duration<double>(at - last_arrival_).count() * clock_rate_;
  const double sent = static_cast<double>(static_cast<int32_t>(rtp_timestamp - last_rtp_timestamp_));
  const double d = std::fabs(arrival - sent);
  jitter_ += (d - jitter_) / 16.0;
  last_rtp_timestamp_ = rtp_timestamp;
  last_arrival_ = at;
}

void ReceptionStats::sender_report(uint64_t ntp_time, util::Instant at) {
  last_sender_report_ = compact_ntp(ntp_time);
  last_sender_report_time_ = at;
}

rtcp::ReceptionReport ReceptionStats::report(util::Instant at) {
  rtcp::ReceptionReport r;
  r.ssrc = ssrc_;
  if (started_) {
    const uint64_t expected = this->expected();
    const int64_t lost = lost_before_restart_ + static_cast<int64_t>(expected) - static_cast<int64_t>(received_);
    // The field is a signed 24-bit number on the wire: positive loss stops at 0x7FFFFF.
    r.total_lost = static_cast<uint32_t>(std::clamp<int64_t>(lost, 0, 0x7FFFFF));
    const uint64_t expected_interval = expected - expected_prior_;
    const int64_t received_interval = static_cast<int64_t>(received_ - received_prior_);
    expected_prior_ = expected;
    received_prior_ = received_;
    const int64_t lost_interval = static_cast<int64_t>(expected_interval) - received_interval;
    if (expected_interval != 0 && lost_interval > 0)
      r.fraction_lost = static_cast<uint8_t>(
          std::min<uint64_t>(255, (static_cast<uint64_t>(lost_interval) << 8) / expected_interval));
    r.last_sequence_number = static_cast<uint32_t>(cycles_ * kSeqMod + max_seq_.value());
  }
  r.jitter = jitter_ >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(jitter_);
  r.last_sender_report = last_sender_report_;
  if (last_sender_report_time_ && *last_sender_report_time_ <= at)
    r.delay = to_compact_duration(at - *last_sender_report_time_);
  return r;
}

}  // namespace interceptor::detail
