/*
 * Implements the network handle and the address helpers it uses. A Net chooses its variant once,
 * in the constructor: each async method checks vnet_ first and forwards to the virtual network
 * while holding vnet_mutex_, and otherwise uses the interfaces listed at construction, HostUdpConn
 * and the system resolver. The host listing goes through group_interfaces, which turns each entry
 * into a network with Interface::convert and prefix_of. parse_socket_addr and parse_port handle
 * numeric text for resolve_addr, and local_interfaces filters the handle's addresses into the set
 * on which host candidates are gathered.
 */
#include "util/src/net.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <bit>
#include <cerrno>
#include <charconv>

#include "util/src/blocking.hpp"
#include "util/src/host_udp_conn.hpp"
#include "util/src/vnet/vnet.hpp"

namespace util {

NetworkType network_type_from_byte(uint8_t b) {
  // Bytes 1 to 4 map to the enumerators of the same value; 0 and 5 to 255 give Unspecified.
  return b >= 1 && b <= 4 ? static_cast<NetworkType>(b) : NetworkType::Unspecified;
}

std::string_view to_string(NetworkType t) {
  switch (t) {
    case NetworkType::Udp4: return "udp4";
    case NetworkType::Udp6: return "udp6";
    case NetworkType::Tcp4: return "tcp4";
    case NetworkType::Tcp6: return "tcp6";
    default: return "unspecified";
  }
}

std::string IpNet::to_string() const { return addr.to_string() + "/" + std::to_string(prefix); }

namespace {
// Leading one bits of a mask, or nullopt when a one follows a zero.
std::optional<unsigned> prefix_of(const IpAddr& mask) {
  unsigned prefix = 0;
  bool zero_seen = false;
  auto count = [&](auto bytes) -> bool {
    for (uint8_t b : bytes) {
      for (int bit = 7; bit >= 0; --bit) {
        if (b & (1u << bit)) {
          if (zero_seen) return false;
          ++prefix;
        } else {
          zero_seen = true;
        }
      }
    }
    return true;
  };
  // The mask's own family decides the walk, so an IPv6 mask can count up to 128 bits.
  const bool ok = mask.is_v4() ? count(mask.to_v4().to_bytes()) : count(mask.to_v6().to_bytes());
  if (!ok) return std::nullopt;
  return prefix;
}
}  // namespace

Result<IpNet> Interface::convert(const SocketAddr& addr, const std::optional<SocketAddr>& mask) {
  const IpAddr ip = addr.address();
  if (!mask) return IpNet{ip, static_cast<uint8_t>(ip.is_v4() ? 32 : 128)};
  const auto prefix = prefix_of(mask->address());
  // A prefix above 32 for an IPv4 address can come only from an IPv6 mask; an IPv6 address with an
  // IPv4 mask gets at most 32 and is accepted.
  if (!prefix || (ip.is_v4() && *prefix > 32)) return std::unexpected(Error(Error::Kind::ErrInvalidMask));
  return IpNet{ip, static_cast<uint8_t>(*prefix)};
}

bool interfaces_have_ip(std::span<const Interface> interfaces, const IpAddr& ip) {
  const bool any4 = ip.is_v4() && ip.is_unspecified();
  const bool any6 = ip.is_v6() && ip.is_unspecified();
  for (const auto& iface : interfaces) {
    for (const auto& net : iface.addrs) {
      if (any4 && net.addr.is_v4()) return true;
      if (any6 && net.addr.is_v6()) return true;
      if (net.addr == ip) return true;
    }
  }
  return false;
}

std::vector<Interface> group_interfaces(const std::vector<InterfaceAddress>& listing) {
  std::vector<Interface> out;
  for (const auto& entry : listing) {
    auto net = Interface::convert(entry.addr, entry.mask);
    if (!net) continue;
    // Linear search by name; entries with the same name, including every empty-named entry of
    // list_host_interfaces, all land in one Interface.
    auto it = std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.name == entry.name; });
    // Appended at the end, so interfaces keep the order of first appearance and addresses the
    // listing's order.
    if (it == out.end()) it = out.insert(out.end(), Interface{entry.name, {}});
    it->addrs.push_back(*net);
  }
  return out;
}

Net::Net(std::optional<NetConfig> config) {
  if (config) {
    vnet_ = std::make_shared<vnet::VNet>(*config);
    return;
  }
  // A failed listing is dropped without a trace, leaving interfaces_ empty.
  if (auto listing = list_host_interfaces()) interfaces_ = group_interfaces(*listing);
}

Net::~Net() = default;

awaitable<std::vector<Interface>> Net::get_interfaces() {
  // The host list never changes after construction, so it is copied out without taking the lock.
  if (!vnet_) co_return interfaces_;
  // The lock is held across the awaited virtual call, so calls into the virtual network run one at
  // a time.
  auto guard = co_await vnet_mutex_.lock();
  co_return vnet_->interfaces();
}

