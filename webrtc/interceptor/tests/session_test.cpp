// Two peers, each with the default interceptors and the statistics interceptor, over an
// in-memory link that loses a share of the media: lost packets come back through NACKs, and the
// reports and feedback of each side reach the other.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "fakes.hpp"
#include "interceptor/src/chain.hpp"
#include "interceptor/src/nack/generator.hpp"
#include "interceptor/src/nack/responder.hpp"
#include "interceptor/src/report/report.hpp"
#include "interceptor/src/stats/stats.hpp"
#include "interceptor/src/twcc/receiver.hpp"
#include "rtcp/src/compound.hpp"
#include "rtcp/src/transport_layer_cc.hpp"
#include "util/testkit/testkit.hpp"

namespace {

using interceptor::Attributes;
using interceptor::Result;
using util::awaitable;
using namespace std::chrono_literals;

// SSRC of the single media stream; it is used in the stream info, in every packet and in the stats
// queries.
constexpr uint32_t kSsrc = 4242;
// Header extension ID bound to the transport-cc URI in the stream info and written into each
// packet.
constexpr uint8_t kTwccId = 3;

// RTP and RTCP share one connection. A second byte from 192 to 223 is read as an RTCP packet type,
// and anything else, including data shorter than two bytes, is treated as RTP.
bool is_rtcp(std::span<const uint8_t> d) { return d.size() >= 2 && d[1] >= 192 && d[1] <= 223; }

// One end of the link: writes RTP and RTCP to it, and sorts what arrives into RTP and RTCP.
struct Peer {
  std::shared_ptr<util::Conn> conn;
  // demux fills the queues of these two readers, which are the bottoms of the remote stream and
  // RTCP reader bindings.
  std::shared_ptr<fakes::RtpReader> rtp_in = std::make_shared<fakes::RtpReader>();
  std::shared_ptr<fakes::RtcpReader> rtcp_in = std::make_shared<fakes::RtcpReader>();
  // The five built interceptors are added first and the statistics interceptor last.
  std::shared_ptr<interceptor::Chain> chain = std::make_shared<interceptor::Chain>();
  std::shared_ptr<interceptor::StatsInterceptor> stats;
  // Counts TransportLayerCc packets among the RTCP that demux parses.
  size_t feedback_received = 0;

  // Bottom of the local stream: sends the marshaled packet on the link and reports its size as
  // bytes written.
  struct RtpOut final : interceptor::RTPWriter {
    std::shared_ptr<util::Conn> conn;
    awaitable<Result<size_t>> write(const rtp::Packet& p, const Attributes&) override {
      auto b = p.marshal().value();
      co_await conn->send(b);
      co_return b.size();
    }
  };
  struct RtcpOut final : interceptor::RTCPWriter {
    std::shared_ptr<util::Conn> conn;
    awaitable<Result<size_t>> write(const rtcp::Packets& p, const Attributes&) override {
      auto b = rtcp::marshal(p).value();
      co_await conn->send(b);
      co_return b.size();
    }
  };

  // All interceptors share the one virtual clock, so their timers fire only when the test advances
  // it.
  Peer(boost::asio::io_context& io, std::shared_ptr<util::Clock> clock, std::shared_ptr<util::Conn> c) : conn(std::move(c)) {
    auto nack_gen = std::make_unique<interceptor::NackGeneratorBuilder>();
    nack_gen->clock = clock;
    auto rr = std::make_unique<interceptor::ReportBuilder>(true);
    auto sr = std::make_unique<interceptor::ReportBuilder>(false);
    // Chained assignment gives both report interceptors the same clock.
    rr->clock = sr->clock = clock;
    auto twcc = std::make_unique<interceptor::TwccReceiverBuilder>();
    twcc->clock = clock;
    std::vector<std::unique_ptr<interceptor::InterceptorBuilder>> builders;
    builders.push_back(std::make_unique<interceptor::NackResponderBuilder>());
    builders.push_back(std::move(nack_gen));
    builders.push_back(std::move(rr));
    builders.push_back(std::move(sr));
    builders.push_back(std::move(twcc));
    for (auto& b : builders) chain->add(b->build("").value());
    stats = interceptor::StatsInterceptor::create(io.get_executor(), clock);
    chain->add(stats);
  }

