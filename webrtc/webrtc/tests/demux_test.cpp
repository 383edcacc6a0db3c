#include "webrtc/src/demux/demux.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "util/src/log.hpp"
#include "util/testkit/recording_sink.hpp"
#include "util/testkit/testkit.hpp"

namespace {

using namespace webrtc;
using util::awaitable;
using Bytes = std::vector<uint8_t>;

TEST(DemuxMatch, FirstByteRanges) {
  struct Case {
    Bytes d;
    bool dtls, srtp, srtcp;
  };
  const Case cases[] = {
      {{}, false, false, false},
      {{19}, false, false, false},
      {{20}, true, false, false},
      {{22, 0xfe, 0xfd}, true, false, false},
      {{63}, true, false, false},
      {{64}, false, false, false},
      {{0, 1}, false, false, false},  // STUN belongs to the agent
      {{127}, false, false, false},
      {{128}, false, true, false},
      {{0x80, 0xC8, 0x00}, false, true, false},        // too short for RTCP
      {{0x80, 0xC8, 0x00, 0x06}, false, false, true},  // sender report
      {{0x80, 0xC0, 0x00, 0x06}, false, false, true},
      {{0x80, 0xDF, 0x00, 0x06}, false, false, true},
      {{0x80, 0xE0, 0x00, 0x06}, false, true, false},
      {{0x80, 0x60}, false, true, false},
      {{191, 0x60, 0, 0}, false, true, false},
      {{0xC0, 0x00}, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_dtls(c.d), c.dtls) << testing::PrintToString(c.d);
    EXPECT_EQ(match_srtp(c.d), c.srtp) << testing::PrintToString(c.d);
    EXPECT_EQ(match_srtcp(c.d), c.srtcp) << testing::PrintToString(c.d);
  }
}

struct DemuxFixture : ::testing::Test {
  boost::asio::io_context io;
  testkit::PipePair link = testkit::pipe(io.get_executor(), util::system_clock());
  std::shared_ptr<Demux> mux = Demux::create(io.get_executor(), link.b);
  std::shared_ptr<Endpoint> dtls = mux->new_endpoint(match_dtls);
  std::shared_ptr<Endpoint> srtp = mux->new_endpoint(match_srtp);
  std::shared_ptr<Endpoint> srtcp = mux->new_endpoint(match_srtcp);
  ~DemuxFixture() override {
    mux->close();
    settle();
  }

