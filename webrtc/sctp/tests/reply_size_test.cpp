// Replies whose size the peer chooses: an ERROR we make fits a packet of our MTU (it lists the
// causes that fit, and leaves out a chunk or parameter too large to be quoted whole within it); a
// reply that must echo what the peer sent (a HEARTBEAT-ACK) still goes whole, and if the
// connection below refuses it for its size it is lost as on a path that cannot carry it. No reply
// ends the association by its size: the DATA after it is read. Our connection here refuses what a
// DTLS record cannot hold (over 16,384 bytes), as the DTLS connection does.
#include <gtest/gtest.h>

#include "util/src/byteorder.hpp"

#include "sctp/tests/harness.hpp"

namespace reply_size_test {
namespace {

using namespace sctp;
using namespace sctp_test;

constexpr size_t kRecordLimit = 16384;

// A connection that refuses a datagram larger than `limit` with an error, as DTLS refuses
// application data beyond one record; the rest goes to the connection below.
class RecordLimitConn final : public util::Conn {
 public:
  RecordLimitConn(std::shared_ptr<util::Conn> inner, size_t limit) : inner_(std::move(inner)), limit_(limit) {}
  size_t refused = 0;

  awaitable<util::Result<void>> connect(util::SocketAddr addr) override {
    auto r = co_await inner_->connect(addr);
    co_return r;
  }
  awaitable<util::Result<size_t>> recv(std::span<uint8_t> buf) override {
    auto r = co_await inner_->recv(buf);
    co_return r;
  }
  awaitable<util::Result<std::pair<size_t, util::SocketAddr>>> recv_from(std::span<uint8_t> buf) override {
    auto r = co_await inner_->recv_from(buf);
    co_return r;
  }
  std::optional<util::Result<size_t>> try_send(std::span<const uint8_t> data) override {
    if (data.size() > limit_) {
      ++refused;
      return util::Result<size_t>(std::unexpected(util::Error(util::Error::Kind::ErrPacketTooBig)));
    }
    return inner_->try_send(data);
  }
  awaitable<util::Result<void>> writable() override {
    auto r = co_await inner_->writable();
    co_return r;
  }
  bool set_sink(util::PacketSink* upper) override { return inner_->set_sink(upper); }
  util::Result<util::SocketAddr> local_addr() const override { return inner_->local_addr(); }
  std::optional<util::SocketAddr> remote_addr() const override { return inner_->remote_addr(); }
  awaitable<util::Result<void>> close() override {
    auto r = co_await inner_->close();
    co_return r;
  }

