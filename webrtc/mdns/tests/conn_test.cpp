// Multicast DNS connections inside a network namespace made by the test (a veth pair with
// 10.55.0.1/24 and 10.55.0.2/24, multicast routed over it): nothing joins 224.0.0.251 on the
// host's own interfaces.
#include "mdns/src/conn/conn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/testkit/netns.hpp"
#include "util/testkit/testkit.hpp"

namespace {

using namespace mdns;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::udp;

class MdnsNetns : public testkit::NetnsTest {
 protected:
  template <class F>
  void run_inside(F body) {
    in_namespace([&] {
      asio::io_context io;
      testkit::run(io, body);
    });
  }

  static util::SocketAddr any5353() { return {asio::ip::address_v4::any(), 5353}; }
  static Config named(std::string name, std::chrono::milliseconds timeout = 0ms) {
    Config c;
    if (!name.empty()) c.local_names.push_back(std::move(name));
    c.query_interval = 100ms;
    c.query_timeout = timeout;
    return c;
  }
};

TEST_F(MdnsNetns, EachConnectionResolvesTheOthersNameWithoutRegardToCase) {
  run_inside([]() -> util::awaitable<void> {
    auto a = co_await DnsConn::server(any5353(), named("alpha.local"));
    auto b = co_await DnsConn::server(any5353(), named("beta.local"));
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    util::sync::CancellationToken never;
    auto ra = co_await (*b)->query("alpha.local", never);
    EXPECT_TRUE(ra) << (ra ? "" : ra.error().message());
    if (ra) {
      EXPECT_EQ(ra->answer.rr_type, DnsType::A);
      EXPECT_EQ(ra->answer.name.data, "alpha.local.");
      EXPECT_EQ(ra->addr.address().to_string().rfind("10.55.0.", 0), 0u);
    }
    auto rb = co_await (*a)->query("BETA.Local", never);
    EXPECT_TRUE(rb) << (rb ? "" : rb.error().message());
    EXPECT_EQ((*a)->pending_queries(), 0u);
    EXPECT_TRUE((*a)->close());
    EXPECT_TRUE((*b)->close());
  });
}

TEST_F(MdnsNetns, QueriesEndOnTimeOutCloseSignalAndClose) {
  run_inside([]() -> util::awaitable<void> {
    auto c = co_await DnsConn::server(any5353(), named("", 300ms));
    EXPECT_TRUE(c);
    if (!c) co_return;
    auto conn = *c;
    util::sync::CancellationToken never;
    auto unknown = co_await conn->query("nobody.local", never);
    EXPECT_FALSE(unknown);
    if (!unknown) {
      EXPECT_EQ(unknown.error(), ErrorKind::ErrContextElapsed);
    }
    EXPECT_EQ(conn->pending_queries(), 0u);

    util::sync::CancellationToken signal;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer t(ex, 50ms);
    t.async_wait([signal](auto) { signal.cancel(); });
    auto cancelled = co_await conn->query("nobody.local", signal);
    EXPECT_FALSE(cancelled);
    EXPECT_EQ(conn->pending_queries(), 0u);

    asio::steady_timer t2(ex, 50ms);
    t2.async_wait([conn](auto) { (void)conn->close(); });
    auto closed = co_await conn->query("nobody.local", never);
    EXPECT_FALSE(closed);
    if (!closed) {
      EXPECT_EQ(closed.error(), ErrorKind::ErrConnectionClosed);
    }
    EXPECT_EQ(conn->close().error(), ErrorKind::ErrConnectionClosed);
    auto after = co_await conn->query("nobody.local", never);
    EXPECT_FALSE(after);
  });
}

// Every name a query asked about is forgotten once no query waits for it, however the queries
// end (time-out, close signal), so the names a peer makes us resolve are not kept.
TEST_F(MdnsNetns, NamesAskedAboutAreForgottenWhenTheirQueriesEnd) {
  in_namespace([&] {
    asio::io_context io;
    auto clock = std::make_shared<util::VirtualClock>(io);
    Config config = named("", 2s);
    config.clock = clock;
    auto c = testkit::run(io, DnsConn::server(any5353(), config));
    ASSERT_TRUE(c);
    auto conn = *c;
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(round);
      util::sync::CancellationToken never, signal;
      std::vector<std::shared_ptr<testkit::Spawned<Result<QueryResult>>>> queries;
      for (int i = 0; i < 40; ++i) {
        std::string name = "peer-" + std::to_string(round) + "-" + std::to_string(i / 2) + ".local";
        util::sync::CancellationToken ends_on = i % 2 == 0 ? never : signal;
        queries.push_back(testkit::spawn(io, conn->query(std::move(name), ends_on)));
      }
      clock->settle();
      EXPECT_EQ(conn->pending_queries(), 40u);
      EXPECT_EQ(conn->remembered_questions(), 20u);  // two queries per name share its question
      if (round % 2 == 0) {
        signal.cancel();
        clock->settle();
        EXPECT_EQ(conn->pending_queries(), 20u);
        EXPECT_EQ(conn->remembered_questions(), 20u);  // the other query of each name waits on
      }
      clock->advance(3s);
      for (const auto& q : queries) ASSERT_TRUE(q->done && q->value && !*q->value);
      EXPECT_EQ(conn->pending_queries(), 0u);
      EXPECT_EQ(conn->remembered_questions(), 0u);
    }
    EXPECT_TRUE(conn->close());
    clock->settle();
  });
}

