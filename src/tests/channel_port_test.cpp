// The forwarding port over the peer connection's data channel, on two associations over an
// in-memory link on virtual time.
#include <gtest/gtest.h>

#include "bin/ferrylink/answer.hpp"
#include "data/tests/next_message.hpp"
#include "util/testkit/testkit.hpp"

namespace {

using namespace std::chrono_literals;
using util::awaitable;

struct Sent {
  size_t ok = 0;
  bool done = false;
};

awaitable<void> send_all(std::shared_ptr<ferrylink::RtcDataChannelPort> port, size_t count, std::shared_ptr<Sent> out) {
  for (size_t i = 0; i < count; ++i) {
    util::Bytes m(std::vector<uint8_t>(1 + (i * 7919) % 1500, static_cast<uint8_t>(i)));
    auto r = co_await port->send(std::move(m));
    if (!r) break;
    ++out->ok;
  }
  out->done = true;
}

awaitable<std::optional<data::DataChannel>> dial(std::shared_ptr<sctp::Association> a, data::DataChannelConfig config) {
  auto dc = co_await data::DataChannel::dial(std::move(a), 1, std::move(config));
  if (!dc) co_return std::nullopt;
  co_return std::move(*dc);
}

// Reads every message (none while paused) to the end.
awaitable<void> read_all(data::DataChannel ch, std::shared_ptr<util::VirtualClock> clock, std::shared_ptr<bool> paused,
                         std::shared_ptr<size_t> read) {
  std::vector<uint8_t> buf(2048);
  while (true) {
    while (*paused) co_await clock->sleep(1ms);
    auto r = co_await data_testing::next_message(ch, buf);
    if (!r || r->first == 0) co_return;
    ++*read;
  }
}

// The port's close handlers hear how many of the messages the channel took it lost when the
// association ended under it (the peer stopped reading, then ended the association while ours
// held a backlog): a handler added before the close and one added after it alike, and every
// message sent is read by the peer or among those.
TEST(ChannelPort, TheCloseHandlersHearWhatTheChannelTookAndLost) {
  boost::asio::io_context io;
  auto clock = std::make_shared<util::VirtualClock>(io);
  // Delayed towards the peer only, so that the peer's ABORT reaches us before its end of the
  // link closes.
  auto link = testkit::pipe(io.get_executor(), clock, {.delay = 5ms}, {});
  auto config = [&](std::shared_ptr<util::Conn> c, const char* name) {
    sctp::Config cfg;
    cfg.net_conn = std::move(c);
    cfg.name = name;
    cfg.clock = clock;
    return cfg;
  };
  auto ra = testkit::spawn(io, sctp::Association::client(config(link.a, "ours")));
  auto rb = testkit::spawn(io, sctp::Association::client(config(link.b, "peer")));
  ASSERT_TRUE(testkit::drive(*clock, [&] { return ra->done && rb->done; }, 1min));
  ASSERT_TRUE(*ra->value && *rb->value);
  auto ours = **ra->value;
  auto peer = **rb->value;
  const data::DataChannelConfig negotiated{data::ChannelType::Reliable, true, 0, 0, "data", ""};
  auto da = testkit::spawn(io, dial(ours, negotiated));
  auto db = testkit::spawn(io, dial(peer, negotiated));
  ASSERT_TRUE(testkit::drive(*clock, [&] { return da->done && db->done; }, 1s));
  ASSERT_TRUE(*da->value && *db->value);

  auto se = webrtc::SettingEngine::create_default();
  se->clock = clock;
  auto ch = std::make_shared<webrtc::RTCDataChannel>(webrtc::RTCDataChannelParameters{.label = "data", .negotiated = 1}, se);
  const std::weak_ptr<sctp::Association> weak_ours = ours;
  testkit::run(io, ch->handle_open(**da->value, weak_ours));
  ASSERT_EQ(ch->ready_state(), webrtc::RTCDataChannelState::Open);
  auto port = std::make_shared<ferrylink::RtcDataChannelPort>(io.get_executor(), ch);
  std::vector<uint64_t> heard;
  port->on_closed([&heard](uint64_t lost) { heard.push_back(lost); });

  auto read = std::make_shared<size_t>(0);
  auto paused = std::make_shared<bool>(false);
  auto sent = std::make_shared<Sent>();
  testkit::spawn(io, read_all(**db->value, clock, paused, read));
  testkit::spawn(io, send_all(port, 20000, sent));
  ASSERT_TRUE(testkit::drive(*clock, [&] { return *read >= 300; }, 5s));
  *paused = true;
  clock->advance(2s);
  ASSERT_FALSE(sent->done);
  EXPECT_TRUE(heard.empty());
  testkit::spawn(io, peer->close());
  ASSERT_TRUE(testkit::drive(*clock, [&] { return sent->done && !heard.empty(); }, 30s));
  *paused = false;
  clock->advance(30s);
  port->on_closed([&heard](uint64_t lost) { heard.push_back(lost); });
  EXPECT_FALSE(ours->close_error()) << ours->close_error()->message();  // ended by the ABORT
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_GT(heard[0], 100u);
  EXPECT_EQ(heard[0], ch->lost_messages());
  EXPECT_EQ(heard[1], heard[0]);
  EXPECT_EQ(*read + heard[0], sent->ok) << *read << " read, " << heard[0] << " lost, " << sent->ok << " sent";

  testkit::spawn(io, ours->close());
  clock->advance(1h);
  clock->settle();
}

}  // namespace
