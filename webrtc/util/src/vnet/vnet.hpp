// The virtual network: an in-process network that a network handle can use in place of the host.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "util/src/net.hpp"

namespace util::vnet {

class VNet {
 public:
  explicit VNet(const NetConfig& config);
  const std::vector<Interface>& interfaces() const { return interfaces_; }
  const std::vector<IpAddr>& static_ips() const { return static_ips_; }

  awaitable<Result<std::shared_ptr<Conn>>> bind(SocketAddr addr);
  awaitable<Result<SocketAddr>> resolve_addr(bool use_ipv4, std::string_view address);

 private:
  std::vector<Interface> interfaces_;
  std::vector<IpAddr> static_ips_;
};

}  // namespace util::vnet
