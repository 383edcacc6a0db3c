#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "helpers.hpp"
#include "rtcp/src/compound.hpp"
#include "srtp/src/detail/session_state.hpp"
#include "srtp/src/session/session.hpp"
#include "util/testkit/testkit.hpp"

namespace srtp {

namespace detail {
struct SessionAccess {
  static size_t unaccepted(const Session& s) { return s.s_->new_streams_rx.len(); }
  static size_t streams(const Session& s) { return s.s_->streams.size(); }
  // Bytes the session's streams hold, counted on the streams themselves.
  static size_t queued(const Session& s) {
    size_t n = 0;
    for (const auto& [ssrc, stream] : s.s_->streams) n += stream->queued();
    return n;
  }
};
}  // namespace detail

namespace {

namespace asio = boost::asio;
using detail::SessionAccess;
using util::awaitable;

// Assertions that end a test coroutine.
#define CO_ASSERT(cond)                  \
  do {                                   \
    if (!(cond)) {                       \
      ADD_FAILURE() << "failed: " #cond; \
      co_return;                         \
    }                                    \
  } while (0)

// Lets the links deliver until nothing is ready any more.
awaitable<void> settle() {
  for (int i = 0; i < 50; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Runs a test body, then lets what the sessions it dropped left posted finish.
template <class F>
void run(F body) {
  asio::io_context io;
  testkit::run(io, std::move(body));
  io.restart();
  io.poll();
}

Config config(ProtectionProfile p, bool first) {
  Config c;
  c.profile = p;
  const uint8_t mine = first ? 1 : 2, theirs = first ? 2 : 1;
  c.keys = {test::master_key(mine), test::master_salt(p, mine), test::master_key(theirs), test::master_salt(p, theirs)};
  return c;
}

struct Pair {
  std::shared_ptr<util::Conn> conn_a, conn_b;
  std::shared_ptr<Session> a, b;
};

awaitable<Pair> make_pair(bool is_rtp, ProtectionProfile p = ProtectionProfile::AeadAesGcm128) {
  auto pipe_ex = co_await asio::this_coro::executor;
  auto pipe = testkit::pipe(pipe_ex, util::system_clock());
  Pair out{pipe.a, pipe.b, nullptr, nullptr};
  out.a = (co_await Session::create(pipe.a, config(p, true), is_rtp)).value();
  out.b = (co_await Session::create(pipe.b, config(p, false), is_rtp)).value();
  co_return out;
}

// An RTCP receiver report from `sender` with one report block per entry of `about`.
std::vector<uint8_t> receiver_report(uint32_t sender, std::vector<uint32_t> about) {
  std::vector<uint8_t> p(8 + 24 * about.size());
  p[0] = static_cast<uint8_t>(0x80 | about.size());
  p[1] = 201;
  util::store_be16(p.data() + 2, static_cast<uint16_t>(p.size() / 4 - 1));
  util::store_be32(p.data() + 4, sender);
  for (size_t i = 0; i < about.size(); ++i) util::store_be32(p.data() + 8 + 24 * i, about[i]);
  return p;
}

TEST(Session, AcceptOpenAndClose) {
  run([]() -> awaitable<void> {
    auto [ca, cb, a, b] = co_await make_pair(true);
    std::vector<uint8_t> buf(1500);

    // An SSRC opened beforehand gets its packets and is never announced.
    auto opened = co_await b->open(3);
    EXPECT_TRUE((co_await a->write(test::rtp_packet(3, 10), true)).has_value());
    // The first packet of an SSRC nobody opened announces its stream, and is its first packet.
    auto first = test::rtp_packet(1, 100);
    auto w = co_await a->write(first, true);
    CO_ASSERT(w.has_value());
    EXPECT_EQ(*w, first.size() + 16);
    EXPECT_TRUE((co_await a->write(test::rtp_packet(1, 101), true)).has_value());
    co_await settle();
    EXPECT_EQ(SessionAccess::unaccepted(*b), 1u);

    auto got = co_await opened->read(buf);
    CO_ASSERT(got.has_value());
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *got), test::rtp_packet(3, 10));

    auto s1 = (co_await b->accept()).value();
    EXPECT_EQ(s1->ssrc(), 1u);
    EXPECT_TRUE(s1->is_rtp());
    auto p = (co_await s1->read_rtp(buf)).value();
    EXPECT_EQ(p.header.sequence_number, 100);
    p = (co_await s1->read_rtp(buf)).value();
    EXPECT_EQ(p.header.sequence_number, 101);

    // After close the reader gets what was queued, then "buffer: closed"; the next packet of
    // that SSRC starts a new announced stream.
    EXPECT_TRUE((co_await a->write(test::rtp_packet(1, 102), true)).has_value());
    co_await settle();
    EXPECT_TRUE((co_await s1->close()).has_value());
    EXPECT_TRUE((co_await s1->read(buf)).has_value());
    auto closed = co_await s1->read(buf);
    CO_ASSERT(!closed.has_value());
    EXPECT_EQ(closed.error().message(), "buffer: closed");
    EXPECT_TRUE((co_await a->write(test::rtp_packet(1, 103), true)).has_value());
    auto again = (co_await b->accept()).value();
    EXPECT_NE(again.get(), s1.get());
    EXPECT_EQ((co_await again->read_rtp(buf)).value().header.sequence_number, 103);

    // Writing RTCP on an RTP session sends nothing.
    auto mismatch = co_await a->write(test::rtcp_receiver_report(1), false);
    CO_ASSERT(!mismatch.has_value());
    EXPECT_EQ(mismatch.error(), Error(Error::Kind::SessionRtpRtcpTypeMismatch));
    // Reading RTCP from an RTP stream is refused and leaves the packet queued.
    EXPECT_TRUE((co_await a->write(test::rtp_packet(1, 104), true)).has_value());
    co_await settle();
    EXPECT_EQ((co_await again->read_rtcp(buf)).error(), Error(Error::Kind::InvalidRtcpStream));
    EXPECT_EQ((co_await again->read_rtp(buf)).value().header.sequence_number, 104);
  });
}

// Nobody accepting: every new stream is announced in the order its SSRC came and takes its
// packets meanwhile; no datagram is lost.
TEST(Session, AnnouncementsWaitForAcceptWithoutLosingPackets) {
  run([]() -> awaitable<void> {
    auto [ca, cb, a, b] = co_await make_pair(true);
    for (uint32_t ssrc = 10; ssrc < 20; ++ssrc) {
      EXPECT_TRUE((co_await a->write(test::rtp_packet(ssrc, 1), true)).has_value());
    }
    EXPECT_TRUE((co_await a->write(test::rtp_packet(10, 2), true)).has_value());
    co_await settle();
    EXPECT_EQ(SessionAccess::unaccepted(*b), 10u);
    EXPECT_EQ(SessionAccess::streams(*b), 10u);
    std::vector<uint8_t> buf(1500);
    for (uint32_t ssrc = 10; ssrc < 20; ++ssrc) {
      auto s = co_await b->accept();
      CO_ASSERT(s.has_value());
      EXPECT_EQ((*s)->ssrc(), ssrc);
      EXPECT_EQ((co_await (*s)->read_rtp(buf)).value().header.ssrc, ssrc);
      if (ssrc == 10) {
        EXPECT_EQ((co_await (*s)->read_rtp(buf)).value().header.sequence_number, 2);
      }
    }
  });
}

// Each datagram that fails (forged, empty, replayed) costs only itself: dropped and logged, it
// creates and queues nothing, and the session reads on.
TEST(Session, FailedDatagramsAreDroppedAndTheSessionReadsOn) {
  run([]() -> awaitable<void> {
    const auto profile = ProtectionProfile::AesCmHmacSha1Tag80;
    auto [ca, cb, a, b] = co_await make_pair(true, profile);
    // Straight onto the wire: a forged packet, an empty datagram.
    auto forged = test::rtp_packet(9, 1, 40);
    EXPECT_TRUE((co_await ca->send(forged)).has_value());
    EXPECT_TRUE((co_await ca->send(std::vector<uint8_t>{})).has_value());
    co_await settle();
    EXPECT_EQ(SessionAccess::streams(*b), 0u);
    EXPECT_EQ(SessionAccess::unaccepted(*b), 0u);
    // A packet protected with the first side's keys, sent twice: the copy is a replay.
    auto sender = test::make_context(profile, false, 1);
    std::vector<uint8_t> prot;
    CO_ASSERT(sender.encrypt_rtp_into(test::rtp_packet(9, 2), prot));
    EXPECT_TRUE((co_await ca->send(prot)).has_value());
    EXPECT_TRUE((co_await ca->send(prot)).has_value());
    EXPECT_TRUE((co_await a->write(test::rtp_packet(9, 3), true)).has_value());
    auto s = (co_await b->accept()).value();
    EXPECT_EQ(s->ssrc(), 9u);
    std::vector<uint8_t> buf(1500);
    EXPECT_EQ((co_await s->read_rtp(buf)).value().header.sequence_number, 2);
    EXPECT_EQ((co_await s->read_rtp(buf)).value().header.sequence_number, 3);
  });
}

TEST(Session, RtcpGoesToEveryNamedOpenedStreamOnce) {
  run([]() -> awaitable<void> {
    auto [ca, cb, a, b] = co_await make_pair(false);
    auto s1 = co_await b->open(1);
    auto s2 = co_await b->open(2);
    const std::vector<uint32_t> named = {1, 2, 1, 5};
    const auto rr = receiver_report(77, named);
    EXPECT_TRUE((co_await a->write(rr, false)).has_value());
    // A report about nobody we opened goes nowhere.
    const auto about6 = receiver_report(77, std::vector<uint32_t>(1, 6));
    const auto about2 = receiver_report(77, std::vector<uint32_t>(1, 2));
    EXPECT_TRUE((co_await a->write(about6, false)).has_value());
    EXPECT_TRUE((co_await a->write(about2, false)).has_value());
    co_await settle();
    EXPECT_EQ(SessionAccess::streams(*b), 2u);
    EXPECT_EQ(SessionAccess::unaccepted(*b), 0u);

    std::vector<uint8_t> buf(1500);
    auto n = (co_await s1->read(buf)).value();
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + n), rr);
    auto packets = (co_await s2->read_rtcp(buf)).value();
    CO_ASSERT(packets.size() == 1u);
    const std::vector<uint32_t> all = {1, 2, 1, 5}, only1 = {1}, only2 = {2};
    EXPECT_EQ(packets[0]->destination_ssrc(), all);
    packets = (co_await s2->read_rtcp(buf)).value();
    EXPECT_EQ(packets[0]->destination_ssrc(), only2);
    EXPECT_EQ((co_await s1->read_rtp(buf)).error(), Error(Error::Kind::InvalidRtpStream));
    // Nothing more was queued for stream 1: a packet written now is the next one it reads.
    const auto about1 = receiver_report(77, std::vector<uint32_t>(1, 1));
    EXPECT_TRUE((co_await a->write(about1, false)).has_value());
    packets = (co_await s1->read_rtcp(buf)).value();
    EXPECT_EQ(packets[0]->destination_ssrc(), only1);
  });
}

