// Headless Chromium offers, our peer connection answers: Chromium accepts the answer, both
// sides connect, and the data channel Chromium opened echoes 1,000 messages byte for byte
// through our data-channel handler; an audio+video offer is answered (audio and video
// received) and accepted too. Runs inside a network namespace the test creates, our stack on its veth
// address; skipped without root, /usr/bin/chromium, node, or playwright-core on NODE_PATH.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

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
    // Chromium sends the audio and the video we receive.
    if (r.kind == "media") EXPECT_EQ(r.result, "ok stable 0:sendonly,1:sendonly") << r.answer;
    RecordProperty(r.kind, r.result);
  }
}

}  // namespace
