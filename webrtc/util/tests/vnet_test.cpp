/*
 * Tests the virtual network: a Net built from a config, UDP connections bound through its
 * connection map, loopback delivery, send results and errors, queue limits, name resolution
 * through a linked router, and chunk tags and formatting. The VNetTest fixture owns one io_context
 * with a virtual clock and a Net. Its bind records each opened connection so TearDown can close
 * it. Tests either drive a coroutine to completion with run, or start it with testkit::spawn and
 * call clock->settle() to see whether it is still pending.
 */
#include "util/src/vnet/chunk.hpp"
#include "util/src/vnet/vnet.hpp"
#include "util/testkit/recording_sink.hpp"
#include "util/testkit/testkit.hpp"

using util::awaitable;
using util::Error;
using util::IpAddr;
using util::SocketAddr;
using Kind = util::Error::Kind;
namespace asio = boost::asio;
namespace vnet = util::vnet;

namespace vnet_test {
namespace {

// Builds a socket address from text; make_address without an error_code throws on text it cannot
// parse, so only literal, valid IPs go here.
SocketAddr sa(const char* ip, uint16_t port) { return SocketAddr(asio::ip::make_address(ip), port); }
// Copies the characters of the view into a byte vector, with no terminator, so "abc" is 3 bytes.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct VNetTest : ::testing::Test {
  asio::io_context io;
  // Shares the fixture's io_context; tests call settle() on it to let posted handlers and spawned
  // tasks run before they check what finished.
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>(io);
  util::Net net{util::NetConfig{{"10.0.0.1", "not an address"}, ""}};
  // Filled only by the fixture's bind, and only with successful binds.
  std::vector<std::shared_ptr<util::Conn>> opened;

  // The map keeps connections alive until they are closed.
  void TearDown() override {
    // A connection may already be closed by its test, for example in
    // CloseKeepsQueuedChunksThenAborts, so the close result is ignored.
    for (auto& c : opened) {
      testkit::run(io, [c]() -> awaitable<bool> {
        (void)co_await c->close();
        co_return true;
      });
    }
  }
  // Runs the network's bind to completion; a failed bind opens nothing and is not recorded for
  // TearDown.
  util::Result<std::shared_ptr<util::Conn>> bind(SocketAddr a) {
    auto r = testkit::run(io, net.bind(a));
    if (r) opened.push_back(*r);
    return r;
  }
  // Drives the awaitable on the fixture's io_context until it completes and returns its value.
  template <class T>
  T run(awaitable<T> t) {
    return testkit::run(io, std::move(t));
  }
};

TEST_F(VNetTest, ConfigurationGivesStaticIpsAndTheTwoInterfaces) {
  EXPECT_TRUE(net.is_virtual());
  EXPECT_EQ(net.vnet()->static_ips(), std::vector<IpAddr>{asio::ip::make_address("10.0.0.1")});
  auto ifaces = run(net.get_interfaces());
  ASSERT_EQ(ifaces.size(), 2u);
  EXPECT_EQ(ifaces[0].name, "lo0");
  ASSERT_EQ(ifaces[0].addrs.size(), 1u);
  EXPECT_EQ(ifaces[0].addrs[0].to_string(), "127.0.0.1/8");
  EXPECT_EQ(ifaces[1].name, "eth0");
  EXPECT_TRUE(ifaces[1].addrs.empty());
  // A lone IP in the second config field also becomes a static IP.
  util::Net with_static_ip{util::NetConfig{{}, "10.0.0.2"}};
  EXPECT_EQ(with_static_ip.vnet()->static_ips(), std::vector<IpAddr>{asio::ip::make_address("10.0.0.2")});
}

TEST_F(VNetTest, Bind) {
  auto a = bind(sa("127.0.0.1", 0));
  ASSERT_TRUE(a);
  const auto port = (*a)->local_addr()->port();
  // Port 0 picks a free port in 5000 to 5999.
  EXPECT_GE(port, 5000);
  EXPECT_LE(port, 5999);
  EXPECT_NE(dynamic_cast<vnet::UDPConn*>((*a)->as_any()), nullptr);
  struct Case {
    SocketAddr addr;
    std::optional<Kind> want;
  };
  const Case cases[] = {
      {*(*a)->local_addr(), Kind::ErrAddressAlreadyInUse},
      {sa("10.0.0.5", 0), Kind::ErrCantAssignRequestedAddr},
      {sa("10.0.0.5", 7000), Kind::ErrCantAssignRequestedAddr},
      {sa("::", 0), Kind::ErrCantAssignRequestedAddr},  // no IPv6 address at all
      {sa("::", 7000), Kind::ErrCantAssignRequestedAddr},
      {sa("0.0.0.0", 0), std::nullopt},
      {sa("0.0.0.0", port), Kind::ErrAddressAlreadyInUse},  // 127.0.0.1 holds the port
      {sa("127.0.0.1", 6000), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.addr.address().to_string() + ":" + std::to_string(c.addr.port())));
    auto r = bind(c.addr);
    if (c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.want);
    } else {
      EXPECT_TRUE(r);
    }
  }
}

