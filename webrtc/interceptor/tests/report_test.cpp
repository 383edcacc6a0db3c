/*
 * Tests the receive-side statistics behind reception reports (loss, extended sequence numbers,
 * sequence restarts, the cap on cumulative loss, jitter), the NTP time helpers and the report
 * interceptors. The sender and receiver interceptors run on a virtual clock whose wall time starts
 * at the Unix epoch, and each report checked is taken from the fake RTCP writer after the first
 * tick. One test sets the wall clock back to show that reports take their intervals from the
 * clock's monotonic now(), not from wall time.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "interceptor/src/detail/ntp.hpp"
#include "interceptor/src/detail/reception_stats.hpp"
#include "interceptor/src/report/report.hpp"
#include "util/testkit/testkit.hpp"

namespace {

using interceptor::detail::ReceptionStats;
using namespace std::chrono_literals;

// One hour past the clock's zero, so arrival times are well away from it.
const util::Instant kT0 = util::Instant{} + 1h;

TEST(ReceptionStats, LossAndExtendedSequenceNumbers) {
  struct Case {
    const char* name;
    std::vector<uint16_t> seqs;
    uint8_t fraction_lost;
    uint32_t total_lost;
    uint32_t last_sequence_number;
  };
  const std::vector<Case> cases = {
      {"one lost of five", {1, 2, 4, 5}, 51, 1, 5},
      {"wrap", {65534, 65535, 0, 1}, 0, 0, 65537},
      {"wrap with a loss", {65534, 0, 1}, 64, 1, 65537},
      {"late packet fills the gap", {1, 2, 4, 5, 3}, 0, 0, 5},
      {"duplicates do not make loss negative", {1, 2, 2, 2, 3}, 0, 0, 3},
      // Far behind the newest: neither a wrap nor a restart.
      {"straggler", {10000, 10001, 5001}, 0, 0, 10001},
      // More than 128 lost within one interval still counts in full.
      {"300 lost in one interval", {0, 301}, 254, 300, 301},
      {"two thousand lost", {0, 1, 2001}, 255, 1999, 2001},
  };
  for (const auto& c : cases) {
    // Stream SSRC 9 at a 90 kHz clock rate.
    ReceptionStats s(9, 90000);
    // Each packet is recorded with its sequence number, an RTP timestamp and an arrival time.
    for (auto q : c.seqs) s.record(q, 0, kT0);
    const auto r = s.report(kT0);
    EXPECT_EQ(r.ssrc, 9u) << c.name;
    EXPECT_EQ(r.fraction_lost, c.fraction_lost) << c.name;
    EXPECT_EQ(r.total_lost, c.total_lost) << c.name;
    EXPECT_EQ(r.last_sequence_number, c.last_sequence_number) << c.name;
  }
}

TEST(ReceptionStats, FractionCoversOnlyTheInterval) {
  ReceptionStats s(9, 90000);
  for (uint16_t q : {1, 2, 4, 5}) s.record(q, 0, kT0);
  EXPECT_EQ(s.report(kT0).fraction_lost, 51);
  const auto quiet = s.report(kT0);
  // A report with nothing new since the last one has no loss in its interval, while the total
  // keeps the earlier loss.
  EXPECT_EQ(quiet.fraction_lost, 0);
  EXPECT_EQ(quiet.total_lost, 1u);
  for (uint16_t q : {6, 7, 8, 9}) s.record(q, 0, kT0);
  const auto clean = s.report(kT0);
  EXPECT_EQ(clean.fraction_lost, 0);
  EXPECT_EQ(clean.total_lost, 1u);
}

TEST(ReceptionStats, SequenceRestartAfterTwoPacketsOfANewRange) {
  ReceptionStats s(9, 90000);
  for (uint16_t q : {100, 101, 102}) s.record(q, 0, kT0);
  s.record(40000, 0, kT0);  // a lone jump is held back
  EXPECT_EQ(s.report(kT0).last_sequence_number, 102u);
  s.record(40001, 0, kT0);  // its successor confirms a new range
  s.record(40003, 0, kT0);
  const auto r = s.report(kT0);
  EXPECT_EQ(r.last_sequence_number, 40003u);
  // 40002 never arrived, so one loss counts in the new range; the last number has no wrap added.
  EXPECT_EQ(r.total_lost, 1u);
}

TEST(ReceptionStats, CumulativeLossStopsAtTheLargestPositive24BitValue) {
  ReceptionStats s(9, 90000);
  uint16_t seq = 0;
  for (int i = 0; i < 3000; ++i, seq = static_cast<uint16_t>(seq + 2999)) s.record(seq, 0, kT0);  // 2,998 lost per step
  // 2,999 steps of 2,998 lost make 8,991,002, above 0x7FFFFF = 8,388,607, so the total stops
  // there.
  EXPECT_EQ(s.report(kT0).total_lost, 0x7FFFFFu);
}

TEST(ReceptionStats, JitterOverTheModularTimestampDifference) {
  struct Case {
    uint32_t ts1, ts2;
  };
  // 3,000 ticks apart, arriving 30 ms apart at 90 kHz: D = 2,700 - 3,000 = -300, J = 300/16.
  for (const auto& c : std::vector<Case>{{0, 3000}, {4294966296u, 2000}}) {
    ReceptionStats s(9, 90000);
    s.record(1, c.ts1, kT0);
    s.record(2, c.ts2, kT0 + 30ms);
    // The second case starts at 2^32 − 1,000, so its step to 2,000 is also 3,000 ticks modulo 2^32
    // and must give the same jitter.
    EXPECT_DOUBLE_EQ(s.jitter(), 18.75) << c.ts1;
    // The report carries the jitter truncated to a whole number, 18.
    EXPECT_EQ(s.report(kT0).jitter, 18u);
  }
}

TEST(ReceptionStats, NeverReadStreamReportsZeros) {
  ReceptionStats s(9, 90000);
  const auto r = s.report(kT0);
  EXPECT_EQ(r, (rtcp::ReceptionReport{9, 0, 0, 0, 0, 0, 0}));
}

TEST(Ntp, TimeStamps) {
  const auto half = util::WallTime{} + 500ms;
  // The NTP seconds are the Unix seconds plus 2,208,988,800; 500 ms is half of the 32-bit
  // fraction, 2^31.
  EXPECT_EQ(interceptor::detail::ntp_time(half), (uint64_t{2'208'988'800} << 32) + (uint64_t{1} << 31));
  // A time 5 s before the Unix epoch yields the epoch's value rather than an earlier one.
  EXPECT_EQ(interceptor::detail::ntp_time(util::WallTime{} - 5s), uint64_t{2'208'988'800} << 32);
  // The compact form keeps the middle 32 bits of the 64-bit time.
  EXPECT_EQ(interceptor::detail::compact_ntp(0x0001'0002'0003'0004ull), 0x0002'0003u);
  // A compact duration counts 1/65,536 s, so 500 ms is 32,768.
  EXPECT_EQ(interceptor::detail::to_compact_duration(500ms), 32768u);
}

TEST(ReportBuilder, RefusesAZeroInterval) {
  for (bool receiver : {true, false}) {
    // true builds the receiver-report interceptor, false the sender-report one; both refuse a zero
    // interval.
    interceptor::ReportBuilder b(receiver);
    EXPECT_TRUE(b.build(""));
    b.interval = 0s;
    EXPECT_FALSE(b.build(""));
  }
}

struct ClockFixture {
  boost::asio::io_context io;
  // Wall time starts at 1970-01-01 00:00:00 UTC.
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>(io, util::WallTime{});
  std::shared_ptr<fakes::RtcpWriter> rtcp = std::make_shared<fakes::RtcpWriter>();
  // Builds a report interceptor on the fixture's clock.
  std::shared_ptr<interceptor::Interceptor> make(bool receiver) {
    interceptor::ReportBuilder b(receiver);
    b.clock = clock;
    return b.build("").value();
  }
};

TEST(SenderReports, RtpTimeFollowsTheClockAndSilentStreamsAreNotReported) {
  ClockFixture f;
  auto sr = f.make(false);
  auto bottom = std::make_shared<fakes::RtpWriter>();
  auto w = testkit::run(f.io, sr->bind_local_stream(fakes::stream_info(7), bottom));
  // Stream 8 is bound but never written, so no report is made for it.
  testkit::run(f.io, sr->bind_local_stream(fakes::stream_info(8), std::make_shared<fakes::RtpWriter>()));  // silent
  ASSERT_TRUE(testkit::run(f.io, w->write(fakes::rtp_packet(1, 1000, 7, 160), {})));
  f.clock->advance(500ms);
  testkit::run(f.io, sr->bind_rtcp_writer(f.rtcp));
  f.clock->settle();  // the first tick is due at once
  auto reports = f.rtcp->all<rtcp::SenderReport>();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].ssrc, 7u);
  // The RTP time is the packet's 1,000 plus 0.5 s at 90 kHz: 1,000 + 45,000 = 46,000.
  EXPECT_EQ(reports[0].rtp_time, 46'000u);
  // Wall time is 0.5 s past the Unix epoch.
  EXPECT_EQ(reports[0].ntp_time, (uint64_t{2'208'988'800} << 32) + (uint64_t{1} << 31));
  EXPECT_EQ(reports[0].packet_count, 1u);
  EXPECT_EQ(reports[0].octet_count, 160u);
  f.clock->advance(1s);
  EXPECT_EQ(f.rtcp->all<rtcp::SenderReport>().size(), 2u);  // reported again without new packets
  // One second later: 1,000 + 1.5 × 90,000 = 136,000.
  EXPECT_EQ(f.rtcp->all<rtcp::SenderReport>()[1].rtp_time, 136'000u);
  EXPECT_TRUE(testkit::run(f.io, sr->close()));
}

TEST(SenderReports, RtpTimeWrapsAndAFailedWriteStillCounts) {
  ClockFixture f;
  auto sr = f.make(false);
  auto bottom = std::make_shared<fakes::RtpWriter>();
  bottom->fail = true;
  // Clock rate 1 kHz, and the bottom writer fails every write.
  auto w = testkit::run(f.io, sr->bind_local_stream(fakes::stream_info(7, {}, 1000), bottom));
  EXPECT_FALSE(testkit::run(f.io, w->write(fakes::rtp_packet(1, 4'294'967'000u, 7, 10), {})));
  f.clock->advance(1s);  // 1,000 ticks at 1 kHz
  testkit::run(f.io, sr->bind_rtcp_writer(f.rtcp));
  f.clock->settle();
  auto reports = f.rtcp->all<rtcp::SenderReport>();
  ASSERT_EQ(reports.size(), 1u);
  // 4,294,967,000 + 1,000 = 4,294,968,000, which wraps modulo 2^32 to 704.
  EXPECT_EQ(reports[0].rtp_time, 704u);
  // The failed write is still counted as a sent packet.
  EXPECT_EQ(reports[0].packet_count, 1u);
  EXPECT_TRUE(testkit::run(f.io, sr->close()));
}

// Virtual time whose wall clock can be set back, as an administrator or NTP step would.
struct SteppedWallClock final : util::Clock {
  explicit SteppedWallClock(std::shared_ptr<util::VirtualClock> base) : base(std::move(base)) {}
  // Monotonic time and sleeps come from the base clock; only wall time is shifted by wall_offset.
  util::Instant now() const override { return base->now(); }
  util::WallTime wall_now() const override { return base->wall_now() + wall_offset; }
  util::awaitable<void> sleep_until(util::Instant d) override { return base->sleep_until(d); }
  std::shared_ptr<util::VirtualClock> base;
  util::Duration wall_offset{};
};

TEST(Reports, IntervalsIgnoreAWallClockSetBack) {
  ClockFixture f;
  auto stepped = std::make_shared<SteppedWallClock>(f.clock);
  interceptor::ReportBuilder sb(false), rb(true);
  sb.clock = rb.clock = stepped;
  auto sr = sb.build("").value();
  auto rr = rb.build("").value();
  auto w = testkit::run(f.io, sr->bind_local_stream(fakes::stream_info(7), std::make_shared<fakes::RtpWriter>()));
  ASSERT_TRUE(testkit::run(f.io, w->write(fakes::rtp_packet(1, 1000, 7), {})));
  auto rtcp_bottom = std::make_shared<fakes::RtcpReader>();
  testkit::run(f.io, rr->bind_remote_stream(fakes::stream_info(9), std::make_shared<fakes::RtpReader>()));
  auto rtcp_reader = testkit::run(f.io, rr->bind_rtcp_reader(rtcp_bottom));
  auto remote_sr = std::make_shared<rtcp::SenderReport>();
  remote_sr->ssrc = 9;
  // A sender report from stream 9, so the receiver has something to measure its delay from.
  rtcp_bottom->queue.push({remote_sr});
  std::vector<uint8_t> buf(1500);
  ASSERT_TRUE(testkit::run(f.io, rtcp_reader->read(buf, {})));

  // Wall time is set back an hour before the next 500 ms pass.
  stepped->wall_offset = -1h;
  f.clock->advance(500ms);
  testkit::run(f.io, sr->bind_rtcp_writer(f.rtcp));
  testkit::run(f.io, rr->bind_rtcp_writer(f.rtcp));
  f.clock->settle();
  ASSERT_EQ(f.rtcp->all<rtcp::SenderReport>().size(), 1u);
  // The RTP time still advances by exactly 500 ms, as if the wall clock had not moved.
  EXPECT_EQ(f.rtcp->all<rtcp::SenderReport>()[0].rtp_time, 46'000u);
  ASSERT_EQ(f.rtcp->all<rtcp::ReceiverReport>().size(), 1u);
  // The delay since the sender report is 500 ms (32,768), not a negative or huge value from the
  // wall-clock step.
  EXPECT_EQ(f.rtcp->all<rtcp::ReceiverReport>()[0].reports[0].delay, 32'768u);
  EXPECT_TRUE(testkit::run(f.io, sr->close()));
  EXPECT_TRUE(testkit::run(f.io, rr->close()));
}

TEST(ReceiverReports, DelaySinceTheSenderReportAndLoss) {
  ClockFixture f;
  auto rr = f.make(true);
  auto bottom = std::make_shared<fakes::RtpReader>();
  auto reader = testkit::run(f.io, rr->bind_remote_stream(fakes::stream_info(7), bottom));
  // Stream 8 is bound but never read, and is still reported, with zeros.
  testkit::run(f.io, rr->bind_remote_stream(fakes::stream_info(8), std::make_shared<fakes::RtpReader>()));
  auto rtcp_bottom = std::make_shared<fakes::RtcpReader>();
  auto rtcp_reader = testkit::run(f.io, rr->bind_rtcp_reader(rtcp_bottom));
  std::vector<uint8_t> buf(1500);
  for (uint16_t s : {1, 2, 4, 5}) {
    bottom->queue.push(fakes::rtp_packet(s, 0, 7));
    ASSERT_TRUE(testkit::run(f.io, reader->read(buf, {})));
  }
  // A sender report of the stream, and one of an SSRC nobody bound.
  auto sr = std::make_shared<rtcp::SenderReport>();
  sr->ssrc = 7;
  sr->ntp_time = 0x1234'5678'9ABC'DEF0ull;
  auto other = std::make_shared<rtcp::SenderReport>();
  other->ssrc = 99;
  // One datagram with the stream's sender report and one from SSRC 99, which is not bound and must
  // not change the reports.
  rtcp_bottom->queue.push({sr, other});
  ASSERT_TRUE(testkit::run(f.io, rtcp_reader->read(buf, {})));
  f.clock->advance(500ms);
  testkit::run(f.io, rr->bind_rtcp_writer(f.rtcp));
  f.clock->settle();
  auto reports = f.rtcp->all<rtcp::ReceiverReport>();
  ASSERT_EQ(reports.size(), 2u);
  // The two receiver reports may come in either order, so stream 7's is moved to the front.
  if (reports[0].reports[0].ssrc != 7) std::swap(reports[0], reports[1]);
  EXPECT_NE(reports[0].ssrc, reports[1].ssrc);  // each stream has its own sender SSRC
  // Loss of 3 as in the stats tests; the last sender report holds the middle 32 bits of its NTP
  // time, and the delay is 500 ms, 32,768.
  EXPECT_EQ(reports[0].reports[0], (rtcp::ReceptionReport{7, 51, 1, 5, 0, 0x5678'9ABCu, 32'768}));
  EXPECT_EQ(reports[1].reports[0], (rtcp::ReceptionReport{8, 0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(testkit::run(f.io, rr->close()));
  f.clock->advance(5s);
  EXPECT_EQ(f.rtcp->all<rtcp::ReceiverReport>().size(), 2u);  // nothing after close
}

}  // namespace