  void send(Bytes d) {
    auto c = link.a;
    testkit::run(io, [c, d]() -> awaitable<bool> { co_return (co_await c->send(d)).has_value(); });
  }
  // Lets the link hand over everything sent so far.
  void settle() {
    io.restart();
    io.poll();
  }
  Bytes recv(Endpoint& e) {
    Bytes out(70000);
    auto n = testkit::run(io, e.recv(out));
    EXPECT_TRUE(n) << n.error().message();
    out.resize(n ? *n : 0);
    return out;
  }
};

TEST_F(DemuxFixture, RoutesByFirstByteAndCountsWhatFitsNoEndpoint) {
  EXPECT_EQ(dtls->id(), 0u);
  EXPECT_EQ(srtp->id(), 1u);
  EXPECT_EQ(srtcp->id(), 2u);
  const std::pair<Bytes, Endpoint*> routed[] = {
      {{22, 1, 2}, dtls.get()},
      {{0x80, 0xC8, 0x00, 0x06}, srtcp.get()},
      {{0x80, 0xC8, 0x00}, srtp.get()},
      {{0x80, 0x60}, srtp.get()},
  };
  for (const auto& [d, e] : routed) send(d);
  for (Bytes d : {Bytes{19}, Bytes{64}, Bytes{0xC0, 0x00}, Bytes{}}) send(d);
  settle();
  for (const auto& [d, e] : routed) EXPECT_EQ(recv(*e), d);
  EXPECT_EQ(mux->stats().delivered, 4u);
  EXPECT_EQ(mux->stats().no_endpoint, 4u);
  EXPECT_EQ(dtls->buffer().count() + srtp->buffer().count() + srtcp->buffer().count(), 0u);
  // Routing goes on after datagrams that fit no endpoint.
  send({23, 7});
  settle();
  EXPECT_EQ(recv(*dtls), (Bytes{23, 7}));
}

TEST_F(DemuxFixture, FullEndpointAndOversizeDatagramDropOnlyThatDatagram) {
  // 999,898 bytes queued (lengths included): room for a 100-byte datagram, not for 101 more.
  Bytes big(9998, 22);
  for (int i = 0; i < 99; ++i) send(big);  // 99 x 10,000
  send(Bytes(9896, 22));                    // 999,898
  settle();
  ASSERT_EQ(dtls->buffer().size(), 999'898u);
  send(Bytes(100, 22));
  settle();
  EXPECT_EQ(dtls->buffer().size(), 1'000'000u);
  EXPECT_EQ(mux->stats().buffer_full, 0u);
  send(Bytes(1, 22));
  settle();
  EXPECT_EQ(mux->stats().buffer_full, 1u);

  // Larger than any endpoint queue takes: dropped, counted, nothing else changes.
  send(Bytes(65536, 0x80));
  send(Bytes(65535, 0x80));
  settle();
  EXPECT_EQ(mux->stats().oversize, 1u);
  EXPECT_EQ(srtp->buffer().count(), 1u);
  EXPECT_EQ(recv(*srtp).size(), 65535u);
  // Routing went on after the drops, and the full queue is drained in order.
  send({0x80, 7});
  settle();
  EXPECT_EQ(recv(*srtp), (Bytes{0x80, 7}));
  EXPECT_EQ(recv(*dtls).size(), 9998u);
}

TEST_F(DemuxFixture, EndsWhenTheConnectionCloses) {
  send({22});
  settle();
  (void)testkit::run(io, link.b->close());
  settle();
  // What was queued before the end is still read, then the endpoints' readers fail.
  EXPECT_EQ(recv(*dtls), Bytes{22});
  Bytes out(10);
  EXPECT_FALSE(testkit::run(io, dtls->recv(out)));
  EXPECT_FALSE(testkit::run(io, srtp->recv(out)));
}

TEST_F(DemuxFixture, EndsOnAClosedEndpointQueue) {
  testkit::run(io, dtls->buffer().close());
  send({22});
  settle();
  Bytes out(10);
  auto r = testkit::run(io, dtls->recv(out));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "io error: buffer: closed");
  // The demultiplexer ended: the other endpoints end too.
  EXPECT_FALSE(testkit::run(io, srtp->recv(out)));
}

TEST_F(DemuxFixture, EndpointIsAConnectionOverTheOneBelow) {
  auto a = link.a;
  testkit::run(io, [this, a]() -> awaitable<bool> {
    const Bytes d{23, 9, 9};
    EXPECT_EQ((co_await dtls->send(d)).value_or(0), 3u);
    Bytes got(10);
    auto n = co_await a->recv(got);
    EXPECT_TRUE(n);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<long>(n.value_or(0))), d);
    auto c = co_await dtls->connect(util::SocketAddr());
    EXPECT_EQ(c.error().message(), "io error: Not applicable");
    Bytes buf(4);
    auto rf = co_await dtls->recv_from(buf);
    EXPECT_EQ(rf.error().message(), "io error: Not applicable");
    auto st = co_await dtls->send_to(d, util::SocketAddr());
    EXPECT_EQ(st.error().message(), "io error: Not applicable");
    co_return true;
  });
}

}  // namespace

namespace {

// A connection that takes a sink and lets the test hand it datagrams, as the ICE agent does.
struct SinkConn final : util::Conn {
  util::PacketSink* sink = nullptr;
  bool takes_sink = true;  // false: a connection that hands nothing over
  bool set_sink(util::PacketSink* upper) override {
    if (!takes_sink) return false;
    sink = upper;
    return true;
  }
  awaitable<util::Result<void>> connect(util::SocketAddr) override { co_return util::fail(util::Error::not_applicable_io()); }
  awaitable<util::Result<size_t>> recv(std::span<uint8_t>) override { co_return util::fail(util::Error::not_applicable_io()); }
  awaitable<util::Result<std::pair<size_t, util::SocketAddr>>> recv_from(std::span<uint8_t>) override {
    co_return util::fail(util::Error::not_applicable_io());
  }
  awaitable<util::Result<size_t>> send(std::span<const uint8_t> d) override { co_return d.size(); }
  awaitable<util::Result<size_t>> send_to(std::span<const uint8_t> d, util::SocketAddr) override { co_return d.size(); }
  util::Result<util::SocketAddr> local_addr() const override { return util::SocketAddr(); }
  std::optional<util::SocketAddr> remote_addr() const override { return std::nullopt; }
  awaitable<util::Result<void>> close() override { co_return util::Result<void>{}; }
};

}  // namespace

