// The receiver's state table, its pause/resume handlers, the refusals of receive, repair
// streams finding their track, and the transceiver's reaction to a new current direction.
#include <gtest/gtest.h>

#include <set>

#include "util/testkit/testkit.hpp"
#include "webrtc/src/rtp_transceiver/rtp_transceiver.hpp"

namespace webrtc {
namespace {

using S = RTPReceiverState;
using util::awaitable;
namespace asio = util::asio;

// Each call builds an independent video receiver with its own fresh MediaEngine and null other
// collaborators. Tests never share state through it.
std::shared_ptr<RTCRtpReceiver> receiver() {
  return std::make_shared<RTCRtpReceiver>(1460, RTPCodecType::Video, nullptr, std::make_shared<MediaEngine>(), nullptr);
}

// Encodings without SSRC: tracks without streams, nothing opened (no transport needed).
const std::vector<RTCRtpDecodingParameters> kRidA{{"a", 0, 0}};
// kRidB is only ever passed to a receive call that must be refused.
const std::vector<RTCRtpDecodingParameters> kRidB{{"b", 0, 0}};
// Two encodings give two tracks, kept in the order a, b.
const std::vector<RTCRtpDecodingParameters> kRidsAB{{"a", 0, 0}, {"b", 0, 0}};

// All 25 ordered pairs of the five states are tried. The 5 same-state pairs and the 10 listed ones
// pass, and the other 10 must fail with the exact invalid-change error.
TEST(RtpReceiver, StateTableAllowsExactlyTheListedChanges) {
  const std::vector<S> all{S::Unstarted, S::UnstartedPaused, S::Started, S::Paused, S::Stopped};
  const std::set<std::pair<S, S>> allowed{
      {S::Unstarted, S::UnstartedPaused}, {S::Unstarted, S::Started},  {S::Unstarted, S::Stopped},
      {S::UnstartedPaused, S::Unstarted}, {S::UnstartedPaused, S::Paused}, {S::UnstartedPaused, S::Stopped},
      {S::Started, S::Paused},            {S::Started, S::Stopped},    {S::Paused, S::Started},
      {S::Paused, S::Stopped}};
  for (S from : all)
    for (S to : all) {
      auto r = check_receiver_transition(from, to);
      // A change to the current state is always accepted. That is why a second pause or stop
      // succeeds in the tests below.
      const bool ok = from == to || allowed.contains({from, to});
      EXPECT_EQ(r.has_value(), ok) << debug_name(from) << " -> " << debug_name(to);
      if (!ok) {
        EXPECT_EQ(r.error(), Error::receiver_state_change_invalid(from, to));
      }
    }
  // Messages use other names for two of the states: Stopped appears as Closed and Started as
  // Running.
  EXPECT_EQ(check_receiver_transition(S::Stopped, S::Started).error().message(),
            "invalid RTP Receiver transition from Closed to Running");
  EXPECT_EQ(check_receiver_transition(S::UnstartedPaused, S::Started).error().message(),
            "invalid RTP Receiver transition from UnstartedPaused to Running");
}

// Stopped has no outgoing change in the table, and a refused change leaves the state as it was.
TEST(RtpReceiver, RefusedTransitionKeepsTheState) {
  auto r = receiver();
  EXPECT_EQ(r->state(), S::Unstarted);
  EXPECT_TRUE(r->tracks().empty());
  ASSERT_TRUE(r->transition(S::Stopped));
  EXPECT_FALSE(r->transition(S::Started));
  EXPECT_EQ(r->state(), S::Stopped);
}

// Records each handler call tagged with the track's rid. The flags let a track go without one of
// the two handlers. The handlers capture this, so the log must outlive any firing.
struct HandlerLog {
  std::vector<std::string> calls;
  void watch(const std::shared_ptr<TrackRemote>& t, bool mute = true, bool unmute = true) {
    auto rid = t->rid();
    if (mute)
      t->on_mute([this, rid]() -> awaitable<void> {
        calls.push_back("mute " + rid);
        co_return;
      });
    if (unmute)
      t->on_unmute([this, rid]() -> awaitable<void> {
        calls.push_back("unmute " + rid);
        co_return;
      });
  }
};

TEST(RtpReceiver, PauseAndResumeMoveTheStateAndFireTheTracksHandlersInOrder) {
  asio::io_context io;
  testkit::run(io, []() -> awaitable<void> {
    // Unstarted: the paused form of it, no track, no handler.
    auto r = receiver();
    {
      // Pausing before start only switches to UnstartedPaused. There are no tracks yet, so no
      // handler can fire.
      auto ok_ = co_await r->pause();
      EXPECT_TRUE(ok_);
    }
    EXPECT_EQ(r->state(), S::UnstartedPaused);
    {
      auto ok_ = co_await r->resume();
      EXPECT_TRUE(ok_);
    }
    EXPECT_EQ(r->state(), S::Unstarted);

    // Running with two tracks; the second has no mute handler.
    {
      // Receiving moves the receiver to Started and creates one track per encoding.
      auto ok_ = co_await r->receive(kRidsAB);
      EXPECT_TRUE(ok_);
    }
    EXPECT_EQ(r->state(), S::Started);
    auto tracks = r->tracks();
    EXPECT_EQ(tracks.size(), 2u);
    HandlerLog log;
    log.watch(tracks[0]);
    // The second track gets only an unmute handler, so its pauses leave no entry.
    log.watch(tracks[1], false, true);
    {
      auto ok_ = co_await r->pause();
      EXPECT_TRUE(ok_);
    }
    EXPECT_EQ(r->state(), S::Paused);
    {
      // Paused to Paused is a same-state change, which is accepted, and the mute handlers run
      // again.
      auto ok_ = co_await r->pause();
      EXPECT_TRUE(ok_);
    }  // a second pause fires the mute handlers again
    {
      auto ok_ = co_await r->resume();
      EXPECT_TRUE(ok_);
    }
    EXPECT_EQ(r->state(), S::Started);
    // Entries follow the calls in order and, within each call, the track order. That gives two
    // "mute a" entries and then one unmute per track.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"mute a", "mute a", "unmute a", "unmute b"}));

    // A handler that calls back into the receiver does not block it.
    tracks[0]->on_mute([weak = std::weak_ptr<RTCRtpReceiver>(r)]() -> awaitable<void> {
      auto r = weak.lock();
      EXPECT_EQ(r->tracks().size(), 2u);
      {
      auto ok_ = co_await r->resume();
      EXPECT_TRUE(ok_);
    }
    });
    {
      auto ok_ = co_await r->pause();
      EXPECT_TRUE(ok_);
    }

    // Stopped: nothing changes, nothing fires.
    {
      // After stop, pause still reports success, but the state stays Stopped and no handler fires.
      auto ok_ = co_await r->stop();
      EXPECT_TRUE(ok_);
    }
    log.calls.clear();
    {
      auto ok_ = co_await r->pause();
      EXPECT_TRUE(ok_);
    }
    EXPECT_EQ(r->state(), S::Stopped);
    EXPECT_TRUE(log.calls.empty());
  });
}

TEST(RtpReceiver, ReceiveIsRefusedOnceRunningPausedStoppedOrPausedBeforeStart) {
  asio::io_context io;
  testkit::run(io, []() -> awaitable<void> {
    auto r = receiver();
    {
      auto ok_ = co_await r->receive(kRidA);
      EXPECT_TRUE(ok_);
    }
    // A second receive is refused whether the receiver is Started or Paused. The track created by
    // the first call stays the only one.
    auto again = co_await r->receive(kRidB);
    EXPECT_EQ(again.error(), Error(ErrorKind::ErrRTPReceiverReceiveAlreadyCalled));
    EXPECT_EQ(again.error().message(), std::string("Receive has already been called"));
    {
      auto ok_ = co_await r->pause();
      EXPECT_TRUE(ok_);
    }
    again = co_await r->receive(kRidB);
    EXPECT_EQ(again.error(), Error(ErrorKind::ErrRTPReceiverReceiveAlreadyCalled));
    EXPECT_EQ(r->tracks().size(), 1u);

    auto paused_first = receiver();
    {
      auto ok_ = co_await paused_first->pause();
      EXPECT_TRUE(ok_);
    }
    // UnstartedPaused to Started is not in the table, so receive on a receiver paused before start
    // fails with that transition error.
    auto refused = co_await paused_first->receive(kRidA);
    EXPECT_EQ(refused.error(), Error::receiver_state_change_invalid(S::UnstartedPaused, S::Started));

    auto stopped = receiver();
    {
      auto ok_ = co_await stopped->stop();
      EXPECT_TRUE(ok_);
    }
    {
      // Stopped to Stopped is a same-state change, so repeating stop succeeds.
      auto ok_ = co_await stopped->stop();
      EXPECT_TRUE(ok_);
    }  // a second stop succeeds again
    refused = co_await stopped->receive(kRidA);
    EXPECT_EQ(refused.error(), Error::receiver_state_change_invalid(S::Stopped, S::Started));
  });
}

TEST(RtpReceiver, RepairStreamFindsItsTrack) {
  struct Case {
    const char* name;
    std::vector<const char*> rids;
    uint32_t ssrc;
    std::string rsid;
    int expect;  // index of the track that takes it, -1: refused
  };
  // With one track, a nonzero SSRC lets the repair stream attach whatever its rsid says, while
  // SSRC 0 needs the rsid to equal the track's rid. With two tracks, the rsid alone picks the
  // track.
  const std::vector<Case> cases{
      {"one track, nonzero SSRC, any rid", {"x"}, 5, "other", 0},
      {"one track, SSRC 0 needs the rid", {"x"}, 0, "other", -1},
      {"two tracks, by rid", {"a", "b"}, 5, "b", 1},
      {"two tracks, no rid matches", {"a", "b"}, 5, "c", -1},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    testkit::run(io, [&c]() -> awaitable<void> {
      auto r = receiver();
      std::vector<RTCRtpDecodingParameters> enc;
      for (const char* rid : c.rids) enc.push_back({rid, 0, 0});
      {
      auto ok_ = co_await r->receive(enc);
      EXPECT_TRUE(ok_);
    }
      interceptor::StreamInfo info;
      // A repair stream_info now present on a track is how the loop below detects which track took
      // the stream.
      info.ssrc = 77;
      TrackStream repair;
      repair.stream_info = info;
      auto got = co_await r->receive_for_rtx(c.ssrc, c.rsid, repair);
      auto streams = r->track_streams();
      for (size_t i = 0; i < streams.size(); ++i) {
        // Only the track at index expect may hold the repair stream, and a refused case leaves
        // every track without one.
        const bool taken = streams[i].repair_stream.stream_info.has_value();
        EXPECT_EQ(taken, static_cast<int>(i) == c.expect) << std::string(c.name) + " track " + std::to_string(i);
      }
      if (c.expect < 0) {
        EXPECT_EQ(got.error(), Error(ErrorKind::ErrRTPReceiverForRIDTrackStreamNotFound)) << c.name;
      } else {
        EXPECT_TRUE(got) << c.name;
      }
    });
  }
}

TEST(RtpTransceiver, NewCurrentDirectionPausesOrResumesTheReceiverAndPausesTheSender) {
  using D = RTCRtpTransceiverDirection;
  struct Case {
    D previous, current;
    S receiver_after;
    bool sender_paused;
  };
  // The receiver starts running; the sender starts unpaused.
  const std::vector<Case> cases{
      {D::Sendrecv, D::Sendonly, S::Paused, false},  {D::Recvonly, D::Inactive, S::Paused, true},
      {D::Sendrecv, D::Sendrecv, S::Started, false}, {D::Inactive, D::Recvonly, S::Started, true},
      {D::Inactive, D::Sendrecv, S::Started, false},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    testkit::run(io, [&c]() -> awaitable<void> {
      auto engine = std::make_shared<MediaEngine>();
      auto r = receiver();
      {
      auto ok_ = co_await r->receive(kRidA);
      EXPECT_TRUE(ok_);
    }
      auto sender = co_await RTCRtpSender::create(1460, nullptr, engine, nullptr);
      auto t = RTCRtpTransceiver::create(r, sender, D::Sendrecv, RTPCodecType::Video, {}, engine);
      // The new current direction is stored first. process_new_current_direction is then given the
      // old one, and it acts on the pair.
      t->exchange_current_direction(c.current);
      {
      auto ok_ = co_await t->process_new_current_direction(c.previous);
      EXPECT_TRUE(ok_);
    }
      const std::string label = std::string(to_string(c.previous)) + " -> " + std::string(to_string(c.current));
      EXPECT_EQ(r->state(), c.receiver_after) << label;
      EXPECT_EQ(sender->paused(), c.sender_paused) << label;
    });
  }
}

TEST(RtpTransceiver, StoppedTransceiverIgnoresDirectionChanges) {
  asio::io_context io;
  testkit::run(io, []() -> awaitable<void> {
    auto engine = std::make_shared<MediaEngine>();
    auto r = receiver();
    auto sender = co_await RTCRtpSender::create(1460, nullptr, engine, nullptr);
    auto t = RTCRtpTransceiver::create(r, sender, RTCRtpTransceiverDirection::Sendrecv, RTPCodecType::Video, {}, engine);
    // Once the transceiver is stopped, direction processing leaves both sides alone: receive was
    // never called, so the receiver stays Unstarted, and the sender stays unpaused.
    t->stop();
    t->exchange_current_direction(RTCRtpTransceiverDirection::Inactive);
    {
      auto ok_ = co_await t->process_new_current_direction(RTCRtpTransceiverDirection::Sendrecv);
      EXPECT_TRUE(ok_);
    }
    EXPECT_EQ(r->state(), S::Unstarted);
    EXPECT_FALSE(sender->paused());
  });
}

TEST(RtpTransceiver, CodecsAreThePreferencesTheEngineCanServe) {
  auto engine = std::make_shared<MediaEngine>();
  ASSERT_TRUE(engine->register_default_codecs());
  RTCRtpTransceiver t(RTPCodecType::Audio, RTCRtpTransceiverDirection::Recvonly);
  auto with_engine = RTCRtpTransceiver::create(nullptr, nullptr, RTCRtpTransceiverDirection::Recvonly,
                                               RTPCodecType::Audio, {}, engine);
  // Without preferences, the codecs are exactly the engine's codecs for the transceiver's kind.
  EXPECT_EQ(with_engine->codecs(), engine->codecs_by_kind(RTPCodecType::Audio));
  RTCRtpCodecParameters opus{{"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}}, 0, ""};
  RTCRtpCodecParameters unknown{{"audio/unknown", 8000, 1, "", {}}, 99, ""};
  // Preferences are filtered by what the engine has registered. "audio/unknown" is dropped, and
  // opus is kept with the engine's payload type 111 in place of the 0 given here.
  with_engine->set_codec_preferences({unknown, opus});
  auto codecs = with_engine->codecs();
  ASSERT_EQ(codecs.size(), 1u);
  EXPECT_EQ(codecs[0].capability.mime_type, "audio/opus");
  EXPECT_EQ(codecs[0].payload_type, 111);
}

// A track claimed for a RID takes the probed codec with its payload type: a later read of that
// payload type keeps it instead of asking the media engine (here one without codecs).
TEST(RtpReceiver, ClaimedRidTrackKeepsTheProbedCodecAndPayloadType) {
  asio::io_context io;
  auto r = receiver();
  testkit::run(io, [r]() -> awaitable<void> {
    auto ok = co_await r->receive(kRidA);
    EXPECT_TRUE(ok);
  });
  RTCRtpParameters params;
  params.codecs.push_back(RTCRtpCodecParameters{{"video/VP8", 90000, 0, "", {}}, 96, ""});
  // "b" was not among the encodings passed to receive, so no track can be claimed for it.
  auto claimed = r->claim_rid_track("b", params, TrackStream{}, {});
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error(), Error(ErrorKind::ErrRTPReceiverForRIDTrackStreamNotFound));
  claimed = r->claim_rid_track("a", params, TrackStream{}, {});
  ASSERT_TRUE(claimed);
  // The claimed track takes payload type 96 and VP8 from the probed parameters, even though the
  // receiver's engine has no codecs registered.
  EXPECT_EQ((*claimed)->payload_type(), 96);
  EXPECT_EQ((*claimed)->codec().capability.mime_type, "video/VP8");
}

TEST(RtpReceiver, TrackReadWaitsForTheReceiverToRunAndEndsWhenItIsGone) {
  asio::io_context io;
  std::shared_ptr<TrackRemote> track;
  auto r = receiver();
  testkit::run(io, [r]() -> awaitable<void> {
    auto ok = co_await r->receive(kRidA);
    EXPECT_TRUE(ok);
    // The receiver is paused so that the read below has to wait.
    ok = co_await r->pause();
    EXPECT_TRUE(ok);
  });
  track = r->tracks().at(0);
  auto read = testkit::spawn(io, [track]() -> awaitable<Result<std::pair<rtp::Packet, interceptor::Attributes>>> {
    std::vector<uint8_t> storage(1460);
    const std::span<uint8_t> buf(storage);
    co_return co_await track->read(buf);
  });
  // Ten polls give the read coroutine room to run, and it must still be pending while the receiver
  // is paused.
  for (int i = 0; i < 10; ++i) io.poll();
  EXPECT_FALSE(read->done);  // paused: waits
  // Dropping the test's reference frees the receiver. The waiting read must then finish with
  // ErrRTPReceiverNil, which shows the track does not keep the receiver alive.
  r.reset();
  testkit::run_until(io, [&] { return read->done; });
  ASSERT_TRUE(read->value);
  EXPECT_EQ(read->value->error(), Error(ErrorKind::ErrRTPReceiverNil));
}

}  // namespace
}  // namespace webrtc
