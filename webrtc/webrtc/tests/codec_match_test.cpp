/*
 * Checks how fmtp lines are parsed and compared, how a codec is looked up in a list, and how
 * stream info is built from a codec capability. parse_fmtp turns a MIME type and an fmtp line into
 * an object with a kind and a key-to-value map. matches and equals compare two such objects.
 * fuzzy_find_codec ranks list entries by MIME type and then by fmtp. create_stream_info copies a
 * capability and its extensions into interceptor stream info.
 */
#include <gtest/gtest.h>

#include "webrtc/src/rtp_transceiver/codec_match.hpp"
#include "webrtc/src/rtp_transceiver/fmtp.hpp"

namespace {

using webrtc::CodecMatch;
using webrtc::Fmtp;
using webrtc::parse_fmtp;

TEST(ParseFmtp, KeysValuesAndKinds) {
  struct Case {
    const char* mime;
    const char* line;
    Fmtp::Kind kind;
    Fmtp::Parameters params;
  };
  // The cases show that keys are lowercased but values keep their case ("MinPTime=Ten" gives
  // minptime=Ten). Only the first '=' splits a piece ("a=b=c" gives a → "b=c"). A repeated key
  // keeps its last value. A piece without '=' gets an empty value, and an empty line gives one
  // empty key.
  const std::vector<Case> cases = {
      {"VIDEO/H264", "profile-level-id=42e01f;packetization-mode=1", Fmtp::Kind::H264,
       {{"profile-level-id", "42e01f"}, {"packetization-mode", "1"}}},
      {"audio/opus", "minptime=10;useinbandfec=1", Fmtp::Kind::Generic, {{"minptime", "10"}, {"useinbandfec", "1"}}},
      {"audio/opus", "MinPTime=Ten", Fmtp::Kind::Generic, {{"minptime", "Ten"}}},
      {"audio/x", "a=b=c", Fmtp::Kind::Generic, {{"a", "b=c"}}},
      {"audio/x", "a=1;a=2", Fmtp::Kind::Generic, {{"a", "2"}}},
      {"audio/x", "flag; x=1", Fmtp::Kind::Generic, {{"flag", ""}, {"x", "1"}}},
      {"audio/x", "", Fmtp::Kind::Generic, {{"", ""}}},
      // Only the whole piece is trimmed, Unicode spaces included.
      {"audio/x", "\u00A0 a = b\t", Fmtp::Kind::Generic, {{"a ", " b"}}},
  };
  for (const auto& c : cases) {
    auto f = parse_fmtp(c.mime, c.line);
    EXPECT_EQ(f->kind(), c.kind) << c.line;
    EXPECT_EQ(f->parameters(), c.params) << c.line;
  }
  // The MIME type is lowercased for the H264 kind but kept as written for the generic kind.
  EXPECT_EQ(parse_fmtp("Video/H264", "")->mime_type(), "video/h264");
  EXPECT_EQ(parse_fmtp("Audio/OPUS", "")->mime_type(), "Audio/OPUS");
  EXPECT_EQ(parse_fmtp("audio/opus", "minptime=10")->parameter("minptime"), "10");
  // A key that is absent yields a falsy result rather than an empty string.
  EXPECT_FALSE(parse_fmtp("audio/opus", "minptime=10")->parameter("maxptime"));
}

TEST(Fmtp, Matching) {
  struct Case {
    const char* mime_a;
    const char* line_a;
    const char* mime_b;
    const char* line_b;
    bool match;
  };
  // For generic codecs, MIME types and values compare without case. For H.264, only the first four
  // hex digits of profile-level-id count: "42e0" matches "42e01f", but five or two digits never
  // match. packetization-mode must also be present on both sides and equal.
  const std::vector<Case> cases = {
      {"audio/opus", "useinbandfec=1;stereo=yes", "AUDIO/OPUS", "stereo=YES;useinbandfec=1", true},
      {"audio/opus", "minptime=10", "audio/opus", "useinbandfec=1", true},  // one-sided keys are ignored
      {"audio/opus", "useinbandfec=1", "audio/opus", "useinbandfec=0", false},
      {"audio/opus", "", "audio/PCMU", "", false},
      {"video/vp8", "", "video/h264", "profile-level-id=42e01f;packetization-mode=1", false},
      {"video/h264", "profile-level-id=42e01f;packetization-mode=1", "video/vp8", "", false},
      // H.264: profile_idc and profile-iop must agree, the level does not matter.
      {"video/h264", "profile-level-id=42e01f;packetization-mode=1", "video/h264",
       "profile-level-id=42E034;packetization-mode=1", true},
      {"video/h264", "profile-level-id=42e01f;packetization-mode=1", "video/h264",
       "profile-level-id=4de01f;packetization-mode=1", false},
      {"video/h264", "profile-level-id=42e0;packetization-mode=1", "video/h264",
       "profile-level-id=42e01f;packetization-mode=1", true},
      {"video/h264", "profile-level-id=42e01;packetization-mode=1", "video/h264",
       "profile-level-id=42e01;packetization-mode=1", false},
      {"video/h264", "profile-level-id=42;packetization-mode=1", "video/h264",
       "profile-level-id=42;packetization-mode=1", false},
      {"video/h264", "profile-level-id=42e01f;packetization-mode=1", "video/h264",
       "profile-level-id=42e01f;packetization-mode=0", false},
      {"video/h264", "profile-level-id=42e01f;packetization-mode=1", "video/h264", "profile-level-id=42e01f",
       false},
      {"video/h264", "packetization-mode=1", "video/h264", "packetization-mode=1", false},
  };
  for (const auto& c : cases) {
    auto a = parse_fmtp(c.mime_a, c.line_a);
    auto b = parse_fmtp(c.mime_b, c.line_b);
    // Both directions are checked, so matching must be symmetric for every case.
    EXPECT_EQ(a->matches(*b), c.match) << c.line_a << " / " << c.line_b;
    EXPECT_EQ(b->matches(*a), c.match) << c.line_b << " / " << c.line_a;
  }
  // equals compares keys without case but MIME types exactly, so "audio/opus" and "Audio/opus"
  // differ.
  EXPECT_TRUE(parse_fmtp("audio/opus", "a=1")->equals(*parse_fmtp("audio/opus", "A=1")));
  EXPECT_FALSE(parse_fmtp("audio/opus", "a=1")->equals(*parse_fmtp("Audio/opus", "a=1")));
  EXPECT_FALSE(parse_fmtp("audio/opus", "a=1")->equals(*parse_fmtp("audio/opus", "a=X")));
}

// Every codec gets a 90000 clock rate, so only the MIME type, the fmtp line and the payload type
// vary between entries.
webrtc::RTCRtpCodecParameters codec(const char* mime, const char* fmtp, uint8_t pt) {
  webrtc::RTCRtpCodecParameters c;
  c.capability.mime_type = mime;
  c.capability.clock_rate = 90000;
  c.capability.sdp_fmtp_line = fmtp;
  c.payload_type = pt;
  return c;
}

TEST(FuzzyFindCodec, ExactBeforePartialBeforeNone) {
  // The two entries differ only in packetization-mode.
  const std::vector<webrtc::RTCRtpCodecParameters> list = {
      codec("video/H264", "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f", 100),
      codec("video/H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f", 102),
  };
  // A MIME match plus a matching fmtp gives Exact, so 102 is picked over the earlier 100.
  auto [exact, m1] = webrtc::fuzzy_find_codec(codec("video/h264", "packetization-mode=1;profile-level-id=42001f", 0), list);
  EXPECT_EQ(m1, CodecMatch::Exact);
  EXPECT_EQ(exact.payload_type, 102);
  // With an empty fmtp only the MIME type agrees, so the result is Partial with the first entry,
  // 100.
  auto [partial, m2] = webrtc::fuzzy_find_codec(codec("video/h264", "", 0), list);
  EXPECT_EQ(m2, CodecMatch::Partial);
  EXPECT_EQ(partial.payload_type, 100);
  // No entry has this MIME type, so the result is None with default-constructed parameters.
  auto [none, m3] = webrtc::fuzzy_find_codec(codec("video/AV1", "", 0), list);
  EXPECT_EQ(m3, CodecMatch::None);
  EXPECT_EQ(none, webrtc::RTCRtpCodecParameters{});
}

TEST(CreateStreamInfo, CopiesCodecExtensionsAndFeedbackInOrder) {
  // The fields are the MIME type, clock rate, channels (0), fmtp line and feedback list; the
  // feedback holds two "nack" entries, which must both survive in their original order.
  webrtc::RTCRtpCodecCapability cap{"video/VP8", 90000, 0, "max-fr=30", {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}}};
  const std::vector<webrtc::RTCRtpHeaderExtensionParameters> ext = {{"urn:a", 3}, {"urn:b", 5}};
  const auto info = webrtc::create_stream_info("s", 1234, 96, cap, ext);
  EXPECT_EQ(info.id, "s");
  EXPECT_EQ(info.ssrc, 1234u);
  EXPECT_EQ(info.payload_type, 96);
  EXPECT_TRUE(info.attributes.empty());
  EXPECT_EQ(info.mime_type, "video/VP8");
  EXPECT_EQ(info.clock_rate, 90000u);
  EXPECT_EQ(info.fmtp_line, "max-fr=30");
  EXPECT_EQ(info.header_extensions, (std::vector<interceptor::StreamHeaderExtension>{{"urn:a", 3}, {"urn:b", 5}}));
  EXPECT_EQ(info.rtcp_feedback,
            (std::vector<interceptor::RTCPFeedback>{{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}}));
}

}  // namespace
