// What a description's rtpmap, fmtp and rtcp-fb attributes say about each payload type.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sdp/src/description/session.hpp"
#include "sdp/src/error.hpp"

namespace sdp {

struct Codec {
  uint8_t payload_type = 0;
  std::string name;  // encoding name as written ("opus", "VP8")
  uint32_t clock_rate = 0;
  std::string encoding_parameters;  // third rtpmap part (audio channels); empty when absent
  std::string fmtp;
  std::vector<std::string> rtcp_feedback;  // one per rtcp-fb attribute, in order
  bool operator==(const Codec&) const = default;
};

using CodecMap = std::map<uint8_t, Codec>;

// "rtpmap:111 opus/48000/2"
Result<Codec> parse_rtpmap(std::string_view attribute_text);
// "fmtp:111 minptime=10;useinbandfec=1": everything after the first run of white space is the
// parameter text, spaces inside it included.
Result<Codec> parse_fmtp_attribute(std::string_view attribute_text);
// "rtcp-fb:96 nack pli"
Result<Codec> parse_rtcp_fb(std::string_view attribute_text);
// Fills empty fields of the entry for the codec's payload type and appends its feedback.
void merge_codecs(const Codec& partial, CodecMap& map);
// Every media section's codec attributes; malformed attributes count as absent.
CodecMap build_codec_map(const SessionDescription& d);
// PayloadTypeNotFound when no attribute of the description names the payload type.
Result<Codec> get_codec_for_payload_type(const SessionDescription& d, uint8_t payload_type);

}  // namespace sdp
