// The peer connection's media path: starting receivers for the tracks a description announces,
// starting negotiated senders, announcing remote tracks to the track handler, and the streams
// of SSRCs nobody announced (probed for a single media section or for their mid and RID
// header extensions; refused, timed out and failed ones are closed so they hold no memory).
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "util/src/log.hpp"
#include "util/src/sync/notify.hpp"
#include "webrtc/src/peer_connection/detail/internal.hpp"
#include "webrtc/src/peer_connection/detail/probe.hpp"
#include "webrtc/src/peer_connection/sdp/sdp.hpp"
#include "webrtc/src/peer_connection/sdp/track_details.hpp"
#include "webrtc/src/rtp_transceiver/codec_match.hpp"

namespace webrtc {

using util::awaitable;
using detail::PeerConnectionInternal;

namespace {

using detail::pc_logger;
constexpr auto& logger = detail::pc_internal_logger;

size_t receive_mtu_of(const SettingEngine& s) { return s.receive_mtu(); }

// SSRCs whose probe failed, remembered for the log.
constexpr size_t kFailedProbeMemory = 256;

// A clock set on the setting engine replaces the system clock here, so probe deadlines follow
// whichever clock that engine carries.
std::shared_ptr<util::Clock> clock_of(const SettingEngine& s) { return s.clock ? s.clock : util::system_clock(); }

// ------------------------------------------------------------------ track dispatch

awaitable<void> dispatch_task(std::shared_ptr<detail::OnTrackSlot> slot, std::shared_ptr<TrackRemote> track,
                              std::shared_ptr<RTCRtpReceiver> receiver, std::shared_ptr<RTCRtpTransceiver> transceiver) {
  // The handler as it is now: one installed later does not take this track.
  auto handler = slot->slot.get();
  // With no handler installed the track is dropped after this warning; nothing queues it for a
  // handler set later.
  if (!handler) {
    pc_logger()->warn("on_track unset, unable to handle incoming media streams");
    co_return;
  }
  // Calls never overlap: a second track waits until the handler is done with the first.
  auto guard = co_await slot->mutex->lock();
  // The handler runs with the slot's mutex held, and the guard releases it only when the handler's
  // coroutine finishes.
  co_await (*handler)(std::move(track), std::move(receiver), std::move(transceiver));
}

// ------------------------------------------------------------------ undeclared media

// Closes the stream when the probe is still running after the time limit: its reads then end
// with the stream's closed error and the probe gives up.
awaitable<void> probe_deadline(std::shared_ptr<srtp::Stream> stream, std::shared_ptr<util::Clock> clock,
                               std::chrono::milliseconds limit, std::shared_ptr<bool> expired) {
  // spawn_until runs this task only until the caller's token is cancelled, so a probe that returns
  // before the limit is expected to end this task while it sleeps.
  co_await clock->sleep(limit);
  *expired = true;
  (void)co_await stream->close();
}

// Probes one SSRC nobody announced and runs as its own spawned task. It registers the stream, arms
// the deadline, and waits for handle_unannounced_ssrc. On failure it logs, unregisters the stream
// and closes it. It pairs with undeclared_rtp_task, which raised probe_task_count before spawning
// it.
awaitable<void> probe_unannounced_stream(std::shared_ptr<srtp::Stream> stream,
                                         std::shared_ptr<PeerConnectionInternal> pc,
                                         std::shared_ptr<size_t> probe_task_count) {
  const uint32_t ssrc = stream->ssrc();
  // A later probe of the same SSRC overwrites this entry, which is why the erase below checks that
  // the stored stream is still this one.
  pc->unannounced_streams[ssrc] = stream;
  util::sync::CancellationToken done;
  auto expired = std::make_shared<bool>(false);
  util::sync::spawn_until(pc->ex,
                          probe_deadline(stream, clock_of(*pc->setting_engine), pc->probe_time_limit, expired), done,
                          "probe deadline");
  auto handled = co_await pc->handle_unannounced_ssrc(stream, ssrc);
  // The deadline is cancelled whichever way the probe ended, so a finished probe's stream is not
  // closed by a late timer.
  done.cancel();
  // A probe ended by its time limit says so rather than what its read saw of the closing.
  if (!handled && *expired) handled = fail(Error(ErrorKind::ErrPeerConnSimulcastIncomingSSRCFailed));
  if (!handled) {
    // A closed stream comes back with the SSRC's next packet and is probed again: one error
    // line per SSRC, later ones at debug level.
    auto& failed = pc->failed_probe_ssrcs;
    // The search is linear over at most 256 entries. Example: the 257th distinct SSRC is pushed,
    // the size reaches 257 and the oldest is dropped, so a later failure of that oldest SSRC logs
    // at error level again.
    if (std::find(failed.begin(), failed.end(), ssrc) == failed.end()) {
      logger()->error("Incoming unhandled RTP ssrc({}), on_track will not be fired. {}", ssrc, handled.error().message());
      failed.push_back(ssrc);
      if (failed.size() > kFailedProbeMemory) failed.pop_front();
    } else {
      logger()->debug("Incoming unhandled RTP ssrc({}), on_track will not be fired. {}", ssrc, handled.error().message());
    }
    // Given up: the session forgets the SSRC and nothing keeps its packets.
    if (auto it = pc->unannounced_streams.find(ssrc); it != pc->unannounced_streams.end() && it->second == stream)
      pc->unannounced_streams.erase(it);
    (void)co_await stream->close();
  }
  // This is the only decrement for a spawned probe, and it is reached on both the handled and the
  // failed path.
  --*probe_task_count;
}

// The next stream of an SSRC nobody announced that `session` (the transport's SRTP or SRTCP
// session, copied) accepts; null when the task is to end: no session, or accept failed (the
// session closing with the transport is the orderly end, logged at debug level).
awaitable<std::shared_ptr<srtp::Stream>> accept_undeclared(std::shared_ptr<srtp::Session> session,
                                                           const char* session_name, const char* kind) {
  // A transport without a session ends the accepting task for good; no later retry happens here.
  if (!session) {
    logger()->warn("undeclared_media_processor failed to open {}", session_name);
    co_return nullptr;
  }
  auto accepted = co_await session->accept();
  if (!accepted) {
    // Only the session's already-closed error is the expected shutdown and drops to debug level;
    // every other accept error is logged as a warning.
    const auto level = accepted.error().kind() == srtp::Error::Kind::SessionSrtpAlreadyClosed ? spdlog::level::debug
                                                                                             : spdlog::level::warn;
    logger()->log(level, "Failed to accept {} {}", kind, accepted.error().message());
    co_return nullptr;
  }
  co_return std::move(*accepted);
}

// Accepts each RTP stream of an unknown SSRC until accepting fails and spawns one probe per
// stream. Holding the peer connection only weakly lets the connection be destroyed while this loop
// waits in accept.
awaitable<void> undeclared_rtp_task(std::shared_ptr<RTCDtlsTransport> dtls, std::weak_ptr<PeerConnectionInternal> weak,
                                    std::shared_ptr<size_t> probe_task_count) {
  while (true) {
    auto session = dtls->srtp_session();  // named: no temporary inside the co_await (g++ 12)
    auto stream = co_await accept_undeclared(std::move(session), "SrtpSession", "RTP");
    if (!stream) co_return;
    auto pc = weak.lock();
    // After close the loop keeps accepting and closing streams instead of returning, so it ends
    // only when the session itself stops.
    if (!pc || pc->is_closed) {
      if (auto closed = co_await stream->close(); !closed)
        logger()->warn("Failed to close RTP stream {}", closed.error().message());
      continue;
    }
    // The counter is raised before the check. Example with limit L: with L-1 probes running, the
    // next one raises it to L, is refused and undone, so at most L-1 probes run at once.
    if (++*probe_task_count >= detail::kProbeLimit) {
      --*probe_task_count;
      logger()->warn("{}", Error(ErrorKind::ErrSimulcastProbeOverflow).debug());
      // Refused streams are closed: left open, each would keep buffering packets nobody reads.
      (void)co_await stream->close();
      continue;
    }
    // The probe is spawned and not awaited, so one slow SSRC does not hold up accepting the next.
    util::spawn(pc->ex, probe_unannounced_stream(std::move(stream), pc, probe_task_count), "probe unannounced stream");
  }
}

// Every accepted RTCP stream of an unknown SSRC is logged and closed at once. The loop ends only
// when the SRTCP session is missing or accept fails.
awaitable<void> undeclared_rtcp_task(std::shared_ptr<RTCDtlsTransport> dtls) {
  while (true) {
    auto session = dtls->srtcp_session();  // named: no temporary inside the co_await (g++ 12)
    auto stream = co_await accept_undeclared(std::move(session), "SrtcpSession", "RTCP");
    if (!stream) co_return;
    logger()->warn("Incoming unhandled RTCP ssrc({}), on_track will not be fired", stream->ssrc());
    // Nobody reads it: closed, so it holds no buffer.
    (void)co_await stream->close();
  }
}

}  // namespace

// Fire and forget: this returns before the handler runs, and the handler sees tracks in the order
// the spawned tasks take the slot's mutex.
void detail::dispatch_on_track(const util::Executor& ex, std::shared_ptr<detail::OnTrackSlot> slot,
                       std::shared_ptr<TrackRemote> track, std::shared_ptr<RTCRtpReceiver> receiver,
                       std::shared_ptr<RTCRtpTransceiver> transceiver) {
  util::spawn(ex, dispatch_task(std::move(slot), std::move(track), std::move(receiver), std::move(transceiver)),
              "track dispatch");
}

// Returns true when the stream was adopted and false when the remote description does not qualify:
// not exactly one section, no audio or video, or a rid attribute. It fails on an ssrc attribute.
// Attributes are scanned in order, so whichever of rid or ssrc comes first decides.
awaitable<Result<bool>> PeerConnectionInternal::handle_single_section_ssrc(uint32_t ssrc,
                                                                          const sdp::SessionDescription& remote) {
  if (remote.media_descriptions.size() != 1) co_return false;
  const auto& section = remote.media_descriptions.front();
  // Only an audio or video section takes a stream: in a data-only session an SRTP packet
  // creates nothing.
  if (section.media_name.media != "audio" && section.media_name.media != "video") co_return false;
  TrackDetails details;
  details.kind = section.media_name.media == "audio" ? RTPCodecType::Audio : RTPCodecType::Video;
  details.ssrcs = {ssrc};
  for (const auto& a : section.attributes) {
    if (a.key == "msid" && a.value) {
      // Only a value with exactly one space is used. "s1 t1" gives stream id s1 and track id t1;
      // "s1" or "a b c" leaves both at their defaults.
      auto space = a.value->find(' ');
      if (space != std::string::npos && a.value->find(' ', space + 1) == std::string::npos) {
        details.stream_id = a.value->substr(0, space);
        details.id = a.value->substr(space + 1);
      }
    } else if (a.key == "rid") {
      co_return false;
    } else if (a.key == "ssrc") {
      co_return fail(Error(ErrorKind::ErrPeerConnSingleMediaSectionHasExplicitSSRC));
    }
  }
  // The stream is adopted through a new sendrecv transceiver, which also raises
  // negotiation-needed.
  auto adopted = co_await adopt_single_section_stream(std::move(details));
  if (!adopted) co_return fail(std::move(adopted).error());
  co_return true;
}

// Tries the single-section case first. Otherwise the mid and RID header extensions must be
// negotiated for audio or video, while the repair-stream extension is optional. It then reads one
// packet, finds its ids and codec, and hands everything to probe_simulcast_stream. Any failure
// here goes back to probe_unannounced_stream, which closes the stream.
awaitable<Result<void>> PeerConnectionInternal::handle_unannounced_ssrc(std::shared_ptr<srtp::Stream> stream,
                                                                        uint32_t ssrc) {
  auto remote = remote_description();
  if (!remote || !remote->parsed) co_return fail(Error(ErrorKind::ErrPeerConnRemoteDescriptionNil));
  const auto parsed = remote->parsed;
  auto single = co_await handle_single_section_ssrc(ssrc, *parsed);
  if (!single) co_return fail(std::move(single).error());
  if (*single) co_return Result<void>{};

  const auto [mid_id, mid_audio, mid_video] = media_engine->header_extension_id(detail::kSdesMidUri);
  if (!mid_audio && !mid_video) co_return fail(Error(ErrorKind::ErrPeerConnSimulcastMidRTPExtensionRequired));
  const auto [rid_id, rid_audio, rid_video] = media_engine->header_extension_id(detail::kSdesRtpStreamIdUri);
  if (!rid_audio && !rid_video) co_return fail(Error(ErrorKind::ErrPeerConnSimulcastStreamIDRTPExtensionRequired));
  const auto [rsid_id, rsid_audio, rsid_video] = media_engine->header_extension_id(detail::kSdesRepairRtpStreamIdUri);
  const ProbeExtensionIds ids{static_cast<uint8_t>(mid_id), static_cast<uint8_t>(rid_id),
                                      static_cast<uint8_t>(rsid_id)};

  // The buffer is sized to the receive MTU and passed on, so probe_simulcast_stream reads later
  // packets into it.
  std::vector<uint8_t> buf(receive_mtu_of(*setting_engine));
  auto n = co_await stream->read(buf);
  if (!n) co_return fail(Error::srtp(std::move(n).error()));
  // Only the n bytes read are copied; the rest of the buffer is not part of the packet.
  util::Bytes first(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)));
  auto probed = detail::parse_probe_packet(first, ids.mid, ids.rid, ids.rsid);
  if (!probed) co_return fail(std::move(probed).error());
  // The codec is chosen by the first packet's payload type, and an unknown type fails the whole
  // probe.
  auto params = media_engine->codec_by_payload_type(probed->second.payload_type);
  if (!params) co_return fail(std::move(params).error());
  if (!interceptor) co_return fail(Error(ErrorKind::ErrInterceptorNotBind));
  // The first packet is kept in buffered, so the track that claims the stream later still receives
  // it.
  Probe probe{ssrc, ids, std::move(probed->second), std::move(*params), {}};
  probe.buffered.emplace_back(std::move(probed->first), interceptor::Attributes{});
  co_return co_await probe_simulcast_stream(std::move(probe), std::move(buf));
}

