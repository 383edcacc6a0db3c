// Gathering of the agent's local candidates: the driver, host candidates (on sockets of their
// own or through the UDP multiplexer) and port-range binding.
#include <fmt/format.h>

#include <set>

#include "ice/src/agent/agent.hpp"
#include "ice/src/agent/detail/agent_internal.hpp"
#include "ice/src/udp_mux/udp_mux.hpp"
#include "util/src/log.hpp"
#include "util/src/net.hpp"
#include "util/src/rand.hpp"

namespace ice {

using util::awaitable;

namespace {

const std::shared_ptr<spdlog::logger>& log_gather() {
  static auto l = util::log::get("webrtc_ice::agent::agent_gather");
  return l;
}

struct GatherParams {
  std::vector<CandidateType> candidate_types;
  std::vector<Url> urls;
  std::vector<NetworkType> network_types;
  std::string mdns_name;
  MulticastDnsMode mdns_mode;
  std::shared_ptr<util::Net> net;
  std::shared_ptr<InterfaceFilter> interface_filter;
  std::shared_ptr<IpFilter> ip_filter;
  std::shared_ptr<detail::AgentInternal> ai;
  std::shared_ptr<GatheringState> gathering_state;
  std::shared_ptr<detail::CandidateChannel> candidate_channel;
  UdpNetwork udp_network;
};

awaitable<std::set<util::IpAddr>> local_addresses(const GatherParams& p, const std::vector<NetworkType>& types) {
  std::function<bool(std::string_view)> ifilter;
  std::function<bool(const util::IpAddr&)> ipfilter;
  if (p.interface_filter && *p.interface_filter) ifilter = *p.interface_filter;
  if (p.ip_filter && *p.ip_filter) ipfilter = *p.ip_filter;
  co_return co_await util::local_interfaces(*p.net, ifilter, ipfilter, types);
}

awaitable<void> set_gathering_state(std::shared_ptr<GatheringState> state, std::shared_ptr<detail::CandidateChannel> holder,
                                    GatheringState s) {
  if (s == GatheringState::Complete && *state != GatheringState::Complete) {
    auto g = co_await holder->mu.lock();
    if (holder->tx) (void)co_await holder->tx->send(nullptr);
  }
  *state = s;
}

awaitable<Result<void>> gather_candidates_local_udp_mux(const GatherParams& p, std::shared_ptr<UdpMux> mux) {
  std::vector<NetworkType> udp;
  for (auto t : p.network_types) {
    if (is_udp(t)) udp.push_back(t);
  }
  auto addrs = co_await local_addresses(p, udp);

  auto conn = co_await mux->get_conn(p.ai->local_ufrag);
  if (!conn) co_return std::unexpected(Error::util(conn.error()));
  auto local = (*conn)->local_addr();
  if (!local) co_return std::unexpected(Error::util(local.error()));

  // Advertise only addresses the shared socket can be reached at: the address it is bound to,
  // or, for a socket bound to the unspecified address, the local addresses of its family.
  const auto bound = local->address();
  std::vector<util::IpAddr> usable;
  if (!bound.is_unspecified()) {
    bool wanted = std::any_of(udp.begin(), udp.end(), [&](NetworkType t) { return bound.is_v4() ? t == NetworkType::Udp4 : t == NetworkType::Udp6; });
    if (wanted) usable.push_back(bound);
  } else {
    for (const auto& a : addrs) {
      if (bound.is_v6() || a.is_v4()) usable.push_back(a);
    }
  }
  if (usable.empty()) co_return std::unexpected(Error(Error::Kind::ErrCandidateIpNotFound));

  for (const auto& ip : usable) {
    HostCandidateConfig cfg;
    cfg.base.network = "udp";
    cfg.base.address = ip.to_string();
    cfg.base.port = local->port();
    cfg.base.component = 1;
    cfg.base.conn = *conn;
    auto c = new_host_candidate(std::move(cfg));
    if (!c) co_return std::unexpected(c.error());
    co_await p.ai->add_local_candidate(*c);
  }
  co_return Result<void>{};
}

awaitable<void> gather_candidates_local(GatherParams p, std::shared_ptr<util::sync::WaitGroup> wg) {
  struct Done {
    std::shared_ptr<util::sync::WaitGroup> wg;
    ~Done() { wg->done(); }
  } done{wg};
  if (auto* mux = std::get_if<std::shared_ptr<UdpMux>>(&p.udp_network); mux && *mux) {
    if (auto r = co_await gather_candidates_local_udp_mux(p, *mux); !r) {
      log_gather()->error("Failed to gather local candidates using UDP mux: {}", r.error().message());
    }
    co_return;
  }
  auto range = std::get<PortRange>(p.udp_network);
  auto addrs = co_await local_addresses(p, p.network_types);
  for (const auto& ip : addrs) {
    // This build publishes no multicast DNS name, so host candidates carry their address.
    const std::string address = ip.to_string();
    auto conn = co_await bind_udp_in_port_range(*p.net, range.port_max, range.port_min, util::SocketAddr(ip, 0));
    if (!conn) {
      log_gather()->warn("[{}]: could not listen udp {}: {}", p.ai->name(), address, conn.error().message());
      continue;
    }
    auto local = (*conn)->local_addr();
    if (!local) {
      log_gather()->warn("[{}]: could not get local addr: {}", p.ai->name(), local.error().message());
      continue;
    }
    HostCandidateConfig cfg;
    cfg.base.network = "udp";
    cfg.base.address = address;
    cfg.base.port = local->port();
    cfg.base.component = 1;
    cfg.base.conn = *conn;
    auto c = new_host_candidate(std::move(cfg));
    if (!c) {
      log_gather()->warn("[{}]: Failed to create host candidate: udp {} {}: {}", p.ai->name(), address, local->port(),
                         c.error().message());
      continue;
    }
    co_await p.ai->add_local_candidate(*c);
  }
}

awaitable<void> gather_candidates_internal(GatherParams p) {
  co_await set_gathering_state(p.gathering_state, p.candidate_channel, GatheringState::Gathering);
  auto wg = std::make_shared<util::sync::WaitGroup>();
  const bool with_mux = std::holds_alternative<std::shared_ptr<UdpMux>>(p.udp_network);
  for (auto t : p.candidate_types) {
    switch (t) {
      case CandidateType::Host:
        wg->add();
        util::spawn(p.ai->ex, gather_candidates_local(p, wg), "ice host gathering");
        break;
      case CandidateType::ServerReflexive:
        if (!with_mux && !p.urls.empty()) {
          log_gather()->warn("[{}]: server-reflexive gathering is not available in this build; skipped", p.ai->name());
        }
        break;
      case CandidateType::Relay:
        if (!p.urls.empty()) {
          log_gather()->warn("[{}]: relay gathering is not available in this build; skipped", p.ai->name());
        }
        break;
      default: break;
    }
  }
  co_await wg->wait();
  co_await set_gathering_state(p.gathering_state, p.candidate_channel, GatheringState::Complete);
}

}  // namespace

Result<void> Agent::gather_candidates() {
  if (*gathering_state_ != GatheringState::New) return std::unexpected(Error(Error::Kind::ErrMultipleGatherAttempted));
  if (!internal_->on_candidate) return std::unexpected(Error(Error::Kind::ErrNoOnCandidateHandler));
  GatherParams p{candidate_types_, urls_,     network_types_,   mdns_name_,
                 mdns_mode_,       net_,      interface_filter_, ip_filter_,
                 internal_,        gathering_state_, internal_->candidate_channel, udp_network_};
  // Marked at once, so that a second call before the driver runs is refused too.
  *gathering_state_ = GatheringState::Gathering;
  util::spawn(internal_->ex, gather_candidates_internal(std::move(p)), "ice gathering");
  return {};
}

awaitable<Result<std::shared_ptr<util::Conn>>> bind_udp_in_port_range(util::Net& net, uint16_t port_max,
                                                                      uint16_t port_min, util::SocketAddr addr) {
  if (addr.port() != 0 || (port_min == 0 && port_max == 0)) {
    auto r = co_await net.bind(addr);
    if (!r) co_return std::unexpected(Error::util(r.error()));
    co_return *r;
  }
  const uint32_t low = port_min == 0 ? 1 : port_min;
  const uint32_t high = port_max == 0 ? 65535 : port_max;
  if (low > high) co_return std::unexpected(Error(Error::Kind::ErrPort));
  const uint32_t r = util::random_u32() & 0xFFFF;
  const uint32_t start = low + r % (high - low + 1);
  uint32_t current = start;
  util::IpAddr ip = addr.address();
  if (ip.is_v6()) ip = boost::asio::ip::address_v6(ip.to_v6().to_bytes(), 0);
  do {
    auto c = co_await net.bind(util::SocketAddr(ip, static_cast<uint16_t>(current)));
    if (c) co_return *c;
    current = current + 1 > high ? low : current + 1;
  } while (current != start);
  co_return std::unexpected(Error(Error::Kind::ErrPort));
}

}  // namespace ice
