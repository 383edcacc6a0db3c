/*
 * Wraps every RTP and RTCP path so that each packet becomes one or more update messages on a
 * bounded channel. A single task reads that channel and owns the statistics tables. The task
 * applies updates, ages the records, and answers snapshot requests through one-shot replies, which
 * fetch_inbound_stats and fetch_outbound_stats send and await. Because only the task touches the
 * tables, the wrappers share nothing but the channel's sending end. create spawns the task before
 * handing out the interceptor.
 */
#include "interceptor/src/stats/stats.hpp"

#include <algorithm>
#include <bit>

#include "interceptor/src/detail/ntp.hpp"
#include "interceptor/src/detail/stats_tables.hpp"
#include "rtcp/src/extended_report.hpp"
#include "rtcp/src/feedback.hpp"
#include "rtcp/src/reports.hpp"

namespace interceptor {

namespace {

namespace u = stats_update;
// Capacity given to the statistics channel; senders wait only when it is full.
constexpr size_t kChannelRoom = 100;

// Hands an update over without suspending while the channel has room, and waits for room
// only when it is full. A task that is gone drops the update.
#define FL_STATS_SEND(tx, ssrc, update)                                                  \
  do {                                                                                   \
    StatsUpdate fl_update_ = (update);                                                   \
    if ((tx).try_send(StatUpdate{(ssrc), fl_update_}) == util::sync::TrySendError::Full) { \
      StatsMessage fl_message_ = StatUpdate{(ssrc), std::move(fl_update_)};              \
      co_await (tx).send(std::move(fl_message_));                                        \
    }                                                                                    \
  } while (false)

// Records are aged on a 10-second schedule. Only a message can change or read them, so the
// clean-up due by then runs when the next message arrives, as of the latest due time: no
// timer has to wake the task while nothing happens.
awaitable<void> stats_task(util::sync::Receiver<StatsMessage> rx, std::shared_ptr<util::Clock> clock) {
  // Owned by this task alone; every read and change arrives as a message.
  detail::StatsTables tables;
  const auto start = clock->now();
  auto cleaned = start;
  while (true) {
    co_await rx.readable();
    const auto now = clock->now();
    // The latest due time at or before now: 27 s after start it is start + 20 s, so one cleanup as
    // of 20 s stands in for those due at 10 s and 20 s.
    const auto due = start + (now - start) / detail::kStatsCleanupPeriod * detail::kStatsCleanupPeriod;
    // Cleanup runs before the queued messages, at most once per due time, so this batch's updates
    // land in tables already aged.
    if (due > cleaned) {
      tables.cleanup(due);
      cleaned = due;
    }
    // Drains every queued message with the same `now`, so one wake-up serves a whole burst.
    while (auto m = rx.try_recv()) {
      if (auto* up = std::get_if<StatUpdate>(&*m)) {
        tables.apply(up->ssrc, up->update, now);
      } else if (auto* in = std::get_if<RequestInboundSnapshot>(&*m)) {
        in->reply.send(tables.inbound(in->ssrcs));
      } else if (auto* out = std::get_if<RequestOutboundSnapshot>(&*m)) {
        out->reply.send(tables.outbound(out->ssrcs));
      }
    }
    // Checked only after the drain, so messages queued before the end are still applied.
    if (rx.is_finished()) co_return;
  }
}

// One packet, its header and payload sizes, and the wall time it was seen.
template <class Packet>
PacketCounts counts(const Packet& p, util::WallTime at) {
  return {1, p.header.marshal_size(), p.payload.size(), at};
}

// Each pair names its own number plus one per set bit: pairs with bitmasks 0 and 0b11 count 1 + 3
// = 4.
uint64_t nack_count(const rtcp::TransportLayerNack& n) {
  uint64_t c = 0;
  for (const auto& pair : n.nacks) c += 1 + static_cast<uint64_t>(std::popcount(pair.lost_packets));
  return c;
}

// A count that saw nothing stays empty, so the task can tell no packet of that kind from zero.
void add(std::optional<uint64_t>& count, uint64_t n) { count = count.value_or(0) + n; }

// Per-call entries by SSRC, in order of first appearance (a datagram names few SSRCs).
template <class Entry>
struct PerSsrc {
  // Looked up linearly; new SSRCs are appended, so updates go out in the order SSRCs first appear.
  std::vector<std::pair<uint32_t, Entry>> entries;
  Entry& operator[](uint32_t ssrc) {
    for (auto& [s, e] : entries)
      if (s == ssrc) return e;
    return entries.emplace_back(ssrc, Entry{}).second;
  }
};

// Counts only successful reads, keyed by the SSRC in the packet header, not the one bound.
struct StatsRtpReader final : RTPReader {
  StatsRtpReader(std::shared_ptr<RTPReader> parent, StatsSender tx, std::shared_ptr<util::Clock> clock)
      : parent(std::move(parent)), tx(std::move(tx)), clock(std::move(clock)) {}
  awaitable<Result<std::pair<rtp::Packet, Attributes>>> read(std::span<uint8_t> buf, const Attributes& a) override {
    auto r = co_await parent->read(buf, a);
    if (!r) co_return r;
    FL_STATS_SEND(tx, r->first.header.ssrc, u::InboundRtp{counts(r->first, clock->wall_now())});
    co_return r;
  }
  std::shared_ptr<RTPReader> parent;
  StatsSender tx;
  std::shared_ptr<util::Clock> clock;
};

// Counts a packet only after its write succeeds; a failed write passes its error on uncounted.
struct StatsRtpWriter final : RTPWriter {
  StatsRtpWriter(std::shared_ptr<RTPWriter> next, StatsSender tx, std::shared_ptr<util::Clock> clock)
      : next(std::move(next)), tx(std::move(tx)), clock(std::move(clock)) {}
  awaitable<Result<size_t>> write(const rtp::Packet& p, const Attributes& a) override {
    auto r = co_await next->write(p, a);
    if (!r) co_return r;
    FL_STATS_SEND(tx, p.header.ssrc, u::OutboundRtp{counts(p, clock->wall_now())});
    co_return r;
  }
  std::shared_ptr<RTPWriter> next;
  StatsSender tx;
  std::shared_ptr<util::Clock> clock;
};

struct StatsRtcpWriter final : RTCPWriter {
  StatsRtcpWriter(std::shared_ptr<RTCPWriter> next, StatsSender tx) : next(std::move(next)), tx(std::move(tx)) {}
  // Recorded before the write below, whether or not it succeeds.
  awaitable<Result<size_t>> write(const rtcp::Packets& packets, const Attributes& a) override {
    struct Entry {
      FeedbackCounts feedback;
      std::optional<uint32_t> lowest_sequence;
    };
    // Packets are tallied per SSRC first, so a compound packet yields at most one feedback update
    // per SSRC.
    PerSsrc<Entry> table;
    for (const auto& p : packets) {
      if (const auto* fir = p->as<rtcp::FullIntraRequest>()) {
        for (const auto& e : fir->fir) add(table[e.ssrc].feedback.fir_count, 1);
      } else if (const auto* pli = p->as<rtcp::PictureLossIndication>()) {
        add(table[pli->media_ssrc].feedback.pli_count, 1);
      } else if (const auto* nack = p->as<rtcp::TransportLayerNack>()) {
        add(table[nack->media_ssrc].feedback.nack_count, nack_count(*nack));
      } else if (const auto* sr = p->as<rtcp::SenderReport>()) {
        for (const auto& r : sr->reports) {
          auto& low = table[r.ssrc].lowest_sequence;
          // Keeps the lowest last sequence number per SSRC: blocks naming 300 and 120 leave 120.
          if (!low || r.last_sequence_number < *low) low = r.last_sequence_number;
        }
      }
    }
    // An SSRC seen only in report blocks still gets a feedback update, with every count empty.
    for (const auto& [ssrc, e] : table.entries) {
      FL_STATS_SEND(tx, ssrc, u::RtcpFeedbackSent{e.feedback});
      if (e.lowest_sequence) FL_STATS_SEND(tx, ssrc, u::SentReportSequence{*e.lowest_sequence});
    }
    co_return co_await next->write(packets, a);
  }
  std::shared_ptr<RTCPWriter> next;
  StatsSender tx;
};

struct StatsRtcpReader final : RTCPReader {
  StatsRtcpReader(std::shared_ptr<RTCPReader> parent, StatsSender tx, std::shared_ptr<util::Clock> clock)
      : parent(std::move(parent)), tx(std::move(tx)), clock(std::move(clock)) {}

