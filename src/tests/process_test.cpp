// The tool run as a process: exit statuses and what it writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "bin/ferrylink/fatal.hpp"
#include "bin/ferrylink/startup.hpp"
#include "bin/ferrylink/workers.hpp"
#include "support.hpp"
#include <fmt/format.h>

namespace {

const std::string kTool = FL_TOOL_PATH;

// The test helper that runs a process: a child that closes its input before taking what it was
// given makes the write fail, which the result says (the test program is not ended by SIGPIPE).
TEST(RunProcess, AChildThatClosesItsInputIsReportedNotFatal) {
  const std::string input(256 * 1024, 'x');  // beyond the pipe's buffer: the write waits for the child
  auto r = fltest::run_process({"sh", "-c", "exec 0<&-; sleep 0.1; exit 3"}, {}, input);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("cannot write the input of `sh -c"), std::string::npos) << r.err;
}

TEST(ToolProcess, WrongArgumentCountPrintsUsageWithStatus2) {
  for (const auto& args : {std::vector<std::string>{kTool}, std::vector<std::string>{kTool, "a", "b"}}) {
    auto r = fltest::run_process(args, {{"FERRYLINK_LOG", "info"}, {"FERRYLINK_LOG_STYLE", "never"}});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.starts_with("Expecting exactly one argument, the TOML file with connection parameters.\n")) << r.out;
    EXPECT_NE(r.out.find("\nMTU: 2040\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(fmt::format("Arguments received: {}", args.size())), std::string::npos) << r.err;
  }
}

TEST(ToolProcess, UnreadableConfigurationEndsWithStatus1) {
  fltest::TempDir dir;
  std::string not_utf8 = dir.write("bad.toml", "Type = \"\xff\"\n");
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {dir.path() + "/missing.toml", "No such file or directory (os error 2)"},
      {not_utf8, "stream did not contain valid UTF-8"},
      {dir.path(), "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    auto r = fltest::run_process({kTool, c.path}, {{"FERRYLINK_LOG_STYLE", "never"}});
    EXPECT_EQ(r.status, 1) << c.path;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(ToolProcess, WrongModeEndsWithStatus0AndMaskedConfigurationLog) {
  fltest::TempDir dir;
  std::string cfg = dir.write("c.toml", R"(Type = "UDP"
WebRTCMode = "accept"
PublishEndpoint = "wss://bob:url-secret@sig.example.invalid/x"
PublishAuthUser = "token-secret"
PublishAuthPass = "pass-secret"
PeerPSK = "psk-secret"
ICEServers = [[["turn:a"], "user", "cred-secret"], { URLs = ["turn:b"], Username = "v", Credential = "cred2-secret" }]
)");
  auto r = fltest::run_process({kTool, cfg}, {{"FERRYLINK_LOG", "info"}, {"FERRYLINK_LOG_STYLE", "never"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Unsupported WebRTC Mode: accept. Probably the WRONG TOOL.\n");
  EXPECT_NE(r.err.find("Reading from: " + cfg), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Configuration: type: UDP"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("PeerPSK = \"********\""), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("secret"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("bob"), std::string::npos) << r.err;
}

TEST(ToolProcess, BadConfigurationIsFatalWithTheReadersText) {
  fltest::TempDir dir;
  std::string cfg = dir.write("c.toml", "Type = \"UDP\"\nWebRTCMode = \"Accept\"\nICEServers = []\nPort = 5201\n");
  auto r = fltest::run_process({kTool, cfg}, {{"FERRYLINK_LOG_STYLE", "never"}});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.status, 1);
  EXPECT_NE(r.status, 2);
  EXPECT_NE(r.err.find("invalid type: integer `5201`, expected a string for key `Port`"), std::string::npos) << r.err;
}

// The wall-clock check of start-up, before forwarding: only a reading before 1970 is fatal.
TEST(StartUp, WallClockBeforeUnixIsRefused) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  struct Case {
    system_clock::time_point now;
    bool refused;
  };
  const Case cases[] = {
      {epoch - microseconds(1), true},
      {epoch - hours(24 * 365), true},
      {epoch, false},
      {system_clock::now(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ferrylink::before_unix_epoch(c.now), c.refused) << c.now.time_since_epoch().count();
  EXPECT_STREQ(ferrylink::kClockBeforeUnixText, "This software is not supposed to be used before UNIX was invented.");
}

std::chrono::system_clock::time_point before_1970() { return std::chrono::system_clock::time_point{} - std::chrono::seconds(1); }

// The clock is read where it matters: once start-up has connected the local socket (a socket
// that does not connect is the failure then), and on every pass of the Watchdog.
TEST(WallClockDeathTest, StartUpAndWatchdogCheckTheClock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using testing::ExitedWithCode;
  using testing::HasSubstr;
  ferrylink::ConnectionParameters p;
  p.address = "127.0.0.1";
  p.port = "9";  // connecting a UDP socket sends nothing
  EXPECT_EXIT(ferrylink::connect_local_service(p, before_1970), ExitedWithCode(ferrylink::kFatalStatus),
              HasSubstr(ferrylink::kClockBeforeUnixText));
  p.address = "::1";  // the socket is IPv4: it cannot connect there
  EXPECT_EXIT(ferrylink::connect_local_service(p, before_1970), ExitedWithCode(ferrylink::kFatalStatus),
              HasSubstr("UDP connect error: connect() to ::1:9: "));
  // A loop that never read the clock would sleep on until the alarm ends it.
  EXPECT_EXIT(
      {
        ::alarm(10);
        ferrylink::watchdog_loop(std::chrono::milliseconds(10), before_1970);
      },
      ExitedWithCode(ferrylink::kFatalStatus), HasSubstr(ferrylink::kClockBeforeUnixText));
}

}  // namespace
