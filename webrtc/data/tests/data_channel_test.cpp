#include "data/src/data_channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "data/tests/next_message.hpp"
#include "util/src/byteorder.hpp"
#include "util/testkit/testkit.hpp"

namespace {

using namespace data;
using namespace std::chrono_literals;
using Ppi = sctp::PayloadProtocolIdentifier;
namespace asio = boost::asio;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

util::Result<DcepMessage> decode(const std::vector<uint8_t>& b) {
  util::Reader r(b);
  return DcepMessage::unmarshal(r);
}


TEST(Dcep, OpenAndAckHaveTheirWireLayout) {
  const std::vector<uint8_t> open19 = {0x03, 0x81, 0x01, 0x00, 0, 0, 0, 0, 0, 4, 0, 3, 'd', 'a', 't', 'a', 'r', 'a', 'w'};
  DcepMessage open{DataChannelOpen{ChannelType::PartialReliableRexmitUnordered, 256, 0, bytes_of("data"), bytes_of("raw")}};
  EXPECT_EQ(open.marshal()->to_vector(), open19);
  EXPECT_EQ(*decode(open19), open);
  EXPECT_EQ(DcepMessage{DataChannelAck{}}.marshal()->to_vector(), std::vector<uint8_t>{0x02});
  EXPECT_EQ(*decode({0x02, 0xFF}), DcepMessage{DataChannelAck{}});
  auto empty_open = decode({0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(empty_open);
  EXPECT_TRUE(std::get<DataChannelOpen>(empty_open->value).label.empty());
}

TEST(Dcep, MalformedMessagesAreRefusedWithTheirError) {
  std::vector<uint8_t> short19 = {0x03, 0x81, 0x01, 0x00, 0, 0, 0, 0, 0, 4, 0, 3, 'd', 'a', 't', 'a', 'r', 'a'};
  std::vector<uint8_t> ten(11, 0);
  ten[0] = 0x03;
  struct Case {
    const char* what;
    std::vector<uint8_t> in;
    std::string text;
  };
  const Case cases[] = {
      {"empty", {}, "DataChannel message is not long enough to determine type: (expected: 1, actual: 0)"},
      {"unknown type", {0x01}, "Unknown MessageType 1"},
      {"open cut short", short19, "DataChannel message is not long enough to determine type: (expected: 7, actual: 6)"},
      {"open of 11 bytes", ten, "DataChannel message is not long enough to determine type: (expected: 11, actual: 10)"},
      {"bad channel type", {0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 9, 0, 9}, "Unknown ChannelType 3"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.in);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), util::Error::Kind::Std) << c.what;
    EXPECT_EQ(r.error().message(), c.text) << c.what;
  }
  EXPECT_EQ(Error::unexpected_end_of_buffer(1, 0).debug(), "UnexpectedEndOfBuffer { expected: 1, actual: 0 }");
  EXPECT_EQ(Error::sctp(sctp::Error(sctp::Error::Kind::ErrStreamClosed)).debug(), "Sctp(ErrStreamClosed)");
  EXPECT_EQ(Error::new_("x").debug(), "new(\"x\")");
}

TEST(Dcep, ChannelTypesMapToStreamSettings) {
  struct Row {
    ChannelType t;
    uint8_t wire;
    bool unordered;
    sctp::ReliabilityType rel;
  };
  const Row rows[] = {
      {ChannelType::Reliable, 0x00, false, sctp::ReliabilityType::Reliable},
      {ChannelType::ReliableUnordered, 0x80, true, sctp::ReliabilityType::Reliable},
      {ChannelType::PartialReliableRexmit, 0x01, false, sctp::ReliabilityType::Rexmit},
      {ChannelType::PartialReliableRexmitUnordered, 0x81, true, sctp::ReliabilityType::Rexmit},
      {ChannelType::PartialReliableTimed, 0x02, false, sctp::ReliabilityType::Timed},
      {ChannelType::PartialReliableTimedUnordered, 0x82, true, sctp::ReliabilityType::Timed},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(channel_type_wire(r.t), r.wire);
    EXPECT_EQ(channel_type_from_wire(r.wire), r.t);
    EXPECT_EQ(channel_type_unordered(r.t), r.unordered);
    EXPECT_EQ(channel_type_reliability(r.t), r.rel);
  }
  EXPECT_FALSE(channel_type_from_wire(0x03));
}

using data_testing::next_message;

// Two associations over an in-memory link on virtual time.
struct Pair {
  asio::io_context io;
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>(io);
  std::shared_ptr<sctp::Association> a, b;

