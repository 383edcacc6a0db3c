// A transceiver: one media section's worth of sending and receiving. For now it holds what
// matching descriptions to transceivers needs (mid, kind, directions, stopped flag); senders
// and receivers join it with the media path.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/src/runtime.hpp"
#include "webrtc/src/error.hpp"
#include "webrtc/src/rtp_transceiver/rtp_codec.hpp"

namespace webrtc {

class RTCRtpTransceiver {
 public:
  using Trigger = std::function<util::awaitable<void>()>;

  RTCRtpTransceiver(RTPCodecType kind, RTCRtpTransceiverDirection direction, Trigger negotiation_needed = {})
      : kind_(kind), direction_(direction), trigger_(std::move(negotiation_needed)) {}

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
  // Reacts to a change of the current direction (pausing or resuming the receiver once the
  // media path is there).
  Result<void> set_current_direction(RTCRtpTransceiverDirection previous);
  bool stopped() const { return stopped_; }
  void stop() { stopped_ = true; }
  const std::vector<RTCRtpCodecParameters>& codec_preferences() const { return codec_preferences_; }
  std::vector<std::string> stream_ids() const { return stream_ids_; }

 private:
  std::optional<std::string> mid_;
  RTPCodecType kind_;
  RTCRtpTransceiverDirection direction_;
  RTCRtpTransceiverDirection current_direction_ = RTCRtpTransceiverDirection::Unspecified;
  bool stopped_ = false;
  std::vector<RTCRtpCodecParameters> codec_preferences_;
  std::vector<std::string> stream_ids_;
  Trigger trigger_;
};

}  // namespace webrtc
