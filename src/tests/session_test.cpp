// The tool as a process answering real offers: the exit statuses of offers it cannot serve,
// and whole sessions with headless Chromium (and one with headless Firefox ESR) inside a network
// namespace the test creates, the datagrams echoed by a local UDP service behind the tool.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "util/testkit/json_child.hpp"
#include "lib/codec.hpp"
#include "lib/timed_message.hpp"
#include "support.hpp"

namespace session_test {
namespace {

const std::string kTool = FL_TOOL_PATH;

// An audio-only offer: well formed, but nothing the tool can serve.
const std::string kAudioOnly =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=ice-ufrag:abcd\r\n"
    "a=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=fingerprint:sha-256 "
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
    "a=setup:actpass\r\na=sendrecv\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n";


std::string config(int port, bool ordered, const std::string& address = "127.0.0.1", int timeout_count_max = 3) {
  return fmt::format(
      "Type = \"UDP\"\nWebRTCMode = \"Accept\"\nICEServers = []\nAddress = \"{}\"\nPort = \"{}\"\n"
      "Ordered = {}\nTimeoutCountMax = {}\n",
      address, port, ordered ? "true" : "false", timeout_count_max);
}

// The same with WebSocket signalling, signed with the key "shared-key".
std::string ws_config(int port, uint16_t ws_port) {
  return config(port, false) + fmt::format(
                                   "Publish = true\nPublishType = \"ws\"\nPublishEndpoint = \"ws://127.0.0.1:{}/signal\"\n"
                                   "PublishAuthUser = \"bob\"\nPublishAuthPass = \"pw\"\nPeerPSK = \"shared-key\"\n",
                                   ws_port);
}

std::string signed_offer(const std::string& sdp, const std::string& psk,
                         std::chrono::system_clock::time_point when = std::chrono::system_clock::now()) {
  auto text = ferrylink::base64_encode(nlohmann::json{{"type", "offer"}, {"sdp", sdp}}.dump());
  return ferrylink::sign_timed_message(ferrylink::TimedMessage::create(text, when), psk)->to_json();
}

// The signalling endpoint (python3-websockets) in "session" mode: hands out the payload, then
// prints what the tool publishes.
struct Signalling {
  std::unique_ptr<fltest::Background> proc;
  uint16_t port = 0;
  Signalling(const std::string& payload_file, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    for (const auto& a : {std::string("/usr/bin/python3"), std::string(FL_TEST_DIR) + "/ws_server.py", std::string("session"), payload_file})
      argv.push_back(a);
    proc = std::make_unique<fltest::Background>(argv);
    auto line = proc->read_line(fltest::kStartUpSeconds);
    if (line && line->starts_with("PORT ")) port = static_cast<uint16_t>(std::stoi(line->substr(5)));
  }
  // The text of the first message received.
  std::optional<std::string> received(int seconds) {
    while (auto line = proc->read_line(seconds))
      if (line->starts_with("RECV ")) return line->substr(5);
    return std::nullopt;
  }
};

bool have_websockets() { return fltest::run_process({"/usr/bin/python3", "-c", "import websockets"}).status == 0; }

TEST(ToolSession, SignedOffersWithAWrongKeyOrStaleAreRefused) {
  if (!have_websockets()) GTEST_SKIP() << "needs python3-websockets";
  fltest::TempDir dir;
  struct Case {
    const char* what;
    std::string payload;
    std::string message;
  };
  const Case cases[] = {
      {"wrong key", signed_offer(kAudioOnly, "other-key"), "An error occured while deserializing.: MAC tag mismatch"},
      {"stale", signed_offer(kAudioOnly, "shared-key", std::chrono::system_clock::now() - std::chrono::seconds(16)),
       "Authentication error.: Message too old or new"},
  };
  for (const auto& c : cases) {
    Signalling ws(dir.write("offer.json", c.payload));
    ASSERT_NE(ws.port, 0);
    auto r = fltest::run_process({kTool, dir.write("p.toml", ws_config(9, ws.port))}, {{"FERRYLINK_LOG_STYLE", "never"}});
    EXPECT_EQ(r.status, 101) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    EXPECT_FALSE(ws.received(1).has_value()) << c.what << ": nothing is published";
  }
}


TEST(ToolSession, OffersThatCannotBeServedAreFatal) {
  fltest::TempDir dir;
  const std::string cfg = dir.write("p.toml", config(9, false));
  auto b64 = [](const std::string& s) { return ferrylink::base64_encode(s); };
  struct Case {
    const char* what;
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {"not base64", "not*base64\n", "base64 conversion error"},
      {"not JSON", b64("hello") + "\n", "Error parsing the offer!"},
      {"not an offer", b64(nlohmann::json{{"type", "answer"}, {"sdp", kAudioOnly}}.dump()) + "\n", ""},
      {"malformed SDP", b64(R"({"type":"offer","sdp":"v=0\r\nthis is no sdp\r\n"})") + "\n",
       "Failed creating a WebRTC Data Channel."},
      {"no data section", b64(nlohmann::json{{"type", "offer"}, {"sdp", kAudioOnly}}.dump()) + "\n",
       "Failed creating a WebRTC Data Channel.: the offer has no data channel section"},
  };
  for (const auto& c : cases) {
    auto r = fltest::run_process({kTool, cfg}, {{"FERRYLINK_LOG_STYLE", "never"}}, c.input);
    EXPECT_EQ(r.status, 101) << c.what << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
    EXPECT_FALSE(r.err.empty()) << c.what;
    EXPECT_EQ(r.out, "") << c.what << ": no answer goes out";
  }
}

using Child = testkit::JsonChild;

// A network namespace with loopback and one veth address, removed at the end. Chromium, without
// media permission, gathers only on the interface of a default route: without one its offer
// has no candidate (the tool learns Chromium's address from its checks); with one (`routed`)
// it names its host candidate by a multicast DNS name, which the tool resolves over the
// multicast route. The veth pair has no way out of the namespace. Firefox, which reaches for the
// network at start-up, runs only in such a namespace; it too offers a multicast DNS name once
// the namespace has a default route.
enum class Browser { kChromium, kFirefox };
struct Namespace {
  std::string name = fmt::format("flrelay{}", getpid());
  std::string skip;
  explicit Namespace(bool routed = false, Browser browser = Browser::kChromium) {
    if (geteuid() != 0) {
      skip = "needs root for a network namespace";
      return;
    }
    const bool firefox = browser == Browser::kFirefox;
    const char* program = firefox ? "/usr/bin/firefox-esr" : "/usr/bin/chromium";
    const char* driver = firefox ? "puppeteer-core" : "playwright-core";
    if (!std::filesystem::exists(program)) {
      skip = fmt::format("needs {}", program);
      return;
    }
    const char* node_path = std::getenv("NODE_PATH");
    if (!node_path || !std::filesystem::exists(std::filesystem::path(node_path) / driver)) {
      skip = fmt::format("needs NODE_PATH with {}", driver);
      return;
    }
    const std::string setup = fmt::format(
        "ip netns add {0} && ip -n {0} link set lo up && ip -n {0} link add fl0 type veth peer name fl1 && "
        "ip -n {0} addr add 10.55.0.1/24 dev fl0 && ip -n {0} link set fl0 up multicast on && "
        "ip -n {0} link set fl1 up multicast on{1}",
        name, routed ? fmt::format(" && ip -n {0} route add 224.0.0.0/4 dev fl0 && ip -n {0} route add default dev fl0", name) : "");
    if (std::system(setup.c_str()) != 0) skip = "network namespaces are not available";
  }
  ~Namespace() {
    if (geteuid() == 0) std::system(fmt::format("ip netns del {} 2>/dev/null", name).c_str());
  }
};

// Every UDP candidate of an offer: its address field.
std::vector<std::string> udp_candidate_addresses(const std::string& sdp) {
  std::vector<std::string> out;
  std::istringstream lines(sdp);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string foundation, component, proto, priority, address;
    if (!line.starts_with("a=candidate:") || !(f >> foundation >> component >> proto >> priority >> address)) continue;
    if (proto == "udp" || proto == "UDP") out.push_back(address);
  }
  return out;
}

// The local UDP service: an echo on the namespace's loopback, started and ready (it has said
// "up"), or null.
std::unique_ptr<fltest::Background> udp_echo(const Namespace& ns, int port) {
  auto echo = std::make_unique<fltest::Background>(std::vector<std::string>{
      "ip", "netns", "exec", ns.name, "python3", "-c",
      fmt::format("import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                  "s.bind(('127.0.0.1',{}))\n"
                  // A large receive buffer (SO_RCVBUFFORCE as root, past net.core.rmem_max): the
                  // channel's bursts must not overflow the echo while the machine is busy.
                  "for o in (33,socket.SO_RCVBUF):\n  try: s.setsockopt(socket.SOL_SOCKET,o,4<<20); break\n  except OSError: pass\n"
                  "print('up',flush=True)\nwhile True:\n  d,a=s.recvfrom(65535)\n  s.sendto(d,a)\n",
                  port)});
  if (echo->read_line(fltest::kStartUpSeconds) != std::optional<std::string>("up")) return nullptr;
  return echo;
}

// The tool's standard input for an offer: the offer as JSON, in base64, on one line.
std::string offer_input(const nlohmann::json& sdp) {
  return ferrylink::base64_encode(nlohmann::json{{"type", "offer"}, {"sdp", sdp}}.dump()) + "\n";
}

// The answer in a line the tool wrote (JSON in base64); a discarded value when it is none.
nlohmann::json decode_answer(const std::string& line) {
  auto decoded = ferrylink::base64_decode(line);
  if (!decoded) return nlohmann::json::value_t::discarded;
  return nlohmann::json::parse(std::string(decoded->begin(), decoded->end()), nullptr, false);
}

// The tool in the namespace with the offer on its standard input and its log in `log_file`.
std::unique_ptr<fltest::Background> tool_in(const std::string& ns, const std::string& cfg, const std::string& offer_file,
                                            const std::string& log_file) {
  return std::make_unique<fltest::Background>(
      std::vector<std::string>{"ip", "netns", "exec", ns, "sh", "-c",
                               fmt::format("exec '{}' '{}' < '{}' 2> '{}'", kTool, cfg, offer_file, log_file)},
      std::map<std::string, std::string>{{"FERRYLINK_LOG", "info"}, {"FERRYLINK_LOG_STYLE", "never"}});
}

// The tool started in the namespace on the page's offer, with the configuration file `cfg` and its
// log in `log_file`, and its answer handed to the page; null (the failure reported) when no
// answer came.
std::unique_ptr<fltest::Background> answer_page(const Namespace& ns, fltest::TempDir& dir, Child& page,
                                                const nlohmann::json& offer_sdp, const std::string& cfg,
                                                const std::string& log_file) {
  auto tool = tool_in(ns.name, cfg, dir.write("offer.txt", offer_input(offer_sdp)), log_file);
  auto line = tool->read_line(30);
  if (!line) {
    ADD_FAILURE() << "no answer from the tool";
    return nullptr;
  }
  auto answer = decode_answer(*line);
  if (!answer.is_object() || answer.value("type", "") != "answer") {
    ADD_FAILURE() << "not an answer: " << *line;
    return nullptr;
  }
  page.write({{"answer", answer["sdp"]}});
  return tool;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An orderly end (the page closed its connection) is no failure: none of the lines that the
// closing of the stack's parts used to log as warnings.
void expect_quiet_end(const std::string& log) {
  for (const char* text : {"Failed to accept RTP", "Failed to accept RTCP", "Failed to close candidate",
                           "Failed to discover mDNS candidate"}) {
    EXPECT_EQ(log.find(text), std::string::npos) << text << " in\n" << log;
  }
}

struct EchoCase {
  bool ordered;
  int count;
  int size;
  // "extra": a second channel from the peer, which the tool closes; "media": an audio and a
  // video track besides the channel, which the tool receives and drops; "close_tools": the
  // page closes the tool's own channel before it echoes, which must not end the session;
  // "burst": `rounds` rounds of 16 more channels that the page and the tool close at once;
  // "close_backlog": the page closes its channel while the tool still holds echoes queued on it.
  std::string mode = "";
  int rounds = 0;
};

// The relay page (chromium/relay_check.js) of a browser in the namespace: it offers a channel
// and, once answered, sends `count` messages of `size` bytes, ordered or not, that must come
// back; `mode` (and `rounds`) as in EchoCase, or "restart" (after its echoes it waits for a go
// while the local service is away, and for another once it is back, then echoes again).
Child relay_page(const Namespace& ns, Browser browser, bool ordered, int count, int size, const std::string& mode = "",
                 int rounds = 0) {
  return Child({"ip", "netns", "exec", ns.name, "env", browser == Browser::kFirefox ? "FL_BROWSER=firefox" : "FL_BROWSER=chromium",
                "node", std::string(FL_TEST_DIR) + "/chromium/relay_check.js", ordered ? "true" : "false",
                std::to_string(count), std::to_string(size), mode, std::to_string(rounds)});
}

// One session of a browser page as it usually is (its offer names its host only by a multicast
// DNS name): the browser offers, the tool answers, the browser's messages come back through the
// tool and the local echo byte for byte, and the tool ends with status 0 and no warnings once
// the browser closes its peer connection.
void echo_session(const Namespace& ns, fltest::TempDir& dir, int echo_port, Browser browser, const EchoCase& c) {
  const std::string cfg = dir.write("p.toml", config(echo_port, c.ordered));
  Child page = relay_page(ns, browser, c.ordered, c.count, c.size, c.mode, c.rounds);
  auto offer = page.read();
  ASSERT_TRUE(offer && offer->contains("offer")) << (offer ? offer->dump() : "no offer " + page.error());
  auto addresses = udp_candidate_addresses((*offer)["offer"]);
  ASSERT_FALSE(addresses.empty()) << (*offer)["offer"];
  for (const auto& a : addresses) EXPECT_TRUE(a.ends_with(".local")) << a;
  const std::string log_file = dir.path() + "/tool.log";
  auto tool = answer_page(ns, dir, page, (*offer)["offer"], cfg, log_file);
  ASSERT_TRUE(tool);
  // A burst's rounds together take longer than any other step of the page.
  auto result = c.mode == "burst" ? page.read(std::chrono::seconds(210)) : page.read();
  ASSERT_TRUE(result.has_value()) << page.error();
  EXPECT_EQ(result->value("result", ""), "ok") << result->dump();
  EXPECT_EQ(result->value("echoed", 0), c.count);
  if (c.mode == "extra") {
    EXPECT_EQ(result->value("extra", ""), "closed") << result->dump();
    EXPECT_EQ(result->value("after_extra", 0), c.size) << result->dump();
  }
  if (c.mode == "close_tools") {
    EXPECT_EQ(result->value("tools_channel", ""), "closed") << result->dump();
  }
  if (c.mode == "close_backlog") {
    EXPECT_EQ(result->value("backlog_channel", ""), "closed") << result->dump();
  }
  if (c.mode == "burst") {
    // Every channel of every round closed within 5 s, and the first channel kept echoing.
    EXPECT_EQ(result->value("stuck", -1), 0) << result->dump();
    EXPECT_EQ(result->value("echo_lost", nlohmann::json::array()).size(), 0u) << result->dump();
  }
  // The browser closed its peer connection: the session ends in order.
  EXPECT_EQ(tool->wait_exit(30), std::optional<int>(0));
  const std::string log = read_file(log_file);
  expect_quiet_end(log);
  // The session's end logs the queues' final figures.
  const auto closing = log.find("[ferrylink-initial] + [WRTC -> UDP SQ] Closing!");
  ASSERT_NE(closing, std::string::npos) << log;
  // (The echoes that came after the page closed its channel are dropped, and counted.)
  if (c.mode != "close_backlog") {
    EXPECT_NE(log.find("WebRTC SendQueue: 0, OtherSocketSendQueue: 0.", closing), std::string::npos) << log;
  }
  if (c.mode == "media") {
    // Both tracks were taken and read (an unread track would keep its stream buffer full).
    EXPECT_NE(log.find("Discarding the peer's audio track"), std::string::npos) << log;
    EXPECT_NE(log.find("Discarding the peer's video track"), std::string::npos) << log;
    EXPECT_EQ(log.find("on_track unset"), std::string::npos) << log;
  }
}

// Sessions of `browser`'s page, one after another, in one namespace whose local echo service
// listens on `echo_port`.
void echo_sessions(Browser browser, int echo_port, std::initializer_list<EchoCase> cases) {
  Namespace ns(true, browser);
  if (!ns.skip.empty()) GTEST_SKIP() << ns.skip;
  fltest::TempDir dir;
  auto echo = udp_echo(ns, echo_port);
  ASSERT_TRUE(echo);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("ordered {} count {} size {} {}", c.ordered, c.count, c.size, c.mode));
    echo_session(ns, dir, echo_port, browser, c);
  }
}

