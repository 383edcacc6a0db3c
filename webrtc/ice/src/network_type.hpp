// The transport and address family of a candidate, the ICE-TCP role of a TCP candidate, and
// the agent's use of multicast DNS.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ice/src/error.hpp"
#include "util/src/net.hpp"
#include "util/src/runtime.hpp"

namespace ice {

// The network handle's type, shared with host gathering: "udp4", "udp6", "tcp4", "tcp6";
// "unspecified" for anything else.
using NetworkType = util::NetworkType;
using util::to_string;
// "udp" or "tcp"; "Unspecified" for anything else.
std::string network_type_short_name(NetworkType t);
// The network type of a network text ("udp", "TCP4", ...: only its first three letters
// count) and an IP address (its family chooses 4 or 6).
Result<NetworkType> determine_network_type(std::string_view network, const util::IpAddr& ip);
inline bool is_udp(NetworkType t) { return t == NetworkType::Udp4 || t == NetworkType::Udp6; }
inline bool is_tcp(NetworkType t) { return t == NetworkType::Tcp4 || t == NetworkType::Tcp6; }
inline bool is_ipv4(NetworkType t) { return t == NetworkType::Udp4 || t == NetworkType::Tcp4; }
inline bool is_ipv6(NetworkType t) { return t == NetworkType::Udp6 || t == NetworkType::Tcp6; }
// A stored byte as a network type: values above 4 read as Unspecified.
inline NetworkType clip_network_type(NetworkType t) {
  return static_cast<uint8_t>(t) > 4 ? NetworkType::Unspecified : t;
}

enum class TcpType : uint8_t { Unspecified = 0, Active = 1, Passive = 2, SimultaneousOpen = 3 };

// "active", "passive", "so"; "unspecified" for anything else.
std::string_view to_string(TcpType t);
// Exact, case-sensitive; every other text gives Unspecified.
TcpType tcp_type_from_text(std::string_view text);

enum class MulticastDnsMode : uint8_t { Disabled = 0, QueryOnly = 1, QueryAndGather = 2 };

}  // namespace ice
