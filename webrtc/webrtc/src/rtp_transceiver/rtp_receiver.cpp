/*
 * Runs a remote media receiver. The handle owns shared state that its tracks hold weakly. Start
 * turns track details into encodings, and receive opens a read stream per SSRC through the DTLS
 * transport and the interceptor chain, making a track for each and attaching drained repair
 * streams. Pause, resume and stop move the shared state through a checked state machine and either
 * fire mute handlers or close the streams. Every real state change wakes waiters, and destroying
 * the handle marks the state released.
 */
#include "webrtc/src/rtp_transceiver/rtp_receiver.hpp"

#include <fmt/format.h>

#include <array>

#include "util/src/log.hpp"
#include "webrtc/src/dtls_transport/dtls_transport.hpp"
#include "webrtc/src/rtp_transceiver/codec_match.hpp"
#include "webrtc/src/rtp_transceiver/detail/receiver_internal.hpp"

namespace webrtc {

namespace {

const std::shared_ptr<spdlog::logger>& rtp_receiver_log() {
  static const auto log = util::log::get("webrtc::rtp_transceiver::rtp_receiver");
  return log;
}

// Paused counts as running: such a receiver has already received and is only muted.
bool running(RTPReceiverState s) { return s == RTPReceiverState::Started || s == RTPReceiverState::Paused; }

// Reads a repair stream through the chain (so its interceptors see it) and drops what it reads,
// until a read fails.
util::awaitable<void> drain_repair_stream(std::shared_ptr<interceptor::RTPReader> reader, size_t mtu) {
  // One buffer of the receive MTU is reused for every read.
  std::vector<uint8_t> storage(mtu);
  const std::span<uint8_t> buf(storage);
  const interceptor::Attributes attributes;
  for (;;) {
    auto got = co_await reader->read(buf, attributes);
    if (!got) co_return;
  }
}

}  // namespace

// Allowed moves: unstarted to paused-unstarted, started or stopped; paused-unstarted back to
// unstarted, or to paused or stopped; started and paused to each other or to stopped. Stopped is
// final, and staying in the same state is always allowed.
Result<void> check_receiver_transition(RTPReceiverState from, RTPReceiverState to) {
  using S = RTPReceiverState;
  if (from == to) return {};
  bool allowed = false;
  switch (from) {
    case S::Unstarted: allowed = to == S::UnstartedPaused || to == S::Started || to == S::Stopped; break;
    case S::UnstartedPaused: allowed = to == S::Unstarted || to == S::Paused || to == S::Stopped; break;
    case S::Started: allowed = to == S::Paused || to == S::Stopped; break;
    case S::Paused: allowed = to == S::Started || to == S::Stopped; break;
    case S::Stopped: allowed = false; break;
  }
  if (!allowed) return fail(Error::receiver_state_change_invalid(from, to));
  return {};
}

namespace detail {

Result<void> ReceiverInternal::transition(RTPReceiverState to) {
  FL_TRY(check_receiver_transition(state, to));
  // A same-state move passes the check but changes nothing, so waiters are woken only on a real
  // change.
  if (state == to) return {};
  state = to;
  state_waiters.wake_all();
  return {};
}

std::shared_ptr<interceptor::RTPReader> ReceiverInternal::reader_of(const TrackRemote* track) const {
  // Tracks are matched by pointer identity against the owned shared pointers.
  for (const auto& t : tracks)
    if (t.track.get() == track) return t.stream.rtp_interceptor;
  return nullptr;
}

}  // namespace detail

RTCRtpReceiver::RTCRtpReceiver(size_t receive_mtu, RTPCodecType kind, std::shared_ptr<RTCDtlsTransport> transport,
                               std::shared_ptr<MediaEngine> media_engine,
                               std::shared_ptr<interceptor::Interceptor> interceptor)
    : s_(std::make_shared<detail::ReceiverInternal>()) {
  s_->receive_mtu = receive_mtu;
  s_->kind = kind;
  s_->transport = std::move(transport);
  s_->media_engine = std::move(media_engine);
  s_->interceptor = std::move(interceptor);
}

RTCRtpReceiver::~RTCRtpReceiver() {
  // Readers still waiting for the receiver to run find it gone.
  if (s_) {
    s_->released = true;
    s_->state_waiters.wake_all();
  }
}

RTPCodecType RTCRtpReceiver::kind() const { return s_->kind; }
size_t RTCRtpReceiver::receive_mtu() const { return s_->receive_mtu; }
const std::shared_ptr<RTCDtlsTransport>& RTCRtpReceiver::transport() const { return s_->transport; }
RTPReceiverState RTCRtpReceiver::state() const { return s_->state; }
Result<void> RTCRtpReceiver::transition(RTPReceiverState to) { return s_->transition(to); }

std::vector<std::shared_ptr<TrackRemote>> RTCRtpReceiver::tracks() const {
  std::vector<std::shared_ptr<TrackRemote>> out;
  out.reserve(s_->tracks.size());
  for (const auto& t : s_->tracks) out.push_back(t.track);
  return out;
}

// Returns a copy of the list, so later additions to the receiver's list do not show in it.
std::vector<TrackStreams> RTCRtpReceiver::track_streams() const { return s_->tracks; }

void RTCRtpReceiver::set_transceiver_codecs(std::shared_ptr<std::vector<RTCRtpCodecParameters>> codecs) {
  s_->transceiver_codecs = std::move(codecs);
}

util::awaitable<void> RTCRtpReceiver::start(const TrackDetails& details) {
  // Makes one encoding per position in the longer of the two lists. Example: SSRCs {1, 2} and the
  // single rid "a" give encodings (a, 1) and (no rid, 2), both with the same repair SSRC.
  const size_t n = std::max(details.ssrcs.size(), details.rids.size());
  std::vector<RTCRtpDecodingParameters> encodings(n);
  for (size_t i = 0; i < n; ++i) {
    if (i < details.rids.size()) encodings[i].rid = details.rids[i];
    if (i < details.ssrcs.size()) encodings[i].ssrc = details.ssrcs[i];
    encodings[i].rtx_ssrc = details.repair_ssrc;
  }
  auto received = co_await receive(std::move(encodings));
  if (!received) {
    rtp_receiver_log()->warn("RTPReceiver Receive failed {}", received.error().message());
    co_return;
  }
  // Every track gets its id and stream id, but Unmute handlers fire only when the state is
  // Started.
  const bool unpaused = s_->state == RTPReceiverState::Started;
  for (const auto& track : tracks()) {
    track->set_id(details.id);
    track->set_stream_id(details.stream_id);
    if (unpaused) co_await track->fire_handler(TrackRemote::HandlerKind::Unmute);
  }
}

util::awaitable<Result<void>> RTCRtpReceiver::receive(std::vector<RTCRtpDecodingParameters> encodings) {
  auto s = s_;
  // The refusal and the move to running are one step: a second receive that comes while this
  // one awaits the chain is refused.
  if (running(s->state)) co_return fail(Error(ErrorKind::ErrRTPReceiverReceiveAlreadyCalled));
  if (auto moved = s->transition(RTPReceiverState::Started); !moved) co_return fail(std::move(moved).error());

  // Without a media engine the parameters stay empty, so the codec below is the empty capability.
  auto params = s->media_engine ? s->media_engine->rtp_parameters_by_kind(s->kind, RTCRtpTransceiverDirection::Recvonly)
                                : RTCRtpParameters{};
  if (s->transceiver_codecs && s->media_engine) {
    params.codecs = filter_codecs_by_media_engine(*s->transceiver_codecs, *s->media_engine, s->kind);
  }
  // Only the first codec describes every stream opened below.
  const RTCRtpCodecCapability codec = params.codecs.empty() ? RTCRtpCodecCapability{} : params.codecs.front().capability;

  for (const auto& enc : encodings) {
    TrackStream stream;
    // An encoding without an SSRC opens no stream; its track gets an empty stream, which
    // claim_rid_track can fill in later by rid.
    if (enc.ssrc != 0) {
      if (!s->transport) co_return fail(Error(ErrorKind::ErrRTPReceiverDTLSTransportNil));
      auto info = create_stream_info("", enc.ssrc, 0, codec, params.header_extensions);
      auto opened = co_await s->transport->open_remote_streams(enc.ssrc, info, s->interceptor);
      if (!opened) co_return fail(std::move(opened).error());
      stream = TrackStream{std::move(info), std::move(opened->rtp_read_stream), std::move(opened->rtp_interceptor),
                           std::move(opened->rtcp_read_stream), std::move(opened->rtcp_interceptor)};
    }
    auto track = std::make_shared<TrackRemote>(s->receive_mtu, s->kind, enc.ssrc, enc.rid,
                                               std::weak_ptr<detail::ReceiverInternal>(s), s->media_engine,
                                               s->interceptor);
    // The track is stored before its repair stream is opened, so receive_for_rtx can find it.
    s->tracks.push_back(TrackStreams{std::move(track), std::move(stream), TrackStream{}});

    if (enc.rtx_ssrc != 0) {
      if (!s->transport) co_return fail(Error(ErrorKind::ErrRTPReceiverDTLSTransportNil));
      auto info = create_stream_info("", enc.rtx_ssrc, 0, codec, params.header_extensions);
      auto opened = co_await s->transport->open_remote_streams(enc.rtx_ssrc, info, s->interceptor);
      if (!opened) co_return fail(std::move(opened).error());
      TrackStream repair{std::move(info), std::move(opened->rtp_read_stream), std::move(opened->rtp_interceptor),
                         std::move(opened->rtcp_read_stream), std::move(opened->rtcp_interceptor)};
      // An empty rsid is passed; with a single track, the nonzero SSRC alone selects that track.
      auto attached = co_await receive_for_rtx(enc.rtx_ssrc, "", std::move(repair));
      if (!attached) co_return fail(std::move(attached).error());
    }
  }
  co_return Result<void>{};
}

util::awaitable<Result<void>> RTCRtpReceiver::receive_for_rtx(uint32_t ssrc, std::string rsid, TrackStream repair) {
  auto s = s_;
  TrackStreams* target = nullptr;
  // With several tracks, the repair stream goes to the first track whose rid equals rsid, which
  // for an empty rsid means a track with an empty rid.
  if (ssrc != 0 && s->tracks.size() == 1) {
    target = &s->tracks.front();
  } else {
    for (auto& t : s->tracks)
      if (t.track->rid() == rsid) {
        target = &t;
        break;
      }
  }
  if (!target) co_return fail(Error(ErrorKind::ErrRTPReceiverForRIDTrackStreamNotFound));
  target->repair_stream = std::move(repair);
  // The drain runs detached on the current executor and keeps the reader alive until a read fails.
  if (auto reader = target->repair_stream.rtp_interceptor) {
    auto ex = co_await util::asio::this_coro::executor;
    util::spawn(ex, drain_repair_stream(std::move(reader), s->receive_mtu), "repair stream drain");
  }
  co_return Result<void>{};
}

Result<std::shared_ptr<TrackRemote>> RTCRtpReceiver::claim_rid_track(
    std::string_view rid, const RTCRtpParameters& params, TrackStream stream,
    std::vector<std::pair<rtp::Packet, interceptor::Attributes>> peeked) {
  // The first track with this rid takes the stream, parameters and peeked packets; its SSRC comes
  // from the stream info, or 0 when there is none.
  for (auto& t : s_->tracks) {
    if (t.track->rid() != rid) continue;
    auto& track = *t.track;
    track.kind_ = s_->kind;
    // The codec with its payload type, so the first read does not ask the media engine again.
    if (!params.codecs.empty()) {
      track.payload_type_ = params.codecs.front().payload_type;
      track.set_codec(params.codecs.front());
    }
    track.set_params(params);
    track.ssrc_ = stream.stream_info ? stream.stream_info->ssrc : 0;
    // The peeked packets are moved into the track, replacing any it already held.
    track.peeked_.assign(std::make_move_iterator(peeked.begin()), std::make_move_iterator(peeked.end()));
    t.stream = std::move(stream);
    return t.track;
  }
  return fail(Error(ErrorKind::ErrRTPReceiverForRIDTrackStreamNotFound));
}

util::awaitable<Result<void>> RTCRtpReceiver::pause() {
  auto s = s_;
  // Only Unstarted and Started move. From Paused the state stays and the Mute handlers fire again;
  // from an unstarted state none fire.
  if (s->state == RTPReceiverState::Unstarted) {
    if (auto moved = s->transition(RTPReceiverState::UnstartedPaused); !moved) co_return fail(std::move(moved).error());
  } else if (s->state == RTPReceiverState::Started) {
    if (auto moved = s->transition(RTPReceiverState::Paused); !moved) co_return fail(std::move(moved).error());
  }
  // Handlers run on a snapshot of the list, so one may call back into the receiver.
  if (running(s->state))
    for (const auto& track : tracks()) co_await track->fire_handler(TrackRemote::HandlerKind::Mute);
  co_return Result<void>{};
}

util::awaitable<Result<void>> RTCRtpReceiver::resume() {
  auto s = s_;
  // Mirrors pause: paused-unstarted returns to Unstarted with no handlers, Paused returns to
  // Started and fires Unmute, and Started fires Unmute again.
  if (s->state == RTPReceiverState::UnstartedPaused) {
    if (auto moved = s->transition(RTPReceiverState::Unstarted); !moved) co_return fail(std::move(moved).error());
  } else if (s->state == RTPReceiverState::Paused) {
    if (auto moved = s->transition(RTPReceiverState::Started); !moved) co_return fail(std::move(moved).error());
  }
  if (running(s->state))
    for (const auto& track : tracks()) co_await track->fire_handler(TrackRemote::HandlerKind::Unmute);
  co_return Result<void>{};
}

util::awaitable<Result<void>> RTCRtpReceiver::stop() {
  auto s = s_;
  const auto previous = s->state;
  // Stopped to Stopped passes as a same-state move, so a repeated stop succeeds without closing
  // anything twice.
  if (auto moved = s->transition(RTPReceiverState::Stopped); !moved) co_return fail(std::move(moved).error());
  // Only a receiver that has received has streams to close; stopping from an unstarted state just
  // records Stopped.
  if (!running(previous)) co_return Result<void>{};

  std::vector<srtp::Error> failures;
  // Iterates a copy, so the list cannot change under the awaits.
  const auto snapshot = s->tracks;
  for (const auto& t : snapshot) {
    // For each track, RTCP is closed before RTP and the main stream before the repair stream; a
    // failed close is collected and the rest still close.
    const std::array<const std::shared_ptr<srtp::Stream>*, 4> streams{
        &t.stream.rtcp_read_stream, &t.stream.rtp_read_stream, &t.repair_stream.rtcp_read_stream,
        &t.repair_stream.rtp_read_stream};
    for (const auto* stream : streams) {
      if (!*stream) continue;
      auto closed = co_await (*stream)->close();
      if (!closed) failures.push_back(std::move(closed).error());
    }
    if (s->interceptor) {
      // Each stream that was opened is also unbound from the interceptor chain.
      if (t.stream.stream_info) co_await s->interceptor->unbind_remote_stream(*t.stream.stream_info);
      if (t.repair_stream.stream_info) co_await s->interceptor->unbind_remote_stream(*t.repair_stream.stream_info);
    }
  }
  if (failures.empty()) co_return Result<void>{};
  std::string text;
  for (size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) text += '\n';
    text += Error::srtp(failures[i]).message();
  }
  // All close failures are joined into one error, one message per line.
  co_return fail(Error::new_(std::move(text)));
}

}  // namespace webrtc
