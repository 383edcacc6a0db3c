/*
 * Keeps per-SSRC statistics records for both directions. apply sorts an update by its variant
 * alternative into one of two maps, creates the record on first sight and stamps it with the
 * update time. cleanup drops idle records, and inbound and outbound copy out snapshots in the
 * order of the SSRCs asked for, with none for unknown ones. round_trip_ms turns a report block's
 * compact NTP fields into milliseconds.
 */
#include "interceptor/src/detail/stats_tables.hpp"

#include <limits>

namespace interceptor::detail {

namespace {

// Saturating add: when n exceeds the headroom left below the maximum, the counter sticks at the
// maximum instead of wrapping, so the maximum minus 1 plus 5 gives the maximum.
void add(uint64_t& counter, uint64_t n) {
  counter = n > std::numeric_limits<uint64_t>::max() - counter ? std::numeric_limits<uint64_t>::max() : counter + n;
}

template <class Snapshot>
void add_feedback(Snapshot& s, const FeedbackCounts& f) {
  // Only the counts present in the feedback are added; an absent one leaves its counter untouched.
  if (f.fir_count) add(s.fir_count, *f.fir_count);
  if (f.pli_count) add(s.pli_count, *f.pli_count);
  if (f.nack_count) add(s.nack_count, *f.nack_count);
}

template <class Snapshot>
void add_round_trip(Snapshot& s, std::optional<double> rtt) {
  // The latest round trip is overwritten even with none, so a report without a measurement clears
  // it, while the total and the measurement count only grow with a measurement.
  s.remote_round_trip_time = rtt;
  if (!rtt) return;
  s.remote_total_round_trip_time += *rtt;
  add(s.remote_round_trip_time_measurements, 1);
}

}  // namespace

void StatsTables::apply(uint32_t ssrc, const StatsUpdate& update, util::Instant now) {
  namespace u = stats_update;
  // These three alternatives go to the inbound table; every other alternative falls through to the
  // outbound table below.
  const bool inbound = std::holds_alternative<u::InboundRtp>(update) ||
                       std::holds_alternative<u::RtcpFeedbackSent>(update) ||
                       std::holds_alternative<u::SenderReportReceived>(update);
  if (inbound) {
    auto [it, made] = inbound_.try_emplace(ssrc, Inbound{{}, now});
    auto& s = it->second.s;
    it->second.last_update = now;
    if (const auto* v = std::get_if<u::InboundRtp>(&update)) {
      add(s.packets_received, v->packets);
      add(s.header_bytes_received, v->header_bytes);
      add(s.payload_bytes_received, v->payload_bytes);
      s.last_packet_received_timestamp = v->last_packet_timestamp;
    } else if (const auto* f = std::get_if<u::RtcpFeedbackSent>(&update)) {
      add_feedback(s, *f);
    } else if (const auto* sr = std::get_if<u::SenderReportReceived>(&update)) {
      if (sr->packets_and_bytes) {
        add(s.remote_reports_sent, 1);
        // The remote side's figures replace the previous ones instead of being added, as they
        // arrive as running totals.
        s.remote_packets_sent = sr->packets_and_bytes->first;
        s.remote_bytes_sent = sr->packets_and_bytes->second;
      }
      add_round_trip(s, sr->round_trip_time);
    }
    return;
  }
  auto [it, made] = outbound_.try_emplace(ssrc, Outbound{{}, {}, now});
  auto& rec = it->second;
  auto& s = rec.s;
  rec.last_update = now;
  if (const auto* v = std::get_if<u::OutboundRtp>(&update)) {
    add(s.packets_sent, v->packets);
    add(s.header_bytes_sent, v->header_bytes);
    add(s.payload_bytes_sent, v->payload_bytes);
    s.last_packet_sent_timestamp = v->last_packet_timestamp;
  } else if (const auto* f = std::get_if<u::RtcpFeedbackReceived>(&update)) {
    add_feedback(s, *f);
  } else if (const auto* q = std::get_if<u::SentReportSequence>(&update)) {
    // Only the first sequence number seen is kept, and it stays the base for the received count
    // below.
    if (!rec.initial_sequence_number) rec.initial_sequence_number = q->sequence_number;
  } else if (const auto* rr = std::get_if<u::ReceiverReportReceived>(&update)) {
    add_round_trip(s, rr->round_trip_time);
    // The 8-bit fraction becomes a ratio; for example, 64 gives about 0.251.
    s.remote_fraction_lost = rr->fraction_lost / 255.0;
    s.remote_total_lost = rr->total_lost;
    if (rec.initial_sequence_number) {
      // Packets the remote side got: none rather than a wrapped count when its figures do not
      // add up.
      const uint64_t top = uint64_t{rr->last_sequence_number} + 1;
      // With last number 1099, 50 lost and initial number 1000, top is 1100 and gone is 1050,
      // giving 50 received; when gone reaches top, the count is 0.
      const uint64_t gone = uint64_t{rr->total_lost} + *rec.initial_sequence_number;
      s.remote_packets_received = top > gone ? top - gone : 0;
    }
    s.remote_jitter = rr->jitter;
  }
}

void StatsTables::cleanup(util::Instant now) {
  // Records whose last update lies a full lifetime or more before now are erased.
  std::erase_if(inbound_, [&](const auto& e) { return now - e.second.last_update >= kStatsRecordLifetime; });
  std::erase_if(outbound_, [&](const auto& e) { return now - e.second.last_update >= kStatsRecordLifetime; });
}

std::vector<std::optional<InboundStatsSnapshot>> StatsTables::inbound(std::span<const uint32_t> ssrcs) const {
  std::vector<std::optional<InboundStatsSnapshot>> out;
  out.reserve(ssrcs.size());
  for (auto ssrc : ssrcs) {
    auto it = inbound_.find(ssrc);
    out.push_back(it == inbound_.end() ? std::nullopt : std::optional(it->second.s));
  }
  return out;
}

std::vector<std::optional<OutboundStatsSnapshot>> StatsTables::outbound(std::span<const uint32_t> ssrcs) const {
  std::vector<std::optional<OutboundStatsSnapshot>> out;
  out.reserve(ssrcs.size());
  for (auto ssrc : ssrcs) {
    auto it = outbound_.find(ssrc);
    out.push_back(it == outbound_.end() ? std::nullopt : std::optional(it->second.s));
  }
  return out;
}

std::optional<double> round_trip_ms(uint32_t now, uint32_t delay, uint32_t reference) {
  // A zero reference means no report was ever seen: the difference would be meaningless.
  if (delay == 0 || reference == 0 || now < delay || now - delay < reference) return std::nullopt;
  const uint32_t x = now - delay - reference;
  return static_cast<double>(x >> 16) * 1000.0 + (static_cast<double>(x & 0xFFFF) / 65535.0) * 1000.0;
}

}  // namespace interceptor::detail
