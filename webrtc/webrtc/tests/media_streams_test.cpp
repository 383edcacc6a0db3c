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
#include "webrtc/src/peer_connection/remote_description.hpp"
#include "webrtc/tests/sdp_fixtures.hpp"

namespace srtp::detail {
struct SessionAccess {
  static size_t streams(const Session& s) { return s.s_->streams.size(); }
  static std::string ssrcs(const Session& s) {
    std::string out;
    for (const auto& [ssrc, stream] : s.s_->streams) out += fmt::format("{} ", ssrc);
    return out;
  }
};
}  // namespace srtp::detail

namespace media_streams_test {
namespace {

using namespace transport_test;
namespace asio = boost::asio;
using webrtc::detail::PeerConnectionInternal;

awaitable<void> settle(int rounds = 50) {
  for (int i = 0; i < rounds; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// An offer made of the given sections (SDP lines after the session part).
std::string offer(const std::string& sections) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + sections;
}

const std::string kExtmaps =
    "a=extmap:4 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
    "a=extmap:10 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n"
    "a=extmap:11 urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id\r\n";

const std::string kAudio =
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\n" + kExtmaps +
    "a=sendrecv\r\na=msid:s a1\r\na=rtpmap:111 opus/48000/2\r\na=ssrc:1111 cname:x\r\n";
const std::string kSimulcastVideo =
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\n" + kExtmaps +
    "a=sendrecv\r\na=msid:s v1\r\na=rtpmap:96 VP8/90000\r\na=rid:h send\r\na=rid:l send\r\n"
    "a=simulcast:send h;l\r\n";

rtp::Extension ext(uint8_t id, std::string_view text) {
  return rtp::Extension{id, util::Bytes(std::vector<uint8_t>(text.begin(), text.end()))};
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
  testkit::PipePair link = testkit::pipe(io.get_executor(), util::system_clock());
  Side a, b;
  std::shared_ptr<PeerConnectionInternal> pc;

  // Connects DTLS with SRTP and installs `remote` (SDP text) as the applied remote offer.
  void start(const std::string& remote) {
    ASSERT_TRUE(a.build());
    ASSERT_TRUE(b.build());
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
    pc->ops = std::make_unique<webrtc::Operations>(io.get_executor());
    RTCSessionDescription offer{RTCSdpType::Offer, remote, nullptr};
    auto parsed = offer.unmarshal();
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(pc->media_engine->learn_remote_description(*parsed));
    offer.parsed = std::make_shared<const sdp::SessionDescription>(std::move(*parsed));
    pc->current_remote_description = offer;
    this->remote = std::make_shared<const RTCSessionDescription>(offer);
    pc->on_track->slot.set([this](std::shared_ptr<TrackRemote> track, std::shared_ptr<RTCRtpReceiver> receiver,
                                  std::shared_ptr<RTCRtpTransceiver> transceiver) -> awaitable<void> {
      announced.push_back({track, receiver, transceiver});
      co_return;
    });
  }

  // What applying the offer and our answer does: transceivers for its sections, then RTP
  // started (receivers for the announced tracks, the undeclared-media tasks).
  void apply() {
    TransceiverList snapshot = pc->rtp_transceivers;
    std::weak_ptr<PeerConnectionInternal> weak = pc;
    ASSERT_TRUE(match_remote_sections(*remote->parsed, false, snapshot,
                                      [weak](RTPCodecType kind, RTCRtpTransceiverDirection local) {
                                        return weak.lock()->add_receive_transceiver(kind, local);
                                      }));
    auto started = testkit::run(io, pc->start_rtp(false, remote));
    ASSERT_TRUE(started);
  }

  void send(std::vector<rtp::Packet> packets) {
    testkit::run(io, [this, packets = std::move(packets)]() -> awaitable<void> {
      for (const auto& p : packets) {
        auto sent = co_await b.dtls->srtp_session()->write_rtp(p);
        EXPECT_TRUE(sent) << sent.error().message();
      }
      co_await settle(100);
    });
  }

  struct Announced {
    std::shared_ptr<TrackRemote> track;
    std::shared_ptr<RTCRtpReceiver> receiver;
    std::shared_ptr<RTCRtpTransceiver> transceiver;
  };
  std::shared_ptr<const RTCSessionDescription> remote;
  std::vector<Announced> announced;

  size_t our_streams() const { return srtp::detail::SessionAccess::streams(*a.dtls->srtp_session()); }
  std::string our_ssrcs() const { return srtp::detail::SessionAccess::ssrcs(*a.dtls->srtp_session()); }

  ~MediaPair() {
    if (pc) pc->ops->close();
    testkit::run(io, [this]() -> awaitable<void> {
      (void)co_await a.dtls->stop();
      (void)co_await b.dtls->stop();
      a.ice->demux()->close();
      b.ice->demux()->close();
    });
    io.restart();
    io.poll();
  }
};

TEST(UndeclaredMedia, DataOnlySessionAdoptsNothingAndAFloodOfSsrcsLeavesNoStream) {
  MediaPair m;
  m.start(webrtc_fixtures::read("chromium_data_offer.sdp"));
  if (::testing::Test::HasFatalFailure()) return;
  m.pc->undeclared_media_processor();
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
    // The link hands each batch over from one handler, as a socket does: the last batches' streams
    // are examined and closed over the rounds that follow.
    co_await settle(2000);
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

TEST(MediaStreams, AnnouncedSsrcAndRidStreamsBecomeTracksWithTheirCodec) {
  MediaPair m;
  m.start(offer(kAudio + kSimulcastVideo));
  if (::testing::Test::HasFatalFailure()) return;
  m.apply();
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_EQ(m.pc->rtp_transceivers.size(), 2u);

  // The announced SSRC: its receiver was started for it; its first packet tells the codec.
  m.send({packet(1111, 1), packet(1111, 2)});
  ASSERT_EQ(m.announced.size(), 1u);
  {
    const auto& t = *m.announced[0].track;
    EXPECT_EQ(t.ssrc(), 1111u);
    EXPECT_EQ(t.kind(), RTPCodecType::Audio);
    EXPECT_EQ(t.codec().capability.mime_type, "audio/opus");
    EXPECT_EQ(t.stream_id(), "s");
    EXPECT_EQ(t.id(), "a1");
    EXPECT_EQ(m.announced[0].transceiver->mid(), "0");
  }

  // Streams nobody announced name their section and RID in header extensions: each is claimed
  // by the track of its RID; a repair stream naming "h" joins that track without a new one.
  m.send({packet(2222, 10, 96, {ext(4, "1"), ext(10, "h")}), packet(3333, 20, 96, {ext(4, "1"), ext(10, "l")}),
          packet(4444, 30, 96, {ext(4, "1"), ext(11, "h")})});
  ASSERT_EQ(m.announced.size(), 3u);
  for (size_t i : {1u, 2u}) {
    const auto& a = m.announced[i];
    EXPECT_EQ(a.transceiver->mid(), "1");
    EXPECT_EQ(a.track->kind(), RTPCodecType::Video);
    EXPECT_EQ(a.track->codec().capability.mime_type, "video/VP8");
    EXPECT_EQ(a.track->rid(), i == 1 ? "h" : "l");
    EXPECT_EQ(a.track->ssrc(), i == 1 ? 2222u : 3333u);
  }
  // The packet read while probing is the track's first.
  auto first = testkit::run(m.io, [&]() -> awaitable<Result<std::pair<rtp::Packet, interceptor::Attributes>>> {
    std::vector<uint8_t> buf(1500);
    co_return co_await m.announced[1].track->read(buf);
  });
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->first.header.sequence_number, 10);
  EXPECT_EQ(first->first.header.ssrc, 2222u);
  const auto entries = m.announced[1].receiver->track_streams();
  ASSERT_EQ(entries.size(), 2u);
  ASSERT_TRUE(entries[0].repair_stream.stream_info);
  EXPECT_EQ(entries[0].repair_stream.stream_info->ssrc, 4444u);
  for (uint32_t ssrc : {2222u, 3333u, 4444u}) EXPECT_TRUE(m.pc->unannounced_streams.contains(ssrc));
  EXPECT_EQ(*m.pc->probe_task_count, 0u);
}

TEST(MediaStreams, LoneVideoSectionTakesAnUnannouncedSsrcAsItsTrack) {
  MediaPair m;
  m.start(offer("m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:v\r\na=sendrecv\r\na=msid:s t\r\na=rtpmap:96 VP8/90000\r\n"));
  if (::testing::Test::HasFatalFailure()) return;
  m.pc->undeclared_media_processor();
  m.send({packet(5555, 1, 96), packet(5555, 2, 96)});
  ASSERT_EQ(m.pc->rtp_transceivers.size(), 1u);
  const auto& t = m.pc->rtp_transceivers[0];
  EXPECT_EQ(t->kind(), RTPCodecType::Video);
  EXPECT_EQ(t->direction(), RTCRtpTransceiverDirection::Sendrecv);
  ASSERT_EQ(m.announced.size(), 1u);
  EXPECT_EQ(m.announced[0].track->ssrc(), 5555u);
  EXPECT_EQ(m.announced[0].track->stream_id(), "s");
  EXPECT_EQ(m.announced[0].track->id(), "t");
  EXPECT_EQ(m.announced[0].track->codec().capability.mime_type, "video/VP8");
}

TEST(MediaStreams, ProbesAreCappedAndASilentProbeEndsAtItsTimeLimit) {
  MediaPair m;
  m.start(offer(kAudio + kSimulcastVideo));
  if (::testing::Test::HasFatalFailure()) return;
  m.pc->probe_time_limit = std::chrono::milliseconds(300);
  m.apply();
  if (::testing::Test::HasFatalFailure()) return;
  // Thirty streams that send one packet without identifiers and then fall silent: 24 probes
  // wait for a second packet, the others are refused and closed.
  std::vector<rtp::Packet> silent;
  for (uint32_t i = 0; i < 30; ++i) silent.push_back(packet(0x10000 + i, 1));
  m.send(silent);
  testkit::run(m.io, []() -> awaitable<void> { co_await settle(2000); });
  EXPECT_EQ(*m.pc->probe_task_count, webrtc::detail::kProbeLimit - 1);
  EXPECT_EQ(m.pc->unannounced_streams.size(), webrtc::detail::kProbeLimit - 1);
  // Only the probed streams (and the announced one opened by its receiver) stay.
  EXPECT_EQ(m.our_streams(), webrtc::detail::kProbeLimit - 1 + 1) << m.our_ssrcs();

  // The time limit ends every probe and releases its stream.
  testkit::run(m.io, [&]() -> awaitable<void> {
    co_await util::system_clock()->sleep(std::chrono::milliseconds(600));
    co_await settle(100);
  });
  EXPECT_EQ(*m.pc->probe_task_count, 0u);
  EXPECT_TRUE(m.pc->unannounced_streams.empty());
  EXPECT_EQ(m.our_streams(), 1u);
  EXPECT_TRUE(m.announced.empty());

  // Probing is open again: a stream that names its RID is claimed.
  m.send({packet(7777, 1, 96, {ext(4, "1"), ext(10, "h")})});
  ASSERT_EQ(m.announced.size(), 1u);
  EXPECT_EQ(m.announced[0].track->ssrc(), 7777u);
}

}  // namespace

namespace {

// Announcements reach the handler one after the other, each with the handler installed when
// its task looked; without a handler nothing is called.
TEST(TrackDispatch, CallsAreSerialAndTakeTheHandlerOfTheirTime) {
  asio::io_context io;
  auto slot = std::make_shared<webrtc::detail::OnTrackSlot>();
  auto make_track = [] {
    return std::make_shared<TrackRemote>(1460, RTPCodecType::Audio, 1, "", std::weak_ptr<webrtc::detail::ReceiverInternal>{},
                                         nullptr, nullptr);
  };
  webrtc::detail::dispatch_on_track(io.get_executor(), slot, make_track(), nullptr, nullptr);
  io.poll();  // no handler: logged, nothing else

  std::vector<std::string> calls;
  auto release = std::make_shared<util::sync::Notify>();
  slot->slot.set([&calls, release](std::shared_ptr<TrackRemote> t, std::shared_ptr<RTCRtpReceiver>,
                                   std::shared_ptr<RTCRtpTransceiver>) -> awaitable<void> {
    calls.push_back(fmt::format("first begins {}", t->tid()));
    co_await release->notified();
    calls.push_back("first ends");
  });
  auto a = make_track(), b = make_track();
  webrtc::detail::dispatch_on_track(io.get_executor(), slot, a, nullptr, nullptr);
  io.restart();
  io.poll();
  // A second track while the first call waits; the handler is replaced before its task looks.
  webrtc::detail::dispatch_on_track(io.get_executor(), slot, b, nullptr, nullptr);
  slot->slot.set([&calls](std::shared_ptr<TrackRemote> t, std::shared_ptr<RTCRtpReceiver>,
                          std::shared_ptr<RTCRtpTransceiver>) -> awaitable<void> {
    calls.push_back(fmt::format("second {}", t->tid()));
    co_return;
  });
  io.restart();
  io.poll();
  EXPECT_EQ(calls, std::vector<std::string>{fmt::format("first begins {}", a->tid())});
  release->notify_one();
  io.restart();
  io.poll();
  EXPECT_EQ(calls, (std::vector<std::string>{fmt::format("first begins {}", a->tid()), "first ends",
                                             fmt::format("second {}", b->tid())}));
}

}  // namespace
}  // namespace media_streams_test