TEST(Session, FullStreamDropsOnlyItsOwnPackets) {
  run([]() -> awaitable<void> {
    auto [ca, cb, a, b] = co_await make_pair(true);
    auto slow = co_await b->open(1);
    auto fast = co_await b->open(2);
    std::vector<uint8_t> buf(1500);
    constexpr size_t kPayload = 1188;  // 1,200-byte packets, 1,202 bytes in the queue
    for (uint16_t i = 0; i < 900; ++i) {
      EXPECT_TRUE((co_await a->write(test::rtp_packet(1, i, kPayload), true)).has_value());
      if (i % 100 == 0) {
        EXPECT_TRUE((co_await a->write(test::rtp_packet(2, i, 10), true)).has_value());
        co_await settle();
        EXPECT_TRUE((co_await fast->read(buf)).has_value());
      }
    }
    // Datagrams are handled in order: once this one reaches the other stream, all were handled.
    EXPECT_TRUE((co_await a->write(test::rtp_packet(2, 9999, 10), true)).has_value());
    EXPECT_EQ((co_await fast->read_rtp(buf)).value().header.sequence_number, 9999);
    // What fitted in the stream's 1,000,000 bytes is there, in order; the rest was dropped, and
    // the next packet read is one written after the reader made room.
    EXPECT_TRUE((co_await a->write(test::rtp_packet(1, 5000, kPayload), true)).has_value());
    size_t kept = 0;
    while (true) {
      auto p = co_await slow->read_rtp(buf);
      CO_ASSERT(p.has_value());
      if (p->header.sequence_number == 5000) break;
      EXPECT_EQ(p->header.sequence_number, kept);
      ++kept;
    }
    EXPECT_GE(kept, Stream::kRtpBufferSize / (12 + kPayload + 2));
    EXPECT_LE(kept, Stream::kRtpBufferSize / (12 + kPayload));
  });
}