TEST(ToolSession, ChromiumDatagramsEchoThroughTheToolAndTheSessionEndsWithStatus0) {
  echo_sessions(Browser::kChromium, 9999,
                {{true, 2000, 1000},
                 {false, 2000, 1000},
                 {true, 200, 1, "extra"},
                 {false, 200, 1200},
                 {true, 200, 2040},
                 {true, 500, 1000, "media"},
                 {true, 200, 1000, "close_tools"}});
}

// Firefox's own stack offering (its SCTP offers I-DATA besides FORWARD-TSN and RE-CONFIG, and it
// ends with an ABORT and a DTLS close_notify): one session.
TEST(ToolSession, FirefoxDatagramsEchoThroughTheToolAndTheSessionEndsWithStatus0) {
  echo_sessions(Browser::kFirefox, 9995, {{true, 2000, 1000}});
}

// The page opens 16 more channels at a time and closes them together as soon as they are open,
// while the tool closes each of them as soon as it is announced (it serves only the first): the
// two sides' resets of the same streams cross, and every channel must still end "closed" in the
// browser (both directions of its stream reset), round after round, the first channel served.
TEST(ToolSession, ChannelsThatBothSidesCloseAtOnceAllCloseInChromium) {
  // A round leaves some of Chromium's channels "closing" when the tool names a stream twice in
  // one reset request (Chromium then leaves the streams after the repeated one unreset): about
  // 1 round in 20 did before the fix, so 100 rounds (1,600 channels) catch it nearly always.
  constexpr int kRounds = 100;
  echo_sessions(Browser::kChromium, 9994, {{true, 200, 1000, "burst", kRounds}});
}

