// The scripted peer's own reading of its connection.
#include <gtest/gtest.h>

#include "sctp/tests/harness.hpp"

using namespace sctp_test;

namespace {

// A connection at its end of stream: every read gives nothing at once, as a DTLS connection's
// after the peer's close_notify. After `give_up` reads it fails, so that a reader which never
// stops at the end is seen reading, not left spinning.
struct EndedConn : util::Conn {
  size_t reads = 0;
  size_t give_up = 1000;
  awaitable<util::Result<void>> connect(util::SocketAddr) override { co_return util::Result<void>{}; }
  awaitable<util::Result<size_t>> recv(std::span<uint8_t>) override {
    if (++reads >= give_up) co_return std::unexpected(util::Error(util::Error::Kind::ErrUseClosedNetworkConn));
    co_return size_t{0};
  }
  awaitable<util::Result<std::pair<size_t, util::SocketAddr>>> recv_from(std::span<uint8_t> buf) override {
    auto r = co_await recv(buf);
    if (!r) co_return std::unexpected(r.error());
    co_return std::pair{*r, util::SocketAddr()};
  }
  util::Result<util::SocketAddr> local_addr() const override { return util::SocketAddr(); }
  std::optional<util::SocketAddr> remote_addr() const override { return std::nullopt; }
  awaitable<util::Result<void>> close() override { co_return util::Result<void>{}; }
};

TEST(RawPeerReading, EndsAtTheConnectionsEndOfStream) {
  Harness h;
  auto conn = std::make_shared<EndedConn>();
  RawPeer peer(h, conn);
  h.clock->settle();
  EXPECT_EQ(conn->reads, 1u) << "the peer read on past its connection's end";
  EXPECT_TRUE(peer.received.empty());
}

}  // namespace
