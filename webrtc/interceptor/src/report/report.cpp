/*
 * Sends RTCP sender or receiver reports on a fixed interval, one kind per interceptor. On the
 * sending side, each local stream is wrapped by a counter of packets and octets that also
 * remembers its newest RTP timestamp. run_sender turns each stream that has sent into a sender
 * report whose RTP time is extrapolated to the tick. On the receiving side, each remote stream
 * feeds reception statistics, and the wrapped RTCP reader hands them the NTP time of incoming
 * sender reports. run_receiver sends one receiver report per stream, and both loops work from a
 * copy of the stream list.
 */
#include "interceptor/src/report/report.hpp"

#include <cmath>
#include <unordered_map>

#include "interceptor/src/detail/ntp.hpp"
#include "interceptor/src/detail/reception_stats.hpp"
#include "util/src/log.hpp"
#include "util/src/rand.hpp"

namespace interceptor {

namespace detail {

// Counts what one outgoing stream writes and remembers its newest RTP timestamp with the monotonic
// time it went out, which report() extrapolates from.
struct ReportSenderStream final : RTPWriter {
  ReportSenderStream(std::shared_ptr<RTPWriter> next, std::shared_ptr<util::Clock> clock, uint32_t ssrc,
                     double clock_rate)
      : next(std::move(next)), clock(std::move(clock)), ssrc(ssrc), clock_rate(clock_rate) {}

  // Counted before the write below, so a packet that fails to go out is counted all the same.
  awaitable<Result<size_t>> write(const rtp::Packet& packet, const Attributes& a) override {
    last_rtp_timestamp = packet.header.timestamp;
    last_rtp_time = clock->now();
    ++packet_count;
    const size_t n = packet.payload.size();
    // The octet count is 32 bits, so a larger payload is logged and added as 0xFFFFFFFF; the sum
    // wraps modulo 2^32 as unsigned arithmetic does.
    if (n > 0xFFFFFFFFu) {
      static const auto log = util::log::get("interceptor::report::sender::sender_stream");
      log->warn("packet payload larger than 32 bits");
    }
    octet_count += static_cast<uint32_t>(std::min<size_t>(n, 0xFFFFFFFFu));
    co_return co_await next->write(packet, a);
  }

  // The report at wall time `wall`, monotonic time `now`; none before the first packet.
  std::optional<rtcp::SenderReport> report(util::WallTime wall, util::Instant now) const {
    if (!last_rtp_time) return std::nullopt;
    rtcp::SenderReport sr;
    sr.ssrc = ssrc;
    sr.ntp_time = ntp_time(wall);
    // Elapsed seconds since the last packet times the clock rate: 20 ms after a packet on a 90000
    // Hz clock gives 1800 ticks. A monotonic time before the last packet counts as zero.
    const double ticks =
        std::chrono::duration<double>(std::max(now - *last_rtp_time, util::Duration::zero())).count() * clock_rate;
    // NaN or non-positive ticks add nothing, values at or above 2^32 - 1 saturate, and others are
    // truncated, so the cast never sees an out-of-range double.
    const uint32_t elapsed = std::isnan(ticks) || ticks <= 0 ? 0
                             : ticks >= 4294967295.0   ? 0xFFFFFFFFu
                                                       : static_cast<uint32_t>(ticks);
    // With timestamp 4294967000 and 1800 ticks the sum wraps to 1504, matching how RTP timestamps
    // wrap.
    sr.rtp_time = last_rtp_timestamp + elapsed;
    sr.packet_count = packet_count;
    sr.octet_count = octet_count;
    return sr;
  }

  std::shared_ptr<RTPWriter> next;
  std::shared_ptr<util::Clock> clock;
  uint32_t ssrc;
  double clock_rate;
  uint32_t last_rtp_timestamp = 0;
  std::optional<util::Instant> last_rtp_time;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
};

// Shared by the interceptor, which files streams by SSRC, and run_sender, which reports on them.
struct ReportSenderState {
  util::Duration interval;
  std::shared_ptr<util::Clock> clock;
  std::unordered_map<uint32_t, std::shared_ptr<ReportSenderStream>> streams;
  CloseRx close_rx;
};

struct ReportReceiverStream final : RTPReader {
  // Each stream draws its own random receiver SSRC, used as the sender SSRC of its receiver
  // reports.
  ReportReceiverStream(std::shared_ptr<RTPReader> parent, std::shared_ptr<util::Clock> clock, uint32_t ssrc,
                       double clock_rate)
      : parent(std::move(parent)), clock(std::move(clock)), receiver_ssrc(util::random_u32()), stats(ssrc, clock_rate) {}

