/*
 * Builds a sender and starts it sending. create gives the sender a random 32-letter id and a
 * random SSRC. It makes the SRTP writer, which shares the sender's stop state, and the track
 * writer, which shares its pause flag, then binds the SRTP writer into the interceptor chain as
 * the bottom of the RTCP path. send later binds the sender's outgoing stream into the same chain
 * in front of the SRTP writer and gives the result to the track writer. set_initial_track_id and
 * mark_send_called each accept one call only, and stop cancels the token the SRTP writer checks.
 */
#include "webrtc/src/rtp_transceiver/rtp_sender.hpp"

#include "util/src/rand.hpp"
#include "webrtc/src/rtp_transceiver/codec_match.hpp"
#include "webrtc/src/dtls_transport/dtls_transport.hpp"

namespace webrtc {

namespace {
constexpr std::string_view kIdLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
}

util::awaitable<std::shared_ptr<RTCRtpSender>> RTCRtpSender::create(size_t receive_mtu,
                                                                   std::shared_ptr<RTCDtlsTransport> transport,
                                                                   std::shared_ptr<MediaEngine> media_engine,
                                                                   std::shared_ptr<interceptor::Interceptor> interceptor) {
  // The constructor is private, so the object is made with new rather than make_shared.
  std::shared_ptr<RTCRtpSender> s(new RTCRtpSender());
  s->id_ = util::random_string(32, kIdLetters);
  s->ssrc_ = util::random_u32();
  s->receive_mtu_ = receive_mtu;
  s->transport_ = std::move(transport);
  s->media_engine_ = std::move(media_engine);
  s->interceptor_ = std::move(interceptor);
  // The SRTP writer takes internal_ as a weak pointer, so it does not keep the sender's state
  // alive; once the sender is gone, its init fails with ErrClosedPipe.
  s->srtp_writer_ = std::make_shared<SrtpWriterFuture>(s->internal_, s->transport_, s->ssrc_);
  // The pause flag is one shared bool, so set_paused on the sender takes effect at the track
  // writer's next write.
  s->track_writer_ = std::make_shared<InterceptorToTrackLocalWriter>(s->paused_);
  std::shared_ptr<interceptor::RTCPReader> bottom = s->srtp_writer_;
  if (s->interceptor_) {
    s->rtcp_interceptor_ = co_await s->interceptor_->bind_rtcp_reader(std::move(bottom));
  } else {
    // Without an interceptor, the SRTP writer itself is the RTCP reader returned by
    // rtcp_interceptor().
    s->rtcp_interceptor_ = std::move(bottom);
  }
  co_return s;
}

Result<void> RTCRtpSender::set_initial_track_id(std::string id) {
  // The check is on presence, not content: an empty id also counts as already set.
  if (initial_track_id_) return fail(Error(ErrorKind::ErrSenderInitialTrackIdAlreadySet));
  initial_track_id_ = std::move(id);
  return {};
}

Result<void> RTCRtpSender::mark_send_called() {
  if (send_called_) return fail(Error(ErrorKind::ErrRTPSenderSendAlreadyCalled));
  send_called_ = true;
  return {};
}

util::awaitable<Result<void>> RTCRtpSender::send() {
  // This early refusal avoids binding the chain a second time; the final mark_send_called still
  // decides which caller wins.
  if (send_called_) co_return fail(Error(ErrorKind::ErrRTPSenderSendAlreadyCalled));
  // No local track: the parameters of no kind, and an empty codec.
  const auto params = media_engine_ ? media_engine_->rtp_parameters_by_kind(RTPCodecType::Unspecified,
                                                                            RTCRtpTransceiverDirection::Sendonly)
                                    : RTCRtpParameters{};
  const auto info = create_stream_info(id_, ssrc_, 0, RTCRtpCodecCapability{}, params.header_extensions);
  std::shared_ptr<interceptor::RTPWriter> writer = srtp_writer_;
  if (interceptor_) {
    std::shared_ptr<interceptor::RTPWriter> bottom = srtp_writer_;
    writer = co_await interceptor_->bind_local_stream(info, std::move(bottom));
  }
  // Until this line runs, the track writer has no writer, so local writes return 0 bytes and are
  // dropped.
  track_writer_->set_writer(std::move(writer));
  // Checked again: another start may have finished while the chain was binding.
  co_return mark_send_called();
}

// After this, the SRTP writer's init fails with ErrClosedPipe, and an RTCP read waiting for SRTP
// wakes with the same error.
void RTCRtpSender::stop() { internal_->stop.cancel(); }

}  // namespace webrtc