TEST_F(VNetTest, LoopbackDatagramsReachTheBoundConnection) {
  auto a = *bind(sa("127.0.0.1", 5000));
  auto b = *bind(sa("127.0.0.1", 0));
  EXPECT_EQ(run(b->send_to(bytes("abc"), sa("127.0.0.1", 5000))), 3u);
  std::array<uint8_t, 16> buf{};
  auto got = run(a->recv_from(buf));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 3u);
  // The sender's address is reported as B's bound address, including the port that was picked for
  // it.
  EXPECT_EQ(got->second, *b->local_addr());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "abc");

  // After connect to someone else, B's datagrams are dropped by A's receive.
  EXPECT_TRUE(run(a->connect(sa("127.0.0.1", 5999 == b->local_addr()->port() ? 5998 : 5999))));
  // The send still succeeds for B; it is A's receive that drops it.
  EXPECT_TRUE(run(b->send_to(bytes("x"), sa("127.0.0.1", 5000))));
  // The receive stays pending because B's datagram is dropped. Only close ends it, and it ends
  // with an error.
  auto pending = testkit::spawn(io, a->recv_from(buf));
  clock->settle();
  EXPECT_FALSE(pending->done);
  run(a->close());
  clock->settle();
  ASSERT_TRUE(pending->done);
  EXPECT_FALSE(*pending->value);
}

TEST_F(VNetTest, DatagramLongerThanTheBufferIsReported) {
  auto a = *bind(sa("127.0.0.1", 5000));
  auto b = *bind(sa("127.0.0.1", 5001));
  run(b->send_to(bytes("abc"), sa("127.0.0.1", 5000)));
  run(b->send_to(bytes("de"), sa("127.0.0.1", 5000)));
  // The buffer is one byte short of "abc".
  std::array<uint8_t, 2> buf{};
  auto r = run(a->recv_from(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "io error: Message too long");
  // The bytes that fit are still copied before the error is returned.
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "ab");
  // The oversize datagram was used up, so the next read gets "de".
  auto next = run(a->recv(buf));
  EXPECT_EQ(next, 2u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "de");
}