// Streams nobody reads (a peer's media that the application ignores) hold no more together
// than their own bytes and the session's budget, however many SSRCs the peer sends on; a stream
// whose reader keeps up loses nothing to them, and what a reader takes out makes room again.
TEST(Session, UnreadStreamsTogetherHoldNoMoreThanTheSessionBudget) {
  struct Case {
    bool is_rtp;
    size_t packet;   // bytes per unprotected packet
    size_t streams;  // SSRCs, each sent more than the budget's share but less than its own limit
    size_t per_stream;
    size_t limit;
  };
  const Case cases[] = {
      {true, 1200, 8, 500, Session::kRtpQueueLimit},
      {false, 200, 8, 450, Session::kRtcpQueueLimit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.is_rtp ? "rtp" : "rtcp");
    run([&c]() -> awaitable<void> {
      auto [ca, cb, a, b] = co_await make_pair(c.is_rtp);
      std::vector<std::shared_ptr<Stream>> opened;
      for (uint32_t ssrc = 1; ssrc <= c.streams; ++ssrc) opened.push_back(co_await b->open(ssrc));
      auto packet = [&](uint32_t ssrc, uint16_t seq) {
        if (c.is_rtp) return test::rtp_packet(ssrc, seq, c.packet - 12);
        // Report blocks about the one SSRC: 8 + 24 bytes each.
        return receiver_report(1000, std::vector<uint32_t>((c.packet - 8) / 24, ssrc));
      };
      const size_t own = c.is_rtp ? Stream::kRtpOwnBytes : Stream::kRtcpOwnBytes;
      const size_t per_stream_bytes = c.per_stream * (c.packet + 2);
      CO_ASSERT(per_stream_bytes < (c.is_rtp ? Stream::kRtpBufferSize : Stream::kRtcpBufferSize));
      CO_ASSERT((per_stream_bytes - own) * c.streams > c.limit);
      // One more stream, read as its packets come: it keeps within its own bytes.
      const uint32_t kRead = 100;
      auto read = co_await b->open(kRead);
      std::vector<uint8_t> buf(1500);
      size_t read_count = 0;
      for (uint16_t i = 0; i < c.per_stream; ++i) {
        for (uint32_t ssrc = 1; ssrc <= c.streams; ++ssrc) CO_ASSERT((co_await a->write(packet(ssrc, i), c.is_rtp)).has_value());
        CO_ASSERT((co_await a->write(packet(kRead, i), c.is_rtp)).has_value());
        if (i % 20 == 0) co_await settle();
        while (read->queued() > 0) {
          CO_ASSERT((co_await read->read(buf)).has_value());
          ++read_count;
        }
      }
      co_await settle();
      while (read->queued() > 0) {
        CO_ASSERT((co_await read->read(buf)).has_value());
        ++read_count;
      }
      EXPECT_EQ(read_count, c.per_stream) << "the stream that was read lost packets";
      EXPECT_LE(SessionAccess::queued(*b), c.limit + own * c.streams);
      EXPECT_GT(SessionAccess::queued(*b), c.limit + own * c.streams - (c.packet + 2) * c.streams);

      // The first stream read empty: its room goes to the packets that follow.
      while (opened[0]->queued() > 0) CO_ASSERT((co_await opened[0]->read(buf)).has_value());
      CO_ASSERT((co_await a->write(packet(c.streams, 9999), c.is_rtp)).has_value());
      co_await settle();
      EXPECT_GT(opened.back()->queued(), 0u);
      size_t last = 0;
      while (opened.back()->queued() > 0) {
        auto n = co_await opened.back()->read(buf);
        CO_ASSERT(n.has_value());
        last = *n;
        if (opened.back()->queued() == 0 && c.is_rtp) {
          EXPECT_EQ(util::load_be16(buf.data() + 2), 9999);
        }
      }
      EXPECT_EQ(last, c.packet);
      EXPECT_LE(SessionAccess::queued(*b), c.limit + own * c.streams);
    });
  }
}