  // Runs until recv yields no value, then closes both queues. The closed queues end the reads
  // above, which is what lets the receiving task finish at the end of the test.
  awaitable<void> demux() {
    std::vector<uint8_t> buf(1500);
    while (true) {
      auto n = co_await conn->recv(buf);
      if (!n) break;
      // The receive buffer is reused on the next recv, so the first n bytes are copied out first.
      auto bytes = util::Bytes::copy_from(std::span<const uint8_t>(buf).first(*n));
      if (is_rtcp(bytes)) {
        auto packets = rtcp::unmarshal(bytes).value();
        // The bool converts to 0 or 1, so each TransportLayerCc packet in the compound adds one.
        for (const auto& p : packets) feedback_received += p->as<rtcp::TransportLayerCc>() != nullptr;
        rtcp_in->queue.push(std::move(packets));
      } else {
        rtp_in->queue.push(rtp::Packet::unmarshal(bytes).value());
      }
    }
    rtp_in->queue.close();
    rtcp_in->queue.close();
  }
};

// Keeps reading RTCP through the chain so its interceptors see the incoming reports; the content
// is discarded. The loop ends when a read fails.
awaitable<void> drain_rtcp(std::shared_ptr<interceptor::RTCPReader> r) {
  std::vector<uint8_t> buf(1500);
  const Attributes none;
  while (co_await r->read(buf, none)) {
  }
}

TEST(DefaultSession, LossIsRepairedAndReportsFlowBothWays) {
  boost::asio::io_context io;
  // Time moves only through advance; wall time starts 50 years of 365 days after the zero
  // WallTime.
  auto clock = std::make_shared<util::VirtualClock>(io, util::WallTime{} + std::chrono::hours(24 * 365 * 50));
  constexpr uint16_t kCount = 300;
  // Keyed by sequence number; a retransmission carries the same number and can be dropped again,
  // which bumps the count.
  std::map<uint16_t, int> dropped;
  // The fixed seed makes the loss pattern the same on every run.
  std::mt19937_64 rng(7);
  testkit::LinkProfile a_to_b;
  a_to_b.delay = 10ms;
  // Returning true passes the packet. The sequence number comes from bytes 2 and 3, big-endian.
  // About one RTP packet in ten is dropped, but the last one always passes, so the receiver gets a
  // packet after every gap.
  a_to_b.filter = [&](std::span<const uint8_t> d) {
    if (is_rtcp(d)) return true;
    const auto seq = static_cast<uint16_t>(d[2] << 8 | d[3]);
    if (seq == kCount - 1 || std::uniform_real_distribution<double>(0, 1)(rng) >= 0.1) return true;
    ++dropped[seq];
    return false;
  };
  // No filter is set on the return direction, so the reports and feedback from B travel with only
  // the 10 ms delay.
  testkit::LinkProfile b_to_a;
  b_to_a.delay = 10ms;
  auto link = testkit::pipe(io.get_executor(), clock, a_to_b, b_to_a);
  Peer a(io, clock, link.a), b(io, clock, link.b);

  // Negotiating NACK and transport-cc feedback for the stream lets the NACK and TWCC interceptors
  // act on it.
  interceptor::StreamInfo info = fakes::stream_info(kSsrc, {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}});
  info.header_extensions = {{std::string(interceptor::kTransportCcUri), kTwccId}};
  auto rtp_out = std::make_shared<Peer::RtpOut>();
  rtp_out->conn = link.a;
  auto writer = testkit::run(io, a.chain->bind_local_stream(info, rtp_out));
  auto reader = testkit::run(io, b.chain->bind_remote_stream(info, b.rtp_in));
  // Each peer gets its own RTCP writer, so reports, NACKs and feedback leave on that peer's link
  // end.
  for (Peer* p : {&a, &b}) {
    auto out = std::make_shared<Peer::RtcpOut>();
    out->conn = p->conn;
    testkit::run(io, p->chain->bind_rtcp_writer(out));
  }
  auto a_rtcp = testkit::run(io, a.chain->bind_rtcp_reader(a.rtcp_in));
  auto b_rtcp = testkit::run(io, b.chain->bind_rtcp_reader(b.rtcp_in));
  testkit::spawn(io, a.demux());
  testkit::spawn(io, b.demux());
  testkit::spawn(io, drain_rtcp(a_rtcp));
  testkit::spawn(io, drain_rtcp(b_rtcp));
  std::map<uint16_t, int> arrived;
  // Counts each sequence number delivered up through B's chain; the loop ends when a read fails
  // after the queues close.
  auto receiving = testkit::spawn(io, [&]() -> awaitable<void> {
    std::vector<uint8_t> buf(1500);
    const Attributes none;
    while (auto r = co_await reader->read(buf, none)) ++arrived[r->first.header.sequence_number];
  });

