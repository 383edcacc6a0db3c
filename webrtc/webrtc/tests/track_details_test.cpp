// The tracks a remote description announces.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "webrtc/src/peer_connection/sdp/track_details.hpp"

namespace track_details_test {
namespace {

using namespace webrtc;

// Prepends a minimal session header (version, origin, session name, timing) so each case only
// supplies media sections. A parse failure is recorded with the offending body, and a default
// description is returned so the case then fails on its comparison instead of aborting the loop.
sdp::SessionDescription parse(const std::string& body) {
  auto d = sdp::SessionDescription::unmarshal("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + body);
  EXPECT_TRUE(d.has_value()) << body;
  return d.value_or(sdp::SessionDescription{});
}

// One section of `media` with the given attribute lines (without "a=").
std::string section(std::string_view media, std::vector<std::string> lines) {
  // Every section gets port 9, this transport profile and payload type 111, so only the media kind
  // and the attribute lines differ between cases.
  std::string s = fmt::format("m={} 9 UDP/TLS/RTP/SAVPF 111\r\n", media);
  for (const auto& l : lines) s += "a=" + l + "\r\n";
  return s;
}

// Expected records for the single audio section: mid "0" as every case declares, no RIDs, and a
// repair SSRC of 0 meaning no repair flow.
TrackDetails audio(std::string stream, std::string id, std::vector<uint32_t> ssrcs, uint32_t repair = 0) {
  return TrackDetails{"0", RTPCodecType::Audio, std::move(stream), std::move(id), std::move(ssrcs), repair, {}};
}

// Each case is one audio section. The expected list holds one record per SSRC that is not a repair
// flow, with the section's stream and track identifiers, if any.
TEST(TrackDetails, SsrcLinesMsidAndRepairFlows) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<TrackDetails> want;
  };
  // Points the table pins down. An FID group seen before the SSRC lines makes 2222 the repair flow
  // of 1111. The same group seen after both lines drops 2222's record without giving 1111 its
  // repair flow, until a later line for 1111. SSRCs outside 0..4294967295 or empty are dropped,
  // and "+5" reads as 5. An msid of three tokens, a double space or one token leaves the
  // identifiers empty. A recvonly section, or one without "mid:", gives no tracks.
  const std::vector<Case> cases = {
      {"cname only", {"mid:0", "ssrc:1111 cname:x"}, {audio("", "", {1111})}},
      {"msid before", {"mid:0", "msid:s t", "ssrc:1111 cname:x"}, {audio("s", "t", {1111})}},
      {"msid in ssrc line", {"mid:0", "ssrc:1111 msid:s t"}, {audio("s", "t", {1111})}},
      {"second line updates", {"mid:0", "ssrc:1111 cname:x", "ssrc:1111 msid:s t"}, {audio("s", "t", {1111})}},
      {"repair flow after group",
       {"mid:0", "ssrc-group:FID 1111 2222", "ssrc:1111 cname:x", "ssrc:2222 cname:x"},
       {audio("", "", {1111}, 2222)}},
      {"group after both lines removes the repair record",
       {"mid:0", "ssrc:1111 cname:x", "ssrc:2222 cname:x", "ssrc-group:FID 1111 2222"},
       {audio("", "", {1111})}},
      {"a later line picks up the repair flow",
       {"mid:0", "ssrc:1111 cname:x", "ssrc:2222 cname:x", "ssrc-group:FID 1111 2222", "ssrc:1111 msid:s t"},
       {audio("s", "t", {1111}, 2222)}},
      {"groups that are not two-SSRC FID are ignored",
       {"mid:0", "ssrc-group:FID 1111", "ssrc-group:SIM 1111 2222", "ssrc-group:FID 1111 x", "ssrc:1111 cname:x",
        "ssrc:2222 cname:x"},
       {audio("", "", {1111}), audio("", "", {2222})}},
      {"malformed and edge SSRCs",
       {"mid:0", "ssrc:-1 cname:x", "ssrc: cname:x", "ssrc:4294967296 cname:x", "ssrc:+5 cname:x", "ssrc:0 cname:x",
        "ssrc:4294967295 cname:x"},
       {audio("", "", {5}), audio("", "", {0}), audio("", "", {4294967295})}},
      {"msid forms that leave the identifiers",
       {"mid:0", "msid:s t u", "msid:s  t", "ssrc:1 msid:s", "ssrc:2 cname:x"},
       {audio("", "", {1}), audio("", "", {2})}},
      {"empty mid is accepted", {"mid:", "ssrc:1 cname:x"}, {TrackDetails{"", RTPCodecType::Audio, "", "", {1}, 0, {}}}},
      {"recvonly", {"mid:0", "recvonly", "ssrc:1 cname:x"}, {}},
      {"no mid", {"ssrc:1 cname:x"}, {}},
      {"mid without value", {"mid", "ssrc:1 cname:x"}, {}},
  };
  // The case name is streamed so a failing comparison says which row broke.
  for (const auto& c : cases) {
    EXPECT_EQ(track_details_from_sdp(parse(section("audio", c.lines))), c.want) << c.name;
  }
  // A section of kind application yields nothing, even with a mid and an SSRC line.
  EXPECT_TRUE(track_details_from_sdp(parse(section("application", {"mid:0", "ssrc:1 cname:x"}))).empty());
}

// The msid line comes after the SSRC lines here, so it still applies to the whole section.
TEST(TrackDetails, SimulcastAndSectionsInOrder) {
  const std::vector<std::string> rids = {"mid:v", "rid:h send", "rid:l send", "ssrc:1 cname:x", "ssrc:2 cname:x"};
  auto with_msid = rids;
  with_msid.push_back("msid:s t");
  // With stream and track identifiers, the two RIDs make one simulcast record with no SSRCs, its
  // RIDs kept in the order declared.
  auto simulcast = track_details_from_sdp(parse(section("video", with_msid)));
  ASSERT_EQ(simulcast.size(), 1u);
  EXPECT_EQ(simulcast[0], (TrackDetails{"v", RTPCodecType::Video, "s", "t", {}, 0, {"h", "l"}}));
  // Without identifiers the RIDs are not a track: the SSRC records stay.
  auto plain = track_details_from_sdp(parse(section("video", rids)));
  // The same lines without msid give one record per SSRC, 1 then 2, in line order.
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_TRUE(plain[0].rids.empty());
  EXPECT_EQ(plain[1].ssrcs, std::vector<uint32_t>{2});

  // Sections in order; identifiers do not carry over to the next section.
  auto two = track_details_from_sdp(parse(section("audio", {"mid:a", "msid:s t", "ssrc:1 cname:x"}) +
                                          section("video", {"mid:b", "ssrc:2 cname:x"})));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], (TrackDetails{"a", RTPCodecType::Audio, "s", "t", {1}, 0, {}}));
  EXPECT_EQ(two[1], (TrackDetails{"b", RTPCodecType::Video, "", "", {2}, 0, {}}));

  // Look-ups and the filter.
  std::vector<TrackDetails> list = {two[0], simulcast[0], two[1], two[0]};
  // SSRC 2 is found in the third entry; an SSRC no record has gives an empty result.
  EXPECT_EQ(track_details_for_ssrc(list, 2)->mid, "b");
  EXPECT_FALSE(track_details_for_ssrc(list, 3));
  // RID "l" is found in the simulcast record's RID list.
  EXPECT_EQ(track_details_for_rid(list, "l")->mid, "v");
  EXPECT_FALSE(track_details_for_rid(list, "x"));
  // Removes each record whose SSRCs contain 1: both copies of "a" go, and "v" then "b" remain in
  // their order.
  filter_track_with_ssrc(list, 1);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].mid, "v");
  EXPECT_EQ(list[1].mid, "b");
}

}  // namespace
}  // namespace track_details_test