  explicit Pair(util::Duration delay = {}) : Pair(testkit::LinkProfile{.delay = delay}, testkit::LinkProfile{.delay = delay}) {}
  Pair(testkit::LinkProfile a_to_b, testkit::LinkProfile b_to_a) {
    auto link = testkit::pipe(io.get_executor(), clock, std::move(a_to_b), std::move(b_to_a));
    auto ra = testkit::spawn(io, sctp::Association::client(config(link.a, "a")));
    auto rb = testkit::spawn(io, sctp::Association::client(config(link.b, "b")));
    run_until([&] { return ra->done && rb->done; });
    a = **ra->value;
    b = **rb->value;
  }
  ~Pair() {
    for (auto& assoc : {a, b})
      if (assoc) (void)run(assoc->close());
    clock->advance(std::chrono::hours(1));
    for (int i = 0; i < 5; ++i) clock->settle();
  }
  sctp::Config config(std::shared_ptr<util::Conn> conn, std::string name) {
    sctp::Config c;
    c.net_conn = std::move(conn);
    c.name = std::move(name);
    c.clock = clock;
    return c;
  }
  bool run_until(const std::function<bool()>& pred) {
    for (int i = 0; i < 20000 && !pred(); ++i) clock->advance(1ms);
    return pred();
  }
  template <class T>
  static util::awaitable<std::optional<T>> optional_of(util::awaitable<T> task) { co_return co_await std::move(task); }
  template <class T>
  T run(util::awaitable<T> task) {
    auto r = testkit::spawn(io, optional_of(std::move(task)));
    EXPECT_TRUE(run_until([&] { return r->done; }));
    return std::move(**r->value);
  }
};

TEST(DataChannel, DialedAndAcceptedChannelsCarryEveryMessageKind) {
  Pair p;
  ASSERT_TRUE(p.a && p.b);
  DataChannelConfig cfg{ChannelType::PartialReliableTimed, false, 256, 300, "data", "raw"};
  auto dialed = p.run(DataChannel::dial(p.a, 0, cfg));
  ASSERT_TRUE(dialed);
  auto accepted = p.run(DataChannel::accept(p.b, {}, {}));
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->config().label, "data");
  EXPECT_EQ(accepted->config().protocol, "raw");
  EXPECT_EQ(accepted->config().reliability_parameter, 300u);
  EXPECT_EQ(accepted->stream()->reliability_type(), sctp::ReliabilityType::Timed);

  struct Msg {
    std::vector<uint8_t> payload;
    bool is_string;
  };
  const Msg msgs[] = {{{}, true}, {{}, false}, {bytes_of("hello"), true}, {std::vector<uint8_t>(65536, 0x5A), false}};
  std::vector<uint8_t> buf(65536);
  for (const auto& m : msgs) {
    auto w = p.run(accepted->write_data_channel(util::Bytes(m.payload), m.is_string));
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, m.payload.size());
    // The first read on the dialing side also takes the ACK, which commits its settings.
    auto r = p.run(next_message(*dialed, buf));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->first, m.payload.size());
    EXPECT_EQ(r->second, m.is_string);
    EXPECT_TRUE(std::equal(m.payload.begin(), m.payload.end(), buf.begin()));
  }
  EXPECT_EQ(dialed->stream()->reliability_type(), sctp::ReliabilityType::Timed);
  EXPECT_EQ(dialed->stream()->reliability_value(), 300u);
  EXPECT_EQ(accepted->messages_sent(), 4u);
  EXPECT_EQ(accepted->bytes_sent(), 5u + 65536u);
  EXPECT_EQ(dialed->messages_received(), 4u);
}

