// Headless Chromium as the offering peer of our peer connection (free of GoogleTest, so the
// benchmark uses it too). A session makes a network namespace with a veth address, moves the
// calling thread into it, runs our stack on a runtime thread of its own and drives Chromium
// through tests/chromium/peer_check.js; for each offer it builds a peer connection the way
// the tool does, answers, and echoes every message of the channels Chromium opens.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <optional>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "util/testkit/json_child.hpp"
#include "ice/src/udp_mux/udp_mux.hpp"
#include "interceptor/src/chain.hpp"
#include "util/src/host_udp_conn.hpp"
#include "webrtc/src/api/interceptor_registry.hpp"
#include "webrtc/src/api/media_engine/media_engine.hpp"
#include "webrtc/src/api/setting_engine.hpp"
#include "webrtc/src/data_channel/data_channel.hpp"
#include "webrtc/src/peer_connection/peer_connection.hpp"

namespace chromium_peer {

namespace asio = boost::asio;
using util::awaitable;

using Child = testkit::JsonChild;

struct Result {
  std::string kind;
  std::string offer;
  std::string result;
  std::string state;
  int echoed = 0;
  double ms_to_open = 0;       // Chromium: answer applied → channel open
  double ms_offer_to_answer = 0;  // ours: offer applied → answer with candidates
  int our_connected_reports = 0;
  std::vector<std::string> accepted_labels;
  std::string answer;
  // The tracks our handler was given ("audio audio/opus", ...) and the packets read from them.
  std::vector<std::string> tracks;
  int track_packets = 0;
  // Chromium's remote-inbound-rtp statistics (from our receiver reports), one per stream it sends.
  nlohmann::json remote_inbound;
};

// What one answering peer connection records.
struct Answerer {
  std::shared_ptr<webrtc::RTCPeerConnection> pc;
  std::vector<webrtc::RTCPeerConnectionState> states;
  std::vector<std::shared_ptr<webrtc::RTCDataChannel>> accepted;
  std::vector<std::string> tracks;
  std::shared_ptr<int> track_packets = std::make_shared<int>(0);
};

// Reads a track as an application would (its packets pass the interceptors, which report on them).
inline awaitable<void> read_track(std::shared_ptr<webrtc::TrackRemote> track, std::shared_ptr<int> packets) {
  std::vector<uint8_t> buf(1500);
  while (true) {
    auto got = co_await track->read(buf);
    if (!got) co_return;
    ++*packets;
  }
}

// Reads the track's RTCP (the peer's sender reports reach the interceptors that way).
inline awaitable<void> read_rtcp(std::shared_ptr<interceptor::RTCPReader> reader) {
  std::vector<uint8_t> buf(1500);
  const interceptor::Attributes none;
  while (true) {
    auto got = co_await reader->read(buf, none);
    if (!got) co_return;
  }
}

inline awaitable<std::shared_ptr<Answerer>> make_answerer(webrtc::API api) {
  auto a = std::make_shared<Answerer>();
  auto ex = co_await asio::this_coro::executor;
  webrtc::RTCConfiguration config;
  auto pc = co_await webrtc::RTCPeerConnection::create(ex, api, std::move(config));
  if (!pc) co_return nullptr;
  a->pc = *pc;
  std::weak_ptr<Answerer> weak = a;
  a->pc->on_peer_connection_state_change([weak](webrtc::RTCPeerConnectionState s) -> awaitable<void> {
    if (auto a = weak.lock()) a->states.push_back(s);
    co_return;
  });
  a->pc->on_data_channel([weak](std::shared_ptr<webrtc::RTCDataChannel> dc) -> awaitable<void> {
    auto a = weak.lock();
    if (!a) co_return;
    a->accepted.push_back(dc);
    std::weak_ptr<webrtc::RTCDataChannel> wdc = dc;
    dc->on_message([wdc](webrtc::DataChannelMessage m) -> awaitable<void> {
      if (auto dc = wdc.lock()) (void)co_await dc->send(m.data);
    });
    co_return;
  });
  a->pc->on_track([weak](std::shared_ptr<webrtc::TrackRemote> track, std::shared_ptr<webrtc::RTCRtpReceiver> receiver,
                         std::shared_ptr<webrtc::RTCRtpTransceiver>) -> awaitable<void> {
    auto a = weak.lock();
    if (!a) co_return;
    a->tracks.push_back(fmt::format("{} {}", webrtc::to_string(track->kind()), track->codec().capability.mime_type));
    auto ex = co_await asio::this_coro::executor;
    for (const auto& entry : receiver->track_streams())
      if (entry.track == track && entry.stream.rtcp_interceptor)
        util::spawn(ex, read_rtcp(entry.stream.rtcp_interceptor), "test RTCP read");
    util::spawn(ex, read_track(track, a->track_packets), "test track read");
  });
  std::string label = "data";
  std::optional<webrtc::RTCDataChannelInit> init = webrtc::RTCDataChannelInit{.ordered = false, .protocol = "raw"};
  (void)co_await a->pc->create_data_channel(std::move(label), std::move(init));
  co_return a;
}

// Applies the offer, answers, waits for gathering; the answer with its candidates.
inline awaitable<std::optional<std::string>> answer(std::shared_ptr<Answerer> a, std::string offer) {
  webrtc::RTCSessionDescription remote{webrtc::RTCSdpType::Offer, std::move(offer), nullptr};
  if (!co_await a->pc->set_remote_description(std::move(remote)))
    co_return std::nullopt;
  auto created = co_await a->pc->create_answer();
  if (!created) co_return std::nullopt;
  auto gathered = a->pc->gathering_complete_promise();
  if (!co_await a->pc->set_local_description(*created)) co_return std::nullopt;
  co_await gathered.recv();
  auto local = co_await a->pc->local_description();
  if (!local) co_return std::nullopt;
  co_return local->sdp;
}

// How Chromium shows its host addresses.
enum class Addresses {
  Raw,     // camera/microphone permission given: raw host candidates
  Hidden,  // no permission: only ".local" names, resolved over multicast DNS in the namespace
};

class Session {
 public:
  std::string skip_reason;
  std::string error;

