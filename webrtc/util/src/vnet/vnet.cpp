#include "util/src/vnet/vnet.hpp"

namespace util::vnet {

VNet::VNet(const NetConfig& config) {
  interfaces_.push_back(Interface{"lo0", {IpNet{asio::ip::make_address("127.0.0.1"), 8}}});
  interfaces_.push_back(Interface{"eth0", {}});
}

awaitable<Result<std::shared_ptr<Conn>>> VNet::bind(SocketAddr) {
  co_return std::unexpected(Error(Error::Kind::ErrVnetDisabled));
}

awaitable<Result<SocketAddr>> VNet::resolve_addr(bool, std::string_view) {
  co_return std::unexpected(Error(Error::Kind::ErrVnetDisabled));
}

}  // namespace util::vnet
