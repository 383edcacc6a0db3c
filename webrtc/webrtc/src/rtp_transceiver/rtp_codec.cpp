/*
 * Maps codec kinds and transceiver directions to their SDP names, and reads a media kind back from
 * its name.
 */
#include "webrtc/src/rtp_transceiver/rtp_codec.hpp"

namespace webrtc {

std::string_view to_string(RTPCodecType t) {
  switch (t) {
    case RTPCodecType::Audio: return "audio";
    case RTPCodecType::Video: return "video";
    default: return "Unspecified";
  }
}

// Compared with case, so "Audio" or any other text gives Unspecified.
RTPCodecType codec_type_from_media(std::string_view media) {
  if (media == "audio") return RTPCodecType::Audio;
  if (media == "video") return RTPCodecType::Video;
  return RTPCodecType::Unspecified;
}

// Unspecified and any out-of-range value print as "Unspecified".
std::string_view to_string(RTCRtpTransceiverDirection d) {
  switch (d) {
    case RTCRtpTransceiverDirection::Sendrecv: return "sendrecv";
    case RTCRtpTransceiverDirection::Sendonly: return "sendonly";
    case RTCRtpTransceiverDirection::Recvonly: return "recvonly";
    case RTCRtpTransceiverDirection::Inactive: return "inactive";
    default: return "Unspecified";
  }
}

}  // namespace webrtc
