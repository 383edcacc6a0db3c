#include "webrtc/src/rtp_transceiver/rtp_transceiver.hpp"

namespace webrtc {

Result<void> RTCRtpTransceiver::assign_mid(std::string mid) {
  if (mid_) return fail(Error(ErrorKind::ErrRTPTransceiverCannotChangeMid));
  mid_ = std::move(mid);
  return {};
}

Result<void> RTCRtpTransceiver::set_current_direction(RTCRtpTransceiverDirection) { return {}; }

}  // namespace webrtc
