/*
 * Tests the NACK parts: the receive log that finds missing sequence numbers, the packing of
 * missing numbers into NACK pairs, the send buffer that keeps packets for resending, the limits
 * the builders accept, and the generator and responder interceptors driven through fake readers
 * and writers on a virtual clock. The last test joins a responder and a generator over a link that
 * drops datagrams and checks that each lost packet is resent exactly as often as it was lost and
 * arrives exactly once.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "fakes.hpp"
#include "interceptor/src/chain.hpp"
#include "interceptor/src/detail/nack_log.hpp"
#include "interceptor/src/nack/generator.hpp"
#include "interceptor/src/nack/responder.hpp"
#include "rtcp/src/compound.hpp"
#include "util/testkit/testkit.hpp"

namespace {

using interceptor::detail::ReceiveLog;
using interceptor::detail::SendBuffer;
using util::awaitable;
using namespace std::chrono_literals;

// Plain "nack" feedback with an empty parameter, the only kind the interceptors serve.
const std::vector<interceptor::RTCPFeedback> kNack = {{"nack", ""}};

TEST(NackReceiveLog, MissingNumbersAfterEachSequence) {
  struct Case {
    const char* name;
    // The log covers 64 << exponent numbers: 7 gives 8,192 and 0 gives 64.
    uint8_t exponent;
    std::vector<uint16_t> received;
    // missing() looks only as far as the newest number minus skip_last: with 5 newest, 2 reaches 3
    // and reports it, 3 stops at 2.
    uint16_t skip_last;
    std::vector<uint16_t> missing;
    // The highest number up to which every packet has arrived.
    uint16_t last_consecutive;
  };
  const std::vector<Case> cases = {
      {"one gap", 7, {1, 2, 4, 5}, 0, {3}, 2},
      {"gap filled by a late packet", 7, {1, 2, 4, 5, 3}, 0, {}, 5},
      {"skip_last 2 still covers the gap", 7, {1, 2, 4, 5}, 2, {3}, 2},
      {"skip_last 3 leaves it out", 7, {1, 2, 4, 5}, 3, {}, 2},
      {"a late packet other than the next only marks", 7, {1, 2, 5, 6, 4}, 0, {3}, 2},
      {"duplicate of the newest changes nothing", 7, {1, 3, 3}, 0, {2}, 1},
      {"across the wrap", 7, {65532, 65533, 1, 2}, 0, {65534, 65535, 0}, 65533},
      // Window of 64 numbers: a jump of 100 moves last_consecutive to 100 - 64 = 36, then
      // advance stops at once since 37 was cleared.
      {"jump beyond the window", 0, {0, 100}, 0, [] {
         std::vector<uint16_t> v;
         for (uint16_t i = 37; i < 100; ++i) v.push_back(i);
         return v;
       }(), 36},
  };
  for (const auto& c : cases) {
    ReceiveLog log(c.exponent);
    for (auto s : c.received) log.add(s);
    // The case name is printed with a failing check so the failing case can be found.
    EXPECT_EQ(log.missing(c.skip_last), c.missing) << c.name;
    EXPECT_EQ(log.last_consecutive(), c.last_consecutive) << c.name;
  }
}

TEST(NackReceiveLog, PositionsReusedAfterAWindowAreCleared) {
  ReceiveLog log(0);  // 64 numbers
  for (uint16_t s = 0; s < 64; ++s) log.add(s);
  log.add(66);  // 64 and 65 reuse the positions of 0 and 1, which were marked
  // 64 and 65 are still reported missing, even though their positions held marks from 0 and 1.
  EXPECT_EQ(log.missing(0), (std::vector<uint16_t>{64, 65}));
}

TEST(NackPairs, FromMissingNumbers) {
  struct Case {
    std::vector<uint16_t> missing;
    // A pair names one missing number, and bit i of its mask stands for that number plus i + 1:
    // for 10, 11 is bit 0 and 13 bit 2, so the mask is 0x0005; 26 is bit 15 (0x8000); 27 is too
    // far and starts a new pair. Numbers after 65535 start a pair of their own, while 65535 still
    // joins 65530 as bit 4 (0x0010).
    std::vector<rtcp::NackPair> pairs;
  };
  const std::vector<Case> cases = {
      {{3}, {{3, 0}}},
      {{10, 11, 13, 27}, {{10, 0x0005}, {27, 0}}},
      {{10, 26}, {{10, 0x8000}}},
      {{10, 27}, {{10, 0}, {27, 0}}},
      {{65534, 65535, 0, 1}, {{65534, 0x0001}, {0, 0x0001}}},
      {{65530, 65535}, {{65530, 0x0010}}},
  };
  for (const auto& c : cases) EXPECT_EQ(interceptor::detail::nack_pairs(c.missing), c.pairs) << c.missing.front();
}

TEST(NackSendBuffer, KeepsWhatANackCanAskFor) {
  struct Case {
    const char* name;
    uint8_t exponent;
    // The buffer keeps 1 << exponent packets: 13 gives 8,192 and 2 gives 4.
    std::vector<uint16_t> written;
    std::vector<uint16_t> asked;
    std::vector<uint16_t> found;
  };
  std::vector<uint16_t> upto9000;
  for (uint16_t s = 0; s <= 9000; ++s) upto9000.push_back(s);
  const std::vector<Case> cases = {
      {"100 to 110", 13, {100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110}, {100, 101, 102}, {100, 101, 102}},
      {"skipped numbers hold nothing", 13, {10, 11, 15}, {12, 13, 14, 15}, {15}},
      {"reach of 8192", 13, upto9000, {808, 809, 9000, 9001}, {809, 9000}},
      {"wrap", 13, {65535, 0, 1, 2, 3, 4, 5}, {65535, 0}, {65535, 0}},
      // A late write of an older number does not move the newest mark back.
      {"late write", 13, {100, 90}, {90, 95, 100}, {90, 100}},
      {"late write beyond reach is dropped", 2, {100, 90}, {90, 100}, {100}},
  };
  for (const auto& c : cases) {
    SendBuffer b(c.exponent);
    for (auto s : c.written) b.add(fakes::rtp_packet(s));
    std::vector<uint16_t> found;
    for (auto s : c.asked)
      if (auto p = b.get(s)) {
        // A packet found for a number must carry exactly that number, not one left from an earlier
        // window.
        EXPECT_EQ(p->header.sequence_number, s) << c.name;
        found.push_back(s);
      }
    EXPECT_EQ(found, c.found) << c.name;
  }
}

TEST(NackSendBuffer, SameNumberTwiceKeepsTheFirstCopy) {
  SendBuffer b(13);
  b.add(fakes::rtp_packet(7, 0, 1, 3));
  b.add(fakes::rtp_packet(7, 0, 1, 5));
  // The second add with number 7 is ignored, so the 3-byte copy stays.
  EXPECT_EQ(b.get(7)->payload.size(), 3u);
}

TEST(NackBuilders, RefuseSettingsThatCannotWork) {
  interceptor::NackGeneratorBuilder g;
  EXPECT_TRUE(g.build(""));
  g.receive_log_exponent = 9;
  EXPECT_TRUE(g.build(""));
  g.receive_log_exponent = 10;  // 2^16 positions: the 16-bit size would be 0
  EXPECT_FALSE(g.build(""));
  // Back to the default exponent, so only the interval is wrong in the next build.
  g.receive_log_exponent.reset();
  g.interval = 0ms;
  EXPECT_FALSE(g.build(""));

  interceptor::NackResponderBuilder r;
  // 15 is the largest exponent the responder accepts; 16 is refused with the buffer-size error.
  r.send_buffer_exponent = 15;
  EXPECT_TRUE(r.build(""));
  r.send_buffer_exponent = 16;
  auto refused = r.build("");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Invalid buffer size");
}

struct GeneratorFixture {
  boost::asio::io_context io;
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>(io);
  std::shared_ptr<interceptor::Interceptor> gen;
  std::shared_ptr<fakes::RtpReader> bottom = std::make_shared<fakes::RtpReader>();
  std::shared_ptr<interceptor::RTPReader> reader;
  std::shared_ptr<fakes::RtcpWriter> rtcp = std::make_shared<fakes::RtcpWriter>();

  // Builds a generator on the virtual clock and binds remote stream 5 over the fake reader; reader
  // is what the generator returned.
  explicit GeneratorFixture(std::vector<interceptor::RTCPFeedback> fb = kNack) {
    interceptor::NackGeneratorBuilder b;
    b.clock = clock;
    gen = b.build("").value();
    reader = testkit::run(io, gen->bind_remote_stream(fakes::stream_info(5, std::move(fb)), bottom));
  }
  // Closes again at teardown, so a test that already closed the generator relies on a second close
  // succeeding.
  ~GeneratorFixture() { EXPECT_TRUE(testkit::run(io, gen->close())); }
  // Queues every number first, then reads once per packet, so the generator sees each one through
  // its reader.
  void receive(std::initializer_list<uint16_t> seqs) {
    for (auto s : seqs) bottom->queue.push(fakes::rtp_packet(s));
    for (size_t i = 0; i < seqs.size(); ++i) {
      std::vector<uint8_t> buf(1500);
      ASSERT_TRUE(testkit::run(io, reader->read(buf, {})));
    }
  }
};

TEST(NackGenerator, NacksTheGapEveryPassUntilItArrives) {
  GeneratorFixture f;
  f.receive({1, 2, 4, 5});
  // Binding the RTCP writer starts the generator's send loop.
  testkit::run(f.io, f.gen->bind_rtcp_writer(f.rtcp));
  f.clock->settle();  // the first tick is due at once
  auto nacks = f.rtcp->all<rtcp::TransportLayerNack>();
  ASSERT_EQ(nacks.size(), 1u);
  EXPECT_EQ(nacks[0].media_ssrc, 5u);
  // Only 3 is missing, so one pair with an empty mask.
  EXPECT_EQ(nacks[0].nacks, (std::vector<rtcp::NackPair>{{3, 0}}));
  f.clock->advance(100ms);
  // 100 ms later the still-missing 3 is asked for again.
  EXPECT_EQ(f.rtcp->all<rtcp::TransportLayerNack>().size(), 2u);
  // The sender SSRC stays the same from one tick to the next.
  EXPECT_EQ(f.rtcp->all<rtcp::TransportLayerNack>()[1].sender_ssrc, nacks[0].sender_ssrc);
  f.receive({3});
  f.clock->advance(300ms);
  // Once 3 has arrived, later ticks find nothing to ask for and send no NACK.
  EXPECT_EQ(f.rtcp->all<rtcp::TransportLayerNack>().size(), 2u);
  EXPECT_TRUE(testkit::run(f.io, f.gen->close()));
}

TEST(NackGenerator, StreamWithoutPlainNackIsNotServed) {
  GeneratorFixture f(std::vector<interceptor::RTCPFeedback>{{"nack", "pli"}});
  // Feedback "nack" with parameter "pli" is not plain NACK, so the bind returns the given reader
  // unwrapped.
  EXPECT_EQ(f.reader, f.bottom);
}

TEST(NackGenerator, MoreThan253PairsAreSplitAcrossPackets) {
  GeneratorFixture f;
  f.receive({0, 17 * 300});  // 300 pairs of 17 missing numbers each (the last one short)
  testkit::run(f.io, f.gen->bind_rtcp_writer(f.rtcp));
  f.clock->settle();
  auto nacks = f.rtcp->all<rtcp::TransportLayerNack>();
  ASSERT_EQ(nacks.size(), 2u);
  // 1 to 5,099 are missing; at 17 numbers per pair that makes 300 pairs, which go out as 253 in
  // the first packet and 47 in the second.
  EXPECT_EQ(nacks[0].nacks.size(), 253u);
  EXPECT_EQ(nacks[1].nacks.size(), 47u);
  // Each split packet still marshals.
  for (const auto& n : nacks) EXPECT_TRUE(n.marshal());
  // The last pair starts at 17 × 299 + 1 = 5,084 and covers 5,084 to 5,099: sixteen numbers, so
  // fifteen mask bits, 0x7FFF.
  EXPECT_EQ(nacks[1].nacks.back(), (rtcp::NackPair{17 * 299 + 1, 0x7FFF}));
}

TEST(NackGenerator, OneLoopForTwoWritersAndCloseWaitsForIt) {
  GeneratorFixture f;
  f.receive({1, 3});
  auto second = std::make_shared<fakes::RtcpWriter>();
  testkit::run(f.io, f.gen->bind_rtcp_writer(f.rtcp));
  // A second writer bind does not start a second loop.
  testkit::run(f.io, f.gen->bind_rtcp_writer(second));
  f.clock->advance(250ms);
  EXPECT_EQ(f.rtcp->written.size() + second->written.size(), 3u);  // ticks at 0, 100, 200
  // All three packets went to just one of the two writers.
  EXPECT_TRUE(f.rtcp->written.empty() || second->written.empty());
  // Spawned rather than run, so the clock can be settled while close waits for the loop to end.
  auto closing = testkit::spawn(f.io, f.gen->close());
  f.clock->settle();
  ASSERT_TRUE(closing->done);
  EXPECT_EQ(f.clock->pending(), 0u);  // the loop's sleep is gone with it
  // After close a writer bind starts nothing.
  auto third = std::make_shared<fakes::RtcpWriter>();
  testkit::run(f.io, f.gen->bind_rtcp_writer(third));
  f.clock->advance(1s);
  EXPECT_TRUE(third->written.empty());
}

struct ResponderFixture {
  boost::asio::io_context io;
  // A responder with default settings, serving stream 5 through the fake writer and reading RTCP
  // through the fake reader.
  std::shared_ptr<interceptor::Interceptor> resp = interceptor::NackResponderBuilder().build("").value();
  std::shared_ptr<fakes::RtpWriter> bottom = std::make_shared<fakes::RtpWriter>();
  std::shared_ptr<interceptor::RTPWriter> writer;
  std::shared_ptr<fakes::RtcpReader> rtcp_bottom = std::make_shared<fakes::RtcpReader>();
  std::shared_ptr<interceptor::RTCPReader> rtcp;

  ResponderFixture() {
    writer = testkit::run(io, resp->bind_local_stream(fakes::stream_info(5, kNack), bottom));
    rtcp = testkit::run(io, resp->bind_rtcp_reader(rtcp_bottom));
  }
  // Counts with uint32_t so a range ending at 65535 still terminates; a uint16_t counter would
  // wrap to 0 and never exceed it.
  void write(uint16_t from, uint16_t to) {
    for (uint32_t s = from; s <= to; ++s) ASSERT_TRUE(testkit::run(io, writer->write(fakes::rtp_packet(s), {})));
  }
  // Sends the same NACK twice in one datagram and returns the sequence numbers the responder wrote
  // to the bottom writer as a result.
  std::vector<uint16_t> nack(uint32_t ssrc, std::vector<rtcp::NackPair> pairs) {
    const size_t before = bottom->written.size();
    auto n = std::make_shared<rtcp::TransportLayerNack>();
    n->media_ssrc = ssrc;
    n->nacks = std::move(pairs);
    rtcp_bottom->queue.push({n, n});  // one datagram with two NACKs: two resend tasks
    std::vector<uint8_t> buf(1500);
    auto r = testkit::run(io, rtcp->read(buf, {}));
    // The read must hand both NACKs back up unchanged.
    EXPECT_TRUE(r && r->first.size() == 2);
    // Clears the stopped state left by the previous run so poll can execute the queued resend
    // tasks.
    io.restart();
    io.poll();
    std::vector<uint16_t> out;
    for (size_t i = before; i < bottom->written.size(); ++i) out.push_back(bottom->written[i].header.sequence_number);
    return out;
  }
};

TEST(NackResponder, ResendsNamedPacketsInOrder) {
  ResponderFixture f;
  f.write(100, 110);
  // 0x0003 adds 101 and 102 to 100; the datagram holds the NACK twice, so the three go out twice.
  EXPECT_EQ(f.nack(5, {{100, 0x0003}}), (std::vector<uint16_t>{100, 101, 102, 100, 101, 102}));
  EXPECT_TRUE(f.nack(6, {{100, 0}}).empty());  // an SSRC never bound
  testkit::run(f.io, f.resp->unbind_local_stream(fakes::stream_info(5)));
  // After the unbind the stream's packets are no longer resent.
  EXPECT_TRUE(f.nack(5, {{100, 0}}).empty());
}

TEST(NackResponder, FailedWriteKeepsThePacketAndStreamWithoutNackIsNotServed) {
  ResponderFixture f;
  f.bottom->fail = true;
  EXPECT_FALSE(testkit::run(f.io, f.writer->write(fakes::rtp_packet(9), {})));
  f.bottom->fail = false;
  // The write of 9 failed, yet the packet was kept and is resent for both NACKs.
  EXPECT_EQ(f.nack(5, {{9, 0}}), (std::vector<uint16_t>{9, 9}));
  auto plain = std::make_shared<fakes::RtpWriter>();
  // Stream 7 has no NACK feedback, so the bind returns the given writer unwrapped.
  EXPECT_EQ(testkit::run(f.io, f.resp->bind_local_stream(fakes::stream_info(7), plain)), plain);
}

// RTP goes from a to b over a link that loses datagrams; NACKs come back from b to a. The
// responder must resend exactly what was lost, as often as it was lost.
TEST(NackBackToBack, LossyLinkGetsExactlyTheLostPacketsAgain) {
  boost::asio::io_context io;
  auto clock = std::make_shared<util::VirtualClock>(io);
  // Packets 0 to 399 are sent.
  constexpr uint16_t kCount = 400;
  std::map<uint16_t, int> dropped;
  // A fixed seed makes the drops the same on every run.
  std::mt19937_64 rng(42);
  testkit::LinkProfile lossy;
  lossy.filter = [&](std::span<const uint8_t> d) {
    // Bytes 2 and 3, big-endian, which in an RTP datagram are the sequence number.
    const auto seq = static_cast<uint16_t>(d[2] << 8 | d[3]);
    // The last packet always passes, so every loss has a later arrival that exposes the gap; all
    // other datagrams, resends included, are dropped with a 15% chance.
    if (seq == kCount - 1 || std::uniform_real_distribution<double>(0, 1)(rng) >= 0.15) return true;
    // Counts each drop, so a packet lost twice must be written three times.
    ++dropped[seq];
    return false;
  };
  auto link = testkit::pipe(io.get_executor(), clock, lossy);

  struct ConnRtpWriter final : interceptor::RTPWriter {
    std::shared_ptr<util::Conn> conn;
    std::map<uint16_t, int> writes;
    awaitable<interceptor::Result<size_t>> write(const rtp::Packet& p, const interceptor::Attributes&) override {
      // Counts every write per sequence number, resends included.
      ++writes[p.header.sequence_number];
      auto b = p.marshal().value();
      co_await conn->send(b);
      co_return b.size();
    }
  };
  struct ConnRtpReader final : interceptor::RTPReader {
    std::shared_ptr<util::Conn> conn;
    awaitable<interceptor::Result<std::pair<rtp::Packet, interceptor::Attributes>>> read(
        std::span<uint8_t> buf, const interceptor::Attributes& a) override {
      auto n = co_await conn->recv(buf);
      if (!n) co_return util::fail(interceptor::Error::util(n.error()));
      // Copies the received bytes out of buf before parsing, since the same buffer is used for the
      // next read.
      co_return std::pair{rtp::Packet::unmarshal(util::Bytes::copy_from(buf.first(*n))).value(), a};
    }
  };
  struct ConnRtcpWriter final : interceptor::RTCPWriter {
    std::shared_ptr<util::Conn> conn;
    awaitable<interceptor::Result<size_t>> write(const rtcp::Packets& p, const interceptor::Attributes&) override {
      auto b = rtcp::marshal(p).value();
      co_await conn->send(b);
      co_return b.size();
    }
  };
  struct ConnRtcpReader final : interceptor::RTCPReader {
    std::shared_ptr<util::Conn> conn;
    awaitable<interceptor::Result<std::pair<rtcp::Packets, interceptor::Attributes>>> read(
        std::span<uint8_t> buf, const interceptor::Attributes& a) override {
      auto n = co_await conn->recv(buf);
      if (!n) co_return util::fail(interceptor::Error::util(n.error()));
      co_return std::pair{rtcp::unmarshal(util::Bytes::copy_from(buf.first(*n))).value(), a};
    }
  };

  // Sender side: the responder over a; receiver side: the generator over b.
  auto responder = interceptor::NackResponderBuilder().build("").value();
  interceptor::NackGeneratorBuilder gb;
  gb.clock = clock;
  auto generator = gb.build("").value();
  auto bottom_writer = std::make_shared<ConnRtpWriter>();
  bottom_writer->conn = link.a;
  auto bottom_reader = std::make_shared<ConnRtpReader>();
  bottom_reader->conn = link.b;
  auto rtcp_writer = std::make_shared<ConnRtcpWriter>();
  // NACKs from the generator go back over b to a, where the responder reads them.
  rtcp_writer->conn = link.b;
  auto rtcp_reader = std::make_shared<ConnRtcpReader>();
  rtcp_reader->conn = link.a;

  const auto info = fakes::stream_info(5, kNack);
  auto writer = testkit::run(io, responder->bind_local_stream(info, bottom_writer));
  auto reader = testkit::run(io, generator->bind_remote_stream(info, bottom_reader));
  auto nack_reader = testkit::run(io, responder->bind_rtcp_reader(rtcp_reader));
  testkit::run(io, generator->bind_rtcp_writer(rtcp_writer));

  std::map<uint16_t, int> arrived;
  // Reads through the generator until the link is closed and a read fails, counting each arrival.
  auto receiving = testkit::spawn(io, [&]() -> awaitable<void> {
    std::vector<uint8_t> buf(1500);
    const interceptor::Attributes none;
    while (auto r = co_await reader->read(buf, none)) ++arrived[r->first.header.sequence_number];
  });
  auto answering = testkit::spawn(io, [&]() -> awaitable<void> {
    std::vector<uint8_t> buf(1500);
    const interceptor::Attributes none;
    // Reading RTCP through the responder is what makes it resend; the loop only keeps the reads
    // going.
    while (co_await nack_reader->read(buf, none)) {
    }
  });
  // One packet every 5 ms of virtual time, so generator ticks fall between the writes.
  for (uint16_t s = 0; s < kCount; ++s) {
    testkit::run(io, writer->write(fakes::rtp_packet(s), {}));
    clock->advance(5ms);
  }
  // Three more seconds let the remaining NACKs and resends finish.
  clock->advance(3s);

  // Makes sure the seed dropped something, so the test checks the resend path at all.
  ASSERT_FALSE(dropped.empty());
  for (uint16_t s = 0; s < kCount; ++s) {
    EXPECT_EQ(arrived[s], 1) << s;
    EXPECT_EQ(bottom_writer->writes[s], 1 + (dropped.contains(s) ? dropped[s] : 0)) << s;
  }

  // Closing both ends makes the pending reads fail, which lets both loops exit.
  testkit::run(io, link.a->close());
  testkit::run(io, link.b->close());
  EXPECT_TRUE(testkit::run(io, generator->close()));
  clock->settle();
  EXPECT_TRUE(receiving->done && answering->done);
}

}  // namespace