 private:
  std::shared_ptr<util::Conn> inner_;
  size_t limit_;
};

size_t wire_size(const Packet& p) {
  size_t n = Packet::kCommonHeaderSize;
  for (auto& c : p.chunks) n += 4 + c->value_length() + padding_of(c->value_length());
  return n;
}

struct Case {
  const char* name;
  // The chunks of the peer's packet.
  std::function<std::vector<ChunkPtr>()> chunks;
  bool forward_tsn_announced = true;
  // The causes of the ERROR we answer with, by their first bytes (none: no ERROR).
  std::optional<std::vector<std::vector<uint8_t>>> reported{};
  size_t heartbeat_echo = 0;  // the bytes of heartbeat information we echo (0: no HEARTBEAT-ACK)
  size_t refused = 0;         // our packets the connection refuses
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<ChunkPtr> empty_chunks(size_t n, uint8_t type = 0xC1) {
  std::vector<ChunkPtr> out;
  for (size_t i = 0; i < n; ++i) out.push_back(raw_chunk(type, {}));
  return out;
}
std::vector<std::vector<uint8_t>> empty_causes(size_t n, uint8_t type = 0xC1) {
  return std::vector<std::vector<uint8_t>>(n, std::vector<uint8_t>{type, 0, 0, 4});
}
ChunkPtr heartbeat(size_t info) {
  auto hb = std::make_unique<ChunkHeartbeat>();
  hb->params.push_back(std::make_unique<ParamHeartbeatInfo>(util::Bytes(std::vector<uint8_t>(info, 0x5A))));
  return hb;
}
// The most empty chunks an ERROR of a packet of the default MTU lists: (1,228 - 16) / 8.
constexpr size_t kListed = 151;

class RepliesOfPeerChosenSize : public ::testing::TestWithParam<Case> {};

TEST_P(RepliesOfPeerChosenSize, FitTheMtuOrAreLostAndTheAssociationGoesOn) {
  const Case& tc = GetParam();
  Harness h;
  auto link = h.link();
  auto ours = std::make_shared<RecordLimitConn>(link.a, kRecordLimit);
  RawPeer peer(h, link.b);
  peer.announce_forward_tsn = tc.forward_tsn_announced;
  auto assoc = peer.connect(h.config(ours, "x"));
  ASSERT_TRUE(assoc);
  const size_t mtu = internal(*assoc).mtu;

  Packet in = peer.packet(nullptr);
  in.chunks.clear();
  for (auto& c : tc.chunks()) in.chunks.push_back(std::move(c));
  ASSERT_LE(wire_size(in), 65535u);
  peer.send(std::move(in));
  peer.send(peer.packet(peer.data(1, 0, "after")));
  h.run_until([] { return false; }, std::chrono::seconds(1));

  std::optional<std::vector<std::vector<uint8_t>>> reported{};
  size_t errors = 0;
  size_t echoed = 0;
  for (auto& p : peer.received) {
    bool echo = false;
    for (auto& c : p.chunks) {
      if (auto* e = c->as<ChunkError>()) {
        ++errors;
        reported.emplace();
        for (auto& cause : e->error_causes) {
          auto raw = cause.raw.to_vector();
          raw.resize(std::min<size_t>(raw.size(), 4));
          reported->push_back(raw);
        }
      } else if (auto* u = c->as<ChunkUnknown>(); u && u->hdr.typ == ChunkType::HeartbeatAck) {
        auto info = build_param(u->value);
        ASSERT_TRUE(info);
        echoed = (*info)->as<ParamHeartbeatInfo>()->heartbeat_information.size();
        echo = true;
      }
    }
    if (!echo) {
      EXPECT_LE(wire_size(p), mtu);
    }
  }
  EXPECT_FALSE(assoc->close_error()) << assoc->close_error()->message();
  EXPECT_EQ(ours->refused, tc.refused);
  EXPECT_EQ(assoc->stats().n_refused_over_mtu, tc.refused);
  EXPECT_LE(errors, 1u);
  if (tc.reported) {
    EXPECT_TRUE(reported) << "no ERROR";
    if (reported) {
      EXPECT_EQ(reported->size(), tc.reported->size());
      EXPECT_EQ(*reported, *tc.reported);
    }
  } else {
    EXPECT_FALSE(reported) << reported->size() << " causes reported";
  }
  EXPECT_EQ(echoed, tc.heartbeat_echo);

  // The association lives: the DATA after the packet is read.
  ASSERT_FALSE(assoc->close_error());
  EXPECT_EQ(assoc->state(), AssociationState::Established);
  auto s = testkit::spawn(h.io, assoc->accept_stream());
  ASSERT_TRUE(h.run_until([&] { return s->done; }, std::chrono::seconds(1)));
  ASSERT_TRUE(s->value && *s->value);
  auto buf = std::make_shared<std::vector<uint8_t>>(100);
  auto r = testkit::spawn(h.io, (*s->value)->read_message(*buf));
  ASSERT_TRUE(h.run_until([&] { return r->done; }, std::chrono::seconds(1)));
  ASSERT_TRUE(r->value && *r->value);
  EXPECT_EQ(std::string(buf->begin(), buf->begin() + static_cast<std::ptrdiff_t>((**r->value).first)), "after");
  h.close(assoc);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RepliesOfPeerChosenSize,
    ::testing::Values(
        // One 8,412-byte packet: its ERROR listing them all would be 16,816 bytes.
        Case{.name = "TwoThousandEmptyChunksToReport",
             .chunks = [] { return empty_chunks(2100); },
             .reported = empty_causes(kListed)},
        Case{.name = "EmptyChunksBeyondTheMtu", .chunks = [] { return empty_chunks(152); }, .reported = empty_causes(kListed)},
        Case{.name = "EmptyChunksUpToTheMtu", .chunks = [] { return empty_chunks(kListed); }, .reported = empty_causes(kListed)},
        // A chunk too large to quote within the MTU is not reported; those after it still are.
        Case{.name = "ChunkTooLargeToQuote",
             .chunks =
                 [] {
                   std::vector<ChunkPtr> c;
                   c.push_back(raw_chunk(0xC1, std::vector<uint8_t>(2000, 1)));
                   c.push_back(raw_chunk(0xC2, {'a'}));
                   return c;
                 },
             .reported = std::vector<std::vector<uint8_t>>{{0xC2, 0, 0, 5}}},
        // One RECONFIG with one unknown parameter of 16,368 bytes (a packet of 16,384): nothing
        // fits, no ERROR.
        Case{.name = "ReconfigParameterTooLargeToQuote",
             .chunks =
                 [] {
                   std::vector<ChunkPtr> c;
                   c.push_back(raw_chunk(130, param(0xC0F0, std::vector<uint8_t>(16364, 2))));
                   return c;
                 }},
        Case{.name = "ReconfigParameterTooLargeThenASmallOne",
             .chunks =
                 [] {
                   std::vector<ChunkPtr> c;
                   std::vector<uint8_t> v = param(0xC0F0, std::vector<uint8_t>(2000, 2));
                   auto small = param(0x40F1, {5});
                   v.insert(v.end(), small.begin(), small.end());
                   c.push_back(raw_chunk(130, std::move(v)));
                   return c;
                 },
             .reported = std::vector<std::vector<uint8_t>>{{0x40, 0xF1, 0, 5}}},
        // A FORWARD-TSN this association did not agree to is reported whole, but this one (16,368
        // bytes) cannot be within the MTU.
        Case{.name = "UnannouncedForwardTsnTooLargeToQuote",
             .chunks =
                 [] {
                   auto f = std::make_unique<ChunkForwardTsn>();
                   f->new_cumulative_tsn = Tsn(999);
                   for (uint16_t i = 0; i < 4090; ++i) f->streams.push_back({i, Ssn(0)});
                   std::vector<ChunkPtr> c;
                   c.push_back(std::move(f));
                   return c;
                 },
             .forward_tsn_announced = false},
        // A HEARTBEAT-ACK echoes the information whole, beyond the MTU; one beyond what the
        // connection takes is lost.
        Case{.name = "LargeHeartbeat",
             .chunks =
                 [] {
                   std::vector<ChunkPtr> c;
                   c.push_back(heartbeat(16000));
                   return c;
                 },
             .heartbeat_echo = 16000},
        Case{.name = "HeartbeatBeyondARecord",
             .chunks =
                 [] {
                   std::vector<ChunkPtr> c;
                   c.push_back(heartbeat(20000));
                   return c;
                 },
             .refused = 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace reply_size_test