TEST(ToolSession, ChannelsThatBothSidesCloseAtOnceAllCloseInFirefox) {
  // Firefox's rounds are slower (about 0.45 s each).
  constexpr int kRounds = 50;
  echo_sessions(Browser::kFirefox, 9993, {{true, 200, 1000, "burst", kRounds}});
}

// The page closes its channel while the tool still holds echoes queued on it: the channel ends
// "closed" in the browser (the tool resets its direction once those echoes have left), and the
// session ends in order. A few sessions, since how much is queued at the close varies.
TEST(ToolSession, AChannelClosedWhileTheToolHoldsABacklogClosesInChromium) {
  echo_sessions(Browser::kChromium, 9990,
                {{true, 100, 1000, "close_backlog"}, {false, 100, 1000, "close_backlog"}, {true, 100, 1000, "close_backlog"}});
}

TEST(ToolSession, AChannelClosedWhileTheToolHoldsABacklogClosesInFirefox) {
  echo_sessions(Browser::kFirefox, 9989, {{true, 100, 1000, "close_backlog"}, {false, 100, 1000, "close_backlog"}});
}

// The local service's "Address" is a name whose lookup takes seconds (a name server in the
// namespace that answers late), so the browser's channel opens while the tool still resolves
// it: the channel is served all the same once forwarding starts.
TEST(ToolSession, ChannelThatOpensWhileTheAddressResolvesIsServed) {
  Namespace ns;
  if (!ns.skip.empty()) GTEST_SKIP() << ns.skip;
  // `ip netns exec` shows /etc/netns/<name>/resolv.conf as /etc/resolv.conf inside.
  const std::string etc = "/etc/netns/" + ns.name;
  std::filesystem::create_directories(etc);
  std::ofstream(etc + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:10 attempts:1\n";
  struct RemoveEtc {
    std::string path;
    ~RemoveEtc() { std::filesystem::remove_all(path); }
  } remove_etc{etc};
  // Answers A queries for any name with 127.0.0.1 and others with nothing, each 3 s late.
  fltest::Background dns({"ip", "netns", "exec", ns.name, "python3", "-c",
                          "import socket,threading,time\n"
                          "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.bind(('127.0.0.1',53))\n"
                          "print('up',flush=True)\n"
                          "def answer(q,a):\n"
                          "  time.sleep(3)\n"
                          "  i=12\n"
                          "  while q[i]: i+=1+q[i]\n"
                          "  is_a=q[i+1:i+3]==b'\\x00\\x01'\n"
                          "  rr=b'\\xc0\\x0c\\x00\\x01\\x00\\x01\\x00\\x00\\x00\\x3c\\x00\\x04\\x7f\\x00\\x00\\x01' if is_a else b''\n"
                          "  s.sendto(q[:2]+b'\\x81\\x80\\x00\\x01'+(b'\\x00\\x01' if is_a else b'\\x00\\x00')+b'\\x00\\x00\\x00\\x00'+q[12:i+5]+rr,a)\n"
                          "while True:\n"
                          "  q,a=s.recvfrom(512)\n"
                          "  threading.Thread(target=answer,args=(q,a),daemon=True).start()\n"});
  ASSERT_EQ(dns.read_line(fltest::kStartUpSeconds), std::optional<std::string>("up"));
  fltest::TempDir dir;
  constexpr int kEchoPort = 9996;
  auto echo = udp_echo(ns, kEchoPort);
  ASSERT_TRUE(echo);
  constexpr int kCount = 200;
  Child chromium = relay_page(ns, Browser::kChromium, true, kCount, 1000);
  auto offer = chromium.read();
  ASSERT_TRUE(offer && offer->contains("offer")) << (offer ? offer->dump() : "no offer " + chromium.error());
  const std::string log_file = dir.path() + "/tool.log";
  auto tool = answer_page(ns, dir, chromium, (*offer)["offer"],
                          dir.write("p.toml", config(kEchoPort, true, "echo.slow.test")), log_file);
  ASSERT_TRUE(tool);
  auto result = chromium.read();
  ASSERT_TRUE(result.has_value()) << chromium.error();
  EXPECT_EQ(result->value("result", ""), "ok") << result->dump() << read_file(log_file);
  EXPECT_EQ(result->value("echoed", 0), kCount);
  EXPECT_EQ(tool->wait_exit(30), std::optional<int>(0)) << read_file(log_file);
  // The channel opened before the socket was connected.
  const std::string log = read_file(log_file);
  auto opened = log.find("New DataChannel");
  auto connected = log.find("Connected UDP on address echo.slow.test");
  ASSERT_NE(opened, std::string::npos) << log;
  ASSERT_NE(connected, std::string::npos) << log;
  EXPECT_LT(opened, connected) << log;
}

}  // namespace