TEST(DataChannel, OversizedMessagesAndBadEstablishmentMessagesDoNotEndTheChannel) {
  Pair p;
  ASSERT_TRUE(p.a && p.b);
  auto dialed = p.run(DataChannel::dial(p.a, 2, {}));
  ASSERT_TRUE(dialed);
  auto accepted = p.run(DataChannel::accept(p.b, {}, {}));
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(p.run(dialed->stream()->write_message(util::Bytes(std::vector<uint8_t>{0x05, 0x00}), Ppi::Dcep)));
  ASSERT_TRUE(p.run(dialed->write_data_channel(util::Bytes(std::vector<uint8_t>(300, 1)), false)));
  ASSERT_TRUE(p.run(dialed->write_data_channel(util::Bytes(bytes_of("after")), true)));
  std::vector<uint8_t> small(100);
  auto r = p.run(next_message(*accepted, small));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 5u);
  EXPECT_TRUE(r->second);
}

TEST(DataChannel, AcceptRefusesAStreamThatDoesNotStartWithAnOpen) {
  Pair p;
  ASSERT_TRUE(p.a && p.b);
  auto s = p.a->open_stream(4, Ppi::Binary);
  ASSERT_TRUE(s);
  ASSERT_TRUE(p.run((*s)->write_message(util::Bytes(bytes_of("x")), Ppi::Binary)));
  auto accepted = p.run(DataChannel::accept(p.b, {}, {}));
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error(), Error::invalid_payload_protocol_identifier(53));
  EXPECT_EQ(accepted.error().message(), "Unknown PayloadProtocolIdentifier 53");
}

TEST(DataChannel, NegotiatedDialSendsNothingAndCloseEndsAPendingRead) {
  Pair p;
  ASSERT_TRUE(p.a && p.b);
  DataChannelConfig cfg{ChannelType::PartialReliableRexmitUnordered, true, 0, 3, "n", ""};
  auto dialed = p.run(DataChannel::dial(p.a, 6, cfg));
  ASSERT_TRUE(dialed);
  EXPECT_EQ(dialed->messages_sent(), 0u);
  EXPECT_FALSE(dialed->stream()->unordered());
  EXPECT_EQ(dialed->stream()->reliability_type(), sctp::ReliabilityType::Reliable);

  std::vector<uint8_t> buf(16);
  auto reader = testkit::spawn(p.io, Pair::optional_of(next_message(*dialed, buf)));
  p.clock->advance(10ms);
  EXPECT_FALSE(reader->done);
  ASSERT_TRUE(p.run(dialed->close()));
  ASSERT_TRUE(p.run_until([&] { return reader->done; }));
  ASSERT_TRUE(**reader->value);
  EXPECT_EQ(***reader->value, (std::pair<size_t, bool>{0, false}));
}

// A negotiated channel is created again on its identifier right after the peer closed it, while
// our messages on the old one still wait to be sent: that fails with a clear error until both
// directions of the old one are reset (its messages would otherwise leave inside the old one's
// reset, and the peer would drop them while our sends report success); then it succeeds, and
// every message of the new channel arrives.
TEST(DataChannel, ANegotiatedChannelIsCreatedAgainOnlyOnceItsOldOneIsReset) {
  Pair p(10ms);
  ASSERT_TRUE(p.a && p.b);
  DataChannelConfig cfg{ChannelType::Reliable, true, 0, 0, "n", ""};
  auto a1 = p.run(DataChannel::dial(p.a, 3, cfg));
  auto b1 = p.run(DataChannel::dial(p.b, 3, cfg));
  ASSERT_TRUE(a1 && b1);
  std::vector<uint8_t> buf(2000);
  ASSERT_TRUE(p.run(a1->write_data_channel(util::Bytes(bytes_of("hello")), true)));
  ASSERT_EQ(p.run(next_message(*b1, buf))->first, 5u);
  // a's messages queue up behind the congestion window; b closes the channel.
  for (int k = 0; k < 20; ++k) testkit::spawn(p.io, a1->write_data_channel(util::Bytes(std::vector<uint8_t>(1000, 1)), false));
  p.clock->settle();
  testkit::spawn(p.io, b1->close());
  ASSERT_TRUE(p.run_until([&] { return a1->stream()->read_shut(); }));  // b's reset reached a
  EXPECT_GT(a1->stream()->buffered_amount(), 0u);
  auto again = p.run(DataChannel::dial(p.a, 3, cfg));
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("still being reset"), std::string::npos) << again.error().message();

  ASSERT_TRUE(p.run_until([&] { return !p.a->has_stream(3) && !p.b->has_stream(3); }));
  auto a2 = p.run(DataChannel::dial(p.a, 3, cfg));
  auto b2 = p.run(DataChannel::dial(p.b, 3, cfg));
  ASSERT_TRUE(a2 && b2);
  for (int k = 0; k < 5; ++k) {
    auto w = p.run(a2->write_data_channel(util::Bytes(bytes_of("new " + std::to_string(k))), true));
    ASSERT_TRUE(w);
  }
  for (int k = 0; k < 5; ++k) {
    auto r = p.run(next_message(*b2, buf));
    ASSERT_TRUE(r && r->first > 0) << k;
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->first)), "new " + std::to_string(k));
  }
}

