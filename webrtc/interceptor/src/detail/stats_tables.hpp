// The records of the statistics task: one table per direction, keyed by SSRC.
#pragma once

#include <span>
#include <unordered_map>

#include "interceptor/src/stats/stats.hpp"

namespace interceptor::detail {

inline constexpr auto kStatsRecordLifetime = std::chrono::seconds(60);
inline constexpr auto kStatsCleanupPeriod = std::chrono::seconds(10);

class StatsTables {
 public:
  // Applies one update, making the record when there is none; counters stop at their maximum.
  void apply(uint32_t ssrc, const StatsUpdate& update, util::Instant now);
  // Drops the records not updated for a minute.
  void cleanup(util::Instant now);
  std::vector<std::optional<InboundStatsSnapshot>> inbound(std::span<const uint32_t> ssrcs) const;
  std::vector<std::optional<OutboundStatsSnapshot>> outbound(std::span<const uint32_t> ssrcs) const;

 private:
  struct Inbound {
    InboundStatsSnapshot s;
    util::Instant last_update;
  };
  struct Outbound {
    OutboundStatsSnapshot s;
    std::optional<uint32_t> initial_sequence_number;
    util::Instant last_update;
  };
  std::unordered_map<uint32_t, Inbound> inbound_;
  std::unordered_map<uint32_t, Outbound> outbound_;
};

// Round-trip time in milliseconds from compact NTP times: now, the delay since the reference,
// and the reference itself. None when either is 0 or the numbers do not fit.
std::optional<double> round_trip_ms(uint32_t now, uint32_t delay, uint32_t reference);

}  // namespace interceptor::detail
