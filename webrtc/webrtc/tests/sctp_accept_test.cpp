// The SCTP transport's accept path over two associations on an in-memory link, on virtual time:
// the peer's streams open their channels each on its own, so streams whose DATA_CHANNEL_OPEN
// never completes hold up no later channel, and are closed after a time limit or when too many
// wait.
#include <gtest/gtest.h>

#include "sctp/src/detail/test_access.hpp"
#include "util/testkit/testkit.hpp"
#include "webrtc/src/sctp_transport/detail/accept.hpp"

namespace {

using namespace webrtc;
using util::awaitable;

struct AcceptFixture {
  boost::asio::io_context io;
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>(io);
  std::shared_ptr<sctp::Association> peer;  // opens the channels
  std::shared_ptr<sctp::Association> ours;  // accepts them
  std::shared_ptr<SettingEngine> se = SettingEngine::create_default();
  detail::AcceptSink sink{std::make_shared<std::vector<std::shared_ptr<RTCDataChannel>>>(),
                          std::make_shared<util::sync::HandlerSlot<std::shared_ptr<RTCDataChannel>>>(),
                          std::make_shared<uint32_t>(0), se};

  ~AcceptFixture() {
    for (auto& a : {peer, ours}) {
      if (a) testkit::spawn(io, a->close());
    }
    clock->settle();
    clock->advance(std::chrono::hours(1));
    clock->settle();
  }

  bool connect() {
    se->clock = clock;
    auto link = testkit::pipe(io.get_executor(), clock);
    auto config = [&](std::shared_ptr<util::Conn> c, const char* name) {
      sctp::Config cfg;
      cfg.net_conn = std::move(c);
      cfg.name = name;
      cfg.clock = clock;
      return cfg;
    };
    auto ra = testkit::spawn(io, sctp::Association::client(config(link.a, "peer")));
    auto rb = testkit::spawn(io, sctp::Association::client(config(link.b, "ours")));
    testkit::drive(*clock, [&] { return ra->done && rb->done; }, std::chrono::minutes(1));
    if (!ra->done || !rb->done || !ra->value || !*ra->value || !rb->value || !*rb->value) return false;
    peer = **ra->value;
    ours = **rb->value;
    sink.handler->set([this](std::shared_ptr<RTCDataChannel> ch) -> awaitable<void> {
      reported.push_back(ch);
      co_return;
    });
    testkit::spawn(io, detail::accept_peer_channels(ours, sink));
    return true;
  }

  // The first fragment of a DATA_CHANNEL_OPEN on a new stream of the peer, whose rest never comes.
  void stall_stream(uint16_t id) {
    auto st = peer->open_stream(id, sctp::PayloadProtocolIdentifier::Binary);
    ASSERT_TRUE(st);
    sctp::ChunkPayloadData c;
    c.stream_identifier = id;
    c.payload_type = sctp::PayloadProtocolIdentifier::Dcep;
    c.beginning_fragment = true;
    c.user_data = util::Bytes(std::vector<uint8_t>{0x03, 0x00, 0x01, 0x00});
    c.flags = std::make_shared<sctp::MessageFlags>();
    c.since = clock->now();
    auto& in = sctp::detail::TestAccess::internal(*peer);
    testkit::spawn(io, in.shared->pending_queue.push(std::move(c)));
    in.request_flush();
    clock->settle();
  }

