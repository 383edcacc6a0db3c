// Looking a codec up in a list by its format parameters, and the description of a stream that
// the interceptors are given.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "interceptor/src/interceptor.hpp"
#include "webrtc/src/rtp_transceiver/rtp_codec.hpp"

namespace webrtc {

enum class CodecMatch : uint8_t { None = 0, Partial = 1, Exact = 2 };

// The first codec whose format parameters match the wanted one's (Exact), else the first of
// the same MIME type ignoring case (Partial), else an empty codec (None).
std::pair<RTCRtpCodecParameters, CodecMatch> fuzzy_find_codec(const RTCRtpCodecParameters& wanted,
                                                              std::span<const RTCRtpCodecParameters> codecs);

interceptor::StreamInfo create_stream_info(std::string id, uint32_t ssrc, uint8_t payload_type,
                                           RTCRtpCodecCapability codec,
                                           std::span<const RTCRtpHeaderExtensionParameters> header_extensions);

}  // namespace webrtc
