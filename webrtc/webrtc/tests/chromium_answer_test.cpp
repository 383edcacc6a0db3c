// Headless Chromium applies the answers we build to its own offers (data-only, audio/video,
// simulcast, audio/video with both media sections refused). Runs inside a network namespace the test creates; skipped without root,
// /usr/bin/chromium, node, or playwright-core on NODE_PATH.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "util/testkit/json_child.hpp"
#include "sdp/src/extmap/extmap.hpp"
#include "util/src/rand.hpp"
#include "webrtc/src/peer_connection/sdp/answer.hpp"

namespace {

using Peer = testkit::JsonChild;

// What our peer connection would hand in: one receiving transceiver per audio/video section
// with the offered codecs and header extensions.
webrtc::AnswerInputs inputs_for(const std::string& offer_text, bool refuse_media) {
  webrtc::AnswerInputs in;
  in.remote.sdp_type = webrtc::RTCSdpType::Offer;
  in.remote.sdp = offer_text;
  // If the offer fails to parse, the inputs carry only the raw SDP and its type, with no
  // transceivers.
  auto offer = sdp::SessionDescription::unmarshal(offer_text);
  if (!offer) return in;
  for (const auto& m : offer->media_descriptions) {
    auto mid = m.attribute("mid");
    auto kind = webrtc::codec_type_from_media(m.media_name.media);
    // Sections with no mid, an empty mid, or a media type that maps to no codec kind get no
    // transceiver.
    if (!mid || !*mid || kind == webrtc::RTPCodecType::Unspecified) continue;
    webrtc::TransceiverSnapshot t;
    t.mid = std::string(**mid);
    t.kind = kind;
    t.direction = webrtc::RTCRtpTransceiverDirection::Recvonly;
    // With refuse_media the codec list stays empty, which is what the "rejected" case expects
    // Chromium to see as refused sections.
    if (!refuse_media)
      t.codecs = webrtc::codecs_from_media_description(m).value_or(std::vector<webrtc::RTCRtpCodecParameters>{});
    for (const auto& a : m.attributes) {
      if (a.key != "extmap") continue;
      // Each extmap attribute is reparsed from its text form, and lines that do not parse are
      // dropped.
      if (auto e = sdp::ExtMapEntry::parse(a.to_string())) t.header_extensions.push_back({e->uri, e->value});
    }
    in.transceivers.push_back(std::move(t));
  }
  in.ice = {util::random_string(4, "abcdefghijklmnop"), util::random_string(24, "abcdefghijklmnop")};
  std::string fp;
  // 32 random bytes as lowercase hex pairs joined by colons, the same shape as a SHA-256
  // fingerprint but tied to no certificate.
  for (int i = 0; i < 32; ++i) fp += fmt::format("{}{:02x}", i ? ":" : "", util::random_u32() & 0xff);
  in.fingerprints = {{"sha-256", fp}};
  // One host candidate on the namespace's fl0 address. If creating it fails, the answer carries no
  // candidates.
  auto host = ice::new_host_candidate({{.network = "udp", .address = "10.55.0.1", .port = 40001, .component = 1}});
  if (host) in.candidates = {*host};
  in.gathering_state = webrtc::RTCIceGatheringState::Complete;
  return in;
}

TEST(ChromiumAnswer, ChromiumAppliesOurAnswers) {
  // Creating a network namespace with ip netns requires root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "needs /usr/bin/chromium";
  const char* node_path = std::getenv("NODE_PATH");
  if (!node_path || !std::filesystem::exists(std::filesystem::path(node_path) / "playwright-core"))
    GTEST_SKIP() << "needs NODE_PATH with playwright-core";
  // The process id in the name keeps parallel runs from clashing.
  const std::string ns = fmt::format("flsdp{}", getpid());
  const std::string setup = fmt::format(
      "ip netns add {0} && ip -n {0} link set lo up && ip -n {0} link add fl0 type veth peer name fl1 && "
      "ip -n {0} addr add 10.55.0.1/24 dev fl0 && ip -n {0} link set fl0 up && ip -n {0} link set fl1 up",
      ns);
  // After a partial setup failure, whatever was created is deleted before skipping.
  if (std::system(setup.c_str()) != 0) {
    std::system(fmt::format("ip netns del {} 2>/dev/null", ns).c_str());
    GTEST_SKIP() << "network namespaces are not available";
  }
  // The destructor removes the namespace on every exit, including the early returns of failed
  // ASSERTs.
  struct Cleanup {
    std::string ns;
    ~Cleanup() { std::system(fmt::format("ip netns del {}", ns).c_str()); }
  } cleanup{ns};

  Peer chromium({"ip", "netns", "exec", ns, "node", std::string(FL_TEST_DIR) + "/chromium/answer_check.js"});
  size_t checked = 0;
  // Each round, the script sends one offer tagged with its kind, we send an answer back, and it
  // reports a result; the loop ends when no further message arrives.
  while (auto offer = chromium.read()) {
    ASSERT_TRUE(offer->is_object());
    const std::string kind = (*offer)["kind"];
    ASSERT_TRUE(offer->contains("offer")) << offer->dump();
    webrtc::SdpOrigin origin;
    auto answer = webrtc::create_answer(inputs_for((*offer)["offer"], kind == "rejected"), origin);
    ASSERT_TRUE(answer.has_value()) << kind << ": " << answer.error().message();
    chromium.write({{"answer", answer->description.sdp}});
    auto result = chromium.read();
    ASSERT_TRUE(result.has_value()) << chromium.error();
    const std::string text = (*result)["result"];
    // Every answer must be applied, with the result text beginning "ok stable".
    EXPECT_TRUE(text.starts_with("ok stable")) << kind << ": " << text << "\n" << answer->description.sdp;
    // Chromium's view of its transceivers: it sends what we receive, and nothing where we refused.
    if (kind == "media" || kind == "simulcast") {
      EXPECT_EQ(text, "ok stable 0:sendonly,1:sendonly");
    }
    // Refused sections stop Chromium's transceivers, which then leave its list.
    if (kind == "rejected") {
      EXPECT_EQ(text, "ok stable ") << answer->description.sdp;
    }
    RecordProperty(kind, text);
    ++checked;
  }
  // One offer for each of the four kinds: data-only, media, simulcast and rejected.
  EXPECT_EQ(checked, 4u) << chromium.error();
}

}  // namespace
