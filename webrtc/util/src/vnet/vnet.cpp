/*
 * Implements the virtual network. `VNetInternal` routes chunks written by connections either
 * straight to a loopback-bound connection or to the linked router. `VNet` binds connections, picks
 * free ports and resolves host:port strings. Both share `internal_mutex_`, which every `UDPConn`
 * also holds and which guards the connection map and the router link. A name lookup takes the
 * network's, then the router's, then the resolver's mutex, so a send, which only tries the
 * network's mutex, returns at once instead of waiting behind it.
 */
#include "util/src/vnet/vnet.hpp"

#include <algorithm>

#include "util/src/ascii.hpp"
#include "util/src/log.hpp"
#include "util/src/rand.hpp"
#include "util/src/vnet/detail/vnet_internal.hpp"

namespace util::vnet {

namespace {

const std::shared_ptr<spdlog::logger>& vnet_log() {
  static const auto log = log::get("webrtc_util::vnet::net");
  return log;
}

bool is_loopback(const IpAddr& ip) {
  if (ip.is_v4()) return ip.to_v4().to_bytes()[0] == 127;
  return ip.to_v6().is_loopback();
}

std::optional<IpAddr> parse_ip(std::string_view text) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return ip;
}

// An unsigned 16-bit decimal number, a leading plus sign accepted.
Result<uint16_t> parse_u16(std::string_view text) {
  using K = Error::ParseIntKind;
  if (text.empty()) return std::unexpected(Error::parse_int(K::Empty));
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(Error::parse_int(K::InvalidDigit));
  }
  // A 32-bit accumulator checked after each digit keeps the overflow test exact: "65535" passes,
  // "65536" fails on its last digit, and no value before the check exceeds 655359.
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(Error::parse_int(K::InvalidDigit));
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 0xffff) return std::unexpected(Error::parse_int(K::PosOverflow));
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

Result<void> detail::VNetInternal::write(std::unique_ptr<Chunk> chunk) {
  // Only UDP chunks to a loopback IP bypass the router.
  if (chunk->network() == "udp" && is_loopback(chunk->get_destination_ip())) {
    if (auto conn = conns_.find(chunk->destination_addr())) {
      // The chunk's text only for the line a drop logs (the chunk is handed over first).
      std::string text;
      // Formatted before `deliver` moves the chunk away, and only when debug output would print
      // it.
      if (vnet_log()->should_log(spdlog::level::debug)) text = chunk->to_string();
      if (!conn->deliver(std::move(chunk))) vnet_log()->debug("dropped {}: inbound queue full or closed", text);
    }
    // No bound connection is not an error: the chunk is dropped, as a datagram to an unbound port.
    return {};
  }
  if (!router_) return std::unexpected(Error(Error::Kind::ErrNoRouterLinked));
  router_->push(std::move(chunk));
  return {};
}

awaitable<void> detail::VNetInternal::on_closed(SocketAddr addr) {
  (void)conns_.remove(addr);
  co_return;
}