  for (uint16_t s = 0; s < kCount; ++s) {
    auto p = fakes::rtp_packet(s, s * 3000u, kSsrc, 200);
    p.header.extension = true;
    p.header.extension_profile = rtp::kOneByteProfile;
    // The two-byte transport-wide number is s, big-endian, the same as the RTP sequence number.
    p.header.extensions = {{kTwccId, util::Bytes(std::vector<uint8_t>{static_cast<uint8_t>(s >> 8), static_cast<uint8_t>(s)})}};
    ASSERT_TRUE(testkit::run(io, writer->write(p, {})));
    // 33 ms between packets; advancing the clock runs every timer that falls due.
    clock->advance(33ms);
  }
  // The extra 3 s leaves room for NACK rounds, retransmissions and the final reports.
  clock->advance(3s);

  // Guards that this seed really dropped something; otherwise the repair check below would prove
  // nothing.
  ASSERT_FALSE(dropped.empty());
  // Every number arrives exactly once: no loss is left, and no duplicate is counted.
  for (uint16_t s = 0; s < kCount; ++s) ASSERT_EQ(arrived[s], 1) << s;

  auto out = testkit::run(io, a.stats->fetch_outbound_stats({kSsrc}))[0].value();
  // Equals kCount, so retransmissions are not counted here.
  EXPECT_EQ(out.packets_sent, kCount);
  EXPECT_EQ(out.remote_total_lost, 0u);  // every loss was repaired before the last report
  ASSERT_TRUE(out.remote_round_trip_time);
  EXPECT_NEAR(*out.remote_round_trip_time, 20.0, 1.0);  // 10 ms each way
  EXPECT_GT(out.remote_round_trip_time_measurements, 0u);
  EXPECT_GT(a.feedback_received, 0u);

  auto in = testkit::run(io, b.stats->fetch_inbound_stats({kSsrc}))[0].value();
  // Each number counts once here, the same as in the arrival check.
  EXPECT_EQ(in.packets_received, kCount);
  // The generator's NACKs go to the writer below the statistics interceptor, unseen by it.
  EXPECT_EQ(in.nack_count, 0u);
  EXPECT_GT(in.remote_reports_sent, 0u);
  // Taken from A's sender reports, which report all kCount packets.
  EXPECT_EQ(in.remote_packets_sent, kCount);

  // Closing both link ends stops the demux loops, which closes the queues and ends the reading
  // tasks.
  testkit::run(io, link.a->close());
  testkit::run(io, link.b->close());
  EXPECT_TRUE(testkit::run(io, a.chain->close()));
  EXPECT_TRUE(testkit::run(io, b.chain->close()));
  // Gives the ending tasks time to finish before the done flag is checked.
  clock->advance(100ms);
  EXPECT_TRUE(receiving->done);
}

}  // namespace