  awaitable<Result<std::pair<rtp::Packet, Attributes>>> read(std::span<uint8_t> buf, const Attributes& a) override {
    auto r = co_await parent->read(buf, a);
    // Only successful reads are recorded, with the monotonic arrival time.
    if (r) stats.record(r->first.header.sequence_number, r->first.header.timestamp, clock->now());
    co_return r;
  }

  std::shared_ptr<RTPReader> parent;
  std::shared_ptr<util::Clock> clock;
  uint32_t receiver_ssrc;
  ReceptionStats stats;
};

struct ReportReceiverState {
  util::Duration interval;
  std::shared_ptr<util::Clock> clock;
  std::unordered_map<uint32_t, std::shared_ptr<ReportReceiverStream>> streams;
  CloseRx close_rx;
};

}  // namespace detail

namespace {

const auto& sender_log() {
  static const auto l = util::log::get("interceptor::report::sender");
  return l;
}
const auto& receiver_log() {
  static const auto l = util::log::get("interceptor::report::receiver");
  return l;
}

// The list of streams is taken first: writes suspend, and streams may come and go meanwhile.
template <class Streams>
auto snapshot(const Streams& streams) {
  // Copies the shared pointers, so each stream stays alive while its report is written even if it
  // is unbound meanwhile.
  std::vector<typename Streams::mapped_type> out;
  out.reserve(streams.size());
  for (const auto& [ssrc, s] : streams) out.push_back(s);
  return out;
}

awaitable<void> run_sender(std::shared_ptr<detail::ReportSenderState> st, std::shared_ptr<RTCPWriter> writer,
                           detail::LoopToken) {
  // As in the other loops, only the first start holds the close receiver; a later one returns at
  // once.
  auto close_rx = detail::take_close_rx(st->close_rx, *sender_log(), "bind_rtcp_writer Generator::run");
  if (!close_rx) co_return;
  auto due = st->clock->now();
  while (!co_await detail::wait_tick(*st->clock, close_rx, due)) {
    // Taken once per tick and used both for scheduling and for every stream's extrapolation.
    const auto now = st->clock->now();
    due = detail::next_tick(due, st->interval, now, false);
    // Read once per tick, so every sender report of that tick carries the same NTP time.
    const auto wall = st->clock->wall_now();
    for (const auto& stream : snapshot(st->streams)) {
      auto sr = stream->report(wall, now);
      if (!sr) continue;  // nothing sent yet: there is nothing to report
      // One sender report per compound packet; a failed write is logged and the next stream is
      // still reported.
      const rtcp::Packets one{std::make_shared<const rtcp::SenderReport>(std::move(*sr))};
      const Attributes attributes;
      auto w = co_await writer->write(one, attributes);
      if (!w) sender_log()->warn("failed sending: {}", w.error().message());
    }
  }
}

awaitable<void> run_receiver(std::shared_ptr<detail::ReportReceiverState> st, std::shared_ptr<RTCPWriter> writer,
                             detail::LoopToken) {
  auto close_rx =
      detail::take_close_rx(st->close_rx, *receiver_log(), "bind_rtcp_writer ReceiverReport::run");
  if (!close_rx) co_return;
  auto due = st->clock->now();
  while (!co_await detail::wait_tick(*st->clock, close_rx, due)) {
    const auto now = st->clock->now();
    due = detail::next_tick(due, st->interval, now, false);
    for (const auto& stream : snapshot(st->streams)) {
      // One receiver report per stream, each with a single block for that stream, sent under the
      // stream's own receiver SSRC.
      auto rr = std::make_shared<rtcp::ReceiverReport>();
      rr->ssrc = stream->receiver_ssrc;
      rr->reports.push_back(stream->stats.report(now));
      const rtcp::Packets one{std::move(rr)};
      const Attributes attributes;
      auto w = co_await writer->write(one, attributes);
      if (!w) receiver_log()->warn("failed sending: {}", w.error().message());
    }
  }
}

// Matches each incoming sender report by its SSRC against the bound remote streams; reports for
// unknown SSRCs pass on without effect.
struct ReportRtcpReader final : RTCPReader {
  ReportRtcpReader(std::shared_ptr<RTCPReader> parent, std::shared_ptr<detail::ReportReceiverState> st)
      : parent(std::move(parent)), st(std::move(st)) {}
  awaitable<Result<std::pair<rtcp::Packets, Attributes>>> read(std::span<uint8_t> buf, const Attributes& a) override {
    auto r = co_await parent->read(buf, a);
    if (!r) co_return r;
    // One arrival time for every sender report in the datagram.
    const auto now = st->clock->now();
    for (const auto& p : r->first) {
      const auto* sr = p->as<rtcp::SenderReport>();
      if (!sr) continue;
      if (auto it = st->streams.find(sr->ssrc); it != st->streams.end()) it->second->stats.sender_report(sr->ntp_time, now);
    }
    co_return r;
  }
  std::shared_ptr<RTCPReader> parent;
  std::shared_ptr<detail::ReportReceiverState> st;
};

}  // namespace

// One builder makes one kind, chosen by receiver_reports_; the 1 s default is checked like a given
// interval, and the same clock serves the loop and the stream wrappers.
Result<std::shared_ptr<Interceptor>> ReportBuilder::build(std::string_view) {
  const auto period = interval.value_or(std::chrono::seconds(1));
  if (period <= util::Duration::zero()) return util::fail(Error::other("report: interval must be positive"));
  auto c = clock ? clock : util::system_clock();
  // The loop's close receiver goes into the state before the interceptor, which keeps the control,
  // is made.
  detail::LoopControl control;
  if (receiver_reports_) {
    auto st = std::make_shared<detail::ReportReceiverState>();
    st->interval = period;
    st->clock = std::move(c);
    st->close_rx = control.receiver();
    return std::make_shared<ReportReceiverInterceptor>(std::move(st), std::move(control));
  }
  auto st = std::make_shared<detail::ReportSenderState>();
  st->interval = period;
  st->clock = std::move(c);
  st->close_rx = control.receiver();
  return std::make_shared<ReportSenderInterceptor>(std::move(st), std::move(control));
}

ReportSenderInterceptor::ReportSenderInterceptor(std::shared_ptr<detail::ReportSenderState> state,
                                                 detail::LoopControl control)
    : LoopInterceptor(std::move(state), std::move(control), run_sender, "sender reports") {}

// Every local stream is wrapped, with no check of negotiated feedback; rebinding an SSRC replaces
// its wrapper and so restarts its counts.
awaitable<std::shared_ptr<RTPWriter>> ReportSenderInterceptor::bind_local_stream(const StreamInfo& info,
                                                                                 std::shared_ptr<RTPWriter> writer) {
  auto s = std::make_shared<detail::ReportSenderStream>(std::move(writer), state_->clock, info.ssrc,
                                                        static_cast<double>(info.clock_rate));
  state_->streams[info.ssrc] = s;
  co_return s;
}

awaitable<void> ReportSenderInterceptor::unbind_local_stream(const StreamInfo& info) {
  state_->streams.erase(info.ssrc);
  co_return;
}

awaitable<std::shared_ptr<RTCPReader>> ReportReceiverInterceptor::bind_rtcp_reader(std::shared_ptr<RTCPReader> reader) {
  co_return std::make_shared<ReportRtcpReader>(std::move(reader), state_);
}

ReportReceiverInterceptor::ReportReceiverInterceptor(std::shared_ptr<detail::ReportReceiverState> state,
                                                     detail::LoopControl control)
    : LoopInterceptor(std::move(state), std::move(control), run_receiver, "receiver reports") {}

// Every remote stream is wrapped; rebinding an SSRC starts its statistics over under a new
// receiver SSRC.
awaitable<std::shared_ptr<RTPReader>> ReportReceiverInterceptor::bind_remote_stream(const StreamInfo& info,
                                                                                   std::shared_ptr<RTPReader> reader) {
  auto s = std::make_shared<detail::ReportReceiverStream>(std::move(reader), state_->clock, info.ssrc,
                                                          static_cast<double>(info.clock_rate));
  state_->streams[info.ssrc] = s;
  co_return s;
}

awaitable<void> ReportReceiverInterceptor::unbind_remote_stream(const StreamInfo& info) {
  state_->streams.erase(info.ssrc);
  co_return;
}

}  // namespace interceptor