// What a writer that sends one message after the other got done.
struct Flood {
  size_t written = 0;    // writes that succeeded
  bool refused = false;  // the last write failed
  bool done = false;
};

// The size of message `i`: 1 to `max` bytes, varied so that no count of bytes maps to one count
// of messages by chance.
size_t flood_size(size_t i, size_t max) { return 1 + (i * 7919) % max; }

util::awaitable<void> flood(DataChannel ch, size_t count, size_t max, std::shared_ptr<Flood> out) {
  for (size_t i = 0; i < count; ++i) {
    util::Bytes m(std::vector<uint8_t>(flood_size(i, max), static_cast<uint8_t>(i)));
    auto w = co_await ch.write_data_channel(std::move(m), false);
    if (!w) {
      out->refused = true;
      break;
    }
    ++out->written;
  }
  out->done = true;
}

// Reads every message of `ch` (a paused reader takes none until it goes on) to the end.
util::awaitable<void> count_reads(DataChannel ch, std::shared_ptr<util::VirtualClock> clock, std::shared_ptr<bool> paused,
                                  std::shared_ptr<size_t> read) {
  std::vector<uint8_t> buf(8192);
  while (true) {
    while (*paused) co_await clock->sleep(1ms);
    auto r = co_await next_message(ch, buf);
    if (!r || r->first == 0) co_return;
    ++*read;
  }
}

// A pair whose negotiated channels of `type` carry a flood from a to b: a writes messages of
// up to `max_size` bytes one after the other, b reads them (none while `paused`).
struct FloodedPair {
  Pair p;
  std::optional<DataChannel> a, b;
  std::shared_ptr<Flood> written = std::make_shared<Flood>();
  std::shared_ptr<size_t> read = std::make_shared<size_t>(0);
  std::shared_ptr<bool> paused = std::make_shared<bool>(false);

  explicit FloodedPair(testkit::LinkProfile a_to_b) : p(std::move(a_to_b), {}) {}
  // Dials both channels and starts the flood; true once b has read 300 messages.
  bool start(ChannelType type, size_t max_size) {
    if (!p.a || !p.b) return false;
    DataChannelConfig cfg{type, true, 0, 0, "n", ""};
    auto da = p.run(DataChannel::dial(p.a, 1, cfg));
    auto db = p.run(DataChannel::dial(p.b, 1, cfg));
    if (!da || !db) return false;
    a = *da;
    b = *db;
    testkit::spawn(p.io, flood(*a, 40000, max_size, written));
    testkit::spawn(p.io, count_reads(*b, p.clock, paused, read));
    return p.run_until([&] { return *read >= 300; });
  }
};

