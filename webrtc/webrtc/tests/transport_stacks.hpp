// The sides of two whole transport stacks (ICE, multiplexer, DTLS, SCTP, data channels) and
// their connection over loopback UDP, free of GoogleTest: the tests' fixtures and the
// benchmarks build them the same way.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ice/src/udp_mux/udp_mux.hpp"
#include "util/src/host_udp_conn.hpp"
#include "util/testkit/core/run.hpp"
#include "webrtc/src/sctp_transport/sctp_transport.hpp"

namespace transport_test {

using namespace webrtc;
using util::awaitable;

struct Side {
  std::shared_ptr<SettingEngine> se = SettingEngine::create_default();
  std::shared_ptr<ice::UdpMuxSocket> udp_mux;
  std::shared_ptr<RTCIceGatherer> gatherer;
  std::shared_ptr<RTCIceTransport> ice;
  std::shared_ptr<RTCDtlsTransport> dtls;
  std::shared_ptr<RTCSctpTransport> sctp;
  std::optional<RTCCertificate> cert;
  bool gathered = false;
  std::vector<std::shared_ptr<RTCDataChannel>> accepted;

  // The certificate and the transports on top of each other; the channels the peer opens are
  // kept in `accepted`. False when no certificate could be made.
  bool build() {
    auto c = RTCCertificate::generate(se->clock.get());
    if (!c) return false;
    cert = *c;
    gatherer = std::make_shared<RTCIceGatherer>(std::vector<ice::Url>{}, RTCIceTransportPolicy::Unspecified, se);
    ice = std::make_shared<RTCIceTransport>(gatherer);
    dtls = std::make_shared<RTCDtlsTransport>(ice, std::vector<RTCCertificate>{*cert}, se);
    sctp = std::make_shared<RTCSctpTransport>(dtls, se);
    sctp->on_data_channel([this](std::shared_ptr<RTCDataChannel> ch) -> awaitable<void> {
      accepted.push_back(ch);
      co_return;
    });
    return true;
  }
  // A UDP socket on 127.0.0.1 under the side's ICE multiplexer (IPv4 host candidates only, no
  // mDNS), then build(). False when a step failed.
  bool build_on_loopback(boost::asio::io_context& io) {
    auto sock = util::HostUdpConn::bind(io.get_executor(),
                                        util::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 0));
    if (!sock) return false;
    udp_mux = ice::UdpMuxSocket::create(*sock);
    se->set_udp_mux(udp_mux);
    se->mdns_mode = ice::MulticastDnsMode::Disabled;
    se->gather_network_types = {ice::NetworkType::Udp4};
    return build();
  }
  DTLSParameters dtls_parameters_for_peer() const {
    return DTLSParameters{DTLSRole::Auto, cert->get_fingerprints(), false};
  }
  // Stops the transports from the top down and closes the socket (if built on one).
  void stop(boost::asio::io_context& io) {
    if (!sctp) return;
    testkit::run(io, [this]() -> awaitable<bool> {
      (void)co_await sctp->stop();
      (void)co_await dtls->stop();
      (void)co_await ice->stop();
      if (udp_mux) (void)co_await udp_mux->close();
      co_return true;
    });
  }
};

// Gathers on both sides (built on loopback), gives each the other's candidates and credentials
// and connects ICE, A controlling. Empty on success, else what failed.
inline std::string connect_ice(boost::asio::io_context& io, Side& a, Side& b) {
  for (Side* s : {&a, &b}) {
    s->gatherer->on_gathering_complete([s]() -> awaitable<void> {
      s->gathered = true;
      co_return;
    });
    auto g = testkit::run(io, s->gatherer->gather());
    if (!g) return "gathering: " + g.error().message();
  }
  testkit::run_until(io, [&] { return a.gathered && b.gathered; });
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    auto cands = testkit::run(io, from->gatherer->local_candidates());
    if (!cands) return "local candidates: " + cands.error().message();
    if (cands->empty()) return "no local candidates";
    for (const auto& c : *cands) {
      if (c.address != "127.0.0.1") return "a candidate off loopback: " + c.address;
      auto agent_cand = c.to_candidate();
      if (!agent_cand) return "candidate: " + agent_cand.error().message();
      auto agent = to->gatherer->agent();
      auto added = testkit::run(io, agent->add_remote_candidate(*agent_cand));
      if (!added) return "remote candidate: " + added.error().message();
    }
  }
  auto [ua, pa] = a.gatherer->agent()->local_credentials();
  auto [ub, pb] = b.gatherer->agent()->local_credentials();
  // Named parameters: g++ 12 mishandles a temporary handed to a coroutine by value.
  const RTCIceParameters to_b{ub, pb, false};
  const RTCIceParameters to_a{ua, pa, false};
  auto ra = testkit::spawn(io, a.ice->start(to_b, RTCIceRole::Controlling));
  auto rb = testkit::spawn(io, b.ice->start(to_a, std::nullopt));
  testkit::run_until(io, [&] { return ra->done && rb->done; });
  if (!ra->value || !rb->value) return "ICE start threw";
  if (!*ra->value) return "ICE on A: " + ra->value->error().message();
  if (!*rb->value) return "ICE on B: " + rb->value->error().message();
  return {};
}

}  // namespace transport_test
