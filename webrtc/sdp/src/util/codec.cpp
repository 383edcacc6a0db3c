/*
 * Gathers what rtpmap, fmtp and rtcp-fb attributes say about each payload type into one map keyed
 * by payload type. build_codec_map renders every media attribute back to "key:value" text and
 * picks a parser by its prefix, and merge_codecs folds each partial Codec into the map.
 * get_codec_for_payload_type rebuilds that map on every call and looks up the requested type.
 */
#include "sdp/src/util/codec.hpp"

#include "sdp/src/util/text.hpp"

namespace sdp {

namespace {

// "rtpmap:111" must split into exactly two parts, and the number is parsed as uint8_t, so values
// above 255 fail.
Result<uint8_t> payload_type_of(std::string_view key_and_pt) {
  auto parts = text::split(key_and_pt, ':');
  if (parts.size() != 2) return std::unexpected(Error(ErrorKind::MissingColon));
  auto pt = text::parse_int<uint8_t>(parts[1]);
  if (!pt) return std::unexpected(Error::parse_int(pt.error()));
  return *pt;
}

// The text before the first run of white space and the rest, or nullopt when there is no rest.
std::optional<std::pair<std::string_view, std::string_view>> head_and_rest(std::string_view s) {
  s = text::trim(s);
  size_t i = 0;
  while (i < s.size() && text::white_space_at(s, i) == 0) ++i;
  if (i == s.size()) return std::nullopt;
  std::string_view rest = text::trim(s.substr(i));
  if (rest.empty()) return std::nullopt;
  return std::pair{s.substr(0, i), rest};
}

}  // namespace

// This needs exactly two white-space-separated fields, so "rtpmap:111 opus/48000/2" gives type
// 111, name "opus", rate 48000 and parameters "2", while any third field fails.
Result<Codec> parse_rtpmap(std::string_view attribute_text) {
  auto pieces = text::fields(attribute_text);
  if (pieces.size() != 2) return std::unexpected(Error(ErrorKind::MissingWhitespace));
  Codec c;
  // FL_TRY returns the payload-type error to the caller unchanged.
  c.payload_type = FL_TRY(payload_type_of(pieces[0]));
  auto parts = text::split(pieces[1], '/');
  c.name = std::string(parts[0]);
  if (parts.size() > 1) {
    auto rate = text::parse_int<uint32_t>(parts[1]);
    if (!rate) return std::unexpected(Error::parse_int(rate.error()));
    c.clock_rate = *rate;
  }
  if (parts.size() > 2) c.encoding_parameters = std::string(parts[2]);
  return c;
}

Result<Codec> parse_fmtp_attribute(std::string_view attribute_text) {
  // Unlike rtpmap, this keeps spaces inside the parameter text, since only the first white-space
  // run divides the text.
  auto split = head_and_rest(attribute_text);
  if (!split) return std::unexpected(Error(ErrorKind::MissingWhitespace));
  Codec c;
  c.fmtp = std::string(split->second);
  c.payload_type = FL_TRY(payload_type_of(split->first));
  return c;
}

Result<Codec> parse_rtcp_fb(std::string_view attribute_text) {
  // This splits at the first plain space only, so "rtcp-fb:96 nack pli" gives one feedback entry
  // "nack pli".
  size_t sp = attribute_text.find(' ');
  if (sp == std::string_view::npos) return std::unexpected(Error(ErrorKind::MissingWhitespace));
  Codec c;
  c.payload_type = FL_TRY(payload_type_of(attribute_text.substr(0, sp)));
  c.rtcp_feedback.emplace_back(attribute_text.substr(sp + 1));
  return c;
}

void merge_codecs(const Codec& partial, CodecMap& map) {
  // On the first sight of a payload type, the partial codec is stored whole.
  auto [it, inserted] = map.try_emplace(partial.payload_type, partial);
  if (inserted) return;
  Codec& c = it->second;
  // Only empty fields are filled, so the first non-empty value wins, while feedback entries
  // accumulate. For example, rtpmap 96 followed by rtcp-fb 96 gives name and rate from rtpmap and
  // one feedback entry.
  if (c.name.empty()) c.name = partial.name;
  if (c.clock_rate == 0) c.clock_rate = partial.clock_rate;
  if (c.encoding_parameters.empty()) c.encoding_parameters = partial.encoding_parameters;
  if (c.fmtp.empty()) c.fmtp = partial.fmtp;
  c.rtcp_feedback.insert(c.rtcp_feedback.end(), partial.rtcp_feedback.begin(), partial.rtcp_feedback.end());
}

CodecMap build_codec_map(const SessionDescription& d) {
  CodecMap map;
  std::string text;
  for (const auto& m : d.media_descriptions) {
    for (const auto& a : m.attributes) {
      // The attribute is rendered back to text so that each parser sees the "rtpmap:"-style prefix
      // it expects.
      text = a.to_string();
      Result<Codec> c = std::unexpected(Error(ErrorKind::CodecNotFound));
      if (text.starts_with("rtpmap:")) {
        c = parse_rtpmap(text);
      } else if (text.starts_with("fmtp:")) {
        c = parse_fmtp_attribute(text);
      } else if (text.starts_with("rtcp-fb:")) {
        c = parse_rtcp_fb(text);
      } else {
        continue;
      }
      // Attributes that fail to parse are dropped silently, so the initial CodecNotFound value is
      // never reported.
      if (c) merge_codecs(*c, map);
    }
  }
  return map;
}

Result<Codec> get_codec_for_payload_type(const SessionDescription& d, uint8_t payload_type) {
  auto map = build_codec_map(d);
  auto it = map.find(payload_type);
  if (it == map.end()) return std::unexpected(Error(ErrorKind::PayloadTypeNotFound));
  return it->second;
}

}  // namespace sdp