// A flood into a channel whose peer goes away while the association holds messages in flight
// and queued (the writer waits for room): the link to the peer fails, or the peer stops reading
// (its window closes; acknowledgements still come). The peer, having acknowledged every message
// that came, ends the association (an ABORT after the SHUTDOWN that our backlog keeps from
// completing) and then reads what it holds. Every message written is then read by the peer or still counted in the
// writer's buffered messages, whether it went in one chunk or in several, ordered or not; the
// write that waited for room is refused and counts in neither.
TEST(DataChannel, EveryMessageWrittenIsReadOrLeftInTheBufferedMessagesWhenThePeerAborts) {
  enum class Peer { LinkFails, StopsReading };
  struct Case {
    const char* name;
    size_t max_size;
    ChannelType type;
    Peer peer;
  };
  for (const Case c : {Case{"ordered, one chunk each, link fails", 1000, ChannelType::Reliable, Peer::LinkFails},
                       Case{"ordered, up to four chunks, stops reading", 4000, ChannelType::Reliable, Peer::StopsReading},
                       Case{"unordered, up to four chunks, link fails", 4000, ChannelType::ReliableUnordered, Peer::LinkFails},
                       Case{"unordered, one chunk each, stops reading", 1000, ChannelType::ReliableUnordered, Peer::StopsReading}}) {
    SCOPED_TRACE(c.name);
    auto cut = std::make_shared<bool>(false);
    // Delayed towards b only, so that b's last packets (its ABORT) reach a before its end of the
    // link closes.
    testkit::LinkProfile a_to_b{.delay = 5ms, .filter = [cut](std::span<const uint8_t>) { return !*cut; }};
    FloodedPair f(std::move(a_to_b));
    ASSERT_TRUE(f.start(c.type, c.max_size));
    auto& p = f.p;
    auto& a = f.a;
    auto& written = f.written;
    auto& read = f.read;
    auto& paused = f.paused;
    (c.peer == Peer::LinkFails ? *cut : *paused) = true;
    for (int i = 0; i < 2000; ++i) p.clock->advance(1ms);  // b acknowledges what came
    // The writer waits for room. (The count is not asked for before the end, so that the end
    // finds acknowledgements it has not seen yet.)
    ASSERT_FALSE(written->done) << written->written << " written";

    testkit::spawn(p.io, p.b->close());
    ASSERT_TRUE(p.run_until([&] { return written->done && p.a->state() == sctp::AssociationState::Closed; }));
    *paused = false;
    for (int i = 0; i < 100; ++i) p.clock->advance(1ms);
    EXPECT_TRUE(written->refused);
    // Ended by the ABORT (a user's, which ends the association in order), not by the link.
    EXPECT_FALSE(p.a->close_error()) << p.a->close_error()->message();
    EXPECT_GT(a->buffered_messages(), 100u);
    EXPECT_EQ(*read + a->buffered_messages(), written->written)
        << *read << " read, " << a->buffered_messages() << " left, " << written->written << " written";
  }
}

// The peer ends the association in order while our messages are still queued: it reads every
// message written before its SHUTDOWN came, and nothing is left in our buffer.
TEST(DataChannel, ThePeersOrderlyEndReadsEveryMessageQueuedBeforeIt) {
  Pair p(20ms);
  ASSERT_TRUE(p.a && p.b);
  DataChannelConfig cfg{ChannelType::Reliable, true, 0, 0, "n", ""};
  auto a = p.run(DataChannel::dial(p.a, 1, cfg));
  auto b = p.run(DataChannel::dial(p.b, 1, cfg));
  ASSERT_TRUE(a && b);
  auto written = std::make_shared<Flood>();
  auto read = std::make_shared<size_t>(0);
  testkit::spawn(p.io, flood(*a, 200, 1000, written));
  auto reader = testkit::spawn(p.io, count_reads(*b, p.clock, std::make_shared<bool>(false), read));
  ASSERT_TRUE(p.run_until([&] { return *read >= 5; }));
  testkit::spawn(p.io, p.b->close());
  ASSERT_TRUE(p.run_until([&] { return written->done && reader->done && p.a->state() == sctp::AssociationState::Closed; }));
  EXPECT_EQ(written->written, 200u);
  EXPECT_EQ(*read, written->written);
  EXPECT_EQ(a->buffered_messages(), 0u);
  EXPECT_FALSE(p.b->close_error()) << p.b->close_error()->message();
}

// The TSNs of the DATA chunks of an SCTP packet.
std::vector<uint32_t> data_tsns(std::span<const uint8_t> packet) {
  std::vector<uint32_t> tsns;
  for (size_t at = 12; at + 8 <= packet.size();) {
    const size_t length = (size_t{packet[at + 2]} << 8) | packet[at + 3];
    if (length < 4) break;
    if (packet[at] == 0) tsns.push_back(util::load_be32(packet.data() + at + 4));
    at += (length + 3) & ~size_t{3};
  }
  return tsns;
}

