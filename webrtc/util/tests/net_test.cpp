/*
 * Tests util's network helpers: Interface::convert turning a mask into a prefix, group_interfaces
 * and interfaces_have_ip on a fixed listing, local_interfaces filtering by network type, name and
 * address, network type names, and the host Net's bind and resolve_addr. in_new_netns builds a
 * veth pair in a fresh network namespace so list_host_interfaces can be checked on real
 * interfaces, skipping where that is impossible. A last test checks run_blocking runs its function
 * off the runtime thread and can be abandoned.
 */
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "util/src/blocking.hpp"
#include "util/src/host_udp_conn.hpp"
#include "util/src/net.hpp"
#include "util/testkit/testkit.hpp"

using util::awaitable;
using util::Error;
using util::Interface;
using util::IpAddr;
using util::IpNet;
using util::NetworkType;
using util::SocketAddr;
namespace asio = boost::asio;

namespace {

IpAddr ip(const char* s) { return asio::ip::make_address(s); }
// Both addresses and masks are passed as SocketAddr, with port 0 unless given.
SocketAddr sa(const char* s, uint16_t port = 0) { return SocketAddr(ip(s), port); }

TEST(Interface, ConvertGivesThePrefixOfTheMask) {
  struct Case {
    const char* addr;
    const char* mask;  // nullptr: none
    int prefix;        // -1: ErrInvalidMask
  };
  const Case cases[] = {
      {"192.168.1.20", nullptr, 32},
      {"fe80::1", nullptr, 128},
      {"10.1.2.3", "255.255.255.0", 24},
      {"10.1.2.3", "0.0.0.0", 0},
      {"10.1.2.3", "255.0.255.0", -1},        // a one after a zero
      {"10.1.2.3", "ffff:ffff:ffff:ffff::", -1},  // 64 bits for an IPv4 address
      {"2001:db8::1", "ffff:ffff:ffff:ffff::", 64},
      {"2001:db8::1", "255.255.0.0", 16},  // a mask of the other family
      {"2001:db8::1", "ffff:0:ffff::", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.addr) + " mask " + (c.mask ? c.mask : "none"));
    std::optional<SocketAddr> mask;
    if (c.mask) mask = sa(c.mask);
    auto r = Interface::convert(sa(c.addr), mask);
    if (c.prefix < 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), Error::Kind::ErrInvalidMask);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->addr, ip(c.addr));
      EXPECT_EQ(r->prefix, c.prefix);
    }
  }
}

// Four unnamed entries without masks, in this order, each with the family of its address.
std::vector<util::InterfaceAddress> example_listing() {
  std::vector<util::InterfaceAddress> l;
  for (const char* a : {"192.168.1.20", "fe80::1", "127.0.0.1", "::1"}) {
    l.push_back({"", ip(a).is_v4() ? util::AddressFamily::Ipv4 : util::AddressFamily::Ipv6, sa(a), std::nullopt});
  }
  return l;
}

TEST(Net, HostHandleGroupsTheListingIntoOneUnnamedInterface) {
  // Unnamed entries collapse into one interface named "", each address with its full-width prefix
  // in listing order; an empty listing gives no interfaces.
  auto ifaces = util::group_interfaces(example_listing());
  ASSERT_EQ(ifaces.size(), 1u);
  EXPECT_EQ(ifaces[0].name, "");
  std::vector<std::string> nets;
  for (const auto& n : ifaces[0].addrs) nets.push_back(n.to_string());
  EXPECT_EQ(nets, (std::vector<std::string>{"192.168.1.20/32", "fe80::1/128", "127.0.0.1/32", "::1/128"}));
  EXPECT_TRUE(util::group_interfaces({}).empty());
}

