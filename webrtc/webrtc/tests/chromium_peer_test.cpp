// Headless Chromium offers, our peer connection answers: Chromium accepts the answer, both
// sides connect, and the data channel Chromium opened echoes 1,000 messages byte for byte
// through our data-channel handler; an audio+video offer is answered (audio and video
// received) and accepted too: its tracks reach our track handler with opus and the negotiated
// video codec, Chromium's statistics show our receiver reports, and the data channel echoes
// meanwhile. Runs inside a network namespace the test creates, our stack on its veth
// address; skipped without root, /usr/bin/chromium, node, or playwright-core on NODE_PATH.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "util/src/host_udp_conn.hpp"
#include "util/testkit/testkit.hpp"
#include "webrtc/src/api/interceptor_registry.hpp"
#include "webrtc/src/api/setting_engine.hpp"
#include "webrtc/src/data_channel/data_channel.hpp"
#include "webrtc/src/peer_connection/peer_connection.hpp"
#include "webrtc/tests/chromium_peer.hpp"

namespace {

using namespace webrtc;
using util::awaitable;
namespace asio = boost::asio;

TEST(ChromiumPeer, ChromiumOffersWeAnswerAndEcho) {
  chromium_peer::Session session("flpc");
  if (!session.skip_reason.empty()) GTEST_SKIP() << session.skip_reason;
  auto results = session.run("data,media", 1);
  ASSERT_EQ(results.size(), 2u) << session.error;
  for (const auto& r : results) {
    SCOPED_TRACE(r.kind);
    EXPECT_TRUE(r.result.starts_with("ok stable")) << r.result << "\n" << r.answer;
    EXPECT_EQ(r.state, "connected");
    EXPECT_EQ(r.echoed, r.kind == "data" ? 1000 : 20);
    EXPECT_EQ(r.our_connected_reports, 1);
    EXPECT_EQ(r.accepted_labels, std::vector<std::string>{"data"});
    if (r.kind == "media") {
      // Chromium sends the audio and the video we receive; both reach our track handler with
      // the codec of their first packet, while the data channel echoes.
      EXPECT_EQ(r.result, "ok stable 0:sendonly,1:sendonly") << r.answer;
      auto tracks = r.tracks;
      std::sort(tracks.begin(), tracks.end());
      EXPECT_EQ(tracks, (std::vector<std::string>{"audio audio/opus", "video video/VP8"}));
      EXPECT_GT(r.track_packets, 0);
      // Our receiver reports reach Chromium: loss, jitter and the round trip for each stream.
      ASSERT_TRUE(r.remote_inbound.is_array()) << r.remote_inbound.dump();
      std::vector<std::string> kinds;
      for (const auto& s : r.remote_inbound) {
        kinds.push_back(s.value("kind", ""));
        EXPECT_TRUE(s.contains("packetsLost") && s["packetsLost"].is_number()) << s.dump();
        EXPECT_TRUE(s.contains("jitter") && s["jitter"].is_number()) << s.dump();
        EXPECT_TRUE(s.contains("roundTripTime") && s["roundTripTime"].is_number()) << s.dump();
      }
      std::sort(kinds.begin(), kinds.end());
      EXPECT_EQ(kinds, (std::vector<std::string>{"audio", "video"})) << r.remote_inbound.dump();
      RecordProperty("remote_inbound", r.remote_inbound.dump());
      RecordProperty("track_packets", r.track_packets);
    } else {
      EXPECT_TRUE(r.tracks.empty());
    }
    RecordProperty(r.kind, r.result);
  }
}

}  // namespace