// A datagram goes to the receiver's queue in the sender's call; a sink is handed what queued
// from one posted handler (never inside the sender's call), then flushed once.
TEST_F(VNetTest, TrySendQueuesTheDatagramInTheCall) {
  struct Case {
    const char* name;
    bool sink;
    bool connected;  // the sender sends with try_send to the peer it connected to
  };
  const Case cases[] = {
      {"to recv_from", false, false},
      {"to a sink", true, false},
      {"connected sender, to a sink", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = *bind(sa("127.0.0.1", 0));
    auto b = *bind(sa("127.0.0.1", 0));
    const auto to = *a->local_addr();
    const auto from = *b->local_addr();
    testkit::RecordingSink sink;
    if (c.sink) {
      // With a sink added, queued datagrams go to the sink and not to recv_from.
      ASSERT_TRUE(a->add_sink(&sink));
    }
    if (c.connected) {
      ASSERT_TRUE(run(b->connect(to)));
    }
    for (const char* text : {"abc", "de"}) {
      const auto data = bytes(text);
      // try_send and try_send_to return their result inside the call. An empty optional would mean
      // the send could not run now.
      auto sent = c.connected ? b->try_send(data) : b->try_send_to(data, to);
      ASSERT_TRUE(sent.has_value());
      EXPECT_EQ(*sent, data.size());
    }
    using Got = std::vector<std::pair<std::string, SocketAddr>>;
    if (c.sink) {
      // Nothing reaches the sink inside the sender's call; delivery waits for a posted handler.
      EXPECT_TRUE(sink.got.empty());
      clock->settle();
      Got got;
      for (const auto& d : sink.got) {
        // An empty sender address is turned into a default SocketAddr, which would not equal
        // `from`.
        got.emplace_back(std::string(d.bytes.begin(), d.bytes.end()), d.from.value_or(SocketAddr()));
      }
      EXPECT_EQ(got, (Got{{"abc", from}, {"de", from}}));
      EXPECT_EQ(sink.flushes, std::vector<size_t>{2});  // one flush, after both
      // The sink is a local of this loop iteration, while A stays open until TearDown, so the sink
      // must be removed before it is destroyed.
      a->remove_sink(&sink);
    } else {
      Got got;
      // Each recv_from takes one datagram, in the order they were sent.
      for (int i = 0; i < 2; ++i) {
        std::array<uint8_t, 16> buf{};
        auto r = run(a->recv_from(buf));
        ASSERT_TRUE(r);
        got.emplace_back(std::string(buf.begin(), buf.begin() + r->first), r->second);
      }
      EXPECT_EQ(got, (Got{{"abc", from}, {"de", from}}));
    }
  }
}

// Each send gives its result in the call, errors with their kinds; the awaited send gives the same.
TEST_F(VNetTest, SendResults) {
  auto lo = *bind(sa("127.0.0.1", 0));
  auto any = *bind(sa("0.0.0.0", 0));
  struct Case {
    const char* name;
    std::shared_ptr<util::Conn> from;
    std::optional<SocketAddr> to;  // none: `send` to the connected peer
    util::Result<size_t> want;
  };
  const Case cases[] = {
      {"remote address, no router", lo, sa("10.0.0.9", 80), std::unexpected(Error(Kind::ErrNoRouterLinked))},
      {"remote address, no source address", any, sa("10.0.0.9", 80), std::unexpected(Error(Kind::ErrLocAddr))},
      {"not connected", lo, std::nullopt, std::unexpected(Error(Kind::ErrNoRemAddr))},
      // Dropped, and the send succeeds.
      {"loopback address nobody holds", any, sa("127.0.0.1", 4000), 2u},
  };
  const auto data = bytes("xy");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing holds the network's mutex here, so the immediate form always has a result; the inner
    // Result carries the error kinds.
    auto now = c.to ? c.from->try_send_to(data, *c.to) : c.from->try_send(data);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(*now, c.want);
    auto awaited = c.to ? c.from->send_to(data, *c.to) : c.from->send(data);
    EXPECT_EQ(run(std::move(awaited)), c.want);
  }
}

// While another task holds the network's mutex across a wait (a name lookup waiting for its
// resolver), a send gives none; `writable` completes once the mutex is free, and the send, kept
// by its caller, then goes through.
TEST_F(VNetTest, SendWaitsWhileTheNetworksMutexIsHeldElsewhere) {
  auto router = std::make_shared<vnet::Router>("r1");
  router->resolver()->add_host("peer", asio::ip::make_address("10.0.0.7"));
  testkit::run(io, net.vnet()->set_router(router));
  auto a = *bind(sa("127.0.0.1", 5000));
  auto b = *bind(sa("127.0.0.1", 5001));
  // The resolver's mutex is held by the test, so the lookup below stalls while it holds the
  // network's mutex.
  auto resolver_held = router->resolver()->mutex().try_lock();
  ASSERT_TRUE(resolver_held);
  auto lookup = testkit::spawn(io, net.resolve_addr(true, "peer:9"));
  clock->settle();
  ASSERT_FALSE(lookup->done);

  const auto data = bytes("abc");
  const auto first = bytes("de");  // kept for the awaited send
  // Both a loopback send and a remote send give none while the lookup blocks.
  EXPECT_FALSE(b->try_send_to(data, sa("127.0.0.1", 5000)).has_value());
  EXPECT_FALSE(b->try_send_to(data, sa("10.0.0.9", 80)).has_value());
  auto writable = testkit::spawn(io, b->writable());
  // The awaited send uses `first`, which stays alive in this scope until that send completes.
  auto awaited = testkit::spawn(io, b->send_to(first, sa("127.0.0.1", 5000)));
  clock->settle();
  EXPECT_FALSE(writable->done);
  EXPECT_FALSE(awaited->done);

  // Releasing the resolver lets the lookup finish and free the network's mutex. After that,
  // writable and the waiting send both complete.
  resolver_held->unlock();
  clock->settle();
  ASSERT_TRUE(lookup->done);
  EXPECT_EQ(*lookup->value, sa("10.0.0.7", 9));
  ASSERT_TRUE(writable->done);
  EXPECT_TRUE(*writable->value);
  ASSERT_TRUE(awaited->done);
  EXPECT_EQ(*awaited->value, 2u);
  auto sent = b->try_send_to(data, sa("127.0.0.1", 5000));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, 3u);
  std::array<uint8_t, 16> buf{};
  // The awaited send queued "de" before the later try_send queued "abc", and A reads them in that
  // order.
  EXPECT_EQ(run(a->recv(buf)), 2u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 2), "de");
  EXPECT_EQ(run(a->recv(buf)), 3u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "abc");
}