TEST(Net, InterfacesHaveIp) {
  const std::vector<Interface> v4_only{{"a", {{ip("10.0.0.1"), 24}}}};
  const auto both = util::group_interfaces(example_listing());
  struct Case {
    const std::vector<Interface>* ifaces;
    const char* ip;
    bool want;
  };
  const std::vector<Interface> none;
  const Case cases[] = {
      {&v4_only, "0.0.0.0", true}, {&v4_only, "::", false},       {&v4_only, "10.0.0.1", true},
      {&v4_only, "10.0.0.2", false}, {&both, "::", true},         {&both, "fe80::1", true},
      {&both, "::ffff:10.0.0.1", false}, {&none, "0.0.0.0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(util::interfaces_have_ip(*c.ifaces, ip(c.ip)), c.want);
  }
}

TEST(Net, LocalInterfacesKeepsRequestedFamiliesWithoutLoopback) {
  asio::io_context io;
  // A Net given this fixed interface list.
  util::Net net(util::group_interfaces(example_listing()));
  using S = std::set<IpAddr>;
  struct Case {
    std::vector<NetworkType> types;
    bool refuse_unnamed;
    S want;
  };
  // Loopback addresses never appear; UDP and TCP types select a family alike; Unspecified or no
  // types yield nothing; and refusing unnamed interfaces removes all, since the only interface is
  // named "".
  const Case cases[] = {
      {{NetworkType::Udp4, NetworkType::Udp6}, false, S{ip("192.168.1.20"), ip("fe80::1")}},
      {{NetworkType::Udp4}, false, S{ip("192.168.1.20")}},
      {{NetworkType::Tcp6}, false, S{ip("fe80::1")}},
      {{NetworkType::Udp4, NetworkType::Tcp4}, false, S{ip("192.168.1.20")}},
      {{NetworkType::Unspecified}, false, S{}},
      {{}, false, S{}},
      {{NetworkType::Udp4, NetworkType::Udp6}, true, S{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.types.size()));
    std::function<bool(std::string_view)> filter;
    // The interface filter gets the interface's name and drops the interface when it returns
    // false.
    if (c.refuse_unnamed) filter = [](std::string_view name) { return !name.empty(); };
    auto got = testkit::run(io, util::local_interfaces(net, filter, nullptr, c.types));
    EXPECT_EQ(got, c.want);
  }
  // The third argument filters single addresses; keeping only IPv6 leaves fe80::1.
  auto filtered = testkit::run(io, util::local_interfaces(net, nullptr, [](const IpAddr& a) { return a.is_v6(); },
                                                          std::vector{NetworkType::Udp4, NetworkType::Udp6}));
  EXPECT_EQ(filtered, S{ip("fe80::1")});
}

TEST(Net, NetworkTypeTexts) {
  EXPECT_EQ(util::to_string(util::network_type_from_byte(1)), "udp4");
  EXPECT_EQ(util::to_string(util::network_type_from_byte(2)), "udp6");
  EXPECT_EQ(util::to_string(util::network_type_from_byte(3)), "tcp4");
  EXPECT_EQ(util::to_string(util::network_type_from_byte(4)), "tcp6");
  // 0 and the out-of-range 9 both map to unspecified.
  EXPECT_EQ(util::to_string(util::network_type_from_byte(0)), "unspecified");
  EXPECT_EQ(util::to_string(util::network_type_from_byte(9)), "unspecified");
}

TEST(Net, HostBindOpensASocketOnTheAddress) {
  asio::io_context io;
  util::Net net;
  EXPECT_FALSE(net.is_virtual());
  testkit::run(io, [&]() -> awaitable<void> {
    auto conn = co_await net.bind(sa("0.0.0.0"));
    EXPECT_TRUE(conn.has_value());
    if (conn) {
      // Port 0 asks the system for a port, so a nonzero one shows the socket was really bound.
      EXPECT_NE((*conn)->local_addr()->port(), 0);
      EXPECT_NE(dynamic_cast<util::HostUdpConn*>((*conn)->as_any()), nullptr);
    }
    // An address that no interface holds (TEST-NET-1).
    auto foreign = co_await net.bind(sa("192.0.2.1"));
    // Binding an address no interface holds fails as an Io error.
    EXPECT_FALSE(foreign.has_value());
    if (!foreign) {
      EXPECT_EQ(foreign.error().kind(), Error::Kind::Io);
    }
  });
}

TEST(Net, HostResolveAddr) {
  asio::io_context io;
  util::Net net;
  struct Case {
    bool use_ipv4;
    const char* text;
    const char* want_addr;  // nullptr: failure with want_message
    const char* want_message;
  };
  // use_ipv4 selects the family, so a literal of the other one fails with the "No available"
  // message; "+80" parses as 80, a missing port is an invalid socket address, and a port above
  // 65535 or a service name is an invalid port value.
  const Case cases[] = {
      {true, "127.0.0.1:3478", "127.0.0.1:3478", nullptr},
      {false, "127.0.0.1:3478", nullptr, "io error: No available ipv6 IP address found!"},
      {false, "[::1]:3478", "[::1]:3478", nullptr},
      {true, "[::1]:3478", nullptr, "io error: No available ipv4 IP address found!"},
      {true, "127.0.0.1:+80", "127.0.0.1:80", nullptr},
      {true, "localhost:80", "127.0.0.1:80", nullptr},  // /etc/hosts, through the system resolver
      {true, "127.0.0.1", nullptr, "io error: invalid socket address"},
      {true, "localhost:99999", nullptr, "io error: invalid port value"},
      {true, "localhost:http", nullptr, "io error: invalid port value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = testkit::run(io, net.resolve_addr(c.use_ipv4, c.text));
    if (c.want_addr) {
      ASSERT_TRUE(r) << r.error().message();
      std::ostringstream os;
      // Compared through stream output, which brackets IPv6 addresses, as in [::1]:3478.
      os << *r;
      EXPECT_EQ(os.str(), c.want_addr);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), Error::Kind::Io);
      EXPECT_EQ(r.error().message(), c.want_message);
    }
  }
}

