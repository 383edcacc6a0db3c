// The parameters from which an agent is created, with the defaults of its timing settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ice/src/candidate/candidate.hpp"
#include "ice/src/network_type.hpp"
#include "ice/src/url.hpp"
#include "util/src/clock.hpp"

namespace util {
class Net;
}

namespace ice {

class UdpMuxSocket;
using UdpMux = UdpMuxSocket;

using namespace std::chrono_literals;

inline constexpr util::Duration kDefaultCheckInterval = 200ms;
inline constexpr util::Duration kDefaultKeepaliveInterval = 2s;
inline constexpr util::Duration kDefaultDisconnectedTimeout = 5s;
inline constexpr util::Duration kDefaultFailedTimeout = 25s;
inline constexpr util::Duration kDefaultHostNominationWait = 0s;
inline constexpr util::Duration kDefaultSrflxNominationWait = 500ms;
inline constexpr util::Duration kDefaultPrflxNominationWait = 1s;
inline constexpr util::Duration kDefaultRelayNominationWait = 2s;
inline constexpr uint16_t kDefaultMaxBindingRequests = 7;
// How long a binding request waits for its answer before it is forgotten.
inline constexpr util::Duration kMaxPendingAge = 4s;
// Ta of RFC 8445 (6.1.4.2, 14.2): the agent starts at most one check per interval, whether an
// ordinary one, a triggered one or a nomination.
inline constexpr util::Duration kCheckPace = 50ms;
// The least time before an unanswered check of a pair is sent again (RFC 8445 14.3: the most of
// 500 ms and Ta times the pairs Waiting or In-Progress).
inline constexpr util::Duration kMinCheckRto = 500ms;
// Bounds on what a peer can make the agent hold.
inline constexpr size_t kMaxCandidates = 100;
inline constexpr size_t kMaxPairs = 100;

using InterfaceFilter = std::function<bool(std::string_view)>;
using IpFilter = std::function<bool(const util::IpAddr&)>;

struct PortRange {
  uint16_t port_min = 0;
  uint16_t port_max = 0;
};

// Where host candidates get their sockets: the shared UDP multiplexer, or a port range.
using UdpNetwork = std::variant<PortRange, std::shared_ptr<UdpMux>>;

struct AgentConfig {
  std::vector<Url> urls;
  std::string local_ufrag;  // empty: random
  std::string local_pwd;    // empty: random
  std::string multicast_dns_host_name;
  std::string multicast_dns_dest_addr;
  std::vector<NetworkType> network_types;
  std::vector<CandidateType> candidate_types;  // empty: host, srflx, relay
  std::vector<std::string> nat_1to1_ips;
  CandidateType nat_1to1_candidate_type = CandidateType::Unspecified;
  util::Duration check_interval{};  // zero: the default
  std::optional<util::Duration> disconnected_timeout;
  std::optional<util::Duration> failed_timeout;
  std::optional<util::Duration> keepalive_interval;
  std::optional<util::Duration> host_nomination_wait;
  std::optional<util::Duration> srflx_nomination_wait;
  std::optional<util::Duration> prflx_nomination_wait;
  std::optional<util::Duration> relay_nomination_wait;
  std::shared_ptr<InterfaceFilter> interface_filter;
  std::shared_ptr<IpFilter> ip_filter;
  UdpNetwork udp_network;
  std::shared_ptr<util::Net> net;
  std::optional<uint16_t> max_binding_requests;
  bool is_controlling = false;
  bool lite = false;
  MulticastDnsMode multicast_dns_mode = MulticastDnsMode::QueryOnly;
  // Time source of every timer, time-out and liveness test of the agent.
  std::shared_ptr<util::Clock> clock;
};

std::vector<CandidateType> default_candidate_types();

}  // namespace ice
