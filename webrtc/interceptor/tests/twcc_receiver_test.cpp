/*
 * Tests the transport-wide congestion control receiver. It wraps a remote stream only when the
 * stream info maps the transport-cc URI to a usable ID. It records the arrival time of each
 * packet's two-byte transport sequence number. Once an RTCP writer is bound, a loop on the virtual
 * clock writes TransportLayerCc feedback, which appears after each 100 ms advance. WireRtcpWriter
 * marshals and parses that feedback, so the assertions see what a peer would decode.
 */
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "interceptor/src/twcc/receiver.hpp"
#include "rtcp/src/compound.hpp"
#include "rtcp/src/transport_layer_cc.hpp"
#include "util/testkit/testkit.hpp"

namespace {

using namespace std::chrono_literals;

// Feedback as the peer sees it: written to the wire and read back.
struct WireRtcpWriter final : interceptor::RTCPWriter {
  std::vector<rtcp::TransportLayerCc> feedback;
  // Each written packet must parse back as TransportLayerCc; any other type fails the test and is
  // not kept.
  util::awaitable<interceptor::Result<size_t>> write(const rtcp::Packets& p, const interceptor::Attributes&) override {
    auto bytes = rtcp::marshal(p);
    EXPECT_TRUE(bytes);
    auto back = rtcp::unmarshal(*bytes);
    EXPECT_TRUE(back);
    for (const auto& q : *back) {
      const auto* cc = q->as<rtcp::TransportLayerCc>();
      EXPECT_NE(cc, nullptr);
      if (cc) feedback.push_back(*cc);
    }
    co_return bytes->size();
  }
};

// Builds an RTP packet with sequence 0 and SSRC 5 carrying one one-byte-profile element. The
// default ID 3 matches the fixture's mapping.
rtp::Packet with_twcc(std::vector<uint8_t> ext_payload, uint8_t id = 3) {
  auto p = fakes::rtp_packet(0, 0, 5);
  p.header.extension = true;
  p.header.extension_profile = rtp::kOneByteProfile;
  p.header.extensions.push_back({id, util::Bytes(std::move(ext_payload))});
  return p;
}
// Big-endian: 258 becomes {0x01, 0x02}.
rtp::Packet with_twcc_seq(uint16_t seq) {
  return with_twcc({static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)});
}

struct TwccFixture {
  boost::asio::io_context io;
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>(io);
  std::shared_ptr<interceptor::Interceptor> twcc;
  std::shared_ptr<fakes::RtpReader> bottom = std::make_shared<fakes::RtpReader>();
  std::shared_ptr<interceptor::RTPReader> reader;
  std::shared_ptr<WireRtcpWriter> rtcp = std::make_shared<WireRtcpWriter>();

  TwccFixture() {
    interceptor::TwccReceiverBuilder b;
    b.clock = clock;
    twcc = b.build("").value();
    auto info = fakes::stream_info(5);
    // The MID extension at ID 1 sits beside transport-cc at 3, so the interceptor must pick its
    // own ID from the list.
    info.header_extensions = {{"urn:ietf:params:rtp-hdrext:sdes:mid", 1}, {std::string(interceptor::kTransportCcUri), 3}};
    reader = testkit::run(io, twcc->bind_remote_stream(info, bottom));
  }
  ~TwccFixture() { EXPECT_TRUE(testkit::run(io, twcc->close())); }
  // Pushes one packet below the wrapper and reads it back up through it.
  interceptor::Result<std::pair<rtp::Packet, interceptor::Attributes>> read(rtp::Packet p) {
    bottom->queue.push(std::move(p));
    std::vector<uint8_t> buf(1500);
    return testkit::run(io, reader->read(buf, {}));
  }
};

TEST(TwccReceiver, StreamsWithoutTheExtensionAreNotServed) {
  TwccFixture f;
  EXPECT_NE(f.reader, f.bottom);
  for (int64_t id : {0, 256}) {  // only the low 8 bits of the ID count
    auto info = fakes::stream_info(6);
    info.header_extensions = {{std::string(interceptor::kTransportCcUri), id}};
    auto plain = std::make_shared<fakes::RtpReader>();
    // With 256 the low byte is 0, the same as ID 0, and then the bottom reader comes back
    // unwrapped.
    EXPECT_EQ(testkit::run(f.io, f.twcc->bind_remote_stream(info, plain)), plain) << id;
  }
  auto plain = std::make_shared<fakes::RtpReader>();
  EXPECT_EQ(testkit::run(f.io, f.twcc->bind_remote_stream(fakes::stream_info(7), plain)), plain);
}

