// The SCTP transport's accept path over two associations on an in-memory link, on virtual time:
// the peer's streams open their channels each on its own, so streams whose DATA_CHANNEL_OPEN
// never completes hold up no later channel, and are closed after a time limit or when too many
// wait; the transport's channel list, which keeps a channel only until it is Closed; and what a
// channel reports lost when the association ends under it.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/ranges.h>

#include "data/tests/next_message.hpp"
#include "sctp/src/detail/test_access.hpp"
#include "util/testkit/testkit.hpp"
#include "util/testkit/heap.hpp"
#include "webrtc/src/sctp_transport/detail/accept.hpp"
#include "webrtc/src/sctp_transport/sctp_transport.hpp"

namespace webrtc::detail {

struct SctpTransportTestAccess {
  static void set_association(RTCSctpTransport& t, std::shared_ptr<sctp::Association> a) {
    t.association_ = std::move(a);
  }
};

}  // namespace webrtc::detail

namespace {

using namespace webrtc;
using util::awaitable;

struct AcceptFixture {
  boost::asio::io_context io;
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>(io);
  std::shared_ptr<sctp::Association> peer;  // opens the channels
  std::shared_ptr<sctp::Association> ours;  // accepts them
  testkit::PipePair link;                   // a: the peer's end
  std::shared_ptr<SettingEngine> se = SettingEngine::create_default();
  detail::AcceptSink sink{std::make_shared<std::vector<std::shared_ptr<RTCDataChannel>>>(),
                          std::make_shared<util::sync::HandlerSlot<std::shared_ptr<RTCDataChannel>>>(),
                          std::make_shared<uint32_t>(0), se};

  // The associations end after the test's own variables are gone (also when a failed ASSERT has
  // returned early): the test's handlers, which refer to those variables, are let go first, so
  // that the ends of the channels run none of them.
  ~AcceptFixture() {
    sink.handler->set(nullptr);
    for (auto& w : announced) {
      if (auto ch = w.lock()) {
        ch->on_open(nullptr);
        ch->on_message(nullptr);
        ch->on_close(nullptr);
        ch->on_error(nullptr);
      }
    }
    for (auto& a : {peer, ours}) {
      if (a) testkit::spawn(io, a->close());
    }
    clock->settle();
    clock->advance(std::chrono::hours(1));
    clock->settle();
  }

  bool connect(testkit::LinkProfile peer_to_ours = {}, testkit::LinkProfile ours_to_peer = {}) {
    se->clock = clock;
    link = testkit::pipe(io.get_executor(), clock, std::move(peer_to_ours), std::move(ours_to_peer));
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
    on_channel([this](std::shared_ptr<RTCDataChannel> ch) -> awaitable<void> {
      reported.push_back(ch);
      co_return;
    });
    testkit::spawn(io, detail::accept_peer_channels(ours, sink));
    return true;
  }

  // The application's handler of the channels the peer opens. The fixture remembers each channel
  // it hands over, to let go of the handlers the test gives it.
  void on_channel(std::function<awaitable<void>(std::shared_ptr<RTCDataChannel>)> handler) {
    sink.handler->set([this, handler = std::move(handler)](std::shared_ptr<RTCDataChannel> ch) -> awaitable<void> {
      announced.push_back(ch);
      auto handled = handler(std::move(ch));
      co_await std::move(handled);
    });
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
    c.since = clock->now();
    testkit::spawn(io, sctp::detail::TestAccess::queue_fragment(*st, std::move(c)));
    clock->settle();
  }

  std::vector<std::shared_ptr<RTCDataChannel>> reported;
  std::vector<std::weak_ptr<RTCDataChannel>> announced;  // every channel handed to on_channel's handler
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
  auto dialed = testkit::spawn(f.io, [&f, config]() -> awaitable<std::shared_ptr<sctp::Stream>> {
    auto dc = co_await data::DataChannel::dial(f.peer, 1, config);
    co_return dc ? dc->stream() : nullptr;
  });
  ASSERT_TRUE(testkit::drive(*f.clock, [&] { return dialed->done; }, std::chrono::seconds(1)));
  ASSERT_TRUE(dialed->value && *dialed->value);
  auto stream = *dialed->value;
  // The read keeps its buffer: it may still be waiting when the test ends, and end with the
  // associations.
  auto buf = std::make_shared<std::vector<uint8_t>>(64);
  auto ack = testkit::spawn(f.io, [stream, buf]() { return stream->read_message(*buf); });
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
  ASSERT_TRUE(testkit::drive(*f.clock, [&] { return peer_in.lifecycle.size() == 1 && our_in.lifecycle.size() == 1; },
                             detail::kPendingOpenTimeLimit + std::chrono::seconds(10)));
  EXPECT_TRUE(!peer_in.lifecycle.is_free(1));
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
  for (uint16_t i = 0; i < kWaiting; ++i) EXPECT_TRUE(!our_in.lifecycle.is_free(100 + 2 * i)) << i;