// A flood into an ordered channel whose peer never gets one chunk (every transmission of it is
// lost) and acknowledges what follows it in gap blocks, until it ends the association: the
// messages after the missing chunk never reach its application, so they stay in the writer's
// buffered messages, although the gap blocks took them out of the buffered amount.
TEST(DataChannel, AMessageAcknowledgedOnlyInGapBlocksStaysInTheBufferedMessages) {
  for (const size_t max_size : {size_t{1000}, size_t{4000}}) {
    SCOPED_TRACE(max_size == 1000 ? "one chunk each" : "up to four chunks");
    struct Loss {
      bool armed = false;
      std::optional<uint32_t> tsn;  // the chunk the peer never gets
    };
    auto loss = std::make_shared<Loss>();
    testkit::LinkProfile a_to_b{.delay = 5ms, .filter = [loss](std::span<const uint8_t> packet) {
                                  const auto tsns = data_tsns(packet);
                                  if (tsns.empty()) return true;
                                  if (loss->armed && !loss->tsn) loss->tsn = tsns.front();
                                  return !(loss->tsn && std::ranges::find(tsns, *loss->tsn) != tsns.end());
                                }};
    FloodedPair f(std::move(a_to_b));
    ASSERT_TRUE(f.start(ChannelType::Reliable, max_size));
    auto& p = f.p;
    auto& a = f.a;
    auto& written = f.written;
    auto& read = f.read;
    loss->armed = true;
    for (int i = 0; i < 2000; ++i) p.clock->advance(1ms);  // what follows the lost chunk is acknowledged in gap blocks
    ASSERT_TRUE(loss->tsn);
    ASSERT_FALSE(written->done) << written->written << " written";
    const size_t read_before_end = *read;

    testkit::spawn(p.io, p.b->close());
    ASSERT_TRUE(p.run_until([&] { return written->done && p.a->state() == sctp::AssociationState::Closed; }));
    for (int i = 0; i < 100; ++i) p.clock->advance(1ms);
    EXPECT_EQ(*read, read_before_end);  // nothing after the gap was delivered
    EXPECT_EQ(*read + a->buffered_messages(), written->written)
        << *read << " read, " << a->buffered_messages() << " left, " << written->written << " written";
  }
}

// The channel's opening message (our DATA_CHANNEL_OPEN as the dialer, our DATA_CHANNEL_ACK as
// the acceptor) is not a message of the channel's user: when the association ends before the
// peer acknowledged it, the buffered messages are the data messages written and nothing more.
TEST(DataChannel, TheOpeningMessageIsNotCountedAmongTheBufferedMessages) {
  for (const bool dialer : {true, false}) {
    SCOPED_TRACE(dialer ? "the dialer's open" : "the acceptor's acknowledgement");
    // No DATA of the side under test reaches its peer (its acknowledgements do).
    testkit::LinkProfile lossy{.delay = 5ms, .filter = [](std::span<const uint8_t> packet) { return data_tsns(packet).empty(); }};
    testkit::LinkProfile clean{.delay = 5ms};
    Pair p(dialer ? lossy : clean, dialer ? clean : lossy);
    ASSERT_TRUE(p.a && p.b);
    DataChannelConfig cfg{ChannelType::Reliable, false, 0, 0, "n", ""};
    std::optional<DataChannel> ours;
    if (dialer) {
      auto dialed = p.run(DataChannel::dial(p.a, 1, cfg));
      ASSERT_TRUE(dialed);
      ours = *dialed;
    } else {
      auto accepted = testkit::spawn(p.io, Pair::optional_of(DataChannel::accept(p.b, DataChannelConfig{}, {})));
      ASSERT_TRUE(p.run(DataChannel::dial(p.a, 1, cfg)));
      ASSERT_TRUE(p.run_until([&] { return accepted->done; }));
      auto& got = **accepted->value;
      ASSERT_TRUE(got);
      ours = *got;
    }
    constexpr size_t kWritten = 5;
    for (size_t i = 0; i < kWritten; ++i) {
      util::Bytes m(std::vector<uint8_t>(100, static_cast<uint8_t>(i)));
      ASSERT_TRUE(p.run(ours->write_data_channel(std::move(m), false)));
    }
    // The peer, which never had any of it, ends the association.
    const auto& mine = dialer ? p.a : p.b;
    testkit::spawn(p.io, (dialer ? p.b : p.a)->close());
    ASSERT_TRUE(p.run_until([&] { return mine->state() == sctp::AssociationState::Closed; }));
    EXPECT_EQ(ours->buffered_messages(), kWritten);
  }
}

}  // namespace