// Bound as the connection's sink, the demultiplexer routes in the call: to an endpoint's sink at
// once, into the queue of an endpoint without one; the connection's end reaches both.
TEST(DemuxAsSink, RoutesInTheCallAndPassesTheEndOn) {
  boost::asio::io_context io;
  auto conn = std::make_shared<SinkConn>();
  auto mux = Demux::create(io.get_executor(), conn);
  ASSERT_EQ(conn->sink, mux.get());
  auto dtls = mux->new_endpoint(match_dtls);
  auto srtp = mux->new_endpoint(match_srtp);
  testkit::RecordingSink upper;
  ASSERT_TRUE(dtls->set_sink(&upper));

  auto push = [&](Bytes d) { conn->sink->on_packet(util::system_clock()->now(), d, {}); };
  for (Bytes d : {Bytes{22, 1}, Bytes{0x80, 0x60}, Bytes{23, 2, 3}, Bytes{64}, Bytes{}}) push(d);
  // Nothing ran on the runtime: the sink has its datagrams already.
  EXPECT_EQ(upper.payloads(), (std::vector<Bytes>{{22, 1}, {23, 2, 3}}));
  EXPECT_EQ(srtp->buffer().count(), 1u);
  EXPECT_EQ(mux->stats().delivered, 3u);
  EXPECT_EQ(mux->stats().no_endpoint, 2u);
  // The end of the batch reaches the layer above, which sends what the batch made due.
  EXPECT_TRUE(upper.flushes.empty());
  conn->sink->flush(util::system_clock()->now());
  EXPECT_EQ(upper.flushes.size(), 1u);

  conn->sink->on_close();
  EXPECT_EQ(upper.closes, 1u);
  EXPECT_EQ(conn->sink, nullptr);
  Bytes out(10);
  EXPECT_EQ(testkit::run(io, srtp->recv(out)).value_or(0), 2u);  // queued before the end
  EXPECT_FALSE(testkit::run(io, srtp->recv(out)));
}

// A layer that binds an endpoint late (the SRTP session, made after the DTLS handshake) gets
// what queued before, in order and ahead of what comes meanwhile, from a handler of its own;
// one that binds after the end hears of the end.
TEST(DemuxAsSink, AnEndpointBoundLateGetsWhatQueuedFirstThenTheEnd) {
  boost::asio::io_context io;
  auto conn = std::make_shared<SinkConn>();
  auto mux = Demux::create(io.get_executor(), conn);
  auto srtp = mux->new_endpoint(match_srtp);
  auto srtcp = mux->new_endpoint(match_srtcp);
  auto push = [&](Bytes d) { conn->sink->on_packet(util::system_clock()->now(), d, {}); };
  push({0x80, 1});
  push({0x80, 2});
  testkit::RecordingSink upper;
  ASSERT_TRUE(srtp->set_sink(&upper));
  EXPECT_TRUE(upper.got.empty());  // not inside the binding call
  push({0x80, 3});                 // behind the two queued
  io.poll();
  EXPECT_EQ(upper.payloads(), (std::vector<Bytes>{{0x80, 1}, {0x80, 2}, {0x80, 3}}));
  EXPECT_EQ(upper.flushes.size(), 1u);
  push({0x80, 4});  // in the call again
  EXPECT_EQ(upper.got.size(), 4u);
  EXPECT_EQ(srtp->buffer().count(), 0u);

  conn->sink->on_close();
  EXPECT_EQ(upper.closes, 1u);
  testkit::RecordingSink after;
  ASSERT_TRUE(srtcp->set_sink(&after));
  io.restart();
  io.poll();
  EXPECT_EQ(after.closes, 1u);
  EXPECT_TRUE(after.got.empty());
}

