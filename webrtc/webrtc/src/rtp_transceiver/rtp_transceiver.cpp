/*
 * Creates transceivers, sets their mid once, lists the codecs they can use, and pauses or resumes
 * the sender and receiver when the negotiated direction changes. The codec preferences live in one
 * shared vector that the installed receiver also holds, so set_codec_preferences reaches the
 * receiver without another call. process_new_current_direction is meant to follow
 * exchange_current_direction, taking the previous direction that call returned.
 */
#include "webrtc/src/rtp_transceiver/rtp_transceiver.hpp"

namespace webrtc {

namespace {
// Only Sendrecv and Sendonly send, and only Sendrecv and Recvonly receive; Inactive and
// Unspecified do neither.
bool sends(RTCRtpTransceiverDirection d) {
  return d == RTCRtpTransceiverDirection::Sendrecv || d == RTCRtpTransceiverDirection::Sendonly;
}
bool receives(RTCRtpTransceiverDirection d) {
  return d == RTCRtpTransceiverDirection::Sendrecv || d == RTCRtpTransceiverDirection::Recvonly;
}
}  // namespace

std::shared_ptr<RTCRtpTransceiver> RTCRtpTransceiver::create(std::shared_ptr<RTCRtpReceiver> receiver,
                                                             std::shared_ptr<RTCRtpSender> sender,
                                                             RTCRtpTransceiverDirection direction, RTPCodecType kind,
                                                             std::vector<RTCRtpCodecParameters> codec_preferences,
                                                             std::shared_ptr<MediaEngine> media_engine,
                                                             Trigger negotiation_needed) {
  auto t = std::make_shared<RTCRtpTransceiver>(kind, direction, std::move(negotiation_needed));
  *t->codec_preferences_ = std::move(codec_preferences);
  t->media_engine_ = std::move(media_engine);
  t->set_receiver(std::move(receiver));
  t->sender_ = std::move(sender);
  return t;
}

Result<void> RTCRtpTransceiver::assign_mid(std::string mid) {
  if (mid_) return fail(Error(ErrorKind::ErrRTPTransceiverCannotChangeMid));
  mid_ = std::move(mid);
  return {};
}

util::awaitable<Result<void>> RTCRtpTransceiver::process_new_current_direction(RTCRtpTransceiverDirection previous) {
  // A stopped transceiver is left alone: neither the receiver nor the sender changes state.
  if (stopped_) co_return Result<void>{};
  const auto current = current_direction();
  // Example: previous Sendrecv and current Sendonly resumes nothing, pauses the receiver, and
  // leaves the sender unpaused.
  if (current == previous) co_return Result<void>{};
  if (auto receiver = receiver_) {
    Result<void> r;
    if (receives(current)) {
      r = co_await receiver->resume();
    } else {
      r = co_await receiver->pause();
    }
    // A receiver failure is returned before the sender is touched, so the sender keeps its old
    // pause state.
    if (!r) co_return r;
  }
  if (sender_) sender_->set_paused(!sends(current));
  co_return Result<void>{};
}

std::vector<RTCRtpCodecParameters> RTCRtpTransceiver::codecs() {
  // Without a media engine, the preferences are returned unfiltered, including any entries with
  // payload type 0.
  if (!media_engine_) return *codec_preferences_;
  return filter_codecs_by_media_engine(*codec_preferences_, *media_engine_, kind_);
}

void RTCRtpTransceiver::set_receiver(std::shared_ptr<RTCRtpReceiver> receiver) {
  // The new receiver gets the shared list, and the previous one has its reference cleared so it
  // stops following this transceiver's codecs.
  if (receiver) receiver->set_transceiver_codecs(codec_preferences_);
  if (receiver_) receiver_->set_transceiver_codecs(nullptr);
  receiver_ = std::move(receiver);
}

}  // namespace webrtc
