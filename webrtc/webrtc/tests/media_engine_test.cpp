// The media engine: default registrations as the tool makes them, registration rules, header
// extension ids, and what a remote description teaches it.
#include <gtest/gtest.h>

#include "interceptor/src/twcc/receiver.hpp"
#include "sdp/src/description/session.hpp"
#include "webrtc/src/api/media_engine/media_engine.hpp"
#include "webrtc/tests/sdp_fixtures.hpp"

namespace media_engine_test {
namespace {

using namespace webrtc;
// The transport-cc URI as a std::string, so it can be concatenated into SDP lines and compared
// with registered extensions.
const std::string kTwcc(interceptor::kTransportCcUri);

// The registrations the forwarding tool makes on a fresh engine.
MediaEngine tool_engine() {
  MediaEngine m;
  EXPECT_TRUE(m.register_default_codecs());
  // The order of these calls fixes the order of the appended feedback checked in
  // ToolRegistrations. register_feedback keeps duplicates, so codecs that already had nack and
  // nack pli get them a second time.
  m.register_feedback({"nack", ""}, RTPCodecType::Video);
  m.register_feedback({"nack", "pli"}, RTPCodecType::Video);
  m.register_feedback({"transport-cc", ""}, RTPCodecType::Video);
  // Registering the same URI for video and then for audio yields one extension entry flagged for
  // both kinds, not two.
  EXPECT_TRUE(m.register_header_extension(kTwcc, RTPCodecType::Video));
  m.register_feedback({"transport-cc", ""}, RTPCodecType::Audio);
  EXPECT_TRUE(m.register_header_extension(kTwcc, RTPCodecType::Audio));
  return m;
}

TEST(MediaEngine, ToolRegistrations) {
  auto m = tool_engine();
  struct Row {
    std::string_view mime;
    uint32_t clock;
    uint16_t channels;
    uint8_t pt;
    std::string_view fmtp;
  };
  const Row audio[] = {{"audio/opus", 48000, 2, 111, "minptime=10;useinbandfec=1"},
                       {"audio/G722", 8000, 0, 9, ""},
                       {"audio/PCMU", 8000, 0, 0, ""},
                       {"audio/PCMA", 8000, 0, 8, ""}};
  const Row video[] = {
      {"video/VP8", 90000, 0, 96, ""},
      {"video/VP9", 90000, 0, 98, "profile-id=0"},
      {"video/VP9", 90000, 0, 100, "profile-id=1"},
      {"video/H264", 90000, 0, 102, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f"},
      {"video/H264", 90000, 0, 127, "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f"},
      {"video/H264", 90000, 0, 125, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"},
      {"video/H264", 90000, 0, 108, "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f"},
      {"video/H264", 90000, 0, 123, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640032"},
      {"video/AV1", 90000, 0, 41, "profile-id=0"},
      {"video/ulpfec", 90000, 0, 116, ""},
  };
  // The first four entries come from register_default_codecs; the last three come from
  // tool_engine's own register_feedback calls.
  const std::vector<RTCPFeedback> video_fb{{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""},        {"nack", "pli"},
                                           {"nack", ""},      {"nack", "pli"}, {"transport-cc", ""}};
  // Compares the codecs row by row, taking the expected feedback from fb_for(i). SCOPED_TRACE tags
  // every failure with the row's payload type.
  auto check = [](const std::vector<RTCRtpCodecParameters>& got, std::span<const Row> want, auto fb_for) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(want[i].pt);
      EXPECT_EQ(got[i].capability.mime_type, want[i].mime);
      EXPECT_EQ(got[i].capability.clock_rate, want[i].clock);
      EXPECT_EQ(got[i].capability.channels, want[i].channels);
      EXPECT_EQ(got[i].payload_type, want[i].pt);
      EXPECT_EQ(got[i].capability.sdp_fmtp_line, want[i].fmtp);
      EXPECT_EQ(got[i].capability.rtcp_feedback, fb_for(i));
      EXPECT_TRUE(got[i].stats_id.starts_with("RTPCodec-"));
    }
  };
  check(m.codecs_by_kind(RTPCodecType::Audio), audio,
        [](size_t) { return std::vector<RTCPFeedback>{{"transport-cc", ""}}; });
  // Indices 0 to 8 (VP8 through AV1) carry all seven entries. Ulpfec at index 9 got none from the
  // defaults, so it has only the three appended ones, elements 4 to 6 of video_fb.
  check(m.codecs_by_kind(RTPCodecType::Video), video, [&](size_t i) {
    return i < 9 ? video_fb : std::vector<RTCPFeedback>(video_fb.begin() + 4, video_fb.end());
  });
  EXPECT_TRUE(m.codecs_by_kind(RTPCodecType::Unspecified).empty());
  EXPECT_EQ(m.header_extensions(), (std::vector<MediaEngineHeaderExtension>{{kTwcc, true, true}}));

  // Before negotiation the extension gets id 1, the same for both kinds.
  auto v = m.rtp_parameters_by_kind(RTPCodecType::Video, RTCRtpTransceiverDirection::Recvonly);
  auto a = m.rtp_parameters_by_kind(RTPCodecType::Audio, RTCRtpTransceiverDirection::Sendonly);
  // With nothing learned from a peer, both directions and both kinds propose id 1.
  EXPECT_EQ(v.header_extensions, (std::vector<RTCRtpHeaderExtensionParameters>{{kTwcc, 1}}));
  EXPECT_EQ(a.header_extensions, (std::vector<RTCRtpHeaderExtensionParameters>{{kTwcc, 1}}));
  EXPECT_EQ(v.codecs.size(), 10u);
  EXPECT_EQ(a.codecs.size(), 4u);
  // Proposed ids are not negotiated ones.
  EXPECT_EQ(m.header_extension_id(kTwcc), std::make_tuple(int64_t{0}, false, false));
}

TEST(MediaEngine, RegistrationRules) {
  MediaEngine m;
  RTCRtpCodecParameters vp8{{"video/VP8", 90000, 0, "", {}}, 96, {}};
  auto lower = vp8;
  lower.capability.mime_type = "video/vp8";
  // Registering an identical codec again adds nothing. A mime type that differs only in case
  // counts as a new codec, so two video codecs remain.
  ASSERT_TRUE(m.register_codec(vp8, RTPCodecType::Video));
  ASSERT_TRUE(m.register_codec(vp8, RTPCodecType::Video));
  ASSERT_TRUE(m.register_codec(lower, RTPCodecType::Video));  // case matters
  EXPECT_EQ(m.video_codecs().size(), 2u);
  // Repeated feedback is not deduplicated: two identical registrations give two entries on the
  // first codec.
  m.register_feedback({"nack", ""}, RTPCodecType::Video);
  m.register_feedback({"nack", ""}, RTPCodecType::Video);
  EXPECT_EQ(m.video_codecs()[0].capability.rtcp_feedback.size(), 2u);

  // Fifteen distinct URIs take every free id. Re-registering urn:x:0 for audio then flags that
  // first entry for both kinds, while a sixteenth new URI is refused and leaves the list at 15.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(m.register_header_extension("urn:x:" + std::to_string(i), RTPCodecType::Video));
  ASSERT_TRUE(m.register_header_extension("urn:x:0", RTPCodecType::Audio));  // known URI never fails
  auto r = m.register_header_extension("urn:x:15", RTPCodecType::Video);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::ErrRegisterHeaderExtensionNoFreeID);
  EXPECT_EQ(m.header_extensions().size(), 15u);
  EXPECT_EQ(m.header_extensions()[0], (MediaEngineHeaderExtension{"urn:x:0", true, true}));
  // Fourteen ids to hand out: the fifteenth video extension is left out.
  auto p = m.rtp_parameters_by_kind(RTPCodecType::Video, RTCRtpTransceiverDirection::Sendrecv);
  EXPECT_EQ(p.header_extensions.size(), 14u);

  // A copy has the registrations and nothing negotiated; the original does not change it.
  auto copy = m.copy_registrations();
  // AV1 is registered on the original only after copying, so the copy still shows two video
  // codecs.
  ASSERT_TRUE(m.register_codec({{"video/AV1", 90000, 0, "", {}}, 41, {}}, RTPCodecType::Video));
  EXPECT_EQ(copy->video_codecs().size(), 2u);
  EXPECT_TRUE(copy->proposed_header_extensions().empty());
}

// On a parse failure the test is marked failed, but it continues with an empty description.
sdp::SessionDescription parse(const std::string& text) {
  auto d = sdp::SessionDescription::unmarshal(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d.value_or(sdp::SessionDescription{});
}

// Prefixes the given m= sections with minimal v=, o=, s= and t= lines, so each test writes only
// its media sections.
std::string offer(const std::string& media) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + media;
}

TEST(MediaEngine, LearnsTheFirstSectionOfEachKind) {
  auto m = tool_engine();
  // Here rtx 97's apt=99 names a payload type that is absent, yet it does not fail the
  // description. A non-numeric apt does fail, as in RemoteSectionsThatTeachNothingOrFail.
  const std::string audio1 =
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 96 97\r\n"
      "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1\r\n"
      "a=rtpmap:96 rtx/48000\r\na=fmtp:96 apt=111\r\n"
      "a=rtpmap:97 rtx/48000\r\na=fmtp:97 apt=99\r\n"
      "a=extmap:3 " + kTwcc + "\r\n";
  const std::string audio2 = "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=rtpmap:0 PCMU/8000\r\n";
  // Only the first section of each kind is learned, so the second audio section's PCMU is not
  // kept.
  ASSERT_TRUE(m.learn_remote_description(parse(offer(audio1 + audio2))));
  EXPECT_TRUE(m.negotiated_audio());
  EXPECT_FALSE(m.negotiated_video());
  auto audio = m.codecs_by_kind(RTPCodecType::Audio);
  ASSERT_EQ(audio.size(), 1u);  // opus; rtx is unknown here, PCMU came in the second section
  EXPECT_EQ(audio[0].payload_type, 111);
  // The peer's extmap id 3 replaces the proposal. After the audio section the tuple holds id 3
  // with only its first flag set.
  EXPECT_EQ(m.header_extension_id(kTwcc), std::make_tuple(int64_t{3}, true, false));
  auto by_pt = m.codec_by_payload_type(111);
  ASSERT_TRUE(by_pt);
  // A codec looked up by payload type carries the negotiated extension id with it.
  EXPECT_EQ(by_pt->header_extensions, (std::vector<RTCRtpHeaderExtensionParameters>{{kTwcc, 3}}));
  EXPECT_EQ(m.codec_by_payload_type(96).error().kind(), ErrorKind::ErrCodecNotFound);
  // Video is not negotiated yet: it still proposes, avoiding the peer's id 3.
  auto v = m.rtp_parameters_by_kind(RTPCodecType::Video, RTCRtpTransceiverDirection::Recvonly);
  EXPECT_EQ(v.header_extensions, (std::vector<RTCRtpHeaderExtensionParameters>{{kTwcc, 3}}));
  // Proposing for video sets the second flag as well, keeping the same id 3.
  EXPECT_EQ(m.header_extension_id(kTwcc), std::make_tuple(int64_t{3}, true, true));

  // The same extension offered under another id keeps the first one.
  const std::string video = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 VP8/90000\r\na=extmap:4 " + kTwcc + "\r\n";
  // This video section offers id 4 for the same URI. The engine keeps 3, and VP8 is the only video
  // codec left.
  ASSERT_TRUE(m.learn_remote_description(parse(offer(video))));
  EXPECT_EQ(m.codecs_by_kind(RTPCodecType::Video).size(), 1u);
  EXPECT_EQ(m.header_extension_id(kTwcc), std::make_tuple(int64_t{3}, true, true));
}

TEST(MediaEngine, RemoteSectionsThatTeachNothingOrFail) {
  struct Row {
    std::string media;
    bool ok;
    bool audio_negotiated;
    size_t audio_codecs;
  };
  // An application section touches no media, so audio keeps its four defaults. A failing section
  // can still mark audio negotiated: the non-numeric apt leaves no audio codec, while with the
  // refused extmap id 0 PCMU is kept.
  const Row rows[] = {
      {"m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\n", true, false, 4},
      // No codec matches: audio counts as negotiated, with no codec at all.
      {"m=audio 9 UDP/TLS/RTP/SAVPF 120\r\na=rtpmap:120 x-unknown/8000\r\n", true, true, 0},
      {"m=audio 9 UDP/TLS/RTP/SAVPF 111 96\r\na=rtpmap:111 opus/48000/2\r\n"
       "a=rtpmap:96 rtx/48000\r\na=fmtp:96 apt=x\r\n",
       false, true, 0},
      {"m=audio 9 UDP/TLS/RTP/SAVPF 0\r\na=rtpmap:0 PCMU/8000\r\na=extmap:0 urn:x\r\n", false, true, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.media);
    // A fresh engine per row keeps one row's learning from affecting the next.
    auto m = tool_engine();
    EXPECT_EQ(m.learn_remote_description(parse(offer(r.media))).has_value(), r.ok);
    EXPECT_EQ(m.negotiated_audio(), r.audio_negotiated);
    EXPECT_EQ(m.codecs_by_kind(RTPCodecType::Audio).size(), r.audio_codecs);
  }
}

TEST(MediaEngine, ChromiumAudioVideoOffer) {
  auto m = tool_engine();
  // Both kinds negotiate from this captured Chromium offer, and the peer's transport-cc id
  // replaces the unnegotiated 0.
  ASSERT_TRUE(m.learn_remote_description(parse(webrtc_fixtures::read("chromium_av_offer.sdp"))));
  EXPECT_TRUE(m.negotiated_audio());
  EXPECT_TRUE(m.negotiated_video());
  auto audio = m.codecs_by_kind(RTPCodecType::Audio);
  auto video = m.codecs_by_kind(RTPCodecType::Video);
  ASSERT_FALSE(audio.empty());
  EXPECT_EQ(audio[0].capability.mime_type, "audio/opus");
  ASSERT_FALSE(video.empty());
  for (const auto& c : video) EXPECT_NE(c.capability.mime_type, "video/rtx");  // rtx is not registered
  EXPECT_NE(std::get<0>(m.header_extension_id(kTwcc)), 0);
}

TEST(MediaEngine, FilterByEngine) {
  auto m = tool_engine();
  std::vector<RTCRtpCodecParameters> none;
  // An empty list yields all four registered audio codecs.
  EXPECT_EQ(filter_codecs_by_media_engine(none, m, RTPCodecType::Audio).size(), 4u);
  // Matching ignores mime-type case here, unlike register_codec. audio/OPUS matches opus and takes
  // its payload type 111, while audio/x-none is dropped.
  std::vector<RTCRtpCodecParameters> given{{{"audio/OPUS", 48000, 2, "", {}}, 0, {}},
                                           {{"audio/x-none", 8000, 0, "", {}}, 99, {}}};
  auto out = filter_codecs_by_media_engine(given, m, RTPCodecType::Audio);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload_type, 111);
  EXPECT_EQ(given[0].payload_type, 111);  // the caller's list changes too
}

}  // namespace
}  // namespace media_engine_test