// Runs `f` on a thread of its own in a fresh network namespace built by `setup` (shell commands).
// Returns false when namespaces cannot be made here.
bool in_new_netns(const std::string& setup, const std::function<void()>& f, std::string* why) {
  // Creating a network namespace needs root, so without it the caller skips.
  if (geteuid() != 0) {
    *why = "needs root to create a network namespace";
    return false;
  }
  if (std::system("command -v ip >/dev/null 2>&1") != 0) {
    *why = "the ip command (iproute2) is not installed";
    return false;
  }
  bool ok = false;
  // The namespace lives on its own thread, so the test's main thread keeps the original network;
  // why is written there and read only after join.
  std::thread t([&] {
    // A network namespace belongs to the thread that makes it; commands it starts inherit it.
    if (unshare(CLONE_NEWNET) != 0) {
      *why = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
      return;
    }
    if (std::system(setup.c_str()) != 0) {
      *why = "setting up the namespace failed: " + setup;
      return;
    }
    // ok is set before f runs, so true means f was called; a failed unshare or setup leaves it
    // false.
    ok = true;
    f();
  });
  t.join();
  return ok;
}

TEST(Net, HostListingInANamespaceLeavesDeprecatedAddressesOut) {
  // Brings up loopback and a veth pair and puts an IPv4 and two IPv6 addresses on fl0; nodad makes
  // the IPv6 ones usable at once, and preferred_lft 0 marks 2001:db8:55::2 deprecated.
  const std::string setup =
      "set -e; ip link set lo up; ip link add fl0 type veth peer name fl1;"
      "ip addr add 10.55.0.1/24 dev fl0;"
      "ip -6 addr add 2001:db8:55::1/64 dev fl0 nodad;"
      "ip -6 addr add 2001:db8:55::2/64 dev fl0 nodad preferred_lft 0;"
      "ip link set fl0 up; ip link set fl1 up";
  std::vector<util::InterfaceAddress> listing;
  std::unique_ptr<util::Net> net;
  std::optional<util::IoError> failure;
  unsigned fl0 = 0, fl1 = 0;
  std::string why;
  const bool ran = in_new_netns(
      setup,
      [&] {
        // Everything that must see the namespace happens here: the listing, the Net, which is used
        // after the thread ends, and the veth interface indexes.
        auto l = util::list_host_interfaces();
        if (!l) failure = l.error();
        else listing = *l;
        net = std::make_unique<util::Net>();
        fl0 = if_nametoindex("fl0");
        fl1 = if_nametoindex("fl1");
      },
      &why);
  if (!ran) GTEST_SKIP() << "network namespaces not available: " << why;
  // failure->message() is evaluated only when the assertion fails, so it never reads an empty
  // optional.
  ASSERT_FALSE(failure) << failure->message();

  std::vector<IpAddr> addrs;
  for (const auto& e : listing) {
    // Host listings carry no names, ports or masks, and each entry's family agrees with its
    // address.
    EXPECT_EQ(e.name, "");
    EXPECT_EQ(e.addr.port(), 0);
    EXPECT_FALSE(e.mask);
    EXPECT_EQ(e.family == util::AddressFamily::Ipv4, e.addr.address().is_v4());
    const auto a = e.addr.address();
    // IPv6 link-local addresses on the veth pair must carry fl0's or fl1's index as scope id;
    // other IPv6 addresses have scope 0.
    if (a.is_v6() && a.to_v6().is_link_local()) {
      // Link-local addresses carry their interface.
      const auto scope = a.to_v6().scope_id();
      EXPECT_TRUE(scope == fl0 || scope == fl1) << a.to_string();
    } else if (a.is_v6()) {
      EXPECT_EQ(a.to_v6().scope_id(), 0u) << a.to_string();
    }
    addrs.push_back(a);
  }
  auto has = [&](const char* s) { return std::find(addrs.begin(), addrs.end(), ip(s)) != addrs.end(); };
  EXPECT_TRUE(has("127.0.0.1"));
  EXPECT_TRUE(has("::1"));
  EXPECT_TRUE(has("10.55.0.1"));
  EXPECT_TRUE(has("2001:db8:55::1"));
  EXPECT_FALSE(has("2001:db8:55::2")) << "deprecated address listed";
  // Loopback first: interfaces come in index order.
  ASSERT_FALSE(addrs.empty());
  EXPECT_EQ(addrs[0], ip("127.0.0.1"));

  asio::io_context io;
  auto local = testkit::run(io, util::local_interfaces(*net, nullptr, nullptr,
                                                       std::vector{NetworkType::Udp4, NetworkType::Udp6}));
  // The Net made in the namespace still holds its addresses: its own IPv4 and IPv6 are present,
  // while the deprecated one and loopback are left out.
  EXPECT_TRUE(local.contains(ip("10.55.0.1")));
  EXPECT_TRUE(local.contains(ip("2001:db8:55::1")));
  EXPECT_FALSE(local.contains(ip("2001:db8:55::2")));
  EXPECT_FALSE(local.contains(ip("127.0.0.1")));
  EXPECT_FALSE(local.contains(ip("::1")));
}

}  // namespace

