// The virtual network: an in-process network that a network handle can use in place of the host.
// Its interfaces are "lo0" (127.0.0.1/8) and "eth0" (no address). A chunk for a loopback address
// goes straight to the connection bound there; any other chunk goes to the linked router, if any.
//
// The connection map keeps every bound connection alive until it is closed: close them.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "util/src/net.hpp"
#include "util/src/vnet/conn.hpp"
#include "util/src/vnet/conn_map.hpp"
#include "util/src/vnet/router.hpp"

namespace util::vnet {

namespace detail {
class VNetInternal;
}

class VNet {
 public:
  static constexpr uint16_t kPortStart = 5000;
  static constexpr uint16_t kPortEnd = 5999;

  explicit VNet(const NetConfig& config);
  const std::vector<Interface>& interfaces() const { return interfaces_; }
  const std::vector<IpAddr>& static_ips() const { return static_ips_; }

  // Binds a virtual UDP connection (port 0: a free port of 5000..5999).
  awaitable<Result<std::shared_ptr<Conn>>> bind(SocketAddr addr);
  // "host:port", split at the first colon; "localhost" and numeric hosts without a router,
  // other names through the router's resolver.
  awaitable<Result<SocketAddr>> resolve_addr(bool use_ipv4, std::string_view address);

  // Links a router to the network (chunks for non-loopback addresses and names go to it).
  awaitable<void> set_router(std::shared_ptr<Router> router);

 private:
  awaitable<Result<uint16_t>> assign_port(IpAddr ip, uint16_t start, uint16_t end);
  awaitable<Result<void>> allocate_local_addr(IpAddr ip, uint16_t port);

  std::vector<Interface> interfaces_;
  std::vector<IpAddr> static_ips_;
  std::shared_ptr<detail::VNetInternal> internal_;
  std::shared_ptr<sync::Mutex> internal_mutex_;
};

}  // namespace util::vnet
