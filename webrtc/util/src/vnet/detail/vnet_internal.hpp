// The virtual network's state shared with its connections.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "util/src/net.hpp"
#include "util/src/vnet/conn.hpp"
#include "util/src/vnet/conn_map.hpp"
#include "util/src/vnet/router.hpp"

namespace util::vnet::detail {

// The network's state shared with its connections (their observer); used under `mutex()`.
class VNetInternal final : public ConnObserver {
 public:
  explicit VNetInternal(std::vector<Interface> interfaces) : interfaces_(std::move(interfaces)) {}

  // Loopback chunks go to the bound connection: a full or closed inbound queue, or no
  // connection, drops the chunk. Others go to the router: ErrNoRouterLinked without one. The
  // router's mutex is not taken: its other holder (a name lookup) holds ours too.
  Result<void> write(std::unique_ptr<Chunk> chunk) override;
  awaitable<void> on_closed(SocketAddr addr) override;
  std::optional<IpAddr> determine_source_ip(IpAddr local_ip, IpAddr dest_ip) override;

  UdpConnMap& conns() { return conns_; }
  const std::shared_ptr<Router>& router() const { return router_; }
  void set_router(std::shared_ptr<Router> router) { router_ = std::move(router); }

 private:
  std::vector<Interface> interfaces_;
  std::shared_ptr<Router> router_;
  UdpConnMap conns_;
};

}  // namespace util::vnet::detail