TEST(Session, TheConnEndingClosesTheStreams) {
  run([]() -> awaitable<void> {
    auto [ca, cb, a, b] = co_await make_pair(true);
    auto opened = co_await b->open(4);
    EXPECT_TRUE((co_await a->write(test::rtp_packet(4, 1), true)).has_value());
    EXPECT_TRUE((co_await a->write(test::rtp_packet(8, 1), true)).has_value());
    co_await settle();
    (void)co_await cb->close();
    co_await settle();
    std::vector<uint8_t> buf(1500);
    // Queued packets are still delivered, then the stream reports it is closed.
    EXPECT_TRUE((co_await opened->read(buf)).has_value());
    EXPECT_EQ((co_await opened->read(buf)).error().message(), "buffer: closed");
    // The announced stream can still be taken, then accept fails.
    auto s8 = (co_await b->accept()).value();
    EXPECT_TRUE((co_await s8->read(buf)).has_value());
    EXPECT_EQ((co_await s8->read(buf)).error().message(), "buffer: closed");
    EXPECT_EQ((co_await b->accept()).error(), Error(Error::Kind::SessionSrtpAlreadyClosed));
  });
}

TEST(Session, ClosingTheSessionClosesItsStreams) {
  run([]() -> awaitable<void> {
    auto [ca, cb, a, b] = co_await make_pair(true);
    auto opened = co_await b->open(4);
    std::vector<uint8_t> buf(64);
    b->close();
    co_await settle();
    EXPECT_EQ((co_await opened->read(buf)).error().message(), "buffer: closed");
    EXPECT_EQ((co_await b->accept()).error(), Error(Error::Kind::SessionSrtpAlreadyClosed));
  });
}

