/*
 * Tests the statistics in three layers: the round-trip helper on compact NTP times, the
 * StatsTables record store, and the StatsInterceptor wrappers that feed it. StatsTables takes
 * updates keyed by SSRC with the instant of each update, and answers per requested SSRC with an
 * optional snapshot. It also drops records by age in cleanup. The interceptor tests wrap fake
 * bottom readers and writers, push packets through the wrappers, and then query the records with
 * fetch_inbound_stats and fetch_outbound_stats on a virtual clock set 5 s after the zero wall
 * time.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "interceptor/src/detail/stats_tables.hpp"
#include "interceptor/src/stats/stats.hpp"
#include "rtcp/src/extended_report.hpp"
#include "rtcp/src/feedback.hpp"
#include "rtcp/src/reports.hpp"
#include "util/testkit/testkit.hpp"

namespace {

using interceptor::detail::StatsTables;
namespace u = interceptor::stats_update;
using namespace std::chrono_literals;

// Instant passed with every table update; the expiry test measures record age from it.
const util::Instant kStatsT0 = util::Instant{} + 1h;

TEST(StatsRoundTrip, FromCompactNtpTimes) {
  using interceptor::detail::round_trip_ms;
  // Arguments are now, delay and last sender report, in 16.16 units where 65,536 is one second: 5
  // s - 1 s - 2 s leaves 2 s, which is 2000 ms.
  EXPECT_EQ(round_trip_ms(327'680, 131'072, 65'536), 2000.0);
  // 5 s - 2 s - 1.5 s leaves 98,304 units, taken as 1 whole second plus a 32,768 fraction that is
  // scaled by 1/65,535, not 1/65,536.
  EXPECT_DOUBLE_EQ(*round_trip_ms(327'680, 131'072 - 32'768, 65'536 + 65'536), 1000.0 + 32'768.0 / 65'535.0 * 1000.0);
  EXPECT_FALSE(round_trip_ms(327'680, 0, 65'536));        // no delay
  EXPECT_FALSE(round_trip_ms(327'680, 131'072, 0));       // no sender report seen yet
  // 100 is less than 131,072 + 65,536, so the subtraction would go below zero.
  EXPECT_FALSE(round_trip_ms(100, 131'072, 65'536));      // would wrap
  EXPECT_FALSE(round_trip_ms(327'680, 131'072, 300'000));  // would wrap
}

// Remote packets received come out as last sequence number + 1 - first sent sequence - total lost.
// For the "90 received" case: 199 + 1 - 100 - 10 = 90.
TEST(StatsTables, OutboundRecordFromReceiverReports) {
  struct Case {
    const char* name;
    std::vector<uint32_t> initial;  // SentReportSequence updates before the report
    uint32_t last_sequence_number, total_lost;
    uint64_t packets_received;
  };
  const std::vector<Case> cases = {
      {"no sequence sent yet", {}, 199, 10, 0},
      {"90 received", {100}, 199, 10, 90},
      {"first sequence stays", {500, 300}, 599, 0, 100},
      // Figures that do not add up give none rather than a count near 2^64.
      {"inconsistent figures", {100}, 50, 0, 0},
  };
  for (const auto& c : cases) {
    StatsTables t;
    // Only the first SentReportSequence for an SSRC is kept, so {500, 300} counts from 500.
    for (auto s : c.initial) t.apply(3, u::SentReportSequence{s}, kStatsT0);
    // Fields are fraction lost, last sequence, total lost, jitter and round trip. The round trip
    // is passed straight through, and the fraction is later divided by 255.
    t.apply(3, u::ReceiverReportReceived{128, c.last_sequence_number, c.total_lost, 7, 12.5}, kStatsT0);
    // outbound answers one optional per requested SSRC, and value() requires that the record
    // exists.
    const auto s = t.outbound(std::vector<uint32_t>{3})[0].value();
    EXPECT_EQ(s.remote_packets_received, c.packets_received) << c.name;
    EXPECT_EQ(s.remote_total_lost, c.total_lost) << c.name;
    EXPECT_EQ(s.remote_jitter, 7u) << c.name;
    EXPECT_DOUBLE_EQ(*s.remote_fraction_lost, 128 / 255.0) << c.name;
    EXPECT_EQ(s.remote_round_trip_time, 12.5) << c.name;
  }
}

TEST(StatsTables, RecordsCountersAndRoundTrips) {
  StatsTables t;
  // Feedback alone creates a record whose outbound snapshot still equals the default one.
  t.apply(1, u::RtcpFeedbackReceived{}, kStatsT0);
  auto out = t.outbound(std::vector<uint32_t>{1})[0].value();
  EXPECT_EQ(out, interceptor::OutboundStatsSnapshot{});  // zeros, fraction absent

  // Only the update that carries packet and byte counts adds to remote_reports_sent. Both round
  // trips, 10 and 30, add to the total and the measurement count. The third update, with no round
  // trip, leaves the current round trip empty.
  t.apply(2, u::SenderReportReceived{std::pair{10u, 1000u}, 10.0}, kStatsT0);
  t.apply(2, u::SenderReportReceived{std::nullopt, 30.0}, kStatsT0);
  t.apply(2, u::SenderReportReceived{}, kStatsT0);
  auto in = t.inbound(std::vector<uint32_t>{2})[0].value();
  EXPECT_EQ(in.remote_reports_sent, 1u);
  EXPECT_EQ(in.remote_packets_sent, 10u);
  EXPECT_EQ(in.remote_bytes_sent, 1000u);
  EXPECT_FALSE(in.remote_round_trip_time);
  EXPECT_EQ(in.remote_total_round_trip_time, 40.0);
  EXPECT_EQ(in.remote_round_trip_time_measurements, 2u);

  // Fraction 0 maps to 0.0 and 255 maps to exactly 1.0.
  t.apply(4, u::ReceiverReportReceived{0, 0, 0, 0, std::nullopt}, kStatsT0);
  EXPECT_EQ(t.outbound(std::vector<uint32_t>{4})[0]->remote_fraction_lost, 0.0);
  t.apply(4, u::ReceiverReportReceived{255, 0, 0, 0, std::nullopt}, kStatsT0);
  EXPECT_EQ(t.outbound(std::vector<uint32_t>{4})[0]->remote_fraction_lost, 1.0);

  // Counters stop at their maximum instead of wrapping.
  u::InboundRtp big;
  // One more packet on UINT64_MAX and 5 more payload bytes on UINT64_MAX - 1 both stay at
  // UINT64_MAX. The header bytes start from 0 and become 12.
  big.packets = UINT64_MAX;
  big.payload_bytes = UINT64_MAX - 1;
  t.apply(5, big, kStatsT0);
  t.apply(5, u::InboundRtp{{1, 12, 5, util::WallTime{} + 1s}}, kStatsT0);
  in = t.inbound(std::vector<uint32_t>{5})[0].value();
  EXPECT_EQ(in.packets_received, UINT64_MAX);
  EXPECT_EQ(in.payload_bytes_received, UINT64_MAX);
  EXPECT_EQ(in.header_bytes_received, 12u);
  EXPECT_EQ(in.last_packet_received_timestamp, util::WallTime{} + 1s);
}

TEST(StatsTables, AnswersInRequestOrderAndForgetsOldRecords) {
  StatsTables t;
  t.apply(5, u::InboundRtp{}, kStatsT0);
  t.apply(6, u::InboundRtp{}, kStatsT0 + 2s);
  // Answers follow the request order, including repeats; the unknown SSRC 7 gets an empty entry.
  const auto answer = t.inbound(std::vector<uint32_t>{5, 7, 5});
  ASSERT_EQ(answer.size(), 3u);
  EXPECT_TRUE(answer[0] && !answer[1] && answer[2]);
  EXPECT_TRUE(t.inbound(std::vector<uint32_t>{}).empty());
  // At T0 + 61 s, record 5 is 61 s old and is removed, while record 6 is 59 s old and kept.
  t.cleanup(kStatsT0 + 61s);
  EXPECT_FALSE(t.inbound(std::vector<uint32_t>{5})[0]);
  EXPECT_TRUE(t.inbound(std::vector<uint32_t>{6})[0]);  // 59 s old
}

struct StatsFixture {
  boost::asio::io_context io;
  // The interceptor tests read wall time from this clock, including the NTP value derived below.
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>(io, util::WallTime{} + 5s);
  std::shared_ptr<interceptor::StatsInterceptor> stats = interceptor::StatsInterceptor::create(io.get_executor(), clock);
  // The task ends once the interceptor and its wrappers are gone.
  ~StatsFixture() {
    // The reset comes before the settle, so the pending work that settle runs finds the
    // interceptor already gone.
    stats.reset();
    clock->settle();
  }

  interceptor::InboundStatsSnapshot inbound(uint32_t ssrc) {
    return testkit::run(io, stats->fetch_inbound_stats({ssrc}))[0].value();
  }
  interceptor::OutboundStatsSnapshot outbound(uint32_t ssrc) {
    return testkit::run(io, stats->fetch_outbound_stats({ssrc}))[0].value();
  }
  // Pushes one compound made of the given packets into the bottom reader, then reads it once
  // through the wrapper so the interceptor sees it.
  template <class... P>
  void read_rtcp(const std::shared_ptr<interceptor::RTCPReader>& r, fakes::RtcpReader& bottom, std::shared_ptr<P>... p) {
    bottom.queue.push(rtcp::Packets{p...});
    std::vector<uint8_t> buf(1500);
    ASSERT_TRUE(testkit::run(io, r->read(buf, {})));
  }
};

TEST(StatsInterceptor, CountsRtpHeaderAndPayloadBytes) {
  StatsFixture f;
  auto bottom = std::make_shared<fakes::RtpReader>();
  // Stream info for SSRC 5 over a fake bottom reader; the wrapper is what counts the packets read.
  auto reader = testkit::run(f.io, f.stats->bind_remote_stream(fakes::stream_info(5), bottom));
  // The same SSRC again gets the same wrapper.
  EXPECT_EQ(testkit::run(f.io, f.stats->bind_remote_stream(fakes::stream_info(5), std::make_shared<fakes::RtpReader>())),
            reader);
  // The first packet's header is 12 fixed bytes plus two 4-byte CSRCs, which gives 20. The second
  // packet adds an 8-byte extension: a 4-byte extension header and a 3-byte element padded to 4,
  // which gives 28.
  auto p = fakes::rtp_packet(1, 0, 5, 100);
  p.header.csrc = {1, 2};
  bottom->queue.push(p);
  p.header.extension = true;
  p.header.extension_profile = rtp::kOneByteProfile;
  p.header.extensions = {{1, util::Bytes(std::vector<uint8_t>{1, 2})}};
  bottom->queue.push(p);
  std::vector<uint8_t> buf(1500);
  ASSERT_TRUE(testkit::run(f.io, reader->read(buf, {})));
  ASSERT_TRUE(testkit::run(f.io, reader->read(buf, {})));
  const auto s = f.inbound(5);
  EXPECT_EQ(s.packets_received, 2u);
  EXPECT_EQ(s.header_bytes_received, 20u + 28u);
  EXPECT_EQ(s.payload_bytes_received, 200u);
  EXPECT_EQ(s.last_packet_received_timestamp, f.clock->wall_now());

  // Outbound counting of writes on SSRC 6 through a fake writer.
  auto w = testkit::run(f.io, f.stats->bind_local_stream(fakes::stream_info(6), std::make_shared<fakes::RtpWriter>()));
  for (int i = 0; i < 250; ++i) ASSERT_TRUE(testkit::run(f.io, w->write(fakes::rtp_packet(i, 0, 6, 10), {})));
  EXPECT_EQ(f.outbound(6).packets_sent, 250u);  // more than the channel holds at once
}

TEST(StatsInterceptor, WrittenFeedbackIsCountedEvenWhenTheWriteFails) {
  StatsFixture f;
  struct FailingWriter final : interceptor::RTCPWriter {
    util::awaitable<interceptor::Result<size_t>> write(const rtcp::Packets&, const interceptor::Attributes&) override {
      co_return util::fail(interceptor::Error(interceptor::ErrorKind::ErrIoEOF));
    }
  };
  auto w = testkit::run(f.io, f.stats->bind_rtcp_writer(std::make_shared<FailingWriter>()));
  auto pli = std::make_shared<rtcp::PictureLossIndication>();
  pli->media_ssrc = 9;
  auto nack = std::make_shared<rtcp::TransportLayerNack>();
  nack->media_ssrc = 9;
  nack->nacks = {{100, 0x0005}};
  auto fir = std::make_shared<rtcp::FullIntraRequest>();
  // FIR entries carry their own SSRCs: two for 4 and one for 6. They count there, and not under
  // SSRC 9.
  fir->fir = {{4, 1}, {4, 2}, {6, 1}};
  // The write itself fails, yet every packet is still counted on the inbound record of the SSRC it
  // names.
  EXPECT_FALSE(testkit::run(f.io, w->write({pli, pli, nack, fir}, {})));
  const auto nine = f.inbound(9);
  EXPECT_EQ(nine.pli_count, 2u);
  // NACK of 100 with bitmask 0x0005 names packets 100, 101 and 103, so the count is per packet: 3.
  EXPECT_EQ(nine.nack_count, 3u);
  EXPECT_EQ(nine.fir_count, 0u);
  EXPECT_EQ(f.inbound(4).fir_count, 2u);
  EXPECT_EQ(f.inbound(6).fir_count, 1u);
}

TEST(StatsInterceptor, ReadReportsGiveRoundTripsAndRemoteCounts) {
  StatsFixture f;
  auto bottom = std::make_shared<fakes::RtcpReader>();
  auto reader = testkit::run(f.io, f.stats->bind_rtcp_reader(bottom));
  // Wall time 5 s after 1970: N = ((5 + 2,208,988,800) mod 65,536) x 65,536.
  const uint32_t now = static_cast<uint32_t>(((5 + 2'208'988'800ull) % 65'536) * 65'536);

  auto rr = std::make_shared<rtcp::ReceiverReport>();
  // Blocks are SSRC, fraction, lost, last sequence, jitter, last SR and delay. The block with
  // sequence 700 gives 5 s - 3 s... in units: now - (now - 3 s) - 1 s = 2 s round trip. The 650
  // block has delay 0.
  rr->reports = {{3, 10, 4, 700, 9, now - 3 * 65'536, 65'536}, {3, 20, 5, 650, 8, now - 3 * 65'536, 0}};
  f.read_rtcp(reader, *bottom, rr);
  auto out = f.outbound(3);
  EXPECT_EQ(out.remote_total_lost, 4u);  // the report with the highest sequence number is last
  EXPECT_EQ(out.remote_jitter, 9u);
  EXPECT_EQ(out.remote_round_trip_time, 2000.0);
  EXPECT_EQ(out.remote_round_trip_time_measurements, 1u);  // delay 0 gave none

  auto sr = std::make_shared<rtcp::SenderReport>();
  sr->ssrc = 7;
  sr->ntp_time = 1;
  sr->packet_count = 40;
  sr->octet_count = 4000;
  auto xr = std::make_shared<rtcp::ExtendedReport>();
  auto dlrr = std::make_unique<rtcp::DLRRReportBlock>();
  // SSRC 7: now - (now - 2 s) - 1 s gives a 1000 ms round trip on the inbound record. This works
  // even though the XR comes before the SR in the compound.
  dlrr->reports = {{7, now - 2 * 65'536, 65'536}, {8, now - 2 * 65'536, 65'536}};
  xr->reports.push_back(std::move(dlrr));
  f.read_rtcp(reader, *bottom, xr, sr);
  auto seven = f.inbound(7);
  EXPECT_EQ(seven.remote_reports_sent, 1u);
  EXPECT_EQ(seven.remote_packets_sent, 40u);
  EXPECT_EQ(seven.remote_bytes_sent, 4000u);
  EXPECT_EQ(seven.remote_round_trip_time, 1000.0);
  auto eight = f.inbound(8);  // a DLRR without a sender report of its SSRC
  EXPECT_EQ(eight.remote_reports_sent, 0u);
  EXPECT_FALSE(eight.remote_round_trip_time);

  // A written sender report sets the first sequence number of outbound stream 5.
  auto w = testkit::run(f.io, f.stats->bind_rtcp_writer(std::make_shared<fakes::RtcpWriter>()));
  auto mine = std::make_shared<rtcp::SenderReport>();
  // Of the two blocks for SSRC 5, 990 is the one taken as the first sequence number, as the
  // expected 98 below shows.
  mine->reports = {{5, 0, 0, 1000}, {5, 0, 0, 990}};
  ASSERT_TRUE(testkit::run(f.io, w->write({mine}, {})));
  auto back = std::make_shared<rtcp::ReceiverReport>();
  back->reports = {{5, 0, 2, 1089}};
  f.read_rtcp(reader, *bottom, back);
  EXPECT_EQ(f.outbound(5).remote_packets_received, 98u);  // 1089 + 1 - (2 + 990)
}

// The reader is bound for SSRC 5, but records are keyed by each packet's own SSRC, so packets of
// SSRC 6 read through it make a separate record.
TEST(StatsInterceptor, RecordsExpireAMinuteAfterTheirLastUpdate) {
  StatsFixture f;
  auto bottom = std::make_shared<fakes::RtpReader>();
  auto reader = testkit::run(f.io, f.stats->bind_remote_stream(fakes::stream_info(5), bottom));
  std::vector<uint8_t> buf(1500);
  auto read_one = [&](uint32_t ssrc) {
    bottom->queue.push(fakes::rtp_packet(1, 0, ssrc));
    ASSERT_TRUE(testkit::run(f.io, reader->read(buf, {})));
  };
  read_one(5);
  f.clock->advance(30s);
  read_one(6);
  f.clock->advance(31s);  // 5 was last updated 61 s ago, 6 31 s ago
  // No explicit cleanup call is made; the fetch alone no longer finds record 5.
  auto answer = testkit::run(f.io, f.stats->fetch_inbound_stats({5, 6}));
  EXPECT_FALSE(answer[0]);
  EXPECT_TRUE(answer[1]);
  read_one(5);  // starts again from zero
  EXPECT_EQ(f.inbound(5).packets_received, 1u);
}

}  // namespace