namespace {

TEST(ToolSession, ChromiumSessionOverSignedWebSocketSignalling) {
  if (!have_websockets()) GTEST_SKIP() << "needs python3-websockets";
  Namespace ns;
  if (!ns.skip.empty()) GTEST_SKIP() << ns.skip;
  fltest::TempDir dir;
  constexpr int kEchoPort = 9998;
  auto echo = udp_echo(ns, kEchoPort);
  ASSERT_TRUE(echo);
  constexpr int kCount = 500;
  Child chromium = relay_page(ns, Browser::kChromium, false, kCount, 1000);
  auto offer = chromium.read();
  ASSERT_TRUE(offer && offer->contains("offer")) << (offer ? offer->dump() : "no offer " + chromium.error());
  // The endpoint runs in the namespace, where the tool reaches it on loopback.
  Signalling ws(dir.write("offer.json", signed_offer((*offer)["offer"], "shared-key")), {"ip", "netns", "exec", ns.name});
  ASSERT_NE(ws.port, 0);
  fltest::Background tool({"ip", "netns", "exec", ns.name, kTool, dir.write("p.toml", ws_config(kEchoPort, ws.port))},
                          {{"FERRYLINK_LOG", "info"}, {"FERRYLINK_LOG_STYLE", "never"}});
  auto published = ws.received(30);
  ASSERT_TRUE(published.has_value()) << "no answer was published";
  auto envelope = ferrylink::HashAuthenticatedMessage::from_json(*published);
  ASSERT_TRUE(envelope.has_value()) << *published;
  auto verified = ferrylink::verify_hash_authenticated_message(*envelope, std::string("shared-key"));
  ASSERT_TRUE(verified.has_value()) << verified.error().message();
  auto fresh = ferrylink::check_message_freshness(*verified);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  auto answer = decode_answer(*fresh);
  ASSERT_TRUE(answer.is_object() && answer.value("type", "") == "answer") << *fresh;
  chromium.write({{"answer", answer["sdp"]}});
  auto result = chromium.read();
  ASSERT_TRUE(result.has_value()) << chromium.error();
  EXPECT_EQ(result->value("result", ""), "ok") << result->dump();
  EXPECT_EQ(result->value("echoed", 0), kCount);
  EXPECT_EQ(tool.wait_exit(30), std::optional<int>(0));
}

}  // namespace