TEST_F(VNetTest, CloseKeepsQueuedChunksThenAborts) {
  auto a = *bind(sa("127.0.0.1", 5000));
  auto b = *bind(sa("127.0.0.1", 5001));
  run(b->send_to(bytes("1"), sa("127.0.0.1", 5000)));
  run(b->send_to(bytes("2"), sa("127.0.0.1", 5000)));
  EXPECT_TRUE(run(a->close()));
  // A second close fails with ErrAlreadyClosed.
  EXPECT_EQ(run(a->close()).error(), Kind::ErrAlreadyClosed);
  std::array<uint8_t, 4> buf{};
  // Datagrams queued before the close are still read in order. Only after them does recv fail with
  // ConnectionAborted.
  EXPECT_EQ(run(a->recv(buf)), 1u);
  EXPECT_EQ(buf[0], '1');
  EXPECT_EQ(run(a->recv(buf)), 1u);
  EXPECT_EQ(buf[0], '2');
  auto r = run(a->recv(buf));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "io error: Connection Aborted");
  EXPECT_EQ(r.error().io_error()->kind(), util::IoKind::ConnectionAborted);
  // The address is free again, and a closed connection can still send.
  auto again = bind(sa("127.0.0.1", 5000));
  ASSERT_TRUE(again);
  EXPECT_EQ(run(a->send_to(bytes("z"), sa("127.0.0.1", 5001))), 1u);
}

// Two connections that keep sending to each other without reading must not lock up the network:
// what does not fit into a full queue is dropped.
TEST_F(VNetTest, FullInboundQueueDropsInsteadOfBlockingTheNetwork) {
  auto a = *bind(sa("127.0.0.1", 5000));
  auto b = *bind(sa("127.0.0.1", 5001));
  // Each side sends 100 more datagrams than the receiver's queue can hold, and neither side reads.
  constexpr int kSends = vnet::UDPConn::kMaxReadQueueSize + 100;
  auto sender = [&](std::shared_ptr<util::Conn> from, SocketAddr to) {
    return testkit::spawn(io, [from, to]() -> awaitable<int> {
      int ok = 0;
      // Counts sends that returned a value; dropped datagrams still count as sent.
      for (int i = 0; i < kSends; ++i) ok += (co_await from->send_to(bytes("p"), to)).has_value();
      co_return ok;
    });
  };
  auto ab = sender(a, sa("127.0.0.1", 5001));
  auto ba = sender(b, sa("127.0.0.1", 5000));
  clock->settle();
  ASSERT_TRUE(ab->done);
  ASSERT_TRUE(ba->done);
  // Every send succeeded, so no sender was held up by the full queue.
  EXPECT_EQ(*ab->value, kSends);
  EXPECT_EQ(*ba->value, kSends);
  // Exactly a queue's worth arrived; the rest was dropped.
  std::array<uint8_t, 4> buf{};
  for (size_t i = 0; i < vnet::UDPConn::kMaxReadQueueSize; ++i) ASSERT_TRUE(run(b->recv(buf)));
  // Only kMaxReadQueueSize datagrams were queued, so one more recv stays pending.
  auto extra = testkit::spawn(io, b->recv(buf));
  clock->settle();
  EXPECT_FALSE(extra->done);
  // Closing ends the pending receive before the task and its buffer go out of scope.
  run(b->close());
  clock->settle();
}

