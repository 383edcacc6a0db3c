/*
 * Keeps the virtual network's UDP bindings grouped by port, each port's list in insertion order.
 * It applies one rule for an unspecified IP: such an address collides with, and matches, every
 * connection on its port. `insert`, `find` and `remove` each look up the port first and then
 * compare IPs; `len` sums the lists.
 */
#include "util/src/vnet/conn_map.hpp"

namespace util::vnet {

Result<void> UdpConnMap::insert(std::shared_ptr<UDPConn> conn) {
  const SocketAddr a = conn->local();
  auto it = ports_.find(a.port());
  if (it != ports_.end()) {
    if (a.address().is_unspecified()) return std::unexpected(Error(Error::Kind::ErrAddressAlreadyInUse));
    for (const auto& c : it->second) {
      const IpAddr ip = c->local().address();
      if (ip.is_unspecified() || ip == a.address()) return std::unexpected(Error(Error::Kind::ErrAddressAlreadyInUse));
    }
  }
  ports_[a.port()].push_back(std::move(conn));
  return {};
}

std::shared_ptr<UDPConn> UdpConnMap::find(const SocketAddr& addr) const {
  auto it = ports_.find(addr.port());
  if (it == ports_.end()) return nullptr;
  // A port's entry always has a non-empty list, so `front` is valid.
  if (addr.address().is_unspecified()) return it->second.front();
  for (const auto& c : it->second) {
    const IpAddr ip = c->local().address();
    if (ip.is_unspecified() || ip == addr.address()) return c;
  }
  return nullptr;
}

Result<void> UdpConnMap::remove(const SocketAddr& addr) {
  auto it = ports_.find(addr.port());
  if (it == ports_.end()) return std::unexpected(Error(Error::Kind::ErrNoSuchUdpConn));
  std::vector<std::shared_ptr<UDPConn>> kept;
  // For an unspecified IP, `kept` stays empty and the whole port is erased.
  if (!addr.address().is_unspecified()) {
    for (const auto& c : it->second) {
      const IpAddr ip = c->local().address();
      // Returning before any change leaves the map as it was.
      if (ip.is_unspecified()) return std::unexpected(Error(Error::Kind::ErrCannotRemoveUnspecifiedIp));
      if (ip != addr.address()) kept.push_back(c);
    }
  }
  if (kept.empty()) {
    ports_.erase(it);
  } else {
    // Some connections on other IPs remain, so the port keeps its entry.
    it->second = std::move(kept);
  }
  return {};
}

size_t UdpConnMap::len() const {
  size_t n = 0;
  for (const auto& [port, conns] : ports_) n += conns.size();
  return n;
}

}  // namespace util::vnet
