// The tool as a process after it has answered: the ends that come before any forwarding. Each
// run is inside a network namespace of its own (`unshare -n`): the tool's traffic stays there.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <sstream>

#include <fmt/format.h>

#include "lib/codec.hpp"
#include "sdp/tests/fixtures.hpp"
#include "support.hpp"

namespace exit_paths_test {
namespace {

const std::string kTool = FL_TOOL_PATH;

// Chromium's data-only offer without its candidates: the tool answers it and never sends a check.
std::string data_offer_input() {
  std::istringstream all(sdp_fixtures::read("chromium_data_offer.sdp"));
  std::string sdp, line;
  while (std::getline(all, line)) {
    if (!line.starts_with("a=candidate:")) sdp += line + "\n";
  }
  return ferrylink::base64_encode(nlohmann::json{{"type", "offer"}, {"sdp", sdp}}.dump()) + "\n";
}

std::string config(const std::string& type) {
  return fmt::format("Type = \"{}\"\nWebRTCMode = \"Accept\"\nICEServers = []\nAddress = \"127.0.0.1\"\nPort = \"9\"\n", type);
}

// Runs the tool in a fresh network namespace; `addressed` gives it an interface with an address
// (a veth pair inside the namespace), otherwise it has only a loopback that is down.
fltest::ProcessResult run_in_namespace(const std::string& cfg, bool addressed) {
  const std::string setup = addressed ? "ip link set lo up && ip link add fl0 type veth peer name fl1 && "
                                        "ip addr add 10.55.0.1/24 dev fl0 && ip link set fl0 up && ip link set fl1 up && "
                                      : "";
  return fltest::run_process({"unshare", "-n", "sh", "-c", setup + "exec \"$0\" \"$1\"", kTool, cfg},
                             {{"FERRYLINK_LOG_STYLE", "never"}}, data_offer_input());
}

bool can_unshare() { return geteuid() == 0 && fltest::run_process({"unshare", "-n", "true"}).status == 0; }

// Every "Type" but "UDP" ends after the answer with its line and status 0, the runtime's work
// released in order: no sanitizer report, nothing after the line.
TEST(ToolExit, TypeOtherThanUdpEndsCleanlyAfterTheAnswer) {
  if (!can_unshare()) GTEST_SKIP() << "needs root for a network namespace";
  fltest::TempDir dir;
  struct Case {
    std::string type;
    std::string line;
  };
  const Case cases[] = {
      {"TCP", "Feature available but not enabled: TCP."},
      {"UDS", "Feature available but not enabled: UDS."},
      {"udp", "Unsupported type: udp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto r = run_in_namespace(dir.write("p.toml", config(c.type)), true);
    EXPECT_EQ(r.status, 0) << r.err;
    auto nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos) << r.out;
    auto answer = ferrylink::base64_decode(r.out.substr(0, nl));
    ASSERT_TRUE(answer.has_value()) << r.out;
    EXPECT_NE(std::string(answer->begin(), answer->end()).find("\"type\":\"answer\""), std::string::npos);
    EXPECT_EQ(r.out.substr(nl + 1), c.line + "\n");
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
  }
}

// Gathering that finds no address gives an answer the peer could never reach: it is a failure of
// the answering, not published.
TEST(ToolExit, AnswerWithoutACandidateIsFatalAndNotPublished) {
  if (!can_unshare()) GTEST_SKIP() << "needs root for a network namespace";
  fltest::TempDir dir;
  auto r = run_in_namespace(dir.write("p.toml", config("UDP")), false);
  EXPECT_EQ(r.status, 101) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Failed creating a WebRTC Data Channel.: the answer has no local candidate"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace exit_paths_test
