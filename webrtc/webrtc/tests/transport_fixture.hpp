// Two whole transport stacks (ICE, multiplexer, DTLS, SCTP, data channels) facing each other:
// over real UDP sockets on 127.0.0.1, or, for impaired links on virtual time, with the ICE
// agents replaced by an in-memory link under the multiplexers.
#pragma once

#include <gtest/gtest.h>

#include <deque>

#include "ice/src/udp_mux/udp_mux.hpp"
#include "util/src/host_udp_conn.hpp"
#include "util/testkit/testkit.hpp"
#include "webrtc/src/sctp_transport/sctp_transport.hpp"

namespace webrtc::detail {

// Starts an ICE transport over a given connection instead of an agent's.
struct TransportTestAccess {
  static void start_over(RTCIceTransport& t, const util::Executor& ex, std::shared_ptr<util::Conn> conn,
                         RTCIceRole role) {
    t.role_ = role;
    t.conn_ = conn;
    t.mux_ = Mux::create(ex, conn);
    *t.state_ = RTCIceTransportState::Connected;
  }
};

}  // namespace webrtc::detail

namespace transport_test {

using namespace webrtc;
using util::awaitable;
using Bytes = std::vector<uint8_t>;

inline Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

struct Side {
  std::shared_ptr<SettingEngine> se = SettingEngine::create_default();
  std::shared_ptr<ice::UdpMuxSocket> udp_mux;
  std::shared_ptr<RTCIceGatherer> gatherer;
  std::shared_ptr<RTCIceTransport> ice;
  std::shared_ptr<RTCDtlsTransport> dtls;
  std::shared_ptr<RTCSctpTransport> sctp;
  std::optional<RTCCertificate> cert;
  bool gathered = false;
  std::vector<std::shared_ptr<RTCDataChannel>> accepted;

  void build() {
    auto c = RTCCertificate::generate(se->clock.get());
    EXPECT_TRUE(c);
    cert = *c;
    gatherer = std::make_shared<RTCIceGatherer>(std::vector<ice::Url>{}, RTCIceTransportPolicy::Unspecified, se);
    ice = std::make_shared<RTCIceTransport>(gatherer);
    dtls = std::make_shared<RTCDtlsTransport>(ice, std::vector<RTCCertificate>{*cert}, se);
    sctp = std::make_shared<RTCSctpTransport>(dtls, se);
    sctp->on_data_channel([this](std::shared_ptr<RTCDataChannel> ch) -> awaitable<void> {
      accepted.push_back(ch);
      co_return;
    });
  }
  DTLSParameters dtls_parameters_for_peer() const {
    return DTLSParameters{DTLSRole::Auto, cert->get_fingerprints(), false};
  }
};

// Every message a channel receives, kept in order.
struct Inbox {
  std::deque<DataChannelMessage> messages;
  int closes = 0;
  int errors = 0;
};
inline std::shared_ptr<Inbox> collect(RTCDataChannel& ch) {
  auto box = std::make_shared<Inbox>();
  ch.on_message([box](DataChannelMessage m) -> awaitable<void> {
    box->messages.push_back(std::move(m));
    co_return;
  });
  ch.on_close([box]() -> awaitable<void> {
    ++box->closes;
    co_return;
  });
  ch.on_error([box](Error) -> awaitable<void> {
    ++box->errors;
    co_return;
  });
  return box;
}

// Sends back every message the channel receives.
inline void echo(std::shared_ptr<RTCDataChannel> ch) {
  std::weak_ptr<RTCDataChannel> weak = ch;
  ch->on_message([weak](DataChannelMessage m) -> awaitable<void> {
    if (auto c = weak.lock()) (void)co_await c->send(m.data);
  });
}

// Two sides on one io_context over loopback UDP: A controls ICE (and so is the DTLS server).
struct UdpPair : ::testing::Test {
  boost::asio::io_context io;
  Side a, b;

  void SetUp() override {
    for (Side* s : {&a, &b}) {
      auto sock = util::HostUdpConn::bind(io.get_executor(), util::SocketAddr(boost::asio::ip::make_address("127.0.0.1"), 0));
      ASSERT_TRUE(sock);
      s->udp_mux = ice::UdpMuxSocket::create(io.get_executor(), *sock);
      s->se->set_udp_mux(s->udp_mux);
      s->se->mdns_mode = ice::MulticastDnsMode::Disabled;
      s->se->gather_network_types = {ice::NetworkType::Udp4};
      s->build();
    }
  }
  void TearDown() override {
    for (Side* s : {&a, &b}) {
      auto side = s;
      testkit::run(io, [side]() -> awaitable<bool> {
        (void)co_await side->sctp->stop();
        (void)co_await side->dtls->stop();
        (void)co_await side->ice->stop();
        (void)co_await side->udp_mux->close();
        co_return true;
      });
    }
    io.restart();
    io.poll();
  }

  // Gathers, exchanges candidates and credentials, and connects ICE.
  void connect_ice() {
    for (Side* s : {&a, &b}) {
      s->gatherer->on_gathering_complete([s]() -> awaitable<void> {
        s->gathered = true;
        co_return;
      });
      auto g = testkit::run(io, s->gatherer->gather());
      ASSERT_TRUE(g) << g.error().message();
    }
    testkit::run_until(io, [&] { return a.gathered && b.gathered; });
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      auto cands = testkit::run(io, from->gatherer->local_candidates());
      ASSERT_TRUE(cands);
      ASSERT_FALSE(cands->empty());
      for (const auto& c : *cands) {
        ASSERT_EQ(c.address, "127.0.0.1");
        auto agent_cand = c.to_candidate();
        ASSERT_TRUE(agent_cand);
        auto agent = to->gatherer->agent();
        ASSERT_TRUE(testkit::run(io, agent->add_remote_candidate(*agent_cand)));
      }
    }
    auto [ua, pa] = a.gatherer->agent()->local_credentials();
    auto [ub, pb] = b.gatherer->agent()->local_credentials();
    // Named parameters: g++ 12 mishandles a temporary handed to a coroutine by value.
    const RTCIceParameters to_b{ub, pb, false};
    const RTCIceParameters to_a{ua, pa, false};
    auto ra = testkit::spawn(io, a.ice->start(to_b, RTCIceRole::Controlling));
    auto rb = testkit::spawn(io, b.ice->start(to_a, std::nullopt));
    testkit::run_until(io, [&] { return ra->done && rb->done; });
    ASSERT_TRUE(ra->value && *ra->value) << ra->value->error().message();
    ASSERT_TRUE(rb->value && *rb->value) << rb->value->error().message();
  }
};

}  // namespace transport_test