// A raw socket plays the other host: it sends hand-made datagrams to the group and listens
// for what the connection multicasts back.
TEST_F(MdnsNetns, QueriesAreAnsweredResponsesAreReadAndRecordDataIsTheAddress) {
  run_inside([]() -> util::awaitable<void> {
    auto c = co_await DnsConn::server(any5353(), named("alpha.local"));
    EXPECT_TRUE(c);
    if (!c) co_return;
    auto conn = *c;
    auto ex = co_await asio::this_coro::executor;
    udp::socket peer(ex);
    peer.open(udp::v4());
    peer.set_option(asio::socket_base::reuse_address(true));
    peer.bind(udp::endpoint(asio::ip::address_v4::any(), 5353));
    peer.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4("224.0.0.251"),
                                                    asio::ip::make_address_v4("10.55.0.2")));
    const udp::endpoint group(asio::ip::make_address_v4("224.0.0.251"), 5353);

    auto packed = [](Message m) {
      std::vector<uint8_t> b;
      (void)m.pack(b);
      return b;
    };
    // Reads what arrives on the group for a while; counts answers for alpha.local.
    auto answers_seen = [&](std::chrono::milliseconds window) -> util::awaitable<int> {
      int seen = 0;
      std::vector<uint8_t> buf(2048);
      auto until = std::chrono::steady_clock::now() + window;
      while (std::chrono::steady_clock::now() < until) {
        if (peer.available() == 0) {
          asio::steady_timer w(ex, 10ms);
          co_await w.async_wait(asio::use_awaitable);
          continue;
        }
        udp::endpoint from;
        size_t n = peer.receive_from(asio::buffer(buf), from);
        Parser p;
        if (!p.start(std::span<const uint8_t>(buf.data(), n)) || !p.header().response) continue;
        (void)p.skip_all_questions();
        auto h = p.answer_header();
        if (h && h->name.data == "alpha.local.") ++seen;
      }
      co_return seen;
    };

    Message question;
    question.questions.push_back({Name{"alpha.local."}, DnsType::AAAA, kDnsClassInet | 0x8000});
    auto q = packed(question);
    // The same question inside a response is not answered.
    Message response_with_question = question;
    response_with_question.header.response = true;
    peer.send_to(asio::buffer(packed(response_with_question)), group);
    EXPECT_EQ(co_await answers_seen(300ms), 0);
    peer.send_to(asio::buffer(q), group);
    EXPECT_GE(co_await answers_seen(300ms), 1);

    // An answer in a query (known-answer list) resolves nothing; one in a response does, and
    // the address is the record's, not the sender's.
    util::sync::CancellationToken never;
    Message answer;
    Resource r;
    r.header = ResourceHeader{Name{"gamma.local."}, DnsType::A, kDnsClassInet, 120, 0};
    r.body = AResource{{10, 9, 9, 9}};
    answer.answers.push_back(r);
    asio::steady_timer t(ex, 150ms);
    t.async_wait([&](auto) {
      peer.send_to(asio::buffer(packed(answer)), group);  // a query carrying the answer
      answer.header.response = true;
      peer.send_to(asio::buffer(packed(answer)), group);
    });
    auto res = co_await conn->query("Gamma.local", never);
    EXPECT_TRUE(res);
    if (res) {
      EXPECT_EQ(res->addr.address().to_string(), "10.9.9.9");
    }
    EXPECT_TRUE(conn->close());
  });
}

TEST(MdnsConn, NeedsOneIpv4GroupJoin) {
  EXPECT_FALSE(detail::joins_suffice(0));
  EXPECT_TRUE(detail::joins_suffice(1));
  EXPECT_TRUE(detail::names_equal("Host.LOCAL.", "host.local."));
  EXPECT_FALSE(detail::names_equal("host.local.", "hosts.local."));
  // Only IPv6 addresses listed: nothing to join on, the connection does not start. Bound on
  // loopback with a port of its own, so nothing touches the host's mDNS port or group.
  asio::io_context io;
  testkit::run(io, []() -> util::awaitable<void> {
    util::InterfaceAddress v6;
    v6.family = util::AddressFamily::Ipv6;
    v6.addr = util::SocketAddr(asio::ip::make_address("::1"), 0);
    std::vector<util::InterfaceAddress> only_v6{v6, v6};
    auto c = co_await DnsConn::server(util::SocketAddr(asio::ip::make_address("127.0.0.1"), 0), Config{},
                                      std::move(only_v6));
    EXPECT_FALSE(c);
    if (!c) {
      EXPECT_EQ(c.error(), ErrorKind::ErrJoiningMulticastGroup);
    }
  });
}

}  // namespace
