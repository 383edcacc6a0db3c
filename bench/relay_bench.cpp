// The tool end to end against headless Chromium, beside Chromium answering itself, in one run
// and one network namespace the benchmark creates (veth address 10.55.0.1, loopback):
//   relay:    Chromium → ferrylink (console signalling) → UDP echo service → ferrylink → Chromium
//   chromium: Chromium page A → Chromium page B, which echoes every message
//   chromium_one_page: the same with both peer connections in page A (one renderer does the
//             work of both ends, as the relay's page does the work of its one end)
// For each: answer applied → channel open (p50/p95 over many sessions), and an echo run of
// 1,000-byte messages at most 64 in flight on a reliable ordered and a reliable unordered
// channel (messages/s, MB/s of echoed payload, round trip p50/p99; median of three runs, with
// the slowest and fastest), and the same one message at a time. Last, the tool's resident set after 10,000 and after 100,000
// relayed datagrams. FL_RELAY_TOOL names another tool binary to measure instead of this
// build's (a before/after comparison). Each echo run also reports the UDP datagrams the kernel
// dropped for a full receive buffer in the namespace (in practice at Chromium's sockets: the tool
// and the echo service ask for 4 MB) and, for the relay, the SCTP retransmissions the tool made
// (its association's end-of-session debug line). FL_RELAY_KEEP=<dir> keeps there a capture of
// each echo session's packets on the namespace's loopback (scripts/relay_pcap.py counts the
// packets per message), one of the relay's channel openings with the times the answers were
// handed to the page (scripts/relay_open.py lines them up with the tool's log), and the tool's
// log; FL_RELAY_TOOL_LOG sets the tool's log directives (e.g. "info").
// Loss: BM_EchoSideBySide runs its peers' sessions in turn, round after round, with a share of the
// UDP packets larger than 500 bytes dropped (an nftables rule on the namespace's input hook, where
// every packet between the peers arrives, both directions; the local service's port and multicast
// DNS are spared), and reports each peer's figures beside the others' and the ratios of the
// answering sides. Firefox ESR offers as a second browser where it is installed (headless, driven
// by puppeteer-core over WebDriver BiDi): Firefox → ferrylink and Firefox ↔ Firefox.
// FL_RELAY_ROUNDS sets the number of rounds (3); FL_RELAY_PEERS keeps only the peers it names
// (e.g. "relay,chromium").
// Needs root, /usr/bin/chromium and playwright-core on NODE_PATH (for the loss, nft; for
// Firefox, /usr/bin/firefox-esr and puppeteer-core); the tool is this build's.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/codec.hpp"
#include "util/testkit/core/process.hpp"
#include "util/testkit/json_child.hpp"

namespace {

constexpr int kEchoPort = 9999;
constexpr int kWindow = 64;
constexpr int kSessions = 15;
// How long a browser's driver may take for one command (an echo run under loss is the longest)
// before the benchmark gives up on it.
constexpr std::chrono::milliseconds kStepLimit = std::chrono::minutes(10);

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// User + system CPU time of a process (or of one of its threads) so far, in seconds.
double cpu_seconds(pid_t pid, pid_t tid = 0) {
  std::ifstream f(tid ? fmt::format("/proc/{}/task/{}/stat", pid, tid) : fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The tool under test: this build's, or another binary (a before/after comparison).
const char* tool_path() {
  const char* other = std::getenv("FL_RELAY_TOOL");
  return other && *other ? other : FL_TOOL_PATH;
}

bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

long rss_kb(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") {
      long kb = 0;
      f >> kb;
      return kb;
    }
    f.ignore(1 << 20, '\n');
  }
  return -1;
}

// One namespace, one Chromium and one UDP echo service for the whole run. Chromium runs without
// media permission, as a page usually does: it gathers on the interface of its default route
// (found by connecting a UDP socket, nothing sent; the veth pair has no way out) and names its
// host candidates by multicast DNS, which the tool and the other page resolve in the namespace.
class Harness {
 public:
  std::string skip;

  static Harness& get() {
    static Harness h;
    return h;
  }

  std::optional<nlohmann::json> ask(const nlohmann::json& cmd, bool firefox = false) {
    testkit::JsonChild* b = browser(firefox);
    if (!b) return nlohmann::json{{"error", "Firefox ESR is not available"}};
    if (!b->write(cmd)) return nlohmann::json{{"error", b->error()}};
    return b->read();
  }
  testkit::JsonChild& chromium() { return *chromium_; }
  // Whether Firefox ESR and its driver are installed.
  static bool have_firefox() {
    const char* node_path = std::getenv("NODE_PATH");
    return std::filesystem::exists("/usr/bin/firefox-esr") && node_path &&
           std::filesystem::exists(std::filesystem::path(node_path) / "puppeteer-core");
  }
  // The driver of Chromium, or of Firefox (started at the first use), or null.
  testkit::JsonChild* browser(bool firefox) {
    if (!firefox) return chromium_.get();
    if (!firefox_ && have_firefox())
      firefox_ = std::make_unique<testkit::JsonChild>(
          std::vector<std::string>{"ip", "netns", "exec", ns_, "node", std::string(FL_SOURCE_DIR) + "/bench/relay_bench.js",
                                   "firefox"},
          kStepLimit);
    return firefox_.get();
  }