namespace {

TEST(ToolSession, ARestartOfTheLocalServiceDoesNotEndTheSession) {
  Namespace ns;
  if (!ns.skip.empty()) GTEST_SKIP() << ns.skip;
  fltest::TempDir dir;
  constexpr int kEchoPort = 9997;
  auto echo = udp_echo(ns, kEchoPort);
  ASSERT_TRUE(echo);
  constexpr int kCount = 100;
  Child chromium = relay_page(ns, Browser::kChromium, true, kCount, 1000, "restart");
  auto offer = chromium.read();
  ASSERT_TRUE(offer && offer->contains("offer")) << (offer ? offer->dump() : "no offer " + chromium.error());
  const std::string log_file = dir.path() + "/tool.log";
  // Both directions stay silent while the service is away and while it starts again, which takes
  // seconds on a loaded machine: the inactivity limit is not what this test is about.
  auto tool = answer_page(ns, dir, chromium, (*offer)["offer"],
                          dir.write("p.toml", config(kEchoPort, true, "127.0.0.1", 15)), log_file);
  ASSERT_TRUE(tool);
  auto sent = chromium.read();
  ASSERT_TRUE(sent && sent->value("phase", "") == "sent") << (sent ? sent->dump() : "nothing " + chromium.error());
  echo.reset();  // the local service goes away
  chromium.write({{"go", true}});
  auto lost = chromium.read();
  ASSERT_TRUE(lost && lost->value("phase", "") == "lost") << (lost ? lost->dump() : "nothing " + chromium.error());
  EXPECT_FALSE(tool->wait_exit(0).has_value()) << "the tool ended while the local service was away";
  echo = udp_echo(ns, kEchoPort);
  ASSERT_TRUE(echo);
  chromium.write({{"go", true}});
  auto result = chromium.read();
  ASSERT_TRUE(result.has_value()) << chromium.error();
  EXPECT_EQ(result->value("result", ""), "ok") << result->dump();
  EXPECT_EQ(result->value("echoed", 0), kCount);
  EXPECT_EQ(tool->wait_exit(30), std::optional<int>(0));
}

}  // namespace
}  // namespace session_test