TEST_F(VNetTest, ResolveAddr) {
  struct Case {
    bool use_ipv4;
    const char* text;
    const char* want;  // socket address, or the error message
    std::optional<Kind> error;
  };
  // Names are matched without regard to case ("LocalHost"). When use_ipv4 is false, localhost
  // gives ::1. A leading plus sign on the port is accepted. "gateway" needs a linked router.
  // "localhost:80:90" splits at its first colon, leaving "80:90" as the port. An IPv4 literal
  // fails when IPv6 is asked for. Text with no colon is not taken as a UDP address.
  const Case cases[] = {
      {true, "LocalHost:80", "127.0.0.1:80", std::nullopt},
      {false, "localhost:80", "[::1]:80", std::nullopt},
      {true, "10.0.0.1:+80", "10.0.0.1:80", std::nullopt},
      {true, "gateway:80", "no router linked", Kind::ErrNoRouterLinked},
      {true, "10.0.0.1:abc", "parse int: invalid digit found in string", Kind::ParseInt},
      {true, "10.0.0.1:", "parse int: cannot parse integer from empty string", Kind::ParseInt},
      {true, "10.0.0.1:65536", "parse int: number too large to fit in target type", Kind::ParseInt},
      {true, "localhost:80:90", "parse int: invalid digit found in string", Kind::ParseInt},
      {true, "::1:80", "no router linked", Kind::ErrNoRouterLinked},  // split at the first colon
      {false, "10.0.0.1:80", "No available ipv6 IP address found!", Kind::Other},
      {true, "10.0.0.1", "addr is not a net.UDPAddr", Kind::ErrAddrNotUdpAddr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = run(net.resolve_addr(c.use_ipv4, c.text));
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), *c.error);
      EXPECT_EQ(r.error().message(), c.want);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      // The address is printed, and an IPv6 address appears in brackets, for example [::1]:80.
      std::ostringstream os;
      os << *r;
      EXPECT_EQ(os.str(), c.want);
    }
  }
}

