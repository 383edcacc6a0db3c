// Binding remote media sections to transceivers, and reading the remote ICE credentials and
// candidates.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "webrtc/src/peer_connection/remote_description.hpp"
#include "webrtc/tests/sdp_fixtures.hpp"

namespace remote_sections_test {
namespace {

using namespace webrtc;
using Dir = RTCRtpTransceiverDirection;

sdp::SessionDescription parse(const std::string& body) {
  auto d = sdp::SessionDescription::unmarshal("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + body);
  EXPECT_TRUE(d.has_value()) << body;
  return d.value_or(sdp::SessionDescription{});
}

std::string section(std::string_view media, std::string_view mid, std::string_view dir) {
  std::string s = fmt::format("m={} 9 UDP/TLS/RTP/SAVPF 0\r\n", media);
  if (!mid.empty()) s += fmt::format("a={}\r\n", mid);
  if (!dir.empty()) s += fmt::format("a={}\r\n", dir);
  return s;
}

struct Fixture {
  TransceiverList all;  // the peer connection's list
  CreateTransceiver create = [this](RTPCodecType kind, Dir local) {
    all.push_back(std::make_shared<RTCRtpTransceiver>(kind, local));
    return all.back();
  };
  DirectionChanges changed;
  Result<void> apply(const sdp::SessionDescription& d, bool is_answer) {
    TransceiverList snapshot = all;
    changed.clear();
    return match_remote_sections(d, is_answer, snapshot, create, &changed);
  }
};

TEST(RemoteSections, OfferCreatesFindsAndClaims) {
  Fixture f;
  // New transceivers: sendonly toward recvonly, recvonly otherwise.
  auto offer = parse(section("audio", "mid:0", "sendrecv") + section("video", "mid:1", "recvonly") +
                     section("application", "mid:2", "") + section("text", "mid:3", "sendrecv") +
                     section("video", "mid:4", "") + section("audio", "", "sendrecv"));
  ASSERT_TRUE(f.apply(offer, false));
  EXPECT_TRUE(f.changed.empty());  // an offer sets no current direction
  ASSERT_EQ(f.all.size(), 3u);
  EXPECT_EQ(f.all[0]->mid(), "0");
  EXPECT_EQ(f.all[0]->kind(), RTPCodecType::Audio);
  EXPECT_EQ(f.all[0]->direction(), Dir::Recvonly);
  EXPECT_EQ(f.all[1]->mid(), "1");
  EXPECT_EQ(f.all[1]->direction(), Dir::Sendonly);
  // A section without direction attribute offers sendrecv (RFC 8866 6.7).
  EXPECT_EQ(f.all[2]->mid(), "4");
  EXPECT_EQ(f.all[2]->kind(), RTPCodecType::Video);
  EXPECT_EQ(f.all[2]->direction(), Dir::Recvonly);
  // The same offer again finds them by mid and creates nothing.
  ASSERT_TRUE(f.apply(offer, false));
  EXPECT_EQ(f.all.size(), 3u);
  // Without one of its own, a section has the session's direction.
  Fixture h;
  ASSERT_TRUE(h.apply(parse("a=recvonly\r\n" + section("audio", "mid:0", "")), false));
  ASSERT_EQ(h.all.size(), 1u);
  EXPECT_EQ(h.all[0]->direction(), Dir::Sendonly);

  // A free sendrecv video transceiver is claimed when no recvonly one exists; two audio
  // sections and one free recvonly audio transceiver: the first takes it, the second creates.
  Fixture g;
  g.all.push_back(std::make_shared<RTCRtpTransceiver>(RTPCodecType::Video, Dir::Sendrecv));
  g.all.push_back(std::make_shared<RTCRtpTransceiver>(RTPCodecType::Audio, Dir::Recvonly));
  ASSERT_TRUE(g.apply(parse(section("video", "mid:v", "sendrecv") + section("audio", "mid:a1", "sendrecv") +
                            section("audio", "mid:a2", "sendrecv")),
                      false));
  ASSERT_EQ(g.all.size(), 3u);
  EXPECT_EQ(g.all[0]->mid(), "v");
  EXPECT_EQ(g.all[1]->mid(), "a1");
  EXPECT_EQ(g.all[2]->mid(), "a2");
  EXPECT_EQ(g.all[2]->direction(), Dir::Recvonly);
}

TEST(RemoteSections, EmptyMidIsRefusedAndAnswersSetCurrentDirection) {
  Fixture f;
  auto r = f.apply(parse(section("audio", "mid:0", "sendrecv") + section("audio", "mid:", "sendrecv")), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "remoteDescription contained media section without mid value");
  EXPECT_EQ(f.all.size(), 1u);  // the section before it was processed

  // An answer never creates; recvonly from the peer is sendonly here.
  ASSERT_TRUE(f.apply(parse(section("audio", "mid:0", "recvonly") + section("video", "mid:9", "sendrecv")), true));
  EXPECT_EQ(f.all.size(), 1u);
  EXPECT_EQ(f.all[0]->current_direction(), Dir::Sendonly);
  // The change is handed back for processing, with the direction it replaced.
  ASSERT_EQ(f.changed.size(), 1u);
  EXPECT_EQ(f.changed[0].first, f.all[0]);
  EXPECT_EQ(f.changed[0].second, Dir::Unspecified);
  EXPECT_EQ(f.all[0]->assign_mid("1").error().kind(), ErrorKind::ErrRTPTransceiverCannotChangeMid);
}

TEST(RemoteIce, CredentialsAndCandidates) {
  auto ok = read_remote_ice_parameters(webrtc_fixtures::parse("chromium_data_offer.sdp"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->ufrag, "yGqS");
  EXPECT_EQ(ok->pwd, "+gB1atBD7naIVe643RZwhsJz");
  EXPECT_EQ(ok->candidates.size(), 3u);  // host, srflx and the active TCP one (the agent drops it)

  // The credentials of the transport this side uses (the data section's, or its BUNDLE group's
  // tagged section's), a section's own over the session's (RFC 8839 5.4); only that transport's
  // sections give candidates.
  struct Row {
    std::string what;
    std::string body;
    std::optional<ErrorKind> error;
    std::string ufrag = "u", pwd = "p";
    size_t candidates = 0;
  };
  const std::string m = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  const std::string audio = "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n";
  const std::string cand = "a=candidate:1 1 udp 1 10.0.0.1 5000 typ host\r\n";
  const Row rows[] = {
      {"session level only, no section", "a=ice-ufrag:u\r\na=ice-pwd:p\r\n", std::nullopt},
      {"two data sections agreeing", m + "a=ice-ufrag:u\r\na=ice-pwd:p\r\n" + m + "a=ice-ufrag:u\r\na=ice-pwd:p\r\n", std::nullopt},
      {"a second data section outside the transport", m + "a=ice-ufrag:u\r\na=ice-pwd:p\r\n" + m + "a=ice-ufrag:u\r\na=ice-pwd:q\r\n",
       std::nullopt},
      // RFC 8843 7: a BUNDLE group's transport is its tagged (first) section's; the others'
      // values are not the transport's.
      {"a bundled section other than the tagged one with values of its own",
       "a=group:BUNDLE 0 1\r\n" + audio + "a=mid:0\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n" + m + "a=mid:1\r\na=ice-ufrag:u\r\na=ice-pwd:q\r\n",
       std::nullopt},
      {"a bundled section without values, the session's another ufrag",
       "a=group:BUNDLE 0 1\r\na=ice-ufrag:v\r\n" + audio + "a=mid:0\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n" + m + "a=mid:1\r\n",
       std::nullopt},
      {"a tagged section without values takes the session's, not the data section's",
       "a=group:BUNDLE 0 1\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n" + audio + "a=mid:0\r\n" + m +
           "a=mid:1\r\na=ice-ufrag:x\r\na=ice-pwd:y\r\n",
       std::nullopt},
      {"the session's overridden in the data section",
       "a=ice-ufrag:x\r\na=ice-pwd:y\r\n" + m + "a=ice-ufrag:u\r\na=ice-pwd:p\r\n", std::nullopt},
      {"only the ufrag overridden", "a=ice-ufrag:x\r\na=ice-pwd:p\r\n" + m + "a=ice-ufrag:u\r\n", std::nullopt},
      {"a rejected section with values and candidates of its own",
       "a=group:BUNDLE 1\r\na=ice-ufrag:x\r\na=ice-pwd:y\r\n" + audio + "a=mid:0\r\na=ice-ufrag:a\r\na=ice-pwd:b\r\n" + cand +
           m + "a=mid:1\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n" + cand + cand,
       std::nullopt, "u", "p", 2},
      {"the bundle's first section decides; candidates of each bundled section",
       "a=group:BUNDLE 0 1\r\n" + audio + "a=mid:0\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n" + cand + m + "a=mid:1\r\n" + cand,
       std::nullopt, "u", "p", 2},
      {"valueless counts as absent", "a=ice-ufrag\r\n" + m + "a=ice-ufrag:u\r\na=ice-pwd:p\r\n", std::nullopt},
      {"no password", "a=ice-ufrag:u\r\n", ErrorKind::ErrSessionDescriptionMissingIcePwd},
      {"nothing", m, ErrorKind::ErrSessionDescriptionMissingIceUfrag},
      {"a data section without values, its audio section's not taken", audio + "a=ice-ufrag:u\r\na=ice-pwd:p\r\n" + m,
       ErrorKind::ErrSessionDescriptionMissingIceUfrag},
      // A candidate line that does not parse is skipped, not fatal.
      {"bad candidate", "a=ice-ufrag:u\r\na=ice-pwd:p\r\n" + m + "a=candidate:1 1 udp 1 10.0.0.1 5000 typ xyz\r\n", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    auto got = read_remote_ice_parameters(parse(r.body));
    if (r.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), *r.error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->ufrag, r.ufrag);
      EXPECT_EQ(got->pwd, r.pwd);
      EXPECT_EQ(got->candidates.size(), r.candidates);
    }
  }
}

}  // namespace
}  // namespace remote_sections_test
