// Headless Chromium with its default address hiding (no camera/microphone permission): its
// offer names its host candidates only by ".local" names. Our peer connection, with multicast
// DNS in its default query mode, resolves them inside a network namespace the test creates
// (veth pair with a multicast route), connects and echoes the messages of Chromium's data
// channel. Skipped without root, /usr/bin/chromium, node, or playwright-core on NODE_PATH.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "webrtc/tests/chromium_peer.hpp"

namespace {

// The address field of every UDP candidate line of an offer.
std::vector<std::string> udp_candidate_addresses(const std::string& sdp) {
  static const std::regex line(R"(a=candidate:\S+ \d+ (\S+) \d+ (\S+) \d+ typ)", std::regex::icase);
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(sdp.begin(), sdp.end(), line); it != std::sregex_iterator(); ++it) {
    std::string proto = (*it)[1];
    for (auto& ch : proto) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (proto == "udp") out.push_back((*it)[2]);
  }
  return out;
}

TEST(ChromiumMdns, HiddenHostAddressesAreResolvedAndTheChannelEchoes) {
  chromium_peer::Session session("flmd", chromium_peer::Addresses::Hidden);
  if (!session.skip_reason.empty()) GTEST_SKIP() << session.skip_reason;
  auto results = session.run("data", 2);
  ASSERT_EQ(results.size(), 2u) << session.error;
  for (const auto& r : results) {
    // Only ".local" names: the session below cannot have used a raw address from the offer.
    auto addresses = udp_candidate_addresses(r.offer);
    ASSERT_FALSE(addresses.empty()) << r.offer;
    for (const auto& a : addresses) EXPECT_TRUE(a.ends_with(".local")) << a << "\n" << r.offer;
    EXPECT_TRUE(r.result.starts_with("ok stable")) << r.result << "\n" << r.answer;
    EXPECT_EQ(r.state, "connected");
    EXPECT_EQ(r.echoed, 1000);
    EXPECT_EQ(r.our_connected_reports, 1);
    EXPECT_EQ(r.accepted_labels, std::vector<std::string>{"data"});
    RecordProperty("answer_to_open_ms", std::to_string(r.ms_to_open));
  }
}

}  // namespace