// Started from start_rtp on the first negotiation only. Both tasks copy the DTLS transport
// pointer, and the RTP task shares probe_task_count with every probe it spawns.
void PeerConnectionInternal::undeclared_media_processor() {
  util::spawn(ex, undeclared_rtp_task(dtls_transport, weak_from_this(), probe_task_count), "undeclared RTP");
  util::spawn(ex, undeclared_rtcp_task(dtls_transport), "undeclared RTCP");
}

}  // namespace webrtc

namespace webrtc {

namespace {

std::string_view kind_debug_name(RTPCodecType kind) {
  switch (kind) {
    case RTPCodecType::Audio: return "Audio";
    case RTPCodecType::Video: return "Video";
    default: return "Unspecified";
  }
}

}  // namespace

// ------------------------------------------------------------------ receivers

namespace {

// A receiver that is Started or Paused counts as already running; any other state may still be
// started.
bool has_received(const RTCRtpReceiver& r) {
  const auto s = r.state();
  return s == RTPReceiverState::Started || s == RTPReceiverState::Paused;
}

}  // namespace

// Starts the receiver with the details, then spawns a start task for each track in order. The loop
// stops at the first track whose SSRC is 0, so no track after it gets a task.
awaitable<void> PeerConnectionInternal::start_receiver(size_t receive_mtu, TrackDetails details,
                                                       std::shared_ptr<RTCRtpReceiver> receiver,
                                                       std::shared_ptr<RTCRtpTransceiver> transceiver) {
  co_await receiver->start(details);
  for (const auto& track : receiver->tracks()) {
    if (track->ssrc() == 0) break;
    detail::spawn_receiver_start_task(ex, track, on_track, receiver, transceiver, receive_mtu);
  }
}

awaitable<void> PeerConnectionInternal::start_rtp_receivers(std::vector<TrackDetails> incoming,
                                                            TransceiverList transceivers) {
  // Tracks a receiver already holds are not started again.
  auto filtered = incoming;
  for (const auto& d : incoming)
    for (const auto& t : transceivers) {
      auto receiver = t->receiver();
      if (!receiver) continue;
      for (const auto& track : receiver->tracks())
        for (auto ssrc : d.ssrcs)
          if (ssrc == track->ssrc()) filter_track_with_ssrc(filtered, ssrc);
    }
  const size_t mtu = setting_engine->receive_mtu();
  // A detail starts a receiver only on a transceiver with the same mid and kind, a recvonly or
  // sendrecv direction, and a receiver that has not yet started.
  for (const auto& d : filtered)
    for (const auto& t : transceivers) {
      auto mid = t->mid();
      if (!mid || *mid != d.mid || t->kind() != d.kind) continue;
      const auto dir = t->direction();
      if (dir != RTCRtpTransceiverDirection::Recvonly && dir != RTCRtpTransceiverDirection::Sendrecv) continue;
      auto receiver = t->receiver();
      if (!receiver || has_received(*receiver)) continue;
      co_await start_receiver(mtu, d, receiver, t);
    }
}

// ------------------------------------------------------------------ unannounced streams (2)

awaitable<Result<std::shared_ptr<RTCRtpTransceiver>>> PeerConnectionInternal::add_transceiver_from_kind(
    RTPCodecType kind, RTCRtpTransceiverDirection direction) {
  // Fails on a closed connection or an unbound interceptor. Otherwise the receiver and sender
  // share the DTLS transport, media engine and interceptor, and the transceiver is appended and
  // raises negotiation-needed.
  if (is_closed) co_return fail(Error(ErrorKind::ErrConnectionClosed));
  if (!interceptor) co_return fail(Error(ErrorKind::ErrInterceptorNotBind));
  const size_t mtu = setting_engine->receive_mtu();
  auto receiver = std::make_shared<RTCRtpReceiver>(mtu, kind, dtls_transport, media_engine, interceptor);
  auto sender = co_await RTCRtpSender::create(mtu, dtls_transport, media_engine, interceptor);
  auto t = RTCRtpTransceiver::create(std::move(receiver), std::move(sender), direction, kind, {}, media_engine,
                                     negotiation_trigger());
  rtp_transceivers.push_back(t);
  do_negotiation_needed();
  co_return t;
}

// Starts the receiver directly instead of through start_rtp_receivers, whose mid match the new
// transceiver could not pass yet.
awaitable<Result<void>> PeerConnectionInternal::adopt_single_section_stream(TrackDetails details) {
  auto added = co_await add_transceiver_from_kind(details.kind, RTCRtpTransceiverDirection::Sendrecv);
  if (!added) co_return fail(std::move(added).error());
  auto t = std::move(*added);
  co_await start_receiver(setting_engine->receive_mtu(), std::move(details), t->receiver(), t);
  co_return Result<void>{};
}

namespace {

// Close errors are ignored, so the remote stream is always unbound from the chain once the read
// streams are dealt with.
awaitable<void> release_probe_streams(std::shared_ptr<interceptor::Interceptor> chain, TrackStream streams) {
  if (streams.rtp_read_stream) (void)co_await streams.rtp_read_stream->close();
  if (streams.rtcp_read_stream) (void)co_await streams.rtcp_read_stream->close();
  if (chain && streams.stream_info) co_await chain->unbind_remote_stream(*streams.stream_info);
}

}  // namespace

// Opens the SSRC's remote streams through the interceptor chain and reads up to kProbePasses
// packets until it has a mid plus a RID or repair id. It then gives the streams to the transceiver
// with that mid: a repair id goes to receive_for_rtx, a RID claims a track that gets every
// buffered packet. Once ids are found, a pass with no matching transceiver reads nothing, so the
// remaining passes repeat that search and the probe fails.
awaitable<Result<void>> PeerConnectionInternal::probe_simulcast_stream(Probe probe, std::vector<uint8_t> buf) {
  const auto codec = probe.params.codecs.front();
  auto info = create_stream_info("", probe.ssrc, codec.payload_type, codec.capability, probe.params.header_extensions);
  // The chain is copied so the streams are unbound from the same chain they were bound to.
  auto chain = interceptor;
  auto opened = co_await dtls_transport->open_remote_streams(probe.ssrc, info, chain);
  if (!opened) co_return fail(std::move(opened).error());
  TrackStream streams{info, opened->rtp_read_stream, opened->rtp_interceptor, opened->rtcp_read_stream,
                      opened->rtcp_interceptor};
  // From here every failure releases what was opened: nothing keeps buffering the SSRC.
  std::optional<Error> failure;
  interceptor::Attributes a;
  for (int pass = 0; pass < detail::kProbePasses; ++pass) {
    // Example: mid "0" with empty rid and rsid reads another packet; mid "0" with rid "h" goes on
    // to the transceiver search.
    if (probe.found.mid.empty() || (probe.found.rid.empty() && probe.found.rsid.empty())) {
      auto read = co_await streams.rtp_interceptor->read(buf, a);
      if (!read) {
        failure = Error::interceptor(std::move(read).error());
        break;
      }
      auto ids = detail::probe_ids(read->first.header, probe.ids.mid, probe.ids.rid, probe.ids.rsid);
      if (!ids) {
        failure = std::move(ids).error();
        break;
      }
      // Each read replaces all three found ids with those of the newest packet.
      probe.found.mid = std::move(ids->mid);
      probe.found.rid = std::move(ids->rid);
      probe.found.rsid = std::move(ids->rsid);
      probe.buffered.emplace_back(std::move(read->first), a);
      continue;
    }
    // A copy, because the awaits below may let other code change rtp_transceivers mid-loop.
    const auto transceivers = rtp_transceivers;
    for (const auto& t : transceivers) {
      if (t->mid() != probe.found.mid) continue;
      auto receiver = t->receiver();
      if (!receiver) break;
      if (!probe.found.rsid.empty()) {
        const std::string rsid = probe.found.rsid;
        auto attached = co_await receiver->receive_for_rtx(0, rsid, streams);
        // On success the streams belong to the receiver and are not released here.
        if (attached) co_return Result<void>{};
        failure = std::move(attached).error();
        break;
      }
      auto track = receiver->claim_rid_track(probe.found.rid, probe.params, streams, std::move(probe.buffered));
      if (!track) {
        failure = std::move(track).error();
        break;
      }
      detail::dispatch_on_track(ex, on_track, *track, receiver, t);
      co_return Result<void>{};
    }
    if (failure) break;
  }
  // Reached by every failed or exhausted probe, so no opened stream stays bound.
  co_await release_probe_streams(chain, streams);
  if (failure) co_return fail(std::move(*failure));
  co_return fail(Error(ErrorKind::ErrPeerConnSimulcastIncomingSSRCFailed));
}

// ------------------------------------------------------------------ senders

awaitable<Result<void>> PeerConnectionInternal::start_rtp_senders() {
  // Senders that are not negotiated or already sending are skipped. The first send error returns
  // at once and leaves later senders unstarted.
  const auto transceivers = rtp_transceivers;
  for (const auto& t : transceivers) {
    auto sender = t->sender();
    if (!sender || !sender->is_negotiated() || sender->send_already_called()) continue;
    auto sent = co_await sender->send();
    if (!sent) co_return fail(std::move(sent).error());
  }
  co_return Result<void>{};
}

// ------------------------------------------------------------------ start_rtp

awaitable<Result<void>> PeerConnectionInternal::start_rtp(bool renegotiation,
                                                          std::shared_ptr<const RTCSessionDescription> remote) {
  std::vector<TrackDetails> incoming;
  if (remote && remote->parsed) incoming = track_details_from_sdp(*remote->parsed);
  auto transceivers = rtp_transceivers;
  // The first negotiation starts the undeclared-media tasks. A renegotiation instead matches each
  // receiver's tracks against the new description.
  if (!renegotiation) {
    // The streams of SSRCs that no description announces are taken from the first negotiation on.
    undeclared_media_processor();
  } else {
    // Tracks still announced take their new identifiers; a receiver holding one that is not is
    // replaced by a fresh one.
    for (const auto& t : transceivers) {
      auto receiver = t->receiver();
      if (!receiver) continue;
      auto tracks = receiver->tracks();
      if (tracks.empty()) continue;
      bool stop = false;
      for (const auto& track : tracks) {
        std::optional<TrackDetails> found;
        // A track is looked up by RID first, else by SSRC. A track with neither finds nothing and
        // stops its receiver.
        if (!track->rid().empty())
          found = track_details_for_rid(incoming, track->rid());
        else if (track->ssrc() != 0)
          found = track_details_for_ssrc(incoming, track->ssrc());
        if (!found) {
          stop = true;
          continue;
        }
        // Ids are updated on every found track, even when another track of the same receiver then
        // causes it to be stopped.
        track->set_id(found->id);
        track->set_stream_id(found->stream_id);
      }
      if (!stop) continue;
      logger()->info("Stopping receiver RTCRtpReceiver {{ kind: {}, .. }}", kind_debug_name(receiver->kind()));
      auto stopped = co_await receiver->stop();
      // When stopping fails, the old receiver stays on the transceiver.
      if (!stopped) {
        logger()->warn("Failed to stop RtpReceiver: {}", stopped.error().message());
        continue;
      }
      if (!interceptor) co_return fail(Error(ErrorKind::ErrInterceptorNotBind));
      // The fresh receiver has not started, so start_rtp_receivers below can start it for the new
      // details.
      t->set_receiver(std::make_shared<RTCRtpReceiver>(setting_engine->receive_mtu(), receiver->kind(), dtls_transport,
                                                       media_engine, interceptor));
    }
  }
  co_await start_rtp_receivers(std::move(incoming), std::move(transceivers));
  // SCTP is started on every call whose remote description has an application section,
  // renegotiations included.
  if (remote && remote->parsed && has_application_media_section(remote->parsed->media_descriptions))
    co_await start_sctp_transport();
  co_return Result<void>{};
}

}  // namespace webrtc