awaitable<Result<std::shared_ptr<Conn>>> Net::bind(SocketAddr addr) {
  if (vnet_) {
    auto guard = co_await vnet_mutex_.lock();
    co_return co_await vnet_->bind(addr);
  }
  // The socket is opened on the executor of the awaiting coroutine.
  auto conn = HostUdpConn::bind(co_await asio::this_coro::executor, addr);
  if (!conn) co_return std::unexpected(std::move(conn.error()));
  co_return std::shared_ptr<Conn>(std::move(*conn));
}

namespace {

// A decimal port, an optional leading plus sign accepted.
std::optional<uint16_t> parse_port(std::string_view text) {
  // from_chars never accepts a sign, so a leading plus is stripped here; "70000" fails as out of
  // range for uint16_t and "80x" fails because the parse stops before the end.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return port;
}

}  // namespace

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The bracketed form needs "]:" right after the address: "[::1]" without a port, or
    // "[::1]x80", gives nullopt.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    boost::system::error_code ec;
    auto ip = asio::ip::make_address_v6(std::string(host), ec);
    auto p = parse_port(port);
    if (ec || !p) return std::nullopt;
    return SocketAddr(ip, *p);
  }
  // Splits at the first colon, so an unbracketed IPv6 text such as "::1:80" gets an empty host,
  // which fails the IPv4 parse.
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address_v4(std::string(host), ec);
  auto p = parse_port(port);
  if (ec || !p) return std::nullopt;
  return SocketAddr(ip, *p);
}

namespace {

using Lookup = std::expected<std::vector<IpAddr>, IoError>;

// The system resolver; blocking.
Lookup lookup_host(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // A datagram socket type so getaddrinfo reports each address once instead of once per socket
  // type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // With EAI_SYSTEM the cause is in errno; other codes get gai_strerror's text.
    if (rc == EAI_SYSTEM) return std::unexpected(IoError(std::error_code(errno, std::system_category())));
    return std::unexpected(
        IoError(IoKind::Other, std::string("failed to lookup address information: ") + ::gai_strerror(rc)));
  }
  std::vector<IpAddr> out;
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    // The reported length is checked before the cast so a short sockaddr is never read past its
    // end.
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b));
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.emplace_back(asio::ip::address_v6(b, sin6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(res);
  return out;
}

}  // namespace

awaitable<Result<SocketAddr>> Net::resolve_addr(bool use_ipv4, std::string address) {
  if (vnet_) {
    auto guard = co_await vnet_mutex_.lock();
    co_return co_await vnet_->resolve_addr(use_ipv4, address);
  }
  std::vector<SocketAddr> candidates;
  // Numeric text takes no blocking lookup.
  if (auto numeric = parse_socket_addr(address)) {
    candidates.push_back(*numeric);
  } else {
    // The last colon splits host from port: "stun.example.org:3478" gives host "stun.example.org"
    // and port 3478.
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) {
      co_return std::unexpected(Error::io(IoKind::InvalidInput, "invalid socket address"));
    }
    const auto port = parse_port(std::string_view(address).substr(colon + 1));
    if (!port) co_return std::unexpected(Error::io(IoKind::InvalidInput, "invalid port value"));
    // A named closure: g++ 12 mishandles a temporary closure with captures inside co_await.
    auto lookup = [host = address.substr(0, colon)] { return lookup_host(host); };
    // The lookup runs through run_blocking and is awaited there, so getaddrinfo does not block the
    // runtime thread.
    auto looked_up = co_await run_blocking(std::move(lookup));
    if (!looked_up) co_return std::unexpected(Error::io(std::move(looked_up.error())));
    for (const auto& ip : *looked_up) candidates.emplace_back(ip, *port);
  }
  for (const auto& c : candidates) {
    // The first candidate of the requested family, in resolver order, wins; a numeric address of
    // the other family fails.
    if (c.address().is_v4() == use_ipv4) co_return c;
  }
  co_return std::unexpected(Error::io(
      IoKind::Other, std::string("No available ") + (use_ipv4 ? "ipv4" : "ipv6") + " IP address found!"));
}

awaitable<std::set<IpAddr>> local_interfaces(Net& net, std::function<bool(std::string_view)> interface_filter,
                                             std::function<bool(const IpAddr&)> ip_filter,
                                             std::span<const NetworkType> network_types) {
  bool want4 = false, want6 = false;
  // Unspecified types request no family, so an empty or all-Unspecified span yields an empty set.
  for (auto t : network_types) {
    want4 = want4 || t == NetworkType::Udp4 || t == NetworkType::Tcp4;
    want6 = want6 || t == NetworkType::Udp6 || t == NetworkType::Tcp6;
  }
  std::set<IpAddr> out;
  for (const auto& iface : co_await net.get_interfaces()) {
    if (interface_filter && !interface_filter(iface.name)) continue;
    for (const auto& n : iface.addrs) {
      const IpAddr& ip = n.addr;
      // Loopback is skipped before either filter runs, so a filter cannot bring it back.
      if (ip.is_loopback()) continue;
      if (ip.is_v4() ? !want4 : !want6) continue;
      if (ip_filter && !ip_filter(ip)) continue;
      // The set drops duplicates: an address on two interfaces appears once, and the result is
      // ordered by address rather than by interface.
      out.insert(ip);
    }
  }
  co_return out;
}

}  // namespace util