// An endpoint made after the end (the DTLS transport makes its endpoints when it starts, which
// may be after the ICE transport below has stopped) is ended as the others are: a sink it binds
// hears of the end from a handler of its own, and a reader of it fails instead of waiting for
// datagrams that cannot come. Before, a DTLS server over it waited out its whole handshake.
TEST(DemuxAsSink, AnEndpointMadeAfterTheEndIsEnded) {
  enum class End { ConnectionEnded, Closed, ConnectionTakesNoSink };
  for (auto how : {End::ConnectionEnded, End::Closed, End::ConnectionTakesNoSink}) {
    SCOPED_TRACE(static_cast<int>(how));
    boost::asio::io_context io;
    auto conn = std::make_shared<SinkConn>();
    conn->takes_sink = how != End::ConnectionTakesNoSink;
    auto mux = Demux::create(io.get_executor(), conn);
    if (how == End::ConnectionEnded) conn->sink->on_close();
    if (how == End::Closed) mux->close();

    auto dtls = mux->new_endpoint(match_dtls);
    testkit::RecordingSink upper;
    ASSERT_TRUE(dtls->set_sink(&upper));
    EXPECT_EQ(upper.closes, 0u);  // not inside the binding call
    io.poll();
    EXPECT_EQ(upper.closes, 1u);
    EXPECT_TRUE(upper.got.empty());
    EXPECT_TRUE(upper.flushes.empty());

    auto srtp = mux->new_endpoint(match_srtp);
    Bytes out(10);
    auto read = testkit::spawn(io, srtp->recv(out));
    io.restart();
    io.poll();
    ASSERT_TRUE(read->done);
    ASSERT_TRUE(read->value);
    EXPECT_FALSE(*read->value);
  }
}

// A peer can send any number of datagrams that fit no endpoint: each is counted, but only a
// few lines a second are logged, the next line saying how many were left out.
TEST(DemuxAsSink, DatagramsWithoutAnEndpointAreLoggedAFewLinesASecond) {
  auto log = util::log::get("webrtc::mux");
  auto lines = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096);
  const auto level = log->level();
  log->sinks().push_back(lines);
  log->set_level(spdlog::level::trace);
  boost::asio::io_context io;
  auto conn = std::make_shared<SinkConn>();
  auto mux = Demux::create(io.get_executor(), conn);
  auto dtls = mux->new_endpoint(match_dtls);
  const auto t0 = util::system_clock()->now();
  for (int i = 0; i < 1000; ++i) {
    Bytes d{static_cast<uint8_t>(i % 2 == 0 ? 0 : 200), 1};
    conn->sink->on_packet(t0 + std::chrono::microseconds(i), d, {});
  }
  const auto burst = lines->last_formatted().size();
  EXPECT_GE(burst, 1u);
  EXPECT_LE(burst, 20u);
  Bytes empty;
  conn->sink->on_packet(t0 + std::chrono::seconds(2), empty, {});
  const auto all = lines->last_formatted();
  log->sinks().pop_back();
  log->set_level(level);
  ASSERT_EQ(all.size(), burst + 2);
  EXPECT_NE(all[burst].find(std::to_string(1000 - burst) + " lines"), std::string::npos) << all[burst];
  EXPECT_NE(all[burst + 1].find("no endpoint for zero length packet"), std::string::npos) << all[burst + 1];
  EXPECT_EQ(mux->stats().no_endpoint, 1001u);
}

// Closing or dropping the demultiplexer unbinds it, so the connection never calls a dead sink.
TEST(DemuxAsSink, CloseAndDestructionUnbind) {
  boost::asio::io_context io;
  auto conn = std::make_shared<SinkConn>();
  auto mux = Demux::create(io.get_executor(), conn);
  auto dtls = mux->new_endpoint(match_dtls);
  mux->close();
  EXPECT_EQ(conn->sink, nullptr);
  Bytes out(10);
  EXPECT_FALSE(testkit::run(io, dtls->recv(out)));

  mux = Demux::create(io.get_executor(), conn);
  ASSERT_EQ(conn->sink, mux.get());
  mux.reset();
  EXPECT_EQ(conn->sink, nullptr);
}
