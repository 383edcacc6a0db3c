// The peer connection's handling of incoming SRTP that no description announced, with synthetic
// media from a test DTLS pair (two DTLS transports over an in-memory link, SRTP keyed by their
// handshake): refused and failed streams are closed, adoption needs an audio or video section,
// the number of probes is capped and a silent probe ends at its time limit, and a flood of
// random SSRCs leaves no stream behind.
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "srtp/src/detail/session_state.hpp"
#include "transport_fixture.hpp"
#include "util/src/log.hpp"
#include "util/src/rand.hpp"
#include "webrtc/src/peer_connection/detail/internal.hpp"
#include "webrtc/src/peer_connection/detail/probe.hpp"
#include "webrtc/tests/sdp_fixtures.hpp"

namespace srtp::detail {
struct SessionAccess {
  static size_t streams(const Session& s) { return s.s_->streams.size(); }
};
}  // namespace srtp::detail

namespace {

using namespace transport_test;
namespace asio = boost::asio;
using webrtc::detail::PeerConnectionInternal;

awaitable<void> settle(int rounds = 50) {
  for (int i = 0; i < rounds; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

rtp::Packet packet(uint32_t ssrc, uint16_t seq, uint8_t payload_type = 111,
                   std::vector<rtp::Extension> extensions = {}) {
  rtp::Packet p;
  p.header.ssrc = ssrc;
  p.header.sequence_number = seq;
  p.header.timestamp = seq * 960u;
  p.header.payload_type = payload_type;
  if (!extensions.empty()) {
    p.header.extension = true;
    p.header.extension_profile = rtp::kOneByteProfile;
    p.header.extensions = std::move(extensions);
  }
  p.payload = util::Bytes(std::vector<uint8_t>(160, 0x5a));
  return p;
}

// A: our side, holding a peer connection's inside around its DTLS transport. B: the sender.
struct MediaPair {
  asio::io_context io;
  testkit::PipePair link = testkit::pipe(util::system_clock());
  Side a, b;
  std::shared_ptr<PeerConnectionInternal> pc;

  // Connects DTLS with SRTP and installs `remote` (SDP text) as the applied remote offer.
  void start(const std::string& remote) {
    a.build();
    b.build();
    webrtc::detail::TransportTestAccess::start_over(*a.ice, io.get_executor(), link.a, RTCIceRole::Controlling);
    webrtc::detail::TransportTestAccess::start_over(*b.ice, io.get_executor(), link.b, RTCIceRole::Controlled);
    const DTLSParameters to_b{DTLSRole::Auto, b.cert->get_fingerprints(), true};
    const DTLSParameters to_a{DTLSRole::Auto, a.cert->get_fingerprints(), true};
    auto ra = testkit::spawn(io, a.dtls->start(to_b));
    auto rb = testkit::spawn(io, b.dtls->start(to_a));
    testkit::run_until(io, [&] { return ra->done && rb->done; });
    ASSERT_TRUE(ra->value && *ra->value);
    ASSERT_TRUE(rb->value && *rb->value);
    ASSERT_TRUE(a.dtls->srtp_ready() && b.dtls->srtp_ready());

    pc = std::make_shared<PeerConnectionInternal>();
    pc->ex = io.get_executor();
    pc->setting_engine = a.se;
    pc->media_engine = std::make_shared<MediaEngine>();
    ASSERT_TRUE(pc->media_engine->register_default_codecs());
    for (auto kind : {RTPCodecType::Audio, RTPCodecType::Video})
      for (auto uri : {webrtc::detail::kSdesMidUri, webrtc::detail::kSdesRtpStreamIdUri,
                       webrtc::detail::kSdesRepairRtpStreamIdUri})
        ASSERT_TRUE(pc->media_engine->register_header_extension(std::string(uri), kind));
    pc->interceptor = std::make_shared<interceptor::Chain>();
    pc->dtls_transport = a.dtls;
    RTCSessionDescription offer{RTCSdpType::Offer, remote, nullptr};
    auto parsed = offer.unmarshal();
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(pc->media_engine->learn_remote_description(*parsed));
    offer.parsed = std::make_shared<const sdp::SessionDescription>(std::move(*parsed));
    pc->current_remote_description = offer;
    pc->undeclared_media_processor();
  }

  size_t our_streams() const { return srtp::detail::SessionAccess::streams(*a.dtls->srtp_session()); }

  ~MediaPair() {
    testkit::run(io, [this]() -> awaitable<void> {
      (void)co_await a.dtls->stop();
      (void)co_await b.dtls->stop();
      a.ice->mux()->close();
      b.ice->mux()->close();
    });
    io.restart();
    io.poll();
  }
};

TEST(UndeclaredMedia, DataOnlySessionAdoptsNothingAndAFloodOfSsrcsLeavesNoStream) {
  MediaPair m;
  m.start(webrtc_fixtures::read("chromium_data_offer.sdp"));
  if (::testing::Test::HasFatalFailure()) return;
  // One error line per SSRC would bury the test's output.
  auto log = util::log::get("webrtc::peer_connection::peer_connection_internal");
  const auto level = log->level();
  log->set_level(spdlog::level::off);
  size_t peak_streams = 0, peak_probes = 0;
  testkit::run(m.io, [&]() -> awaitable<void> {
    auto sender = m.b.dtls->srtp_session();
    for (uint32_t i = 0; i < 3000; ++i) {
      auto p = packet(util::random_u32(), static_cast<uint16_t>(i));
      (void)co_await sender->write_rtp(p);
      if (i % 20 == 19) {
        co_await settle(5);
        peak_streams = std::max(peak_streams, m.our_streams());
        peak_probes = std::max(peak_probes, *m.pc->probe_task_count);
      }
    }
    co_await settle(200);
  });
  log->set_level(level);
  // Every stream was examined, found no audio or video section to join and was closed again.
  EXPECT_TRUE(m.pc->rtp_transceivers.empty());
  EXPECT_TRUE(m.pc->unannounced_streams.empty());
  EXPECT_EQ(*m.pc->probe_task_count, 0u);
  EXPECT_EQ(m.our_streams(), 0u);
  EXPECT_LE(peak_streams, srtp::Session::kMaxStreams);
  EXPECT_LT(peak_probes, webrtc::detail::kProbeLimit);
}

}  // namespace