TEST_F(VNetTest, NamesAndRemoteChunksGoToALinkedRouter) {
  // This router's queue holds one chunk, as the checks below show.
  auto router = std::make_shared<vnet::Router>("r1", 1);
  auto parent = std::make_shared<vnet::Resolver>();
  parent->add_host("gateway", asio::ip::make_address("10.0.0.254"));
  // The child resolver falls back to the parent for names it lacks.
  auto child = std::make_shared<vnet::Resolver>(parent);
  router->resolver()->add_host("peer", asio::ip::make_address("10.0.0.7"));
  testkit::run(io, net.vnet()->set_router(router));
  // Through resolve_addr, "Peer" finds the entry added as "peer".
  auto r = run(net.resolve_addr(true, "Peer:9"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, sa("10.0.0.7", 9));
  EXPECT_EQ(run(net.resolve_addr(true, "nobody:9")).error(), Kind::ErrNotFound);
  EXPECT_EQ(run(child->lookup("gateway")), asio::ip::make_address("10.0.0.254"));
  // A direct lookup through the resolver is case-sensitive here: "GATEWAY" finds nothing.
  EXPECT_EQ(run(child->lookup("GATEWAY")), std::nullopt);

  auto lo = *bind(sa("127.0.0.1", 0));
  // A send from the loopback-bound connection to a remote address goes into the linked router's
  // queue, and a notification is sent.
  EXPECT_TRUE(run(lo->send_to(bytes("x"), sa("10.0.0.9", 80))));
  EXPECT_EQ(router->queue().len(), 1u);
  EXPECT_TRUE(router->notifications().try_recv());
  // The queue holds one chunk: the next is dropped, and the send still succeeds.
  EXPECT_TRUE(run(lo->send_to(bytes("y"), sa("10.0.0.9", 80))));
  EXPECT_EQ(router->queue().len(), 1u);
  // After stop and an emptied queue, a send still succeeds but the router queues nothing.
  router->stop();
  router->queue().pop();
  EXPECT_TRUE(run(lo->send_to(bytes("z"), sa("10.0.0.9", 80))));
  EXPECT_EQ(router->queue().len(), 0u);
}

TEST(VNetChunk, TagsCountInBaseThirtySix) {
  // Zero gives an empty string. 36 * 36 + 35 = 1331, which is 1, 0, z in base 36.
  const std::pair<uint64_t, const char*> cases[] = {{0, ""}, {1, "1"}, {35, "z"}, {36, "10"}, {36 * 36 + 35, "10z"}};
  for (const auto& [v, want] : cases) EXPECT_EQ(vnet::base36(v), want);
}

TEST(VNetChunk, EveryNewChunkTakesTheNextTag) {
  // Decodes a lowercase base-36 tag back into its number.
  auto value = [](const std::string& tag) {
    uint64_t v = 0;
    for (char c : tag) v = v * 36 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    return v;
  };
  vnet::ChunkUdp first(sa("127.0.0.1", 1), sa("127.0.0.1", 2));
  vnet::ChunkUdp second(sa("127.0.0.1", 1), sa("127.0.0.1", 2));
  EXPECT_EQ(value(second.tag()), value(first.tag()) + 1);
  EXPECT_EQ(second.clone_to()->tag(), second.tag());  // a copy keeps its tag
}

TEST(VNetChunk, FormsAndAddresses) {
  vnet::ChunkUdp c(sa("10.0.0.1", 5000), sa("10.0.0.2", 5001));
  c.set_user_data({1, 2, 3});
  // The tag is set directly so that the formatted text is fixed.
  c.chunk_ip.tag = "1z";
  EXPECT_EQ(c.to_string(), "udp chunk 1z 10.0.0.1:5000 => 10.0.0.2:5001");
  EXPECT_NE(c.debug().find("ChunkUdp { chunk_ip: ChunkIp { timestamp: SystemTime"), std::string::npos);
  EXPECT_NE(c.debug().find("tag: \"1z\" }, source_port: 5000, destination_port: 5001, user_data: [1, 2, 3] }"),
            std::string::npos);
  EXPECT_EQ(c.network(), "udp");
  // An unparsable address leaves the source unchanged, as the next check shows.
  EXPECT_EQ(c.set_source_addr("not an address").error(), Error::parse_ip(Error::ParseIpKind::SocketAddr));
  EXPECT_EQ(c.source_addr(), sa("10.0.0.1", 5000));
  EXPECT_TRUE(c.set_destination_addr("[::1]:7"));
  EXPECT_EQ(c.destination_addr(), sa("::1", 7));
  auto copy = c.clone_to();
  EXPECT_EQ(copy->to_string(), "udp chunk 1z 10.0.0.1:5000 => [::1]:7");
  EXPECT_EQ(copy->user_data(), (std::vector<uint8_t>{1, 2, 3}));
}

TEST(VNetConnMap, FindInsertRemove) {
  auto obs_mutex = std::make_shared<util::sync::Mutex>();
  auto conn = [&](const char* ip, uint16_t port) {
    return std::make_shared<vnet::UDPConn>(sa(ip, port), nullptr, obs_mutex);
  };
  vnet::UdpConnMap m;
  auto any = conn("0.0.0.0", 7);
  ASSERT_TRUE(m.insert(any));
  EXPECT_EQ(m.insert(conn("10.0.0.1", 7)).error(), Kind::ErrAddressAlreadyInUse);
  EXPECT_EQ(m.find(sa("10.9.9.9", 7)), any);
  EXPECT_EQ(m.find(sa("0.0.0.0", 7)), any);
  EXPECT_EQ(m.find(sa("0.0.0.0", 8)), nullptr);
  // Removing by a specific IP fails while the port is held by an unspecified address.
  EXPECT_EQ(m.remove(sa("10.0.0.1", 7)).error(), Kind::ErrCannotRemoveUnspecifiedIp);
  EXPECT_EQ(m.remove(sa("10.0.0.1", 8)).error(), Kind::ErrNoSuchUdpConn);
  ASSERT_TRUE(m.remove(sa("0.0.0.0", 7)));
  EXPECT_EQ(m.len(), 0u);

  auto a = conn("10.0.0.1", 9), b = conn("10.0.0.2", 9);
  ASSERT_TRUE(m.insert(a));
  ASSERT_TRUE(m.insert(b));
  EXPECT_EQ(m.insert(conn("0.0.0.0", 9)).error(), Kind::ErrAddressAlreadyInUse);
  EXPECT_EQ(m.insert(conn("10.0.0.2", 9)).error(), Kind::ErrAddressAlreadyInUse);
  EXPECT_EQ(m.find(sa("0.0.0.0", 9)), a);  // the first of the port
  EXPECT_EQ(m.find(sa("10.0.0.2", 9)), b);
  EXPECT_EQ(m.find(sa("::", 9)), a);
  EXPECT_EQ(m.find(sa("10.0.0.3", 9)), nullptr);
  ASSERT_TRUE(m.remove(sa("10.0.0.1", 9)));
  // After A is removed, B becomes the port's first connection.
  EXPECT_EQ(m.find(sa("0.0.0.0", 9)), b);
  EXPECT_EQ(m.len(), 1u);
}

}  // namespace
}  // namespace vnet_test