namespace {

TEST(RunBlocking, RunsOffTheRuntimeThreadAndCanBeAbandoned) {
  using namespace boost::asio::experimental::awaitable_operators;
  using namespace std::chrono_literals;
  asio::io_context io;
  const auto runtime_thread = std::this_thread::get_id();
  auto where = testkit::run(io, [&]() -> awaitable<std::thread::id> {
    auto fn = [] { return std::this_thread::get_id(); };
    co_return co_await util::run_blocking(std::move(fn));
  });
  // The function ran on a thread other than the one driving io.
  EXPECT_NE(where, runtime_thread);

  // A wait that loses a race ends at once, while the call goes on in the background.
  std::promise<void> release;
  // A shared future is copied into the lambda, so the call can wait on it after the coroutine that
  // started it has ended.
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  auto winner = testkit::run(io, [&]() -> awaitable<size_t> {
    auto slow = [&finished, released] {
      released.wait();
      finished = true;
      return 1;
    };
    // The sleep ends first while slow is blocked, so the race yields index 1.
    auto r = co_await (util::run_blocking(std::move(slow)) || util::system_clock()->sleep(5ms));
    co_return r.index();
  });
  EXPECT_EQ(winner, 1u);
  // The blocking call is still running, held by the unreleased promise.
  EXPECT_FALSE(finished);
  release.set_value();
  // run returned when its work ran out, so io must be restarted before it can run the late
  // completion of the released call.
  io.restart();
  io.run();  // the late result is dropped once the call ends
  EXPECT_TRUE(finished);
}

}  // namespace
