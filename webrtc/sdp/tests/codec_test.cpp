/*
 * Table-driven checks of the three codec attribute parsers, then of get_codec_for_payload_type,
 * which merges one media section's rtpmap, fmtp and rtcp-fb attributes into a Codec for a single
 * payload type. As the cases show, a Codec lists payload type, name, clock rate, encoding
 * parameters, fmtp text and feedback entries, in that order. Each parser case expects either an
 * ErrorKind or a whole Codec. The merge test builds its description with with_attributes and then
 * queries it by payload type.
 */
#include <gtest/gtest.h>

#include "sdp/src/util/codec.hpp"

namespace {

using sdp::Attribute;
using sdp::Codec;
using sdp::ErrorKind;

// Builds a description whose one media section (video, port 9, RTP/AVP, format 96) carries the
// given attributes in the given order; the session fields stay default.
sdp::SessionDescription with_attributes(std::vector<Attribute> attrs) {
  sdp::SessionDescription d;
  sdp::MediaDescription m;
  m.media_name = {"video", {9, std::nullopt}, {"RTP", "AVP"}, {"96"}};
  m.attributes = std::move(attrs);
  d.media_descriptions.push_back(std::move(m));
  return d;
}

TEST(SdpCodec, AttributeParsers) {
  struct Case {
    const char* text;
    sdp::Result<Codec> (*parse)(std::string_view);
    std::optional<ErrorKind> error;
    // Compared only when error is empty; error cases leave it default.
    Codec want;
  };
  // An rtpmap with no clock rate gives rate 0 and no parameters. 256 is one past the largest 8-bit
  // value, so it is a ParseInt error. The "*" wildcard is no number to this single-attribute
  // parser.
  const Case cases[] = {
      {"rtpmap:111 opus/48000/2", sdp::parse_rtpmap, {}, {111, "opus", 48000, "2", "", {}}},
      {"rtpmap:96  VP8/90000", sdp::parse_rtpmap, {}, {96, "VP8", 90000, "", "", {}}},
      {"rtpmap:96 VP8", sdp::parse_rtpmap, {}, {96, "VP8", 0, "", "", {}}},
      {"rtpmap:96", sdp::parse_rtpmap, ErrorKind::MissingWhitespace, {}},
      {"rtpmap:96:1 VP8/90000", sdp::parse_rtpmap, ErrorKind::MissingColon, {}},
      {"rtpmap:256 VP8/90000", sdp::parse_rtpmap, ErrorKind::ParseInt, {}},
      {"rtpmap:+96 VP8/x", sdp::parse_rtpmap, ErrorKind::ParseInt, {}},
      {"fmtp:111 minptime=10;useinbandfec=1", sdp::parse_fmtp_attribute, {}, {111, "", 0, "", "minptime=10;useinbandfec=1", {}}},
      // Parameters written with spaces after the semicolons are kept whole.
      {"fmtp:111 minptime=10; useinbandfec=1", sdp::parse_fmtp_attribute, {}, {111, "", 0, "", "minptime=10; useinbandfec=1", {}}},
      {"fmtp:111", sdp::parse_fmtp_attribute, ErrorKind::MissingWhitespace, {}},
      {"rtcp-fb:96 nack pli", sdp::parse_rtcp_fb, {}, {96, "", 0, "", "", {"nack pli"}}},
      {"rtcp-fb:* nack", sdp::parse_rtcp_fb, ErrorKind::ParseInt, {}},
      {"rtcp-fb:96", sdp::parse_rtcp_fb, ErrorKind::MissingWhitespace, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = c.parse(c.text);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), *c.error);
    } else {
      // On an unexpected failure the error message is printed, so the failing text shows in the
      // trace.
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(SdpCodec, MergeFirstValueWinsAndFeedbackAccumulates) {
  // The last attribute has all its text in the key, with no value, so payload type 98 never gets
  // an rtpmap.
  auto d = with_attributes({Attribute("rtpmap", "96 VP8/90000"), Attribute("rtpmap", "96 H264/90000"),
                            Attribute("rtcp-fb", "96 nack"), Attribute("rtcp-fb", "96 nack pli"),
                            Attribute("rtcp-fb", "* ccm fir"), Attribute("fmtp", "97 apt=96"),
                            Attribute("rtpmap 98 VP9/90000")});
  auto c = sdp::get_codec_for_payload_type(d, 96);
  ASSERT_TRUE(c.has_value());
  // The first rtpmap for 96 wins (VP8, not H264), both 96 feedback lines build up in order, and
  // the "*" feedback line is not added.
  EXPECT_EQ(*c, (Codec{96, "VP8", 90000, "", "", {"nack", "nack pli"}}));
  auto only_fmtp = sdp::get_codec_for_payload_type(d, 97);
  ASSERT_TRUE(only_fmtp.has_value());
  // A payload type that only fmtp names still yields a codec, with an empty name and clock rate 0.
  EXPECT_EQ(*only_fmtp, (Codec{97, "", 0, "", "apt=96", {}}));
  EXPECT_EQ(sdp::get_codec_for_payload_type(d, 98).error().kind(), ErrorKind::PayloadTypeNotFound);
}

}  // namespace
