// Codec and direction records shared by description reading and answer building.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace webrtc {

enum class RTPCodecType : uint8_t { Unspecified = 0, Audio = 1, Video = 2 };
// "audio", "video", "Unspecified"
std::string_view to_string(RTPCodecType t);
RTPCodecType codec_type_from_media(std::string_view media);

enum class RTCRtpTransceiverDirection : uint8_t { Unspecified = 0, Sendrecv = 1, Sendonly = 2, Recvonly = 3, Inactive = 4 };
// "sendrecv", "sendonly", "recvonly", "inactive", "Unspecified" for any other value
std::string_view to_string(RTCRtpTransceiverDirection d);

struct RTCPFeedback {
  std::string typ;        // "nack", "ccm", "transport-cc", ...
  std::string parameter;  // "pli", "fir", or empty
  bool operator==(const RTCPFeedback&) const = default;
};

struct RTCRtpCodecCapability {
  std::string mime_type;  // "audio/opus"
  uint32_t clock_rate = 0;
  uint16_t channels = 0;
  std::string sdp_fmtp_line;
  std::vector<RTCPFeedback> rtcp_feedback;
  bool operator==(const RTCRtpCodecCapability&) const = default;
};

struct RTCRtpCodecParameters {
  RTCRtpCodecCapability capability;
  uint8_t payload_type = 0;
  std::string stats_id;
  bool operator==(const RTCRtpCodecParameters&) const = default;
};

struct RTCRtpHeaderExtensionParameters {
  std::string uri;
  int64_t id = 0;
  bool operator==(const RTCRtpHeaderExtensionParameters&) const = default;
};

}  // namespace webrtc
