/*
 * Finds the best counterpart for a codec in a list, preferring a format-parameter match over a
 * bare MIME-type match. Also builds the stream description handed to interceptors from a codec,
 * its identifiers and its header extensions.
 */
#include "webrtc/src/rtp_transceiver/codec_match.hpp"

#include <algorithm>

#include "webrtc/src/rtp_transceiver/fmtp.hpp"

namespace webrtc {

std::pair<RTCRtpCodecParameters, CodecMatch> fuzzy_find_codec(const RTCRtpCodecParameters& wanted,
                                                              std::span<const RTCRtpCodecParameters> codecs) {
  const auto want = parse_fmtp(wanted.capability.mime_type, wanted.capability.sdp_fmtp_line);
  // Both sides go through parse_fmtp, so an H.264 codec never matches a generic one here; among
  // several matches, list order decides.
  for (const auto& c : codecs)
    if (want->matches(*parse_fmtp(c.capability.mime_type, c.capability.sdp_fmtp_line))) return {c, CodecMatch::Exact};
  // ASCII-only lower-casing; bytes outside A to Z pass unchanged.
  auto fold = [](std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](char ch) {
      return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    });
    return out;
  };
  const auto wanted_mime = fold(wanted.capability.mime_type);
  for (const auto& c : codecs)
    if (fold(c.capability.mime_type) == wanted_mime) return {c, CodecMatch::Partial};
  return {RTCRtpCodecParameters{}, CodecMatch::None};
}

interceptor::StreamInfo create_stream_info(std::string id, uint32_t ssrc, uint8_t payload_type,
                                           RTCRtpCodecCapability codec,
                                           std::span<const RTCRtpHeaderExtensionParameters> header_extensions) {
  interceptor::StreamInfo info;
  info.id = std::move(id);
  info.ssrc = ssrc;
  info.payload_type = payload_type;
  for (const auto& e : header_extensions) info.header_extensions.push_back({e.uri, e.id});
  // The codec arrives by value, so its strings and feedback entries are moved out of it rather
  // than copied.
  info.mime_type = std::move(codec.mime_type);
  info.clock_rate = codec.clock_rate;
  info.channels = codec.channels;
  info.fmtp_line = std::move(codec.sdp_fmtp_line);
  for (auto& f : codec.rtcp_feedback) info.rtcp_feedback.push_back({std::move(f.typ), std::move(f.parameter)});
  return info;
}

}  // namespace webrtc
