// Per-stream RTP and RTCP statistics of one peer connection. The statistics interceptor's
// wrappers turn every packet that passes into updates; one task applies them to its records,
// drops records left alone for a minute, and answers snapshot requests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "interceptor/src/interceptor.hpp"
#include "util/src/clock.hpp"
#include "util/src/sync/channel.hpp"

namespace interceptor {

struct PacketCounts {
  uint64_t packets = 0;
  uint64_t header_bytes = 0;
  uint64_t payload_bytes = 0;
  util::WallTime last_packet_timestamp{};
};
struct FeedbackCounts {
  std::optional<uint64_t> fir_count;
  std::optional<uint64_t> pli_count;
  std::optional<uint64_t> nack_count;
};

namespace stats_update {
struct InboundRtp : PacketCounts {};
struct OutboundRtp : PacketCounts {};
struct RtcpFeedbackReceived : FeedbackCounts {};  // feedback the remote side sent about a local stream
struct RtcpFeedbackSent : FeedbackCounts {};      // feedback this side sent about a remote stream
struct SentReportSequence {
  uint32_t sequence_number = 0;
};
struct ReceiverReportReceived {
  uint8_t fraction_lost = 0;
  uint32_t last_sequence_number = 0;
  uint32_t total_lost = 0;
  uint32_t jitter = 0;
  std::optional<double> round_trip_time;  // milliseconds
};
struct SenderReportReceived {
  std::optional<std::pair<uint32_t, uint32_t>> packets_and_bytes;
  std::optional<double> round_trip_time;  // milliseconds
};
}  // namespace stats_update

using StatsUpdate = std::variant<stats_update::InboundRtp, stats_update::OutboundRtp, stats_update::RtcpFeedbackReceived,
                                 stats_update::RtcpFeedbackSent, stats_update::SentReportSequence,
                                 stats_update::ReceiverReportReceived, stats_update::SenderReportReceived>;

struct InboundStatsSnapshot {
  uint64_t packets_received = 0;
  uint64_t payload_bytes_received = 0;
  uint64_t header_bytes_received = 0;
  std::optional<util::WallTime> last_packet_received_timestamp;
  uint64_t fir_count = 0;
  uint64_t pli_count = 0;
  uint64_t nack_count = 0;
  uint32_t remote_packets_sent = 0;
  uint32_t remote_bytes_sent = 0;
  uint64_t remote_reports_sent = 0;
  std::optional<double> remote_round_trip_time;
  double remote_total_round_trip_time = 0;
  uint64_t remote_round_trip_time_measurements = 0;
  bool operator==(const InboundStatsSnapshot&) const = default;
};

struct OutboundStatsSnapshot {
  uint64_t packets_sent = 0;
  uint64_t payload_bytes_sent = 0;
  uint64_t header_bytes_sent = 0;
  std::optional<util::WallTime> last_packet_sent_timestamp;
  uint64_t fir_count = 0;
  uint64_t pli_count = 0;
  uint64_t nack_count = 0;
  uint64_t remote_packets_received = 0;
  uint32_t remote_total_lost = 0;
  uint32_t remote_jitter = 0;
  std::optional<double> remote_fraction_lost;  // the reported byte / 255
  std::optional<double> remote_round_trip_time;
  double remote_total_round_trip_time = 0;
  uint64_t remote_round_trip_time_measurements = 0;
  bool operator==(const OutboundStatsSnapshot&) const = default;
};

struct StatUpdate {
  uint32_t ssrc;
  StatsUpdate update;
};
struct RequestInboundSnapshot {
  std::vector<uint32_t> ssrcs;
  util::sync::OneshotSender<std::vector<std::optional<InboundStatsSnapshot>>> reply;
};
struct RequestOutboundSnapshot {
  std::vector<uint32_t> ssrcs;
  util::sync::OneshotSender<std::vector<std::optional<OutboundStatsSnapshot>>> reply;
};
using StatsMessage = std::variant<StatUpdate, RequestInboundSnapshot, RequestOutboundSnapshot>;
using StatsSender = util::sync::Sender<StatsMessage>;

// Watches every RTP stream both ways, the incoming RTCP and the RTCP written through the
// writer it returns. Not made by a builder: the peer connection appends it to its chain last.
class StatsInterceptor final : public Interceptor {
 public:
  // Starts the statistics task on `ex`; it runs until the interceptor and all its wrappers are
  // gone. `clock` gives the wall time of packets and round trips and the age of records.
  static std::shared_ptr<StatsInterceptor> create(const util::Executor& ex,
                                                  std::shared_ptr<util::Clock> clock = util::system_clock());
  StatsInterceptor(StatsSender tx, std::shared_ptr<util::Clock> clock) : tx_(std::move(tx)), clock_(std::move(clock)) {}

  awaitable<std::shared_ptr<RTCPReader>> bind_rtcp_reader(std::shared_ptr<RTCPReader> reader) override;
  awaitable<std::shared_ptr<RTCPWriter>> bind_rtcp_writer(std::shared_ptr<RTCPWriter> writer) override;
  awaitable<std::shared_ptr<RTPWriter>> bind_local_stream(const StreamInfo& info,
                                                          std::shared_ptr<RTPWriter> writer) override;
  awaitable<void> unbind_local_stream(const StreamInfo& info) override;
  awaitable<std::shared_ptr<RTPReader>> bind_remote_stream(const StreamInfo& info,
                                                           std::shared_ptr<RTPReader> reader) override;
  awaitable<void> unbind_remote_stream(const StreamInfo& info) override;
  // Changes nothing: the wrappers keep counting and queries are still answered.
  awaitable<Result<void>> close() override { co_return Result<void>{}; }

  // One element per SSRC asked for, in order; absent for an SSRC without a record. Empty when
  // the statistics task has ended.
  awaitable<std::vector<std::optional<InboundStatsSnapshot>>> fetch_inbound_stats(std::vector<uint32_t> ssrcs);
  awaitable<std::vector<std::optional<OutboundStatsSnapshot>>> fetch_outbound_stats(std::vector<uint32_t> ssrcs);

 private:
  StatsSender tx_;
  std::shared_ptr<util::Clock> clock_;
  std::unordered_map<uint32_t, std::shared_ptr<RTPReader>> remote_;
  std::unordered_map<uint32_t, std::shared_ptr<RTPWriter>> local_;
};

}  // namespace interceptor
