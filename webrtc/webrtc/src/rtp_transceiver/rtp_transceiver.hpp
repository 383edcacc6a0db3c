// A transceiver: one media section's worth of sending and receiving: mid, kind, directions,
// stopped flag, codec preferences, and its sender and receiver.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/src/runtime.hpp"
#include "webrtc/src/api/media_engine/media_engine.hpp"
#include "webrtc/src/error.hpp"
#include "webrtc/src/rtp_transceiver/rtp_codec.hpp"
#include "webrtc/src/rtp_transceiver/rtp_receiver.hpp"
#include "webrtc/src/rtp_transceiver/rtp_sender.hpp"

namespace webrtc {

class RTCRtpTransceiver {
 public:
  using Trigger = std::function<util::awaitable<void>()>;

  RTCRtpTransceiver(RTPCodecType kind, RTCRtpTransceiverDirection direction, Trigger negotiation_needed = {})
      : kind_(kind), direction_(direction), trigger_(std::move(negotiation_needed)) {}
  // A transceiver with its receiver and sender; the receiver narrows its codecs by ours.
  static std::shared_ptr<RTCRtpTransceiver> create(std::shared_ptr<RTCRtpReceiver> receiver,
                                                   std::shared_ptr<RTCRtpSender> sender,
                                                   RTCRtpTransceiverDirection direction, RTPCodecType kind,
                                                   std::vector<RTCRtpCodecParameters> codec_preferences,
                                                   std::shared_ptr<MediaEngine> media_engine,
                                                   Trigger negotiation_needed = {});

  std::optional<std::string> mid() const { return mid_; }
  // Sets the mid once; a second one is refused with ErrRTPTransceiverCannotChangeMid.
  Result<void> assign_mid(std::string mid);
  RTPCodecType kind() const { return kind_; }
  RTCRtpTransceiverDirection direction() const { return direction_; }
  void set_direction(RTCRtpTransceiverDirection d) { direction_ = d; }
  // Unspecified while stopped.
  RTCRtpTransceiverDirection current_direction() const {
    return stopped_ ? RTCRtpTransceiverDirection::Unspecified : current_direction_;
  }
  // Stores the new current direction and returns the previous one.
  RTCRtpTransceiverDirection exchange_current_direction(RTCRtpTransceiverDirection d) {
    auto previous = current_direction();
    current_direction_ = d;
    return previous;
  }
  // After the current direction was set: a direction that receives resumes the receiver, any
  // other pauses it (its error is returned); a direction that does not send pauses the sender.
  // Nothing when stopped or when the direction did not change.
  util::awaitable<Result<void>> process_new_current_direction(RTCRtpTransceiverDirection previous);
  bool stopped() const { return stopped_; }
  void stop() { stopped_ = true; }
  const std::vector<RTCRtpCodecParameters>& codec_preferences() const { return *codec_preferences_; }
  void set_codec_preferences(std::vector<RTCRtpCodecParameters> codecs) { *codec_preferences_ = std::move(codecs); }
  // The preferences the media engine can serve (a preference with payload type 0 takes the
  // engine's); the engine's codecs of our kind when there are none.
  std::vector<RTCRtpCodecParameters> codecs();
  std::vector<std::string> stream_ids() const { return stream_ids_; }

  const std::shared_ptr<RTCRtpReceiver>& receiver() const { return receiver_; }
  const std::shared_ptr<RTCRtpSender>& sender() const { return sender_; }
  // Installs a receiver (it takes our codec list; the old one lets go of it).
  void set_receiver(std::shared_ptr<RTCRtpReceiver> receiver);
  void set_sender(std::shared_ptr<RTCRtpSender> sender) { sender_ = std::move(sender); }
  const std::shared_ptr<MediaEngine>& media_engine() const { return media_engine_; }

 private:
  std::optional<std::string> mid_;
  RTPCodecType kind_;
  RTCRtpTransceiverDirection direction_;
  RTCRtpTransceiverDirection current_direction_ = RTCRtpTransceiverDirection::Unspecified;
  bool stopped_ = false;
  std::shared_ptr<std::vector<RTCRtpCodecParameters>> codec_preferences_ =
      std::make_shared<std::vector<RTCRtpCodecParameters>>();
  std::vector<std::string> stream_ids_;
  Trigger trigger_;
  std::shared_ptr<RTCRtpReceiver> receiver_;
  std::shared_ptr<RTCRtpSender> sender_;
  std::shared_ptr<MediaEngine> media_engine_;
};

}  // namespace webrtc
