// The network handle: the machine's interfaces and sockets, or a virtual network in the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/src/conn.hpp"
#include "util/src/error.hpp"
#include "util/src/sync/notify.hpp"

namespace util {

namespace vnet {
class VNet;
}

// The network type of an ICE candidate or listener, as one byte on the wire of the agent.
enum class NetworkType : uint8_t { Unspecified = 0, Udp4 = 1, Udp6 = 2, Tcp4 = 3, Tcp6 = 4 };
NetworkType network_type_from_byte(uint8_t b);
// "udp4", "udp6", "tcp4", "tcp6" or "unspecified".
std::string_view to_string(NetworkType t);

// An IP network in prefix form. The address keeps its host bits (127.0.0.1/8 stays 127.0.0.1).
struct IpNet {
  IpAddr addr;
  uint8_t prefix = 0;
  bool operator==(const IpNet&) const = default;
  std::string to_string() const;  // "127.0.0.1/8"
};

// A network interface as a handle sees it: a name and its networks in the order they were added.
struct Interface {
  std::string name;
  std::vector<IpNet> addrs;
  bool operator==(const Interface&) const = default;

  // The network of an address and an optional mask: without a mask a host prefix (/32, /128);
  // with one, the mask's leading one bits. A mask with a one after a zero, or a prefix longer
  // than 32 for an IPv4 address, fails with `ErrInvalidMask`.
  static Result<IpNet> convert(const SocketAddr& addr, const std::optional<SocketAddr>& mask);
};

enum class AddressFamily : uint8_t { Ipv4, Ipv6 };

// One entry of the host interface listing. The listing leaves `name` empty and `mask` unset.
struct InterfaceAddress {
  std::string name;
  AddressFamily family = AddressFamily::Ipv4;
  SocketAddr addr;  // port 0; an IPv6 link-local address carries its interface as scope id
  std::optional<SocketAddr> mask;
};

// The unicast addresses of the machine, interface by interface in index order. Deprecated IPv6
// addresses are left out; loopback and link-local addresses are listed. Blocking (netlink).
std::expected<std::vector<InterfaceAddress>, IoError> list_host_interfaces();

// Whether any network of the interfaces has the address. 0.0.0.0 (::) matches any IPv4 (IPv6)
// address.
bool interfaces_have_ip(std::span<const Interface> interfaces, const IpAddr& ip);

// What makes a handle virtual: the static addresses of the virtual network.
struct NetConfig {
  std::vector<std::string> static_ips;
  std::string static_ip;
};

// The network handle. Holders share one through std::shared_ptr; the variant is fixed when it
// is made: host (the machine's interfaces, listed once, and the system's sockets and resolver)
// or virtual (an in-process network, see vnet/).
class Net {
 public:
  // A host handle, or a virtual one when a configuration is given. Never fails: a failing
  // interface listing gives a host handle without interfaces.
  explicit Net(std::optional<NetConfig> config = std::nullopt);
  // A host handle over the given interfaces instead of the machine's listing.
  explicit Net(std::vector<Interface> interfaces) : interfaces_(std::move(interfaces)) {}
  ~Net();
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  bool is_virtual() const { return vnet_ != nullptr; }

  // A copy of the handle's interfaces.
  awaitable<std::vector<Interface>> get_interfaces();

  // Opens a UDP connection on the local address (port 0: one is chosen).
  awaitable<Result<std::shared_ptr<Conn>>> bind(SocketAddr addr);

  // Resolves "host:port" ("[v6]:port" for a numeric IPv6 address) to the first address of the
  // requested family. Numeric addresses are taken as they are; names go to the system resolver,
  // off the runtime thread.
  awaitable<Result<SocketAddr>> resolve_addr(bool use_ipv4, std::string address);

  // The virtual network (null for a host handle), for tests and for linking a router.
  const std::shared_ptr<vnet::VNet>& vnet() const { return vnet_; }

 private:
  std::vector<Interface> interfaces_;  // host variant
  std::shared_ptr<vnet::VNet> vnet_;   // virtual variant
  sync::Mutex vnet_mutex_;
};

// The addresses on which host candidates are gathered: every address of the handle's interfaces
// that is not loopback, is of a requested family (udp4/tcp4: IPv4, udp6/tcp6: IPv6) and passes
// both filters (an unset filter passes everything).
awaitable<std::set<IpAddr>> local_interfaces(Net& net,
                                             std::function<bool(std::string_view)> interface_filter,
                                             std::function<bool(const IpAddr&)> ip_filter,
                                             std::span<const NetworkType> network_types);

// A numeric socket address: "1.2.3.4:80" or "[::1]:80" (a numeric scope id may follow a "%"
// inside the brackets); the port is decimal, a leading plus sign accepted.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

// Builds the host handle's interfaces from a listing: entries grouped by name in order of first
// appearance, entries that do not convert left out.
std::vector<Interface> group_interfaces(const std::vector<InterfaceAddress>& listing);

}  // namespace util