TEST(TwccReceiver, FeedbackReadsBackThroughTheRtcpParser) {
  TwccFixture f;
  testkit::run(f.io, f.twcc->bind_rtcp_writer(f.rtcp));
  f.clock->settle();
  f.clock->advance(10ms);
  // Arrivals land at 10, 11 and 13 ms on the virtual clock.
  EXPECT_TRUE(f.read(with_twcc({0x01, 0x02})));  // number 258
  f.clock->advance(1ms);
  EXPECT_TRUE(f.read(with_twcc_seq(259)));
  EXPECT_TRUE(f.read(fakes::rtp_packet(9, 0, 5)));  // no extension: no event
  f.clock->advance(2ms);
  EXPECT_TRUE(f.read(with_twcc_seq(261)));
  // One 100 ms advance produces exactly one feedback packet, covering 258 to 261.
  f.clock->advance(100ms);
  ASSERT_EQ(f.rtcp->feedback.size(), 1u);
  const auto& fb = f.rtcp->feedback[0];
  EXPECT_EQ(fb.media_ssrc, 5u);
  EXPECT_EQ(fb.fb_pkt_count, 0);
  EXPECT_EQ(fb.base_sequence_number, 258);
  // Four statuses cover 258..261, including the missing 260, but only the three received packets
  // get deltas.
  EXPECT_EQ(fb.packet_status_count, 4);
  // The first arrival at 10 ms is still inside the first 64 ms reference-time step.
  EXPECT_EQ(fb.reference_time, 0u);
  ASSERT_EQ(fb.recv_deltas.size(), 3u);
  // Arrivals at 10, 11 and 13 ms after the start; deltas in the wire's 250 us units.
  EXPECT_EQ(fb.recv_deltas[0].delta, 10'000);
  EXPECT_EQ(fb.recv_deltas[1].delta, 1'000);
  EXPECT_EQ(fb.recv_deltas[2].delta, 2'000);
}

TEST(TwccReceiver, ShortElementIsIgnoredAndThePacketKept) {
  TwccFixture f;
  testkit::run(f.io, f.twcc->bind_rtcp_writer(f.rtcp));
  // One byte cannot hold the two-byte number, so no arrival is recorded, yet the read still
  // succeeds with the packet intact.
  auto r = f.read(with_twcc({0x07}, 3));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.header.sequence_number, 0);
  EXPECT_TRUE(f.read(with_twcc_seq(1)));
  EXPECT_TRUE(f.read(with_twcc_seq(2)));
  f.clock->advance(100ms);
  ASSERT_EQ(f.rtcp->feedback.size(), 1u);
  EXPECT_EQ(f.rtcp->feedback[0].base_sequence_number, 1);  // nothing of the short one
}

TEST(TwccReceiver, SecondWriterBindLeavesTheRunningRecorderAlone) {
  TwccFixture f;
  testkit::run(f.io, f.twcc->bind_rtcp_writer(f.rtcp));
  f.clock->settle();
  EXPECT_TRUE(f.read(with_twcc_seq(1)));
  EXPECT_TRUE(f.read(with_twcc_seq(2)));
  f.clock->advance(100ms);
  // Packet 3 arrives after the first feedback, so it belongs to the second one.
  EXPECT_TRUE(f.read(with_twcc_seq(3)));
  f.clock->settle();
  auto second = std::make_shared<WireRtcpWriter>();
  // The loop started by the first bind keeps writing to the first writer; the second writer
  // receives nothing.
  testkit::run(f.io, f.twcc->bind_rtcp_writer(second));
  f.clock->settle();
  EXPECT_TRUE(f.read(with_twcc_seq(4)));
  f.clock->advance(100ms);
  EXPECT_TRUE(second->feedback.empty());
  ASSERT_EQ(f.rtcp->feedback.size(), 2u);
  // Counter 1 and the same sender SSRC show that the same loop is still running.
  EXPECT_EQ(f.rtcp->feedback[1].fb_pkt_count, 1);  // not restarted
  EXPECT_EQ(f.rtcp->feedback[1].sender_ssrc, f.rtcp->feedback[0].sender_ssrc);
  EXPECT_EQ(f.rtcp->feedback[1].base_sequence_number, 3);  // packet 3 was kept
}

TEST(TwccReceiver, ReadsNeverWaitWithoutARunningLoop) {
  TwccFixture f;
  // No loop yet: far more packets than the event queue holds are read without waiting.
  for (uint16_t s = 0; s < 600; ++s) ASSERT_TRUE(f.read(with_twcc_seq(s)));
  testkit::run(f.io, f.twcc->bind_rtcp_writer(f.rtcp));
  f.clock->advance(100ms);
  ASSERT_FALSE(f.rtcp->feedback.empty());
  EXPECT_EQ(f.rtcp->feedback[0].base_sequence_number, 0);  // the queued ones are reported
  // After close, reads still succeed and are returned without waiting on a loop.
  EXPECT_TRUE(testkit::run(f.io, f.twcc->close()));
  for (uint16_t s = 600; s < 1200; ++s) ASSERT_TRUE(f.read(with_twcc_seq(s)));
}

TEST(TwccBuilder, RefusesAZeroInterval) {
  interceptor::TwccReceiverBuilder b;
  b.interval = 0ms;
  // With a zero interval, build returns an error instead of an interceptor.
  EXPECT_FALSE(b.build(""));
}

}  // namespace