  explicit Session(std::string prefix, Addresses addresses = Addresses::Raw)
      : ns_(fmt::format("{}{}", prefix, getpid())), addresses_(addresses) {
    if (geteuid() != 0) {
      skip_reason = "needs root for a network namespace";
      return;
    }
    if (!std::filesystem::exists("/usr/bin/chromium")) {
      skip_reason = "needs /usr/bin/chromium";
      return;
    }
    const char* node_path = std::getenv("NODE_PATH");
    if (!node_path || !std::filesystem::exists(std::filesystem::path(node_path) / "playwright-core")) {
      skip_reason = "needs NODE_PATH with playwright-core";
      return;
    }
    const std::string setup = fmt::format(
        "ip netns add {0} && ip -n {0} link set lo up && ip -n {0} link add fl0 type veth peer name fl1 && "
        "ip -n {0} addr add 10.55.0.1/24 dev fl0 && ip -n {0} link set fl0 up multicast on && "
        "ip -n {0} link set fl1 up multicast on && ip -n {0} route add 224.0.0.0/4 dev fl0{1}",
        ns_,
        // Without permission Chromium gathers only on the interface of its default route (which
        // it finds by connecting a UDP socket, sending nothing); the veth pair has no way out.
        addresses_ == Addresses::Hidden ? fmt::format(" && ip -n {} route add default dev fl0", ns_) : "");
    if (std::system(setup.c_str()) != 0) {
      std::system(fmt::format("ip netns del {} 2>/dev/null", ns_).c_str());
      skip_reason = "network namespaces are not available";
      return;
    }
    made_ = true;
    home_ = open("/proc/self/ns/net", O_RDONLY);
    int fd = open(fmt::format("/var/run/netns/{}", ns_).c_str(), O_RDONLY);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) skip_reason = "cannot enter the network namespace";
    if (fd >= 0) close(fd);
  }
  ~Session() {
    if (home_ >= 0) {
      setns(home_, CLONE_NEWNET);
      close(home_);
    }
    if (made_) std::system(fmt::format("ip netns del {}", ns_).c_str());
  }