  // Drops `percent` % of the UDP packets larger than 500 bytes that arrive in the namespace (0:
  // none). Every packet between the peers arrives through the input hook, whichever way it goes
  // (a drop on the output hook would fail the sender's send, which browsers take for a dead
  // path). The local service's port and multicast DNS are spared. False if nft failed.
  bool set_loss(int percent) {
    sh(fmt::format("ip netns exec {} nft delete table inet fl_loss", ns_));
    if (percent <= 0) return true;
    const std::string nft = fmt::format("ip netns exec {} nft ", ns_);
    return sh(nft + "add table inet fl_loss") && sh(nft + "add counter inet fl_loss dropped") &&
           sh(nft + "add chain inet fl_loss in '{ type filter hook input priority 0; }'") &&
           sh(nft + fmt::format("add rule inet fl_loss in meta l4proto udp udp sport != '{{ {0}, 5353 }}' "
                                "udp dport != '{{ {0}, 5353 }}' meta length gt 500 numgen random mod 1000 lt {1} "
                                "counter name dropped drop",
                                kEchoPort, percent * 10));
  }
  // The packets the loss rule dropped so far (0 without the rule).
  long long loss_drops() {
    FILE* p = ::popen(fmt::format("ip netns exec {} nft list counter inet fl_loss dropped 2>/dev/null", ns_).c_str(), "r");
    if (!p) return 0;
    std::string text;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
    ::pclose(p);
    auto at = text.find("packets ");
    return at == std::string::npos ? 0 : std::atoll(text.c_str() + at + 8);
  }