TEST(Session, WriteRtpMarshalsAndProtectsThePacket) {
  run([]() -> awaitable<void> {
    auto [ca, cb, a, b] = co_await make_pair(true, ProtectionProfile::AesCmHmacSha1Tag80);
    rtp::Packet p;
    p.header.payload_type = 111;
    p.header.sequence_number = 65535;
    p.header.ssrc = 0x600D;
    p.header.marker = true;
    p.payload = util::Bytes::copy_from(std::string_view("opus frame"));
    auto n = co_await a->write_rtp(p);
    CO_ASSERT(n.has_value());
    EXPECT_EQ(*n, p.marshal_size() + 10);
    p.header.sequence_number = 0;  // across the wrap
    CO_ASSERT((co_await a->write_rtp(p)).has_value());
    auto s = (co_await b->accept()).value();
    std::vector<uint8_t> buf(1500);
    auto got = co_await s->read_rtp(buf);
    CO_ASSERT(got.has_value());
    EXPECT_EQ(got->header.sequence_number, 65535);
    EXPECT_TRUE(got->header.marker);
    EXPECT_EQ(got->payload, p.payload);
    EXPECT_EQ((co_await s->read_rtp(buf)).value().header.sequence_number, 0);
  });
}

TEST(Session, CreationFailsOnBadKeys) {
  run([]() -> awaitable<void> {
    auto pipe_ex = co_await asio::this_coro::executor;
    auto pipe = testkit::pipe(pipe_ex, util::system_clock());
    auto c = config(ProtectionProfile::AesCmHmacSha1Tag80, true);
    c.keys.remote_master_salt.resize(12);
    auto r = co_await Session::create(pipe.a, std::move(c), true);
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error(), Error::srtp_salt_length(14, 12));
  });
}

}  // namespace
}  // namespace srtp
