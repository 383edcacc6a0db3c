// Two whole transport stacks (ICE, multiplexer, DTLS, SCTP, data channels) facing each other:
// over real UDP sockets on 127.0.0.1, or, for impaired links on virtual time, with the ICE
// agents replaced by an in-memory link under the multiplexers.
#pragma once

#include <gtest/gtest.h>

#include <deque>

#include "util/testkit/testkit.hpp"
#include "webrtc/src/sctp_transport/sctp_transport.hpp"
#include "webrtc/tests/transport_stacks.hpp"

namespace webrtc::detail {

// Starts an ICE transport over a given connection instead of an agent's.
struct TransportTestAccess {
  static void start_over(RTCIceTransport& t, const util::Executor& ex, std::shared_ptr<util::Conn> conn,
                         RTCIceRole role) {
    t.role_ = role;
    t.conn_ = conn;
    t.demux_ = Demux::create(ex, conn);
    *t.state_ = RTCIceTransportState::Connected;
  }
};

}  // namespace webrtc::detail

namespace transport_test {

using Bytes = std::vector<uint8_t>;

inline Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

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
    for (Side* s : {&a, &b}) ASSERT_TRUE(s->build_on_loopback(io));
  }
  void TearDown() override {
    for (Side* s : {&a, &b}) s->stop(io);
    io.restart();
    io.poll();
  }

  // Gathers, exchanges candidates and credentials, and connects ICE.
  void connect_ice() {
    const std::string failed = transport_test::connect_ice(io, a, b);
    ASSERT_TRUE(failed.empty()) << failed;
  }
};

}  // namespace transport_test
