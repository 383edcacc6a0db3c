// The virtual network's UDP connections by local port.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "util/src/vnet/conn.hpp"

namespace util::vnet {

// Port → the connections bound on it, in the order they were added. A port has an entry only
// while its list is not empty. The map holds its connections until they are deleted (closed).
class UdpConnMap {
 public:
  // ErrAddressAlreadyInUse when the address collides with a connection on the same port (an
  // unspecified IP collides with every one).
  Result<void> insert(std::shared_ptr<UDPConn> conn);
  // The connection that receives for the address: with an unspecified IP the port's first one,
  // otherwise the first bound to that IP or to the unspecified IP.
  std::shared_ptr<UDPConn> find(const SocketAddr& addr) const;
  // Removes the address's connections (every one on the port for an unspecified IP).
  // ErrNoSuchUdpConn, or ErrCannotRemoveUnspecifiedIp (the map stays as it was).
  Result<void> remove(const SocketAddr& addr);
  size_t len() const;

 private:
  std::map<uint16_t, std::vector<std::shared_ptr<UDPConn>>> ports_;
};

}  // namespace util::vnet