  std::vector<std::shared_ptr<RTCDataChannel>> reported;
};

struct StallCase {
  const char* name;
  uint16_t stalled;
};

class AcceptPath : public ::testing::TestWithParam<StallCase> {};

TEST_P(AcceptPath, IncompleteOpensHoldUpNoLaterChannelAndAreClosedLater) {
  AcceptFixture f;
  ASSERT_TRUE(f.connect());
  for (uint16_t i = 0; i < GetParam().stalled; ++i) f.stall_stream(static_cast<uint16_t>(100 + 2 * i));

  // A channel opened after them is acknowledged and reported within a round trip.
  const auto start = f.clock->now();
  data::DataChannelConfig config;
  config.label = "data";
  config.protocol = "raw";
  std::shared_ptr<sctp::Stream> stream;
  auto dialed = testkit::spawn(f.io, [&]() -> awaitable<bool> {
    auto dc = co_await data::DataChannel::dial(f.peer, 1, config);
    if (dc) stream = dc->stream();
    co_return dc.has_value();
  });
  ASSERT_TRUE(testkit::drive(*f.clock, [&] { return dialed->done; }, std::chrono::seconds(1)));
  ASSERT_TRUE(stream);
  auto buf = std::make_shared<std::vector<uint8_t>>(64);
  auto ack = testkit::spawn(f.io, stream->read_message(*buf));
  ASSERT_TRUE(testkit::drive(*f.clock, [&] { return ack->done && !f.reported.empty(); }, std::chrono::seconds(5)));
  EXPECT_LT(f.clock->now() - start, std::chrono::seconds(1));
  ASSERT_TRUE(ack->value && *ack->value);
  EXPECT_EQ((**ack->value).second, sctp::PayloadProtocolIdentifier::Dcep);
  EXPECT_EQ((*buf)[0], 0x02);  // DATA_CHANNEL_ACK
  ASSERT_EQ(f.reported.size(), 1u);
  EXPECT_EQ(f.reported[0]->id(), 1);
  EXPECT_EQ(f.reported[0]->label(), "data");
  EXPECT_EQ(*f.sink.accepted, 1u);

  // The stalled streams are closed: the peer sees each of them reset and resets it back.
  auto& peer_in = sctp::detail::TestAccess::internal(*f.peer);
  auto& our_in = sctp::detail::TestAccess::internal(*f.ours);
  ASSERT_TRUE(testkit::drive(*f.clock, [&] { return peer_in.streams.size() == 1 && our_in.streams.size() == 1; },
                             detail::kPendingOpenTimeLimit + std::chrono::seconds(10)));
  EXPECT_TRUE(peer_in.streams.contains(1));
  EXPECT_EQ(f.reported.size(), 1u);
  EXPECT_EQ(f.ours->state(), sctp::AssociationState::Established);
}

INSTANTIATE_TEST_SUITE_P(Stalls, AcceptPath,
                         ::testing::Values(StallCase{"One", 1}, StallCase{"AsManyAsMayWait", detail::kMaxPendingOpens},
                                           StallCase{"ThreeTimesAsMany", 3 * detail::kMaxPendingOpens}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sixteen incomplete opens wait; a seventeenth makes the oldest give way at once, long before
// the time limit, and only the oldest.
TEST(AcceptPath, ASeventeenthStalledOpenClosesTheOldestAtOnce) {
  AcceptFixture f;
  ASSERT_TRUE(f.connect());
  auto& peer_in = sctp::detail::TestAccess::internal(*f.peer);
  auto& our_in = sctp::detail::TestAccess::internal(*f.ours);
  constexpr uint16_t kWaiting = 16;
  for (uint16_t i = 0; i < kWaiting; ++i) f.stall_stream(static_cast<uint16_t>(100 + 2 * i));
  f.clock->advance(std::chrono::seconds(1));
  f.clock->settle();
  for (uint16_t i = 0; i < kWaiting; ++i) EXPECT_TRUE(our_in.streams.contains(100 + 2 * i)) << i;

  f.stall_stream(100 + 2 * kWaiting);
  ASSERT_TRUE(testkit::drive(*f.clock, [&] { return !peer_in.streams.contains(100) && !our_in.streams.contains(100); },
                             std::chrono::seconds(1)));
  for (uint16_t i = 1; i <= kWaiting; ++i) {
    EXPECT_TRUE(our_in.streams.contains(100 + 2 * i)) << i;
    EXPECT_TRUE(peer_in.streams.contains(100 + 2 * i)) << i;
  }
  EXPECT_TRUE(f.reported.empty());
}

// A stalled open waits its whole 30 s, and is closed when they are up.
TEST(AcceptPath, AStalledOpenIsClosedAtThirtySecondsAndNotBefore) {
  AcceptFixture f;
  ASSERT_TRUE(f.connect());
  auto& peer_in = sctp::detail::TestAccess::internal(*f.peer);
  auto& our_in = sctp::detail::TestAccess::internal(*f.ours);
  f.stall_stream(100);
  const auto stalled = f.clock->now();
  f.clock->advance(std::chrono::seconds(30) - std::chrono::milliseconds(50));
  f.clock->settle();
  EXPECT_TRUE(our_in.streams.contains(100));
  EXPECT_TRUE(peer_in.streams.contains(100));
  ASSERT_TRUE(testkit::drive(*f.clock, [&] { return !peer_in.streams.contains(100) && !our_in.streams.contains(100); },
                             std::chrono::seconds(1)));
  EXPECT_LT(f.clock->now() - stalled, std::chrono::milliseconds(30500));
  EXPECT_TRUE(f.reported.empty());
}

// An open whose fragments arrive slowly, within the time limit, still becomes a channel.
TEST(AcceptPath, AnOpenCompletedWithinTheTimeLimitIsAccepted) {
  AcceptFixture f;
  ASSERT_TRUE(f.connect());
  f.stall_stream(7);
  f.clock->advance(detail::kPendingOpenTimeLimit / 2);
  EXPECT_TRUE(f.reported.empty());
  // The rest of the message: channel type, priority, reliability, label "x", protocol "".
  sctp::ChunkPayloadData c;
  c.stream_identifier = 7;
  c.payload_type = sctp::PayloadProtocolIdentifier::Dcep;
  c.ending_fragment = true;
  c.user_data = util::Bytes(std::vector<uint8_t>{0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 'x'});
  c.flags = std::make_shared<sctp::MessageFlags>();
  c.since = f.clock->now();
  auto& in = sctp::detail::TestAccess::internal(*f.peer);
  testkit::spawn(f.io, in.shared->pending_queue.push(std::move(c)));
  in.request_flush();
  ASSERT_TRUE(testkit::drive(*f.clock, [&] { return !f.reported.empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(f.reported[0]->id(), 7);
  EXPECT_EQ(f.reported[0]->label(), "x");
}

}  // namespace
