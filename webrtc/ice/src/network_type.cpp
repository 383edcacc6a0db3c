/*
 * Names the transports, maps a network text and an IP family to a network type, and converts
 * ICE-TCP roles to and from text.
 */
#include "ice/src/network_type.hpp"

#include "util/src/ascii.hpp"

namespace ice {

std::string network_type_short_name(NetworkType t) {
  switch (t) {
    case NetworkType::Udp4:
    case NetworkType::Udp6: return "udp";
    case NetworkType::Tcp4:
    case NetworkType::Tcp6: return "tcp";
    default: return "Unspecified";
  }
}

Result<NetworkType> determine_network_type(std::string_view network, const util::IpAddr& ip) {
  // Texts shorter than three characters can never match. Otherwise only the lowercased first three
  // count: "UDP4" with an IPv6 address gives Udp6, and "udpx" gives Udp4 or Udp6.
  if (network.size() < 3) return std::unexpected(Error(Error::Kind::ErrDetermineNetworkType));
  // The prefix test is case-insensitive, while tcp_type_from_text below compares exactly.
  const std::string prefix = util::ascii_lower(network.substr(0, 3));
  bool v6 = ip.is_v6();
  if (prefix == "udp") return v6 ? NetworkType::Udp6 : NetworkType::Udp4;
  if (prefix == "tcp") return v6 ? NetworkType::Tcp6 : NetworkType::Tcp4;
  return std::unexpected(Error(Error::Kind::ErrDetermineNetworkType));
}

std::string_view to_string(TcpType t) {
  switch (t) {
    case TcpType::Active: return "active";
    case TcpType::Passive: return "passive";
    case TcpType::SimultaneousOpen: return "so";
    default: return "unspecified";
  }
}

// "so" is the short form of simultaneous-open, matching what to_string writes.
TcpType tcp_type_from_text(std::string_view text) {
  if (text == "active") return TcpType::Active;
  if (text == "passive") return TcpType::Passive;
  if (text == "so") return TcpType::SimultaneousOpen;
  return TcpType::Unspecified;
}

}  // namespace ice