std::optional<IpAddr> detail::VNetInternal::determine_source_ip(IpAddr local_ip, IpAddr dest_ip) {
  // A bound IP is used as is; only an unspecified one is chosen here.
  if (!local_ip.is_unspecified()) return local_ip;
  if (is_loopback(dest_ip)) return asio::ip::make_address_v4("127.0.0.1");
  for (const auto& iface : interfaces_) {
    // Only eth0 supplies a source: its first address of the local IP's family. With eth0 empty, as
    // the constructor leaves it, the result is nullopt and the send fails with ErrLocAddr.
    if (iface.name != "eth0") continue;
    for (const auto& net : iface.addrs) {
      if (net.addr.is_v4() == local_ip.is_v4()) return net.addr;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

VNet::VNet(const NetConfig& config) {
  interfaces_.push_back(Interface{"lo0", {IpNet{asio::ip::make_address_v4("127.0.0.1"), 8}}});
  interfaces_.push_back(Interface{"eth0", {}});
  // Static IPs that fail to parse are skipped without error.
  for (const auto& text : config.static_ips) {
    if (auto ip = parse_ip(text)) static_ips_.push_back(*ip);
  }
  if (!config.static_ip.empty()) {
    if (auto ip = parse_ip(config.static_ip)) static_ips_.push_back(*ip);
  }
  // The internal state takes its own copy of the interface list.
  internal_ = std::make_shared<detail::VNetInternal>(interfaces_);
  internal_mutex_ = std::make_shared<sync::Mutex>();
}

awaitable<void> VNet::set_router(std::shared_ptr<Router> router) {
  auto guard = co_await internal_mutex_->lock();
  internal_->set_router(std::move(router));
}

awaitable<Result<std::shared_ptr<Conn>>> VNet::bind(SocketAddr addr) {
  if (!interfaces_have_ip(interfaces_, addr.address())) {
    co_return std::unexpected(Error(Error::Kind::ErrCantAssignRequestedAddr));
  }
  if (addr.port() == 0) {
    // Port 0 draws a free port from 5000..5999.
    auto port = co_await assign_port(addr.address(), kPortStart, kPortEnd);
    if (!port) co_return std::unexpected(std::move(port.error()));
    addr.port(*port);
  } else {
    // This check and the insert below take the mutex separately; `insert` repeats the collision
    // test, so a bind that races in between still fails.
    auto guard = co_await internal_mutex_->lock();
    if (internal_->conns().find(addr)) co_return std::unexpected(Error(Error::Kind::ErrAddressAlreadyInUse));
  }
  // The connection's drains are posted on the binding coroutine's executor.
  auto ex = co_await asio::this_coro::executor;
  auto conn = std::make_shared<UDPConn>(addr, internal_, internal_mutex_, ex);
  auto guard = co_await internal_mutex_->lock();
  if (auto r = internal_->conns().insert(conn); !r) co_return std::unexpected(std::move(r.error()));
  co_return std::shared_ptr<Conn>(std::move(conn));
}

awaitable<Result<uint16_t>> VNet::assign_port(IpAddr ip, uint16_t start, uint16_t end) {
  if (end < start) co_return std::unexpected(Error(Error::Kind::ErrEndPortLessThanStart));
  // Example: with 5000..5999, `space` is 1000; an offset of 700 tries 5700 to 5999, then 5000 to
  // 5699, each port once.
  const uint32_t space = uint32_t{end} + 1 - start;
  // Masked to 16 bits; `space` is at most 65,536.
  const uint32_t offset = (random_u32() & 0xffff) % space;
  for (uint32_t i = 0; i < space; ++i) {
    const auto port = static_cast<uint16_t>((offset + i) % space + start);
    // A free port is not reserved: the later `insert` in `bind` is what claims it.
    if (co_await allocate_local_addr(ip, port)) co_return port;
  }
  co_return std::unexpected(Error(Error::Kind::ErrPortSpaceExhausted));
}

awaitable<Result<void>> VNet::allocate_local_addr(IpAddr ip, uint16_t port) {
  std::vector<IpAddr> candidates;
  if (ip.is_unspecified()) {
    for (const auto& iface : interfaces_) {
      for (const auto& net : iface.addrs) {
        if (net.addr.is_v4() == ip.is_v4()) candidates.push_back(net.addr);
      }
    }
  } else if (interfaces_have_ip(interfaces_, ip)) {
    candidates.push_back(ip);
  }
  if (candidates.empty()) co_return std::unexpected(Error(Error::Kind::ErrBindFailed));
  for (const auto& c : candidates) {
    // The lock is taken per candidate and released at the end of each pass.
    auto guard = co_await internal_mutex_->lock();
    if (internal_->conns().find(SocketAddr(c, port))) co_return std::unexpected(Error(Error::Kind::ErrAddressAlreadyInUse));
  }
  co_return Result<void>{};
}

awaitable<Result<SocketAddr>> VNet::resolve_addr(bool use_ipv4, std::string_view address) {
  const auto colon = address.find(':');
  if (colon == std::string_view::npos) co_return std::unexpected(Error(Error::Kind::ErrAddrNotUdpAddr));
  const std::string_view host = address.substr(0, colon);
  const std::string_view port_text = address.substr(colon + 1);

  IpAddr ip;
  if (auto numeric = parse_ip(host)) {
    ip = *numeric;
  } else {
    // Lowercased before both the localhost test and the resolver lookup.
    const std::string name = ascii_lower(host);
    if (name == "localhost") {
      ip = use_ipv4 ? IpAddr(asio::ip::address_v4::loopback()) : IpAddr(asio::ip::address_v6::loopback());
    } else {
      // The guards stay held, in network, router, resolver order, through the lookup, which also
      // locks each parent resolver.
      auto guard = co_await internal_mutex_->lock();
      auto router = internal_->router();
      if (!router) co_return std::unexpected(Error(Error::Kind::ErrNoRouterLinked));
      auto router_guard = co_await router->mutex().lock();
      auto resolver = router->resolver();
      auto resolver_guard = co_await resolver->mutex().lock();
      auto found = co_await resolver->lookup(name);
      if (!found) co_return std::unexpected(Error(Error::Kind::ErrNotFound));
      ip = *found;
    }
  }
  // The port is parsed after the host, so a bad host is reported before a bad port.
  auto port = parse_u16(port_text);
  if (!port) co_return std::unexpected(std::move(port.error()));
  if (ip.is_v4() == use_ipv4) co_return SocketAddr(ip, *port);
  co_return std::unexpected(
      Error::other(std::string("No available ") + (use_ipv4 ? "ipv4" : "ipv6") + " IP address found!"));
}

}  // namespace util::vnet