  // The tool answering `offer` through console signalling; its pid and the answer's SDP.
  struct Tool {
    pid_t pid = -1;
    std::string answer;
  };
  Tool start_tool(const std::string& offer, bool ordered) {
    Tool t;
    const std::string dir = dir_.string();
    {
      std::ofstream(dir + "/offer.txt")
          << ferrylink::base64_encode(nlohmann::json{{"type", "offer"}, {"sdp", offer}}.dump()) << "\n";
      std::ofstream(dir + "/p.toml") << fmt::format(
          "Type = \"UDP\"\nWebRTCMode = \"Accept\"\nICEServers = []\nAddress = \"127.0.0.1\"\nPort = \"{}\"\n"
          "Ordered = {}\nTimeoutCountMax = 3\n",
          kEchoPort, ordered ? "true" : "false");
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return t;
    // The association's end-of-session counters (one line), nothing else below errors.
    // FL_RELAY_TOOL_LOG replaces the directives (e.g. "info" for the steps of the start-up).
    const char* log = std::getenv("FL_RELAY_TOOL_LOG");
    auto pid = testkit::start_process(
        {.argv = {"ip", "netns", "exec", ns_, tool_path(), dir + "/p.toml"},
         .env = {{"FERRYLINK_LOG", log && *log ? log : "error,webrtc_sctp::association::association_internal=debug"}},
         .stdout_fd = out[1],
         .stdin_path = dir + "/offer.txt",
         .stderr_path = dir + "/tool.log"});
    ::close(out[1]);
    if (!pid) {
      ::close(out[0]);
      return t;
    }
    t.pid = *pid;
    std::string buffered;
    auto answer = testkit::read_line(out[0], buffered, std::chrono::seconds(30));
    ::close(out[0]);
    const std::string line = answer.value_or("");
    auto decoded = ferrylink::base64_decode(line);
    if (decoded) {
      auto j = nlohmann::json::parse(std::string(decoded->begin(), decoded->end()), nullptr, false);
      if (j.is_object()) t.answer = j.value("sdp", "");
    }
    return t;
  }
  // Waits for the tool's end (Chromium closed the connection); after 20 s stops it (SIGTERM, then
  // SIGKILL after 5 s).
  static void finish_tool(pid_t pid) {
    if (!testkit::wait_process(pid, std::chrono::seconds(20))) testkit::end_process(pid, SIGTERM, std::chrono::seconds(5));
  }

  // The namespace's UDP counter `name` (from /proc/net/snmp as seen inside it), -1 if unknown.
  long long udp_counter(const std::string& name) {
    const pid_t tid = echo_tid_.load();
    if (tid <= 0) return -1;
    std::ifstream f(fmt::format("/proc/{}/net/snmp", tid));
    std::string header, values;
    while (std::getline(f, header) && std::getline(f, values)) {
      if (header.rfind("Udp:", 0) != 0) continue;
      std::istringstream hs(header), vs(values);
      std::string key, value;
      while (hs >> key && vs >> value)
        if (key == name) return std::stoll(value);
    }
    return -1;
  }
  // The tool's last end-of-session line of association counters, empty if none.
  std::string last_association_counters() {
    std::ifstream f(dir_ / "tool.log");
    std::string line, last;
    while (std::getline(f, line))
      if (line.find("association counters") != std::string::npos) last = line;
    return last;
  }
  // The directory named by FL_RELAY_KEEP, or none.
  static const char* keep_dir() {
    const char* d = std::getenv("FL_RELAY_KEEP");
    return d && *d ? d : nullptr;
  }
  // A capture of the namespace's loopback into `file` (headers only) until stop_capture.
  void start_capture(const std::string& file) {
    auto pid = testkit::start_process({.argv = {"ip", "netns", "exec", ns_, "tcpdump", "-i", "lo", "-s", "128", "-B",
                                                "16384", "-w", file, "udp and not port 9999 and not port 5353"},
                                       .stdout_path = "/dev/null",
                                       .stderr_path = "/dev/null"});
    capture_ = pid.value_or(-1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  // Stops the capture: SIGTERM (tcpdump writes out what it holds and ends), SIGKILL after 10 s.
  void stop_capture() {
    if (capture_ <= 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    testkit::end_process(capture_, SIGTERM, std::chrono::seconds(10));
    capture_ = -1;
  }

  ~Harness() {
    stop_capture();
    // Closing its input ends a driver. Firefox's first: it was started later and holds the write
    // end of Chromium's input (the pipes are inherited), so Chromium's driver would never see
    // the end of its input while Firefox's lives.
    if (firefox_) firefox_.reset();
    if (chromium_) chromium_.reset();
    stop_ = true;
    if (echo_.joinable()) echo_.join();
    if (made_) sh("ip netns del " + ns_);
    if (!dir_.empty() && keep_dir()) {
      std::error_code ec;
      std::filesystem::copy_file(dir_ / "tool.log", std::filesystem::path(keep_dir()) / "tool.log",
                                 std::filesystem::copy_options::overwrite_existing, ec);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

 private:
  Harness() : ns_(fmt::format("flrb{}", getpid())) {
    if (geteuid() != 0) {
      skip = "needs root for a network namespace";
      return;
    }
    const char* node_path = std::getenv("NODE_PATH");
    if (!std::filesystem::exists("/usr/bin/chromium") || !node_path ||
        !std::filesystem::exists(std::filesystem::path(node_path) / "playwright-core")) {
      skip = "needs /usr/bin/chromium and NODE_PATH with playwright-core";
      return;
    }
    const std::string n = "ip -n " + ns_ + " ";
    made_ = sh("ip netns add " + ns_);
    if (!made_ || !sh(n + "link set lo up") || !sh(n + "link add fl0 type veth peer name fl1") ||
        !sh(n + "addr add 10.55.0.1/24 dev fl0") || !sh(n + "link set fl0 up multicast on") ||
        !sh(n + "link set fl1 up multicast on") || !sh(n + "route add 224.0.0.0/4 dev fl0") ||
        !sh(n + "route add default dev fl0")) {
      skip = "network namespaces are not available";
      return;
    }
    char tmpl[] = "/tmp/flrelay-bench-XXXXXX";
    if (::mkdtemp(tmpl)) dir_ = tmpl;
    echo_ = std::thread([this] { echo_service(); });
    chromium_ = std::make_unique<testkit::JsonChild>(
        std::vector<std::string>{"ip", "netns", "exec", ns_, "node", std::string(FL_SOURCE_DIR) + "/bench/relay_bench.js"},
        kStepLimit);
  }

  // The local UDP service behind the tool: echoes every datagram, on the namespace's loopback.
  void echo_service() {
    int fd = ::open(fmt::format("/var/run/netns/{}", ns_).c_str(), O_RDONLY);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
    ::close(fd);
    echo_tid_ = static_cast<pid_t>(::gettid());
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int buf = 4 << 20;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kEchoPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{0, 200'000};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::vector<char> b(65536);
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(s, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 0) ::sendto(s, b.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    ::close(s);
  }

  std::string ns_;
  bool made_ = false;
  std::filesystem::path dir_;
  std::unique_ptr<testkit::JsonChild> chromium_;
  std::unique_ptr<testkit::JsonChild> firefox_;
  std::thread echo_;
  std::atomic<bool> stop_{false};
  std::atomic<pid_t> echo_tid_{0};
  pid_t capture_ = -1;
};

// The offering browser and the answering side: the relay (the tool) or the browser itself.
enum Peer : int64_t { kRelay = 0, kChromium = 1, kChromiumOnePage = 2, kFirefoxRelay = 3, kFirefox = 4 };
const char* peer_name(int64_t p) {
  switch (p) {
    case kRelay: return "relay";
    case kChromium: return "chromium";
    case kChromiumOnePage: return "chromium_one_page";
    case kFirefoxRelay: return "firefox_relay";
    default: return "firefox";
  }
}
bool is_relay(int64_t p) { return p == kRelay || p == kFirefoxRelay; }
bool is_firefox(int64_t p) { return p == kFirefoxRelay || p == kFirefox; }

// CPU seconds so far of every browser process this benchmark started (descendants of this
// process that run Chromium or Firefox), by process: its kind ("renderer" for a page, where the
// browser's WebRTC stack runs; "network" for Chromium's network service or Firefox's socket
// process, which own the UDP sockets; "browser", "gpu", "other").
struct BrowserCpu {
  std::map<pid_t, std::pair<std::string, double>> processes;
  // The same by thread (thread id → its process's kind and its seconds).
  std::map<pid_t, std::pair<std::string, double>> threads;
  double total(const char* kind = nullptr) const {
    double t = 0;
    for (const auto& [pid, p] : processes)
      if (!kind || p.first == kind) t += p.second;
    return t;
  }
  BrowserCpu operator-(const BrowserCpu& o) const {
    BrowserCpu d = *this;
    for (auto& [pid, p] : d.processes)
      if (auto it = o.processes.find(pid); it != o.processes.end()) p.second -= it->second.second;
    for (auto& [tid, t] : d.threads)
      if (auto it = o.threads.find(tid); it != o.threads.end()) t.second -= it->second.second;
    return d;
  }
  // The seconds of the busiest thread of the processes of a kind: the thread that bounds the rate
  // when it is busy all the time (a process's threads hand each message on from one to the next).
  double busiest_thread(const char* kind) const { return most(threads, kind); }
  // The busiest renderer's share (the page that times the echoes, when two pages take part).
  double busiest_renderer() const { return most(processes, "renderer"); }

 private:
  static double most(const std::map<pid_t, std::pair<std::string, double>>& of, const char* kind) {
    double m = 0;
    for (const auto& [id, x] : of)
      if (x.first == kind) m = std::max(m, x.second);
    return m;
  }
};
// CPU seconds so far of each thread of a process.
std::map<pid_t, double> thread_seconds(pid_t pid) {
  std::map<pid_t, double> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    const std::string tid = t.path().filename().string();
    if (tid.find_first_not_of("0123456789") == std::string::npos) out[std::stoi(tid)] = cpu_seconds(pid, std::stoi(tid));
  }
  return out;
}

BrowserCpu browser_cpu_seconds() {
  std::vector<std::pair<pid_t, pid_t>> parent;  // pid, parent pid
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) continue;
    const pid_t pid = std::stoi(name);
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent.emplace_back(pid, ppid);
  }
  auto descends = [&](pid_t pid) {
    for (int depth = 0; depth < 16 && pid > 1; ++depth) {
      if (pid == ::getpid()) return true;
      auto it = std::find_if(parent.begin(), parent.end(), [&](const auto& p) { return p.first == pid; });
      if (it == parent.end()) return false;
      pid = it->second;
    }
    return false;
  };
  BrowserCpu total;
  for (const auto& [pid, ppid] : parent) {
    if (pid == ::getpid() || !descends(pid)) continue;
    std::ifstream f(fmt::format("/proc/{}/cmdline", pid));
    std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::string program = cmdline.substr(0, cmdline.find('\0'));
    std::string kind = "browser";
    if (program.ends_with("/chromium")) {
      if (cmdline.find("--type=renderer") != std::string::npos) kind = "renderer";
      else if (cmdline.find("NetworkService") != std::string::npos) kind = "network";
      else if (cmdline.find("--type=gpu") != std::string::npos) kind = "gpu";
      else if (cmdline.find("--type=") != std::string::npos) kind = "other";
    } else if (program.ends_with("/firefox-esr")) {
      // A child process names its kind in its last argument.
      std::string last = cmdline;
      while (!last.empty() && last.back() == '\0') last.pop_back();
      last = last.substr(last.rfind('\0') + 1);
      if (cmdline.find("-contentproc") != std::string::npos)
        kind = last == "tab" ? "renderer" : last == "socket" ? "network" : last == "gpu" ? "gpu" : "other";
    } else {
      continue;
    }
    total.processes[pid] = {kind, cpu_seconds(pid)};
    for (const auto& [tid, secs] : thread_seconds(pid)) total.threads[tid] = {kind, secs};
  }
  return total;
}

// "... association counters: datas_in=N dups_in=N ... ack_timeouts=N" → a JSON object.
nlohmann::json parse_counters(const std::string& line) {
  nlohmann::json j = nlohmann::json::object();
  auto at = line.find("association counters:");
  if (at == std::string::npos) return j;
  std::istringstream in(line.substr(at + 21));
  std::string kv;
  while (in >> kv) {
    auto eq = kv.find('=');
    if (eq != std::string::npos) j[kv.substr(0, eq)] = std::atof(kv.c_str() + eq + 1);
  }
  return j;
}

// Opens a channel to the given peer; the time from answer to open, and the tool's pid for the relay.
struct Opened {
  double ms_to_open = -1;
  double answer_handed_s = 0;   // wall time the answer went to the page (seconds since the epoch)
  double answer_applied_s = 0;  // wall time the page began to apply it
  pid_t tool = -1;
  std::string error;
};
Opened open_channel(Harness& h, int64_t peer, bool ordered) {
  Opened o;
  const bool firefox = is_firefox(peer);
  if (!is_relay(peer)) {
    auto r = h.ask({{"cmd", peer == kChromiumOnePage ? "self_one_page" : "self"}, {"ordered", ordered}}, firefox);
    if (!r || !r->contains("ms_to_open")) o.error = r ? r->dump() : "no reply";
    else o.ms_to_open = (*r)["ms_to_open"];
    return o;
  }
  auto offer = h.ask({{"cmd", "offer"}, {"ordered", ordered}}, firefox);
  if (!offer || !offer->contains("offer")) {
    o.error = offer ? offer->dump() : "no offer";
    return o;
  }
  auto tool = h.start_tool((*offer)["offer"], ordered);
  o.tool = tool.pid;
  if (tool.answer.empty()) {
    o.error = "no answer from the tool";
    return o;
  }
  o.answer_handed_s = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto r = h.ask({{"cmd", "answer"}, {"sdp", tool.answer}}, firefox);
  if (!r || !r->contains("ms_to_open")) o.error = r ? r->dump() : "no reply";
  else o.ms_to_open = (*r)["ms_to_open"];
  if (r && r->contains("applied_at_ms")) o.answer_applied_s = (*r)["applied_at_ms"].get<double>() / 1000;
  return o;
}
void close_channel(Harness& h, int64_t peer, const Opened& o) {
  (void)h.ask({{"cmd", "close"}}, is_firefox(peer));
  if (o.tool > 0) Harness::finish_tool(o.tool);
}

void BM_AnswerToOpen(benchmark::State& state) {
  auto& h = Harness::get();
  if (!h.skip.empty()) return state.SkipWithError(h.skip.c_str());
  const int64_t peer = state.range(0);
  state.SetLabel(peer_name(peer));
  if (is_firefox(peer) && !Harness::have_firefox())
    return state.SkipWithError("needs /usr/bin/firefox-esr and puppeteer-core on NODE_PATH");
  const char* keep = Harness::keep_dir();
  std::ofstream times;
  if (keep && peer == kRelay) {
    h.start_capture(fmt::format("{}/open-relay.pcap", keep));
    times.open(fmt::format("{}/open-relay.txt", keep));
  }
  struct StopCapture {
    Harness& h;
    ~StopCapture() { h.stop_capture(); }
  } stop_capture{h};
  for (auto _ : state) {
    std::vector<double> ms;
    for (int i = 0; i < kSessions; ++i) {
      auto o = open_channel(h, peer, true);
      if (times.is_open())
        times << fmt::format("{:.6f} {:.3f} {:.6f}\n", o.answer_handed_s, o.ms_to_open, o.answer_applied_s);
      if (!o.error.empty()) {
        close_channel(h, peer, o);
        return state.SkipWithError(o.error.c_str());
      }
      auto echo = h.ask({{"cmd", "echo"}, {"count", 10}, {"size", 100}, {"window", kWindow}, {"mark", 0}}, is_firefox(peer));
      close_channel(h, peer, o);
      if (!echo || echo->value("result", "") != "ok") return state.SkipWithError(echo ? echo->dump().c_str() : "no echo");
      ms.push_back(o.ms_to_open);
    }
    state.counters["open_p50_ms"] = percentile(ms, 0.5);
    state.counters["open_p95_ms"] = percentile(ms, 0.95);
  }
}
BENCHMARK(BM_AnswerToOpen)->Arg(kRelay)->Arg(kChromium)->Arg(kChromiumOnePage)->Arg(kFirefoxRelay)->Arg(kFirefox)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each echo run is repeated kRepeats times (a fresh session each) and the run with the median
// messages per second is reported: on a shared machine single runs vary widely.
constexpr int kRepeats = 3;

// One echo session: a fresh channel to the peer, `count` messages of `size` bytes with at most
// `window` in flight, and what it cost.
struct Run {
  nlohmann::json result;
  double tool_us = 0;       // the tool's CPU per message
  BrowserCpu browser;       // the browser's CPU during the run, per process
  long long drops = -1;     // datagrams dropped for a full receive buffer in the namespace
  long long lost = 0;       // packets the loss rule dropped during the session (its opening too)
  nlohmann::json sctp;      // the tool's association counters
  double tool_busiest = 0;  // CPU seconds of the tool's busiest thread during the run
  std::string error;
  double msgs_per_s() const { return result.value("msgs_per_s", 0.0); }
};
Run echo_session(Harness& h, int64_t peer, bool ordered, int64_t size, int64_t count, int64_t window, int i,
                 int timeout_ms = 120000) {
  Run run;
  const long long lost0 = h.loss_drops();
  auto o = open_channel(h, peer, ordered);
  if (!o.error.empty()) {
    close_channel(h, peer, o);
    run.error = o.error;
    return run;
  }
  const char* pcap = Harness::keep_dir();
  if (pcap)
    h.start_capture(fmt::format("{}/{}-{}-w{}-{}.pcap", pcap, peer_name(peer), ordered ? "ordered" : "unordered",
                                window, i));
  const long long drops0 = h.udp_counter("RcvbufErrors");
  const double cpu0 = o.tool > 0 ? cpu_seconds(o.tool) : 0;
  const auto tool_threads0 = o.tool > 0 ? thread_seconds(o.tool) : std::map<pid_t, double>{};
  const BrowserCpu browser0 = browser_cpu_seconds();
  auto r = h.ask({{"cmd", "echo"}, {"count", count}, {"size", size}, {"window", window}, {"mark", 0}, {"timeout_ms", timeout_ms}},
                 is_firefox(peer));
  const double cpu = o.tool > 0 ? cpu_seconds(o.tool) - cpu0 : 0;
  if (o.tool > 0) {
    for (const auto& [tid, secs] : thread_seconds(o.tool))
      if (auto it = tool_threads0.find(tid); it != tool_threads0.end())
        run.tool_busiest = std::max(run.tool_busiest, secs - it->second);
  }
  run.browser = browser_cpu_seconds() - browser0;
  const long long drops1 = h.udp_counter("RcvbufErrors");
  h.stop_capture();
  run.lost = h.loss_drops() - lost0;
  close_channel(h, peer, o);
  if (!r || r->value("result", "") != "ok") {
    run.error = r ? r->dump() : "no echo";
    if (is_relay(peer)) run.error += "; the tool's " + parse_counters(h.last_association_counters()).dump();
    return run;
  }
  run.result = *r;
  run.tool_us = cpu * 1e6 / static_cast<double>(count);
  run.drops = drops0 >= 0 && drops1 >= 0 ? drops1 - drops0 : -1;
  if (is_relay(peer)) run.sctp = parse_counters(h.last_association_counters());
  return run;
}
// The sessions sorted by messages per second; the median one.
const Run& median_run(std::vector<Run>& runs) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.msgs_per_s() < b.msgs_per_s(); });
  return runs[runs.size() / 2];
}

void BM_Echo(benchmark::State& state) {
  auto& h = Harness::get();
  if (!h.skip.empty()) return state.SkipWithError(h.skip.c_str());
  const int64_t peer = state.range(0);
  const bool ordered = state.range(1) != 0;
  const int64_t size = state.range(2);
  const int64_t count = state.range(3);
  const int64_t window = state.range(4);
  if (is_firefox(peer) && !Harness::have_firefox())
    return state.SkipWithError("needs /usr/bin/firefox-esr and puppeteer-core on NODE_PATH");
  state.SetLabel(fmt::format("{} {}", peer_name(peer), ordered ? "ordered" : "unordered"));
  for (auto _ : state) {
    std::vector<Run> runs;
    for (int i = 0; i < kRepeats; ++i) {
      runs.push_back(echo_session(h, peer, ordered, size, count, window, i));
      if (!runs.back().error.empty()) return state.SkipWithError(runs.back().error.c_str());
    }
    const Run& median = median_run(runs);
    const auto& r = median.result;
    state.counters["msgs_per_s"] = r["msgs_per_s"].get<double>();
    state.counters["min_msgs_per_s"] = runs.front().msgs_per_s();
    state.counters["max_msgs_per_s"] = runs.back().msgs_per_s();
    state.counters["MB_per_s"] = r["mb_per_s"].get<double>();
    state.counters["rtt_p50_ms"] = r["p50_ms"].get<double>();
    state.counters["rtt_p99_ms"] = r["p99_ms"].get<double>();
    // The tool's CPU time per echoed message (both directions through it).
    if (is_relay(peer)) state.counters["tool_cpu_us_per_msg"] = median.tool_us;
    const auto& b = median.browser;
    const double per_msg = 1e6 / static_cast<double>(count);
    state.counters["browser_cpu_us_per_msg"] = b.total() * per_msg;
    state.counters["renderers_cpu_us_per_msg"] = b.total("renderer") * per_msg;
    state.counters["busiest_renderer_cpu_us_per_msg"] = b.busiest_renderer() * per_msg;
    state.counters["network_cpu_us_per_msg"] = b.total("network") * per_msg;
    state.counters["browser_process_cpu_us_per_msg"] = b.total("browser") * per_msg;
    // How busy the busiest thread of the network service and of the renderers was over the
    // session (1: all the time): the one near 1 is where the rate stops.
    const double seconds = static_cast<double>(count) / r["msgs_per_s"].get<double>();
    state.counters["network_busiest_thread_load"] = b.busiest_thread("network") / seconds;
    state.counters["renderer_busiest_thread_load"] = b.busiest_thread("renderer") / seconds;
    if (is_relay(peer)) state.counters["tool_busiest_thread_load"] = median.tool_busiest / seconds;
    // Receive-buffer drops: the median session's, and all sessions' together.
    long long all_drops = 0;
    for (const auto& x : runs) all_drops += std::max(0LL, x.drops);
    state.counters["drops"] = static_cast<double>(median.drops);
    state.counters["drops_all"] = static_cast<double>(all_drops);
    for (const char* k : {"t3", "fast_rtx", "sacks_in", "datas_in", "dups_in", "sacks_out"})
      if (median.sctp.contains(k)) state.counters[fmt::format("tool_{}", k)] = median.sctp[k].get<double>();
  }
}
// At most 64 messages in flight (the throughput comparison), and one at a time (the round trip
// of a single message through each answering side).
BENCHMARK(BM_Echo)
    ->ArgNames({"peer", "ordered", "size", "count", "window"})
    ->Args({kRelay, 1, 1000, 20000, kWindow})
    ->Args({kChromium, 1, 1000, 20000, kWindow})
    ->Args({kChromiumOnePage, 1, 1000, 20000, kWindow})
    ->Args({kFirefoxRelay, 1, 1000, 20000, kWindow})
    ->Args({kFirefox, 1, 1000, 20000, kWindow})
    ->Args({kRelay, 0, 1000, 20000, kWindow})
    ->Args({kChromium, 0, 1000, 20000, kWindow})
    ->Args({kChromiumOnePage, 0, 1000, 20000, kWindow})
    ->Args({kRelay, 1, 1000, 2000, 1})
    ->Args({kChromium, 1, 1000, 2000, 1})
    ->Args({kChromiumOnePage, 1, 1000, 2000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Each offering browser with the tool answering beside the same browser answering itself, at a
// share of lost packets: one session per peer in turn, round after round (each round starting
// one peer further on), so that slow minutes on a shared machine fall on all of them alike. Per
// peer, the median session's messages per second (with the slowest and fastest), round trip
// p50/p99, the packets the rule dropped, the bytes and packets the offering browser sent per
// message (its connection's counters: messages, resends and its SACKs of the echoes) and, for the
// relay, the tool's SCTP counters (retransmissions by timer, t3, and fast; DATA chunks received,
// those received before, those refused for want of window; SACKs sent); then the relay's rate
// and p99 against the browser's own (rate: above 1 is better; p99: below 1 is better).
constexpr int kSideBySideTimeoutMs = 60000;  // a session that takes longer has failed
void BM_EchoSideBySide(benchmark::State& state) {
  auto& h = Harness::get();
  if (!h.skip.empty()) return state.SkipWithError(h.skip.c_str());
  const int loss = static_cast<int>(state.range(0));
  const bool ordered = state.range(1) != 0;
  const int64_t size = state.range(2);
  const int64_t count = state.range(3);
  const int64_t window = state.range(4);
  std::vector<int64_t> peers{kRelay, kChromium};
  if (Harness::have_firefox()) peers.insert(peers.end(), {kFirefoxRelay, kFirefox});
  if (const char* only = std::getenv("FL_RELAY_PEERS"); only && *only) {
    const std::string list = fmt::format(",{},", only);
    std::erase_if(peers, [&](int64_t p) { return list.find(fmt::format(",{},", peer_name(p))) == std::string::npos; });
  }
  const char* rounds_env = std::getenv("FL_RELAY_ROUNDS");
  const int rounds = rounds_env && std::atoi(rounds_env) > 0 ? std::atoi(rounds_env) : kRepeats;
  state.SetLabel(fmt::format("{} % loss, {}{}", loss, ordered ? "ordered" : "unordered",
                             Harness::have_firefox() ? "" : " (no Firefox ESR)"));
  if (!h.set_loss(loss)) return state.SkipWithError("nft could not set the loss rule (needs nftables)");
  struct Unset {
    Harness& h;
    ~Unset() { h.set_loss(0); }
  } unset{h};
  for (auto _ : state) {
    std::map<int64_t, std::vector<Run>> runs;
    for (int round = 0; round < rounds; ++round) {
      for (size_t k = 0; k < peers.size(); ++k) {
        const int64_t peer = peers[(k + static_cast<size_t>(round)) % peers.size()];
        Run run = echo_session(h, peer, ordered, size, count, window, round, kSideBySideTimeoutMs);
        if (run.error.empty()) {
          runs[peer].push_back(std::move(run));
          continue;
        }
        // A session that fails (a stall past the time limit, say) is counted and the others go on.
        fmt::print(stderr, "{} round {}: {}\n", peer_name(peer), round, run.error);
        state.counters[fmt::format("{}_failed", peer_name(peer))] += 1;
      }
    }
    std::map<int64_t, const Run*> median;
    for (int64_t peer : peers) {
      auto& of = runs[peer];
      if (of.empty()) continue;
      const Run& m = median_run(of);
      median[peer] = &m;
      const std::string p = peer_name(peer);
      state.counters[p + "_msgs_per_s"] = m.msgs_per_s();
      state.counters[p + "_min_msgs_per_s"] = of.front().msgs_per_s();
      state.counters[p + "_max_msgs_per_s"] = of.back().msgs_per_s();
      state.counters[p + "_rtt_p50_ms"] = m.result["p50_ms"].get<double>();
      state.counters[p + "_rtt_p99_ms"] = m.result["p99_ms"].get<double>();
      state.counters[p + "_lost"] = static_cast<double>(m.lost);
      // What the offering browser sent per message: the message, its resends and its SACKs.
      if (m.result.contains("tx_bytes")) {
        state.counters[p + "_tx_bytes_per_msg"] = m.result["tx_bytes"].get<double>() / static_cast<double>(count);
        state.counters[p + "_tx_packets_per_msg"] = m.result["tx_packets"].get<double>() / static_cast<double>(count);
      }
      state.counters[p + "_drops"] = static_cast<double>(m.drops);
      for (const char* k : {"t3", "fast_rtx", "datas_in", "dups_in", "refused_in", "sacks_out"})
        if (m.sctp.contains(k)) state.counters[fmt::format("{}_tool_{}", p, k)] = m.sctp[k].get<double>();
    }
    auto ratios = [&](int64_t relay, int64_t browser) {
      if (!median.contains(relay) || !median.contains(browser)) return;
      const Run& r = *median[relay];
      const Run& b = *median[browser];
      const std::string p = peer_name(relay);
      state.counters[p + "_vs_browser_msgs"] = r.msgs_per_s() / b.msgs_per_s();
      state.counters[p + "_vs_browser_p99"] = r.result["p99_ms"].get<double>() / b.result["p99_ms"].get<double>();
    };
    ratios(kRelay, kChromium);
    ratios(kFirefoxRelay, kFirefox);
  }
}
// Ordered and reliable, 1,000-byte messages, 64 in flight: without loss and at 5 %.
BENCHMARK(BM_EchoSideBySide)
    ->ArgNames({"loss", "ordered", "size", "count", "window"})
    ->Args({0, 1, 1000, 20000, kWindow})
    ->Args({5, 1, 1000, 5000, kWindow})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The tool's resident set after 10,000 and after 100,000 relayed datagrams of 1,000 bytes.
void BM_RelayResidentSet(benchmark::State& state) {
  auto& h = Harness::get();
  if (!h.skip.empty()) return state.SkipWithError(h.skip.c_str());
  constexpr int kMark = 10'000, kCount = 100'000;
  for (auto _ : state) {
    auto o = open_channel(h, kRelay, true);
    if (!o.error.empty()) {
      close_channel(h, kRelay, o);
      return state.SkipWithError(o.error.c_str());
    }
    h.chromium().write({{"cmd", "echo"}, {"count", kCount}, {"size", 1000}, {"window", kWindow}, {"mark", kMark}});
    long at_mark = -1;
    auto r = h.chromium().read();
    if (r && r->contains("mark")) {
      at_mark = rss_kb(o.tool);
      h.chromium().write({{"go", true}});
      r = h.chromium().read();
    }
    const long at_end = rss_kb(o.tool);
    close_channel(h, kRelay, o);
    if (!r || r->value("result", "") != "ok" || at_mark < 0) return state.SkipWithError(r ? r->dump().c_str() : "no echo");
    state.counters["rss_10k_kB"] = static_cast<double>(at_mark);
    state.counters["rss_100k_kB"] = static_cast<double>(at_end);
    state.counters["growth_kB"] = static_cast<double>(at_end - at_mark);
  }
}
BENCHMARK(BM_RelayResidentSet)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