  f.stall_stream(100 + 2 * kWaiting);
  ASSERT_TRUE(testkit::drive(*f.clock, [&] { return peer_in.lifecycle.is_free(100) && our_in.lifecycle.is_free(100); },
                             std::chrono::seconds(1)));
  for (uint16_t i = 1; i <= kWaiting; ++i) {
    EXPECT_TRUE(!our_in.lifecycle.is_free(100 + 2 * i)) << i;
    EXPECT_TRUE(!peer_in.lifecycle.is_free(100 + 2 * i)) << i;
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
  EXPECT_TRUE(!our_in.lifecycle.is_free(100));
  EXPECT_TRUE(!peer_in.lifecycle.is_free(100));
  ASSERT_TRUE(testkit::drive(*f.clock, [&] { return peer_in.lifecycle.is_free(100) && our_in.lifecycle.is_free(100); },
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
  c.since = f.clock->now();
  auto& in = sctp::detail::TestAccess::internal(*f.peer);
  testkit::spawn(f.io, sctp::detail::TestAccess::queue_fragment(in.lifecycle.current_shared(7), std::move(c)));
  ASSERT_TRUE(testkit::drive(*f.clock, [&] { return !f.reported.empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(f.reported[0]->id(), 7);
  EXPECT_EQ(f.reported[0]->label(), "x");
}

// The peer opens a channel, writes to it and resets its stream at once: its DATA_CHANNEL_OPEN,
// messages and reset arrive together, in one packet or in packets read in one batch, before the
// accept path reads the stream. The channel is announced without its DATA_CHANNEL_ACK (the peer
// reset the stream), delivers every message in order, then closes; both ends let the stream go.
enum class Arrival { OnePacket, DataThenReset, ResetThenData };
struct ArrivalCase {
  const char* name;
  Arrival arrival;
};

class OpenWriteReset : public ::testing::TestWithParam<ArrivalCase> {};

TEST_P(OpenWriteReset, TheChannelIsAnnouncedDeliversItsMessagesThenCloses) {
  AcceptFixture f;
  ASSERT_TRUE(f.connect());
  auto& peer_in = sctp::detail::TestAccess::internal(*f.peer);
  auto& our_in = sctp::detail::TestAccess::internal(*f.ours);
  std::vector<std::string> events;
  f.on_channel([&](std::shared_ptr<RTCDataChannel> ch) -> awaitable<void> {
    f.reported.push_back(ch);
    events.push_back(fmt::format("open {} {}", *ch->id(), ch->label()));
    ch->on_message([&events](DataChannelMessage m) -> awaitable<void> {
      events.emplace_back(m.data.begin(), m.data.end());
      co_return;
    });
    ch->on_close([&events]() -> awaitable<void> {
      events.push_back("close");
      co_return;
    });
    co_return;
  });

  // Everything the peer queues in one turn is gathered at once, then sent as the case says.
  const Arrival arrival = GetParam().arrival;
  auto sent = testkit::spawn(f.io, [&f, &peer_in, arrival]() -> awaitable<bool> {
    data::DataChannelConfig config;
    config.label = "burst";
    auto dc = co_await data::DataChannel::dial(f.peer, 9, config);
    if (!dc) co_return false;
    for (const char* text : {"one", "two", "three"}) {
      util::Bytes payload = util::Bytes::copy_from(std::string_view(text));
      if (!co_await dc->write_data_channel(std::move(payload), false)) co_return false;
    }
    if (!co_await dc->close()) co_return false;
    // The peer's reset request leaves once its DATA is acknowledged: the DATA is gathered first,
    // then, as if our SACK had come, the request.
    std::vector<sctp::Packet> gathered;
    peer_in.collect_outbound_packets(gathered);
    sctp::ChunkSelectiveAck ack;
    ack.cumulative_tsn_ack = peer_in.my_next_tsn - 1;
    ack.advertised_receiver_window_credit = 1 << 20;
    if (!peer_in.handle_sack(ack)) co_return false;
    peer_in.collect_outbound_packets(gathered);
    sctp::Packet data = peer_in.new_packet(nullptr);
    sctp::Packet rest = peer_in.new_packet(nullptr);
    data.chunks.clear();
    rest.chunks.clear();
    for (auto& p : gathered) {
      for (auto& c : p.chunks) (c->as<sctp::ChunkPayloadData>() ? data : rest).chunks.push_back(std::move(c));
    }
    if (data.chunks.size() != 4 || !rest.chunks.front()->as<sctp::ChunkReconfig>()) co_return false;
    std::vector<sctp::Packet> out;
    switch (arrival) {
      case Arrival::OnePacket:
        for (auto& c : rest.chunks) data.chunks.push_back(std::move(c));
        out.push_back(std::move(data));
        break;
      case Arrival::DataThenReset:
        out.push_back(std::move(data));
        out.push_back(std::move(rest));
        break;
      case Arrival::ResetThenData:  // the reset waits for the data it covers
        out.push_back(std::move(rest));
        out.push_back(std::move(data));
        break;
    }
    for (auto& p : out) {
      std::vector<uint8_t> bytes;
      if (!p.marshal_into(bytes)) co_return false;
      if (auto s = f.link.a->try_send(bytes); !s || !*s) co_return false;
    }
    co_return true;
  });
  ASSERT_TRUE(testkit::drive(
      *f.clock, [&] { return sent->done && !events.empty() && events.back() == "close"; }, std::chrono::seconds(5)))
      << fmt::format("{}", fmt::join(events, ", "));
  ASSERT_TRUE(sent->value && *sent->value);
  EXPECT_EQ(events, (std::vector<std::string>{"open 9 burst", "one", "two", "three", "close"}));
  ASSERT_EQ(f.reported.size(), 1u);
  EXPECT_EQ(f.reported[0]->ready_state(), RTCDataChannelState::Closed);
  // Our direction is reset too, and neither end keeps the stream.
  ASSERT_TRUE(testkit::drive(*f.clock, [&] { return peer_in.lifecycle.is_free(9) && our_in.lifecycle.is_free(9); },
                             std::chrono::seconds(5)));
  EXPECT_EQ(our_in.take_accepted(), nullptr);  // no stream waits in the accept queue
  EXPECT_EQ(f.ours->state(), sctp::AssociationState::Established);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, OpenWriteReset,
                         ::testing::Values(ArrivalCase{"OnePacket", Arrival::OnePacket},
                                           ArrivalCase{"DataThenResetInOneBatch", Arrival::DataThenReset},
                                           ArrivalCase{"ResetThenDataInOneBatch", Arrival::ResetThenData}),
                         [](const auto& info) { return std::string(info.param.name); });

// Channels the peer opens and never uses cost a few KB each, both ends of the association
// together: an idle channel's read loop waits without a read buffer. The application keeps them
// all; one message on the last still reads whole at the largest size.
TEST(ChannelMemory, AnIdleOpenChannelHoldsNoReadBuffer) {
  AcceptFixture f;
  ASSERT_TRUE(f.connect());
  std::vector<std::shared_ptr<RTCDataChannel>> kept;
  size_t largest = 0;
  f.on_channel([&](std::shared_ptr<RTCDataChannel> ch) -> awaitable<void> {
    ch->on_message([&largest](DataChannelMessage m) -> awaitable<void> {
      largest = std::max(largest, m.data.size());
      co_return;
    });
    kept.push_back(ch);
    co_return;
  });
  // Shared with the dials: one still under way when the test ends ends with the associations.
  auto last = std::make_shared<std::shared_ptr<sctp::Stream>>();
  auto open = [&](size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i) {
      testkit::spawn(f.io, [&f, last, i]() -> awaitable<bool> {
        data::DataChannelConfig config;
        config.label = "idle";
        auto dc = co_await data::DataChannel::dial(f.peer, static_cast<uint16_t>(2 * i + 1), config);
        if (dc) *last = dc->stream();
        co_return dc.has_value();
      });
    }
    return testkit::drive(*f.clock, [&] { return kept.size() == from + count; }, std::chrono::seconds(30));
  };
  ASSERT_TRUE(open(0, 100));  // the first ones set up what every channel shares
  f.clock->settle();
  const size_t before = testkit::heap_in_use();
  constexpr size_t kChannels = 4000;
  ASSERT_TRUE(open(100, kChannels));
  f.clock->settle();
  const size_t after = testkit::heap_in_use();
  const size_t per_channel = after > before ? (after - before) / kChannels : 0;
  RecordProperty("bytes_per_channel", std::to_string(per_channel));
  EXPECT_LT(per_channel, 8u * 1024) << "heap per open channel";

  ASSERT_TRUE(*last);
  auto sent = testkit::spawn(f.io, [stream = *last]() -> awaitable<bool> {
    util::Bytes payload(std::vector<uint8_t>(kDataChannelReadBuffer, 7));
    auto written = co_await stream->write_message(std::move(payload), sctp::PayloadProtocolIdentifier::Binary);
    co_return written.has_value();
  });
  ASSERT_TRUE(testkit::drive(*f.clock, [&] { return largest == kDataChannelReadBuffer; }, std::chrono::seconds(30)));
  EXPECT_TRUE(sent->done && sent->value && *sent->value);
}

// The peer repeats "open a channel, send a message, reset the stream once it is acknowledged"
// 1,000 times while its first channel stays open and served: the transport lists only the
// channels that are not Closed, and nothing keeps a finished channel or its stream, whether the
// application read it to its end or closed it when it was announced (as the tool does with every
// channel after the first) and still holds it.
struct RoundsCase {
  const char* name;
  bool close_when_announced;
};

class ChannelRounds : public ::testing::TestWithParam<RoundsCase> {};

TEST_P(ChannelRounds, FinishedChannelsAreForgottenWithTheirStreams) {
  AcceptFixture f;
  ASSERT_TRUE(f.connect());
  auto& peer_in = sctp::detail::TestAccess::internal(*f.peer);
  auto& our_in = sctp::detail::TestAccess::internal(*f.ours);
  const bool close_when_announced = GetParam().close_when_announced;
  std::shared_ptr<RTCDataChannel> served;
  std::vector<std::shared_ptr<RTCDataChannel>> held;  // closed when announced, still held
  std::vector<std::weak_ptr<RTCDataChannel>> channels;
  std::vector<std::weak_ptr<sctp::Stream>> streams;
  size_t messages = 0;
  size_t closes = 0;
  f.on_channel([&](std::shared_ptr<RTCDataChannel> ch) -> awaitable<void> {
    if (auto st = our_in.lifecycle.current_shared(*ch->id())) streams.push_back(st);
    ch->on_message([&messages](DataChannelMessage) -> awaitable<void> {
      ++messages;
      co_return;
    });
    ch->on_close([&closes]() -> awaitable<void> {
      ++closes;
      co_return;
    });
    if (!served) {
      served = ch;
      co_return;
    }
    channels.push_back(ch);
    if (close_when_announced) {
      held.push_back(ch);
      (void)co_await ch->close();
    }
  });

  data::DataChannelConfig config;
  config.label = "data";
  auto open = [&](uint16_t id, bool reset) {
    return testkit::spawn(f.io, [&f, config, id, reset]() -> awaitable<bool> {
      auto dc = co_await data::DataChannel::dial(f.peer, id, config);
      if (!dc) co_return false;
      util::Bytes payload(std::vector<uint8_t>(100, 7));
      auto written = co_await dc->write_data_channel(std::move(payload), false);
      if (!written) co_return false;
      // The stream is reset once our DATA_CHANNEL_ACK is in.
      std::vector<uint8_t> buf(64);
      std::span<uint8_t> view(buf);
      auto ack = co_await dc->stream()->read_message(view);
      if (!ack || ack->second != sctp::PayloadProtocolIdentifier::Dcep) co_return false;
      if (!reset) co_return true;
      auto closed = co_await dc->close();
      co_return closed.has_value();
    });
  };
  auto first = open(0, false);
  ASSERT_TRUE(testkit::drive(*f.clock, [&] { return first->done && served && messages == 1; }, std::chrono::seconds(5)))
      << first->done << " " << (first->value ? *first->value : -1) << " " << bool(served) << " " << messages;

  constexpr size_t kRounds = 1000;
  size_t most_listed = 0;
  for (size_t r = 0; r < kRounds; ++r) {
    const auto id = static_cast<uint16_t>(3 + 2 * r);
    auto round = open(id, true);
    ASSERT_TRUE(testkit::drive(*f.clock,
                               [&] {
                                 return round->done && closes == r + 1 && peer_in.lifecycle.is_free(id) &&
                                        our_in.lifecycle.is_free(id);
                               },
                               std::chrono::seconds(5)))
        << "round " << r << ": " << round->done << " " << closes << " " << !peer_in.lifecycle.is_free(id) << " "
        << !our_in.lifecycle.is_free(id) << " " << messages;
    ASSERT_TRUE(round->value && *round->value) << "round " << r;
    most_listed = std::max(most_listed, f.sink.channels->size());
  }

  EXPECT_LE(most_listed, 2u);
  ASSERT_EQ(f.sink.channels->size(), 1u);
  EXPECT_EQ(f.sink.channels->front(), served);
  EXPECT_EQ(served->ready_state(), RTCDataChannelState::Open);
  EXPECT_EQ(*f.sink.accepted, kRounds + 1);
  // Every message of a channel read to its end was delivered before the end.
  EXPECT_EQ(messages, close_when_announced ? 1 : kRounds + 1);
  for (const auto& ch : held) {
    EXPECT_EQ(ch->ready_state(), RTCDataChannelState::Closed);
    EXPECT_FALSE(ch->data_channel());
  }
  held.clear();
  EXPECT_EQ(std::count_if(channels.begin(), channels.end(), [](const auto& w) { return !w.expired(); }), 0);
  ASSERT_EQ(streams.size(), kRounds + 1);
  EXPECT_EQ(std::count_if(streams.begin() + 1, streams.end(), [](const auto& w) { return !w.expired(); }), 0);
  EXPECT_EQ(our_in.lifecycle.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Rounds, ChannelRounds,
                         ::testing::Values(RoundsCase{"ReadToTheEnd", false}, RoundsCase{"ClosedWhenAnnounced", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A channel of ours we close is Closing until its stream has left the association (both
// directions reset), then Closed, when it leaves the list; its identifier is free again then,
// not before: a channel created right after the close gets another one.
TEST(ChannelList, AClosedChannelLeavesTheListAndFreesItsIdentifierOnceItsStreamIsGone) {
  AcceptFixture f;
  ASSERT_TRUE(f.connect());
  auto& our_in = sctp::detail::TestAccess::internal(*f.ours);
  auto t = std::make_shared<RTCSctpTransport>(RTCDtlsTransport::create_default(), f.se);
  detail::SctpTransportTestAccess::set_association(*t, f.ours);
  auto open = [&](const char* label) {
    auto ch = std::make_shared<RTCDataChannel>(RTCDataChannelParameters{label, ""}, f.se);
    t->add_data_channel(ch);
    auto opened = testkit::spawn(f.io, ch->open(t));
    f.clock->settle();
    EXPECT_TRUE(opened->done && opened->value && *opened->value)
        << label << ": " << (opened->value && !*opened->value ? opened->value->error().message() : "");
    return ch;
  };
  auto a = open("a");
  auto b = open("b");
  ASSERT_TRUE(a->id() && b->id());
  EXPECT_EQ(*b->id(), *a->id() + 2);
  const uint16_t first = *a->id();

  ASSERT_TRUE(testkit::run(f.io, a->close()));
  // The peer has not reset its direction yet: the stream is still in use.
  EXPECT_EQ(a->ready_state(), RTCDataChannelState::Closing);
  ASSERT_TRUE(!our_in.lifecycle.is_free(first));
  auto c = open("c");
  ASSERT_TRUE(c->id());
  EXPECT_EQ(*c->id(), first + 4);
  EXPECT_EQ(c->ready_state(), RTCDataChannelState::Open);

  // Once both directions are reset the channel is Closed, leaves the list, and the identifier
  // comes back.
  ASSERT_TRUE(testkit::drive(*f.clock, [&] { return our_in.lifecycle.is_free(first); }, std::chrono::seconds(5)));
  f.clock->settle();
  EXPECT_EQ(a->ready_state(), RTCDataChannelState::Closed);
  EXPECT_EQ(t->data_channels(), (std::vector<std::shared_ptr<RTCDataChannel>>{b, c}));
  // A Closed channel is not listed again.
  t->add_data_channel(a);
  EXPECT_EQ(t->data_channels().size(), 2u);
  EXPECT_EQ(t->generate_and_set_data_channel_id(t->dtls_transport()->role()),
            Result<uint16_t>(first));
  auto d = open("d");
  EXPECT_EQ(d->id(), first);
  // A channel may outlive its transport.
  t.reset();
  EXPECT_TRUE(testkit::run(f.io, b->close()));
}

// We close a channel while the peer's last message on it is lost for now: the peer's reset that
// answers ours waits for that message. Meanwhile the peer cannot open the same id again (a new
// channel's messages would fall inside the old one's reset); once the message came and both
// directions are reset, it can, and the reopened channel is announced with its message.
TEST(AcceptPath, AChannelIsReopenedOnlyOnceTheOldOnesResetIsDone) {
  AcceptFixture f;
  auto dropped = std::make_shared<bool>(false);
  testkit::LinkProfile lose_late;
  lose_late.filter = [dropped](std::span<const uint8_t> b) {
    const std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
    if (*dropped || text.find("late message") == std::string_view::npos) return true;
    *dropped = true;
    return false;
  };
  ASSERT_TRUE(f.connect(std::move(lose_late)));
  auto& peer_in = sctp::detail::TestAccess::internal(*f.peer);
  std::vector<std::pair<size_t, std::string>> messages;  // (channel, text)
  size_t closes = 0;
  f.on_channel([&](std::shared_ptr<RTCDataChannel> ch) -> awaitable<void> {
    const size_t index = f.reported.size();
    f.reported.push_back(ch);
    ch->on_message([&messages, index](DataChannelMessage m) -> awaitable<void> {
      messages.emplace_back(index, std::string(m.data.as_string_view()));
      co_return;
    });
    ch->on_close([&closes]() -> awaitable<void> {
      ++closes;
      co_return;
    });
    co_return;
  });
  data::DataChannelConfig config;
  config.label = "data";
  auto dial_and_write = [&](std::string text) {
    return testkit::spawn(f.io, [&f, config, text]() -> awaitable<std::shared_ptr<data::DataChannel>> {
      auto dc = co_await data::DataChannel::dial(f.peer, 3, config);
      if (!dc) co_return nullptr;
      (void)co_await dc->write_data_channel(util::Bytes::copy_from(std::string_view(text)), true);
      co_return std::make_shared<data::DataChannel>(std::move(*dc));
    });
  };
  auto first = dial_and_write("first");
  ASSERT_TRUE(testkit::drive(*f.clock, [&] { return first->done && messages.size() == 1; }, std::chrono::seconds(5)));
  auto old_dc = *first->value;
  ASSERT_TRUE(old_dc);

  // Everything we sent is acknowledged (so that our reset request leaves at once, and no SACK of
  // the peer's goes lost with its message).
  auto& our_in = sctp::detail::TestAccess::internal(*f.ours);
  ASSERT_TRUE(testkit::drive(*f.clock, [&] { return our_in.cumulative_tsn_ack_point == our_in.my_next_tsn - 1; },
                             std::chrono::seconds(5)));
  // The peer's last message leaves (and is lost) as our close leaves.
  testkit::spawn(f.io, old_dc->write_data_channel(util::Bytes::copy_from(std::string_view("late message")), true));
  testkit::spawn(f.io, f.reported[0]->close());
  // The peer's reset back waits for its lost message (its request leaves once that is
  // acknowledged).
  ASSERT_TRUE(testkit::drive(*f.clock, [&] { return *dropped && !peer_in.lifecycle.outstanding() && peer_in.lifecycle.has_queued(); },
                             std::chrono::seconds(1)));
  EXPECT_TRUE(f.peer->has_stream(3));
  auto refused = testkit::spawn(f.io, [&f, config]() -> awaitable<std::string> {
    auto dc = co_await data::DataChannel::dial(f.peer, 3, config);
    co_return dc ? std::string("opened") : dc.error().message();
  });
  f.clock->settle();
  ASSERT_TRUE(refused->done && refused->value);
  EXPECT_NE(refused->value->find("still being reset"), std::string::npos) << *refused->value;

  ASSERT_TRUE(testkit::drive(*f.clock, [&] { return !f.peer->has_stream(3); }, std::chrono::seconds(30)));
  auto again = dial_and_write("reopened");
  ASSERT_TRUE(testkit::drive(*f.clock, [&] { return messages.size() == 2 && closes == 1; }, std::chrono::seconds(30)));
  ASSERT_TRUE(again->done && *again->value);
  ASSERT_EQ(f.reported.size(), 2u);
  EXPECT_EQ(f.reported[1]->id(), 3);
  EXPECT_EQ(f.reported[0]->ready_state(), RTCDataChannelState::Closed);
  EXPECT_EQ(f.reported[1]->ready_state(), RTCDataChannelState::Open);
  EXPECT_EQ(messages[1], (std::pair<size_t, std::string>{1, "reopened"}));
}

// The peer closes its channel while our messages on it still wait to be sent: our channel is
// closing from the peer's reset on, and closed once our direction is reset too (RFC 8831 6.7),
// which follows those messages; not while they still wait.
TEST(AcceptPath, AChannelThePeerClosesIsClosedOnceOurDirectionIsResetToo) {
  AcceptFixture f;
  testkit::LinkProfile slow;
  slow.delay = std::chrono::milliseconds(20);
  ASSERT_TRUE(f.connect(slow));
  auto& our_in = sctp::detail::TestAccess::internal(*f.ours);
  size_t queued_at_close = SIZE_MAX;
  bool free_at_close = false;
  bool closed = false;
  f.on_channel([&](std::shared_ptr<RTCDataChannel> ch) -> awaitable<void> {
    f.reported.push_back(ch);
    ch->on_close([&]() -> awaitable<void> {
      queued_at_close = our_in.shared->pending_queue.len();
      free_at_close = !f.ours->has_stream(5);
      closed = true;
      co_return;
    });
    co_return;
  });
  data::DataChannelConfig config;
  config.label = "data";
  auto dialed = testkit::spawn(f.io, [&f, config]() -> awaitable<std::shared_ptr<data::DataChannel>> {
    auto dc = co_await data::DataChannel::dial(f.peer, 5, config);
    co_return dc ? std::make_shared<data::DataChannel>(std::move(*dc)) : nullptr;
  });
  ASSERT_TRUE(testkit::drive(*f.clock, [&] { return dialed->done && f.reported.size() == 1; }, std::chrono::seconds(5)));
  ASSERT_TRUE(*dialed->value);
  auto ch = f.reported[0];
  ASSERT_EQ(ch->ready_state(), RTCDataChannelState::Open);
  for (int k = 0; k < 30; ++k) testkit::spawn(f.io, ch->send(util::Bytes(std::vector<uint8_t>(1000, 1))));
  f.clock->settle();
  ASSERT_GT(our_in.shared->pending_queue.len(), 0u);
  testkit::spawn(f.io, (*dialed->value)->close());
  ASSERT_TRUE(testkit::drive(*f.clock, [&] { return ch->ready_state() != RTCDataChannelState::Open; }, std::chrono::seconds(5)));
  EXPECT_EQ(ch->ready_state(), RTCDataChannelState::Closing);
  EXPECT_FALSE(closed);
  EXPECT_GT(our_in.shared->pending_queue.len(), 0u);  // our messages still wait
  ASSERT_TRUE(testkit::drive(*f.clock, [&] { return closed; }, std::chrono::seconds(30)));
  EXPECT_EQ(queued_at_close, 0u);
  EXPECT_TRUE(free_at_close);
  EXPECT_EQ(ch->ready_state(), RTCDataChannelState::Closed);
}

// The fixture ends the associations under the channels after the test's variables are gone, also
// when a failed ASSERT returned early with channels open: it runs none of the handlers the test
// gave them, which refer to those variables.
TEST(AcceptFixture, ItsTeardownRunsNoneOfTheTestsHandlers) {
  auto calls = std::make_shared<std::vector<std::string>>();
  {
    AcceptFixture f;
    ASSERT_TRUE(f.connect());
    f.on_channel([calls](std::shared_ptr<RTCDataChannel> ch) -> awaitable<void> {
      calls->push_back("announced");
      ch->on_message([calls](DataChannelMessage m) -> awaitable<void> {
        calls->emplace_back(m.data.as_string_view());
        co_return;
      });
      ch->on_close([calls]() -> awaitable<void> {
        calls->push_back("close");
        co_return;
      });
      ch->on_error([calls](Error e) -> awaitable<void> {
        calls->push_back(e.message());
        co_return;
      });
      co_return;
    });
    auto written = testkit::spawn(f.io, [&f]() -> awaitable<bool> {
      data::DataChannelConfig config;
      config.label = "data";
      auto dc = co_await data::DataChannel::dial(f.peer, 1, config);
      if (!dc) co_return false;
      util::Bytes payload = util::Bytes::copy_from(std::string_view("one"));
      auto w = co_await dc->write_data_channel(std::move(payload), false);
      co_return w.has_value();
    });
    ASSERT_TRUE(testkit::drive(*f.clock, [&] { return calls->size() == 2; }, std::chrono::seconds(5)));
    ASSERT_TRUE(written->done && written->value && *written->value);
  }  // as a test that returns here, the channel still open
  EXPECT_EQ(*calls, (std::vector<std::string>{"announced", "one"}));
}

// What a sender that sends one message after the other got done.
struct Sent {
  size_t ok = 0;  // sends that succeeded
  bool refused = false;
  bool done = false;
};

awaitable<void> send_all(std::shared_ptr<RTCDataChannel> ch, size_t count, std::shared_ptr<Sent> out) {
  for (size_t i = 0; i < count; ++i) {
    util::Bytes m(std::vector<uint8_t>(1 + (i * 7919) % 1500, static_cast<uint8_t>(i)));
    auto r = co_await ch->send(std::move(m));
    if (!r) {
      out->refused = true;
      break;
    }
    ++out->ok;
  }
  out->done = true;
}

// Reads every message of the peer's channel (none while it is paused) to its end.
awaitable<void> read_all(std::shared_ptr<data::DataChannel> ch, std::shared_ptr<util::VirtualClock> clock,
                         std::shared_ptr<bool> paused, std::shared_ptr<size_t> read) {
  std::vector<uint8_t> buf(2048);
  while (true) {
    while (*paused) co_await clock->sleep(std::chrono::milliseconds(1));
    auto r = co_await data_testing::next_message(*ch, buf);
    if (!r || r->first == 0) co_return;
    ++*read;
  }
}

// Our channel holds a backlog (messages in flight and queued, the sender waiting for room: the
// peer stopped reading, its window is closed) when it ends: every message sent is read by the
// peer or reported lost, and only then. The association ends under the channel (the peer ends
// it, with an ABORT after the SHUTDOWN that our backlog keeps from completing, as a page that
// goes away does; then it reads what it holds): what the peer had not acknowledged is lost,
// whether or not we had closed the channel before (a channel we close is Closing until its
// stream is closed, so that the association's end still finds what it held). The peer closes
// the channel (our direction is reset after the backlog), or we do (our reset follows the
// backlog): nothing is lost, and the peer reads every message.
TEST(ChannelEnd, WhatTheAssociationHeldWhenItEndedIsReportedLostAndNothingElse) {
  enum class End { PeerEndsTheAssociation, WeCloseThenThePeerEndsTheAssociation, PeerClosesTheChannel, WeCloseTheChannel };
  struct Case {
    const char* name;
    End end;
  };
  for (const auto [name, end] : {Case{"the peer ends the association", End::PeerEndsTheAssociation},
                                 Case{"we close the channel, then the peer ends the association",
                                      End::WeCloseThenThePeerEndsTheAssociation},
                                 Case{"the peer closes the channel", End::PeerClosesTheChannel},
                                 Case{"we close the channel", End::WeCloseTheChannel}}) {
    SCOPED_TRACE(name);
    AcceptFixture f;
    // Delayed towards the peer only, so that the peer's last packets (its ABORT) reach us before
    // its end of the link closes.
    testkit::LinkProfile slow;
    slow.delay = std::chrono::milliseconds(5);
    ASSERT_TRUE(f.connect({}, slow));
    data::DataChannelConfig config;
    config.label = "data";
    auto dialed = testkit::spawn(f.io, [&f, config]() -> awaitable<std::shared_ptr<data::DataChannel>> {
      auto dc = co_await data::DataChannel::dial(f.peer, 5, config);
      co_return dc ? std::make_shared<data::DataChannel>(std::move(*dc)) : nullptr;
    });
    ASSERT_TRUE(testkit::drive(*f.clock, [&] { return dialed->done && f.reported.size() == 1; }, std::chrono::seconds(5)));
    auto peer_ch = *dialed->value;
    ASSERT_TRUE(peer_ch);
    auto ch = f.reported[0];
    auto read = std::make_shared<size_t>(0);
    auto paused = std::make_shared<bool>(false);
    auto sent = std::make_shared<Sent>();
    testkit::spawn(f.io, read_all(peer_ch, f.clock, paused, read));
    testkit::spawn(f.io, send_all(ch, 20000, sent));
    ASSERT_TRUE(testkit::drive(*f.clock, [&] { return *read >= 300; }, std::chrono::seconds(5)));
    *paused = true;
    f.clock->advance(std::chrono::seconds(2));
    ASSERT_FALSE(sent->done);  // the sender waits for room
    switch (end) {
      case End::PeerEndsTheAssociation: testkit::spawn(f.io, f.peer->close()); break;
      case End::WeCloseThenThePeerEndsTheAssociation:
        testkit::spawn(f.io, ch->close());
        f.clock->advance(std::chrono::seconds(1));
        EXPECT_EQ(ch->ready_state(), RTCDataChannelState::Closing);  // its backlog has not left
        testkit::spawn(f.io, f.peer->close());
        break;
      case End::PeerClosesTheChannel: testkit::spawn(f.io, peer_ch->close()); break;
      case End::WeCloseTheChannel:
        testkit::spawn(f.io, ch->close());
        *paused = false;  // the backlog drains, then our reset goes
        break;
    }
    ASSERT_TRUE(testkit::drive(*f.clock, [&] { return ch->ready_state() == RTCDataChannelState::Closed && sent->done; },
                               std::chrono::seconds(30)));
    *paused = false;
    f.clock->advance(std::chrono::seconds(30));
    if (end == End::PeerEndsTheAssociation || end == End::WeCloseThenThePeerEndsTheAssociation) {
      // Ended by the ABORT (a user's, which ends the association in order), not by the link.
      EXPECT_EQ(f.ours->state(), sctp::AssociationState::Closed);
      EXPECT_FALSE(f.ours->close_error()) << f.ours->close_error()->message();
      EXPECT_TRUE(sent->refused);
      EXPECT_GT(ch->lost_messages(), 100u);
      EXPECT_EQ(*read + ch->lost_messages(), sent->ok)
          << *read << " read, " << ch->lost_messages() << " lost, " << sent->ok << " sent";
    } else {
      EXPECT_EQ(ch->lost_messages(), 0u);
      EXPECT_EQ(f.ours->state(), sctp::AssociationState::Established);
      // Closed by us, the channel's backlog still reached the peer. (Closed by the peer, the
      // peer let go of what came after its close.)
      if (end == End::WeCloseTheChannel) {
        EXPECT_EQ(*read, sent->ok);
      }
    }
  }
}

}  // namespace