  awaitable<Result<std::pair<rtcp::Packets, Attributes>>> read(std::span<uint8_t> buf, const Attributes& a) override {
    auto r = co_await parent->read(buf, a);
    if (!r) co_return r;
    // The current wall time in the 32-bit compact NTP form that round_trip_ms compares with each
    // report's delay and last-report fields.
    const uint32_t now = detail::compact_ntp(detail::ntp_time(clock->wall_now()));
    struct SenderItem {
      std::optional<uint64_t> ntp_time;
      std::optional<uint32_t> packet_count, octet_count, last_rr, dlrr;
    };
    struct Entry {
      FeedbackCounts feedback;
      std::vector<u::ReceiverReportReceived> reports;
      std::vector<SenderItem> senders;
    };
    PerSsrc<Entry> table;
    // The item a sender report (or a DLRR sub-block) fills: the last one while its own half
    // is still empty, else a new one.
    auto item = [](std::vector<SenderItem>& items, bool for_report) -> SenderItem& {
      // A sender report fills the last item unless that item already holds one, and a DLRR
      // likewise: SR, DLRR, SR gives items {SR1 + DLRR} and {SR2}.
      if (!items.empty() && !(for_report ? items.back().packet_count : items.back().last_rr)) return items.back();
      return items.emplace_back();
    };
    for (const auto& p : r->first) {
      if (const auto* rr = p->as<rtcp::ReceiverReport>()) {
        // Each report block becomes one update keyed by the SSRC it reports on, with its
        // round-trip time worked out from `now`.
        for (const auto& rep : rr->reports)
          table[rep.ssrc].reports.push_back({rep.fraction_lost, rep.last_sequence_number, rep.total_lost, rep.jitter,
                                             detail::round_trip_ms(now, rep.delay, rep.last_sender_report)});
      } else if (const auto* fir = p->as<rtcp::FullIntraRequest>()) {
        for (const auto& e : fir->fir) add(table[e.ssrc].feedback.fir_count, 1);
      } else if (const auto* pli = p->as<rtcp::PictureLossIndication>()) {
        add(table[pli->media_ssrc].feedback.pli_count, 1);
      } else if (const auto* nack = p->as<rtcp::TransportLayerNack>()) {
        add(table[nack->media_ssrc].feedback.nack_count, nack_count(*nack));
      } else if (const auto* sr = p->as<rtcp::SenderReport>()) {
        auto& it = item(table[sr->ssrc].senders, true);
        it.ntp_time = sr->ntp_time;
        it.packet_count = sr->packet_count;
        it.octet_count = sr->octet_count;
      } else if (const auto* xr = p->as<rtcp::ExtendedReport>()) {
        for (const auto& block : xr->reports) {
          const auto* dlrr = block->as<rtcp::DLRRReportBlock>();
          if (!dlrr) continue;
          for (const auto& d : dlrr->reports) {
            // DLRR sub-blocks pair with sender reports of the same SSRC in the same datagram.
            auto& it = item(table[d.ssrc].senders, false);
            it.last_rr = d.last_rr;
            it.dlrr = d.dlrr;
          }
        }
      }
    }
    for (auto& [ssrc, e] : table.entries) {
      FL_STATS_SEND(tx, ssrc, u::RtcpFeedbackReceived{e.feedback});
      // Reports reach the task in ascending last sequence number; equal numbers keep their packet
      // order.
      std::stable_sort(e.reports.begin(), e.reports.end(),
                       [](const auto& x, const auto& y) { return x.last_sequence_number < y.last_sequence_number; });
      for (const auto& rep : e.reports) FL_STATS_SEND(tx, ssrc, rep);
      // Sorted by NTP time; an item holding only a DLRR has none and sorts first.
      std::stable_sort(e.senders.begin(), e.senders.end(),
                       [](const auto& x, const auto& y) { return x.ntp_time.value_or(0) < y.ntp_time.value_or(0); });
      for (const auto& s : e.senders) {
        u::SenderReportReceived up;
        // Counts go out only when a sender report filled the item, and a round-trip time only when
        // the same item also holds a DLRR.
        if (s.packet_count && s.octet_count) up.packets_and_bytes = std::pair{*s.packet_count, *s.octet_count};
        if (s.packet_count && s.last_rr && s.dlrr) up.round_trip_time = detail::round_trip_ms(now, *s.dlrr, *s.last_rr);
        FL_STATS_SEND(tx, ssrc, up);
      }
    }
    co_return r;
  }
  std::shared_ptr<RTCPReader> parent;
  StatsSender tx;
  std::shared_ptr<util::Clock> clock;
};

// Asks the statistics task for the snapshots of `ssrcs` (taken); empty when the task has ended.
template <class Request, class Snapshot>
awaitable<std::vector<std::optional<Snapshot>>> fetch_snapshots(StatsSender& tx, std::vector<uint32_t>& ssrcs) {
  // The reply half travels inside the request; the task answers through it.
  auto [reply, answer] = util::sync::oneshot<std::vector<std::optional<Snapshot>>>();
  // Named first: g++ 12 mishandles a temporary holding the reply inside a co_await.
  StatsMessage request = Request{std::move(ssrcs), std::move(reply)};
  // Awaits the send directly, so it may wait for room in the channel.
  co_await tx.send(std::move(request));
  auto got = co_await answer.recv();
  co_return got ? std::move(*got) : std::vector<std::optional<Snapshot>>{};
}

}  // namespace

// The task is spawned on `ex` before the interceptor exists and shares its clock; it holds the
// only receiver.
std::shared_ptr<StatsInterceptor> StatsInterceptor::create(const util::Executor& ex, std::shared_ptr<util::Clock> clock) {
  auto [tx, rx] = util::sync::channel<StatsMessage>(kChannelRoom);
  util::spawn(ex, stats_task(std::move(rx), clock), "statistics");
  return std::make_shared<StatsInterceptor>(std::move(tx), std::move(clock));
}

awaitable<std::shared_ptr<RTCPReader>> StatsInterceptor::bind_rtcp_reader(std::shared_ptr<RTCPReader> reader) {
  co_return std::make_shared<StatsRtcpReader>(std::move(reader), tx_, clock_);
}

awaitable<std::shared_ptr<RTCPWriter>> StatsInterceptor::bind_rtcp_writer(std::shared_ptr<RTCPWriter> writer) {
  co_return std::make_shared<StatsRtcpWriter>(std::move(writer), tx_);
}

awaitable<std::shared_ptr<RTPWriter>> StatsInterceptor::bind_local_stream(const StreamInfo& info,
                                                                          std::shared_ptr<RTPWriter> writer) {
  // A second bind of the same SSRC returns the existing wrapper and drops the writer passed in.
  auto& slot = local_[info.ssrc];
  if (!slot) slot = std::make_shared<StatsRtpWriter>(std::move(writer), tx_, clock_);
  co_return slot;
}

awaitable<void> StatsInterceptor::unbind_local_stream(const StreamInfo& info) {
  // Sends nothing to the task, so its records for this SSRC are left as they are.
  local_.erase(info.ssrc);
  co_return;
}

awaitable<std::shared_ptr<RTPReader>> StatsInterceptor::bind_remote_stream(const StreamInfo& info,
                                                                           std::shared_ptr<RTPReader> reader) {
  // Same reuse as for local streams: the first reader bound for an SSRC is the one counted.
  auto& slot = remote_[info.ssrc];
  if (!slot) slot = std::make_shared<StatsRtpReader>(std::move(reader), tx_, clock_);
  co_return slot;
}

awaitable<void> StatsInterceptor::unbind_remote_stream(const StreamInfo& info) {
  remote_.erase(info.ssrc);
  co_return;
}

awaitable<std::vector<std::optional<InboundStatsSnapshot>>> StatsInterceptor::fetch_inbound_stats(
    std::vector<uint32_t> ssrcs) {
  co_return co_await fetch_snapshots<RequestInboundSnapshot, InboundStatsSnapshot>(tx_, ssrcs);
}

awaitable<std::vector<std::optional<OutboundStatsSnapshot>>> StatsInterceptor::fetch_outbound_stats(
    std::vector<uint32_t> ssrcs) {
  co_return co_await fetch_snapshots<RequestOutboundSnapshot, OutboundStatsSnapshot>(tx_, ssrcs);
}

}  // namespace interceptor
