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

const std::shared_ptr<spdlog::logger>& pc_logger() {
  static const auto log = util::log::get("webrtc::peer_connection");
  return log;
}
const std::shared_ptr<spdlog::logger>& logger() {
  static const auto log = util::log::get("webrtc::peer_connection::peer_connection_internal");
  return log;
}

size_t receive_mtu_of(const SettingEngine& s) { return s.receive_mtu(); }

// SSRCs whose probe failed, remembered for the log.
constexpr size_t kFailedProbeMemory = 256;

std::shared_ptr<util::Clock> clock_of(const SettingEngine& s) { return s.clock ? s.clock : util::system_clock(); }

// ------------------------------------------------------------------ track dispatch

awaitable<void> dispatch_task(std::shared_ptr<detail::OnTrackSlot> slot, std::shared_ptr<TrackRemote> track,
                              std::shared_ptr<RTCRtpReceiver> receiver, std::shared_ptr<RTCRtpTransceiver> transceiver) {
  // The handler as it is now: one installed later does not take this track.
  auto handler = slot->slot.get();
  if (!handler) {
    pc_logger()->warn("on_track unset, unable to handle incoming media streams");
    co_return;
  }
  // Calls never overlap: a second track waits until the handler is done with the first.
  auto guard = co_await slot->mutex->lock();
  co_await (*handler)(std::move(track), std::move(receiver), std::move(transceiver));
}

// ------------------------------------------------------------------ undeclared media

awaitable<void> close_stream(std::shared_ptr<srtp::Stream> stream) { (void)co_await stream->close(); }

// Closes the stream when the probe is still running after the time limit: its reads then end
// with the stream's closed error and the probe gives up.
awaitable<void> probe_deadline(std::shared_ptr<srtp::Stream> stream, std::shared_ptr<util::Clock> clock,
                               std::chrono::milliseconds limit) {
  co_await clock->sleep(limit);
  (void)co_await stream->close();
}

awaitable<void> probe_unannounced_stream(std::shared_ptr<srtp::Stream> stream,
                                         std::shared_ptr<PeerConnectionInternal> pc,
                                         std::shared_ptr<size_t> probe_task_count) {
  const uint32_t ssrc = stream->ssrc();
  pc->unannounced_streams[ssrc] = stream;
  util::sync::CancellationToken done;
  util::sync::spawn_until(pc->ex, probe_deadline(stream, clock_of(*pc->setting_engine), pc->probe_time_limit), done,
                          "probe deadline");
  auto handled = co_await pc->handle_unannounced_ssrc(stream, ssrc);
  done.cancel();
  if (!handled) {
    // A closed stream comes back with the SSRC's next packet and is probed again: one error
    // line per SSRC, later ones at debug level.
    auto& failed = pc->failed_probe_ssrcs;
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
  --*probe_task_count;
}

awaitable<void> undeclared_rtp_task(std::shared_ptr<RTCDtlsTransport> dtls, std::weak_ptr<PeerConnectionInternal> weak,
                                    std::shared_ptr<size_t> probe_task_count) {
  while (true) {
    auto session = dtls->srtp_session();
    if (!session) {
      logger()->warn("undeclared_media_processor failed to open SrtpSession");
      co_return;
    }
    auto accepted = co_await session->accept();
    if (!accepted) {
      logger()->warn("Failed to accept RTP {}", accepted.error().message());
      co_return;
    }
    auto stream = std::move(*accepted);
    session.reset();
    auto pc = weak.lock();
    if (!pc || pc->is_closed) {
      if (auto closed = co_await stream->close(); !closed)
        logger()->warn("Failed to close RTP stream {}", closed.error().message());
      continue;
    }
    if (++*probe_task_count >= detail::kProbeLimit) {
      --*probe_task_count;
      logger()->warn("{}", Error(ErrorKind::ErrSimulcastProbeOverflow).debug());
      // Refused streams are closed: left open, each would keep buffering packets nobody reads.
      (void)co_await stream->close();
      continue;
    }
    util::spawn(pc->ex, probe_unannounced_stream(std::move(stream), pc, probe_task_count), "probe unannounced stream");
  }
}

awaitable<void> undeclared_rtcp_task(std::shared_ptr<RTCDtlsTransport> dtls) {
  while (true) {
    auto session = dtls->srtcp_session();
    if (!session) {
      logger()->warn("undeclared_media_processor failed to open SrtcpSession");
      co_return;
    }
    auto accepted = co_await session->accept();
    if (!accepted) {
      logger()->warn("Failed to accept RTCP {}", accepted.error().message());
      co_return;
    }
    auto stream = std::move(*accepted);
    session.reset();
    logger()->warn("Incoming unhandled RTCP ssrc({}), on_track will not be fired", stream->ssrc());
    // Nobody reads it: closed, so it holds no buffer.
    (void)co_await stream->close();
  }
}

}  // namespace

void detail::dispatch_on_track(const util::Executor& ex, std::shared_ptr<detail::OnTrackSlot> slot,
                       std::shared_ptr<TrackRemote> track, std::shared_ptr<RTCRtpReceiver> receiver,
                       std::shared_ptr<RTCRtpTransceiver> transceiver) {
  util::spawn(ex, dispatch_task(std::move(slot), std::move(track), std::move(receiver), std::move(transceiver)),
              "track dispatch");
}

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
  auto adopted = co_await adopt_single_section_stream(std::move(details));
  if (!adopted) co_return fail(std::move(adopted).error());
  co_return true;
}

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

  std::vector<uint8_t> buf(receive_mtu_of(*setting_engine));
  auto n = co_await stream->read(buf);
  if (!n) co_return fail(Error::srtp(std::move(n).error()));
  util::Bytes first(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n)));
  auto probed = detail::parse_probe_packet(first, ids.mid, ids.rid, ids.rsid);
  if (!probed) co_return fail(std::move(probed).error());
  auto params = media_engine->codec_by_payload_type(probed->second.payload_type);
  if (!params) co_return fail(std::move(params).error());
  if (!interceptor) co_return fail(Error(ErrorKind::ErrInterceptorNotBind));
  Probe probe{ssrc, ids, std::move(probed->second), std::move(*params), {}};
  probe.buffered.emplace_back(std::move(probed->first), interceptor::Attributes{});
  co_return co_await probe_simulcast_stream(std::move(probe), std::move(buf));
}

void PeerConnectionInternal::undeclared_media_processor() {
  util::spawn(ex, undeclared_rtp_task(dtls_transport, weak_from_this(), probe_task_count), "undeclared RTP");
  util::spawn(ex, undeclared_rtcp_task(dtls_transport), "undeclared RTCP");
}

}  // namespace webrtc

namespace webrtc {

awaitable<Result<void>> PeerConnectionInternal::adopt_single_section_stream(TrackDetails) {
  co_return fail(Error(ErrorKind::ErrPeerConnSimulcastIncomingSSRCFailed));
}

awaitable<Result<void>> PeerConnectionInternal::probe_simulcast_stream(Probe, std::vector<uint8_t>) {
  co_return fail(Error(ErrorKind::ErrPeerConnSimulcastIncomingSSRCFailed));
}

}  // namespace webrtc