  // Runs `rounds` rounds of the given offer kinds ("data", "media").
  std::vector<Result> run(const std::string& kinds, int rounds) {
    std::vector<Result> out;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runtime([&] { io.run(); });  // inherits this thread's namespace
    auto call = [&](auto task) { return asio::co_spawn(io, std::move(task), asio::use_future).get(); };

    // The tool's API: one multiplexed socket on the namespace's address.
    std::shared_ptr<ice::UdpMuxSocket> mux;
    auto api = call([](std::shared_ptr<ice::UdpMuxSocket>* mux, bool resolve) -> awaitable<webrtc::API> {
      auto ex = co_await asio::this_coro::executor;
      auto settings = webrtc::SettingEngine::create_default();
      // Multicast DNS only inside this namespace, where Chromium answers for its names.
      settings->mdns_mode = resolve ? ice::MulticastDnsMode::QueryOnly : ice::MulticastDnsMode::Disabled;
      settings->gather_network_types = {ice::NetworkType::Udp4};
      auto addr = util::SocketAddr(asio::ip::make_address("10.55.0.1"), 0);
      *mux = ice::UdpMuxSocket::create(*util::HostUdpConn::bind(ex, addr));
      settings->set_udp_mux(*mux);
      auto media = std::make_shared<webrtc::MediaEngine>();
      (void)media->register_default_codecs();
      auto registry = std::make_shared<interceptor::Registry>();
      (void)webrtc::add_default_interceptors(*registry, *media);
      co_return webrtc::API{settings, media, registry};
    }(&mux, addresses_ == Addresses::Hidden));

    {
      Child chromium({"ip", "netns", "exec", ns_, "node", std::string(FL_SOURCE_DIR) + "/webrtc/webrtc/tests/chromium/peer_check.js",
                      kinds, std::to_string(rounds), addresses_ == Addresses::Hidden ? "hidden" : "raw"});
      while (auto offer = chromium.read()) {
        if (!offer->contains("offer")) {
          error = offer->dump();
          break;
        }
        Result r;
        r.kind = (*offer)["kind"];
        r.offer = (*offer)["offer"];
        auto t0 = std::chrono::steady_clock::now();
        auto a = call(make_answerer(api));
        if (!a) {
          error = "peer connection not built";
          break;
        }
        // The peer connection belongs to the runtime thread, whose tasks still run: its last
        // reference is dropped there, never on this thread.
        struct ReleaseOnRuntime {
          std::function<void()> f;
          ~ReleaseOnRuntime() { f(); }
        } release{[&] {
          call([](std::shared_ptr<Answerer> last) -> awaitable<void> {
            last.reset();
            co_return;
          }(std::move(a)));
        }};
        auto text = call(answer(a, (*offer)["offer"]));
        r.ms_offer_to_answer = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (!text) {
          error = "no answer for " + r.kind;
          break;
        }
        r.answer = *text;
        chromium.write({{"answer", *text}});
        auto res = chromium.read();
        if (!res) {
          error = "no result for " + r.kind + " " + chromium.error();
          break;
        }
        r.result = res->value("result", "");
        r.state = res->value("state", "");
        r.echoed = res->value("echoed", 0);
        r.ms_to_open = res->value("ms_to_open", 0.0);
        if (res->contains("remote_inbound")) r.remote_inbound = (*res)["remote_inbound"];
        call([a, &r]() -> awaitable<void> {
          for (auto s : a->states) r.our_connected_reports += s == webrtc::RTCPeerConnectionState::Connected;
          for (const auto& dc : a->accepted) r.accepted_labels.push_back(dc->label());
          r.tracks = a->tracks;
          r.track_packets = *a->track_packets;
          (void)co_await a->pc->close();
        }());
        out.push_back(std::move(r));
      }
      if (error.empty()) error = chromium.error();
    }
    // Every task sees its end before the runtime stops.
    call([](std::shared_ptr<ice::UdpMuxSocket> m) -> awaitable<void> { (void)co_await m->close(); }(mux));
    work.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    io.stop();
    runtime.join();
    return out;
  }

 private:
  std::string ns_;
  Addresses addresses_;
  bool made_ = false;
  int home_ = -1;
};

}  // namespace chromium_peer
