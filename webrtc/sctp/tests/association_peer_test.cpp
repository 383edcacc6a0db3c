// The association against a scripted peer: dispatch rules, shutdown, abort, dead peers,
// stream reset and partial reliability.
#include <gtest/gtest.h>

#include "sctp/tests/harness.hpp"
#include "util/src/byteorder.hpp"

using namespace sctp;
using namespace sctp_test;

namespace {

struct PeerFixture : ::testing::Test {
  Harness h;
  testkit::PipePair link = testkit::pipe(h.io.get_executor(), h.clock);
  std::shared_ptr<Association> assoc;
  std::unique_ptr<RawPeer> peer;
  std::shared_ptr<Stream> out;

  void establish(bool announce_forward_tsn = true) {
    peer = std::make_unique<RawPeer>(h, link.b);
    peer->announce_forward_tsn = announce_forward_tsn;
    assoc = peer->connect(h.config(link.a, "x"));
    ASSERT_TRUE(assoc);
  }
  std::shared_ptr<Stream> accept_one() {
    auto s = testkit::spawn(h.io, assoc->accept_stream());
    h.run_until([&] { return s->done; });
    return s->value ? *s->value : nullptr;
  }
  // Queues `count` messages of 1,000 bytes of `fill` on stream 1, opened by the first call.
  void write_kilobytes(int count, uint8_t fill) {
    if (!out) {
      auto s = assoc->open_stream(1, PayloadProtocolIdentifier::Binary);
      ASSERT_TRUE(s);
      out = *s;
    }
    for (int i = 0; i < count; ++i) {
      testkit::spawn(h.io, out->write_message(util::Bytes(std::vector<uint8_t>(1000, fill)),
                                              PayloadProtocolIdentifier::Binary));
    }
  }
  std::string read_one(const std::shared_ptr<Stream>& s) {
    auto buf = std::make_shared<std::vector<uint8_t>>(1000);
    auto r = testkit::spawn(h.io, s->read_message(*buf));
    h.run_until([&] { return r->done; });
    if (!r->value || !*r->value) return "<error>";
    return std::string(buf->begin(), buf->begin() + static_cast<std::ptrdiff_t>((**r->value).first));
  }
};

TEST_F(PeerFixture, HeartbeatIsEchoedAndUnsolicitedHeartbeatAckIgnored) {
  establish();
  auto hb = std::make_unique<ChunkHeartbeat>();
  hb->params.push_back(std::make_unique<ParamHeartbeatInfo>(util::Bytes::copy_from(std::string_view("12345678"))));
  peer->send(peer->packet(std::move(hb)));
  // A HEARTBEAT-ACK is read back as an unknown chunk of type 5 holding the echoed parameter.
  auto* ack = peer->wait_for<ChunkUnknown>();
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->hdr.typ, ChunkType::HeartbeatAck);
  auto info = build_param(ack->value);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)->as<ParamHeartbeatInfo>()->heartbeat_information.as_string_view(), "12345678");
  // A HEARTBEAT-ACK nobody asked for is ignored.
  ChunkUnknown hback;
  hback.hdr = {ChunkType::HeartbeatAck, 0, 4};
  hback.value = util::Bytes::copy_from(std::string_view("abcd"));
  peer->send(peer->packet(std::make_unique<ChunkUnknown>(hback)));
  h.clock->settle();
  EXPECT_EQ(assoc->state(), AssociationState::Established);
}

struct UnknownCase {
  uint8_t type;
  bool reported;
  bool later_chunks_handled;
};

TEST_F(PeerFixture, UnknownChunkTypesFollowTheirUpperBits) {
  establish();
  auto s_accept = testkit::spawn(h.io, assoc->accept_stream());
  for (auto tc : {UnknownCase{0x41, true, false}, UnknownCase{0x81, false, true}, UnknownCase{0xC1, true, true},
                  UnknownCase{0x3F, false, false}}) {
    SCOPED_TRACE(int(tc.type));
    peer->received.clear();
    Packet p = peer->packet(nullptr);
    p.chunks.clear();
    auto u = std::make_unique<ChunkUnknown>();
    u->hdr = {static_cast<ChunkType>(tc.type), 0, 2};
    u->value = util::Bytes::copy_from(std::string_view("zz"));
    p.chunks.push_back(std::move(u));
    p.chunks.push_back(peer->data(7, 0, "x", /*unordered=*/true));
    const Tsn tsn_before = internal(*assoc).peer_last_tsn;
    peer->send(std::move(p));
    h.run_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(assoc->state(), AssociationState::Established);
    bool reported = false;
    for (auto& rp : peer->received) {
      for (auto& c : rp.chunks) {
        if (auto* e = c->as<ChunkError>()) {
          ASSERT_EQ(e->error_causes.size(), 1u);
          EXPECT_EQ(e->error_causes[0].code, ErrorCauseCode::UnrecognizedChunkType);
          EXPECT_EQ(e->error_causes[0].raw[0], tc.type);
          reported = true;
        }
      }
    }
    EXPECT_EQ(reported, tc.reported);
    EXPECT_EQ(internal(*assoc).peer_last_tsn != tsn_before, tc.later_chunks_handled);
    if (!tc.later_chunks_handled) peer->next_tsn--;  // the DATA was not taken: reuse its TSN
  }
}

// Browsers end sessions with ABORT "User Initiated Abort": an orderly end, not a failure.
TEST_F(PeerFixture, UserInitiatedAbortEndsTheAssociationLikeAClose) {
  establish();
  auto stream = assoc->open_stream(1, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(stream);
  auto buf = std::make_shared<std::vector<uint8_t>>(100);
  auto reader = testkit::spawn(h.io, (*stream)->read_message(*buf));
  auto abort = std::make_unique<ChunkAbort>();
  abort->error_causes.push_back(ErrorCause{ErrorCauseCode::UserInitiatedAbort, {}});
  peer->send(peer->packet(std::move(abort)));
  ASSERT_TRUE(h.run_until([&] { return assoc->unbound() && reader->done; }));
  EXPECT_EQ(assoc->state(), AssociationState::Closed);
  EXPECT_FALSE(assoc->close_error());
  ASSERT_TRUE(reader->value && *reader->value);
  EXPECT_EQ((*reader->value)->first, 0u);
  EXPECT_EQ((*reader->value)->second, PayloadProtocolIdentifier::Unknown);
}

TEST_F(PeerFixture, ErrorChunkIsReportedButAbortEndsBothLoops) {
  establish();
  auto err = std::make_unique<ChunkError>();
  err->error_causes.push_back(ErrorCause{ErrorCauseCode::OutOfResource, {}});
  peer->send(peer->packet(std::move(err)));
  h.clock->settle();
  EXPECT_EQ(assoc->state(), AssociationState::Established);

  auto stream = assoc->open_stream(1, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(stream);
  auto buf = std::make_shared<std::vector<uint8_t>>(100);
  auto reader = testkit::spawn(h.io, (*stream)->read_message(*buf));
  auto abort = std::make_unique<ChunkAbort>();
  abort->error_causes.push_back(ErrorCause{ErrorCauseCode::ProtocolViolation, {}});
  peer->send(peer->packet(std::move(abort)));
  ASSERT_TRUE(h.run_until([&] { return assoc->unbound() && reader->done; }));
  EXPECT_EQ(assoc->state(), AssociationState::Closed);
  ASSERT_TRUE(reader->value);
  ASSERT_FALSE(*reader->value);
  EXPECT_EQ(reader->value->error().kind(), Error::Kind::ErrChunk);
  auto w = testkit::spawn(h.io, (*stream)->write_message(util::Bytes::copy_from(std::string_view("x")),
                                                          PayloadProtocolIdentifier::Binary));
  h.clock->settle();
  ASSERT_TRUE(w->value);
  EXPECT_FALSE(*w->value);
  // accept_stream ends once the association is closed.
  auto acc = testkit::spawn(h.io, assoc->accept_stream());
  h.clock->settle();
  ASSERT_TRUE(acc->done);
  EXPECT_EQ(*acc->value, nullptr);
}

TEST_F(PeerFixture, PacketsWithAForeignVerificationTagAreDropped) {
  establish();
  peer->send(peer->packet(peer->data(1, 0, "spoofed"), /*tag=*/peer->peer_tag ^ 1));
  h.clock->settle();
  EXPECT_EQ(internal(*assoc).peer_last_tsn, Tsn(999));
  auto abort = std::make_unique<ChunkAbort>();
  peer->send(peer->packet(std::move(abort), peer->peer_tag + 7));
  h.clock->settle();
  EXPECT_EQ(assoc->state(), AssociationState::Established);
}

TEST_F(PeerFixture, DataWithoutUserDataIsAnsweredWithAbortNoUserData) {
  establish();
  auto d = peer->data(1, 0, "");
  peer->send(peer->packet(std::move(d)));
  auto* abort = peer->wait_for<ChunkAbort>();
  ASSERT_TRUE(abort);
  ASSERT_EQ(abort->error_causes.size(), 1u);
  EXPECT_EQ(abort->error_causes[0].code, ErrorCauseCode::NoUserData);
  EXPECT_EQ(util::load_be32(abort->error_causes[0].raw.data()), 1000u);
  EXPECT_TRUE(h.run_until([&] { return assoc->unbound(); }));
}

TEST_F(PeerFixture, DataBundledWithForwardTsnIsRead) {
  establish();
  Packet p = peer->packet(peer->data(2, 0, "first"));
  peer->next_tsn++;  // TSN 1001 is given up by the sender
  auto fwd = std::make_unique<ChunkForwardTsn>();
  fwd->new_cumulative_tsn = Tsn(1001);
  fwd->streams.push_back({2, Ssn(1)});
  p.chunks.push_back(std::move(fwd));
  p.chunks.push_back(peer->data(2, 2, "third"));
  peer->send(std::move(p));
  auto s = accept_one();
  ASSERT_TRUE(s);
  EXPECT_EQ(read_one(s), "first");
  EXPECT_EQ(read_one(s), "third");
  EXPECT_EQ(internal(*assoc).peer_last_tsn, Tsn(1002));
}

TEST_F(PeerFixture, ForwardTsnWithoutNegotiationIsRefusedWithUnrecognizedChunk) {
  establish(/*announce_forward_tsn=*/false);
  auto fwd = std::make_unique<ChunkForwardTsn>();
  fwd->new_cumulative_tsn = Tsn(1005);
  peer->send(peer->packet(std::move(fwd)));
  auto* e = peer->wait_for<ChunkError>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->error_causes.at(0).code, ErrorCauseCode::UnrecognizedChunkType);
  EXPECT_EQ(internal(*assoc).peer_last_tsn, Tsn(999));
}

TEST_F(PeerFixture, ForwardTsnFarBeyondTheWindowIsRefused) {
  establish();
  auto fwd = std::make_unique<ChunkForwardTsn>();
  fwd->new_cumulative_tsn = Tsn(999 + 0x7FFF0000u);
  peer->send(peer->packet(std::move(fwd)));
  h.clock->settle();
  EXPECT_EQ(internal(*assoc).peer_last_tsn, Tsn(999));
  EXPECT_EQ(assoc->state(), AssociationState::Established);
}

TEST_F(PeerFixture, SackWithHugeRepeatedGapBlocksIsCheap) {
  establish();
  auto s = assoc->open_stream(1, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(s);
  testkit::spawn(h.io, (*s)->write_message(util::Bytes(std::vector<uint8_t>(3000, 1)), PayloadProtocolIdentifier::Binary));
  ASSERT_TRUE(peer->wait_for<ChunkPayloadData>());
  auto sack = std::make_unique<ChunkSelectiveAck>();
  sack->cumulative_tsn_ack = internal(*assoc).cumulative_tsn_ack_point;
  sack->advertised_receiver_window_credit = 100000;
  sack->gap_ack_blocks.assign(8000, GapAckBlock{1, 65535});
  peer->send(peer->packet(std::move(sack)));
  h.clock->settle();
  EXPECT_EQ(assoc->state(), AssociationState::Established);
  EXPECT_EQ(assoc->stats().n_sacks, 1u);
  EXPECT_EQ(internal(*assoc).flight_size, 0u);  // everything gap-acknowledged
}

// Writes `n` binary messages of `size` bytes one after another.
util::awaitable<void> write_messages(std::shared_ptr<Stream> st, size_t n, size_t size) {
  for (size_t i = 0; i < n; ++i)
    (void)co_await st->write_message(util::Bytes(std::vector<uint8_t>(size, 7)), PayloadProtocolIdentifier::Binary);
}

std::unique_ptr<ChunkSelectiveAck> sack_of(uint32_t cum, uint32_t a_rwnd, std::vector<GapAckBlock> gaps = {}) {
  auto s = std::make_unique<ChunkSelectiveAck>();
  s->cumulative_tsn_ack = Tsn(cum);
  s->advertised_receiver_window_credit = a_rwnd;
  s->gap_ack_blocks.assign(gaps.begin(), gaps.end());
  return s;
}

TEST_F(PeerFixture, ThreeMissIndicationsTriggerAFastRetransmit) {
  establish();
  auto& in = internal(*assoc);
  write_kilobytes(3, 1);
  auto first = peer->data_within(std::chrono::milliseconds(10));
  ASSERT_EQ(first.size(), 3u);
  const uint32_t t0 = first[0];
  const uint32_t cwnd_before = in.cwnd;
  // TSN t0 is missing; the later ones arrive one by one, each SACK reporting the gap.
  for (uint32_t k = 1; k <= 2; ++k) {
    peer->send(peer->packet(sack_of(t0 - 1, 1 << 20, {{2, static_cast<uint16_t>(k + 1)}})));
  }
  EXPECT_TRUE(peer->data_within(std::chrono::milliseconds(10)).empty());
  // Two SACKs newly acknowledging beyond it so far; a third miss indication is needed.
  write_kilobytes(1, 2);
  auto more = peer->data_within(std::chrono::milliseconds(10));
  ASSERT_EQ(more.size(), 1u);
  peer->send(peer->packet(sack_of(t0 - 1, 1 << 20, {{2, 4}})));
  auto resent = peer->data_within(std::chrono::milliseconds(10));
  ASSERT_FALSE(resent.empty());
  EXPECT_EQ(resent.front(), t0);  // long before the 3 s retransmission time-out
  EXPECT_EQ(assoc->stats().n_fast_retrans, 1u);
  EXPECT_EQ(assoc->stats().n_t3_timeouts, 0u);
  EXPECT_TRUE(in.in_fast_recovery);
  EXPECT_EQ(in.ssthresh, std::max(cwnd_before / 2, 4 * in.mtu));
  EXPECT_EQ(in.cwnd, in.ssthresh);
  // A burst of further SACKs reporting the same gap does not resend it again: a chunk is
  // fast-retransmitted once until a retransmission time-out.
  for (int i = 0; i < 20; ++i) peer->send(peer->packet(sack_of(t0 - 1, 1 << 20, {{2, 4}})));
  auto after = peer->data_within(std::chrono::milliseconds(10));
  EXPECT_EQ(std::count(after.begin(), after.end(), t0), 0);
  EXPECT_EQ(assoc->stats().n_fast_retrans, 1u);
}

// What the peer receives within `d`: the chunk types of each packet ("SACK DATA"), the
// cumulative TSN of each SACK and the TSN of each DATA chunk.
struct Received {
  std::vector<std::string> layouts;
  std::vector<uint32_t> sack_cums;
  std::vector<uint32_t> data_tsns;
};
Received received_within(PeerFixture& f, util::Duration d) {
  Received r;
  f.h.run_until(
      [&] {
        while (!f.peer->received.empty()) {
          std::string layout;
          for (auto& c : f.peer->received.front().chunks) {
            if (!layout.empty()) layout += ' ';
            if (auto* sack = c->as<ChunkSelectiveAck>()) {
              layout += "SACK";
              r.sack_cums.push_back(sack->cumulative_tsn_ack.value());
            } else if (auto* data = c->as<ChunkPayloadData>()) {
              layout += "DATA";
              r.data_tsns.push_back(data->tsn.value());
            } else {
              layout += "other";
            }
          }
          r.layouts.push_back(layout);
          f.peer->received.pop_front();
        }
        return false;
      },
      d);
  return r;
}

// A SACK owed to the peer (one DATA packet came in, so the delayed-ack timer runs) leaves with
// our next DATA instead of alone when the timer ends: ahead of the DATA in one packet when both
// fit the MTU, in a packet of its own when the DATA fills it. One SACK either way, and none
// later from the timer.
TEST_F(PeerFixture, AnOwedSackLeavesWithOurNextData) {
  establish();
  auto s = assoc->open_stream(1, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(s);
  struct Case {
    size_t size;
    std::vector<std::string> layouts;
  };
  uint16_t ssn = 0;
  for (const Case& c : {Case{100, {"SACK DATA"}}, Case{1184, {"SACK DATA"}}, Case{1200, {"SACK", "DATA"}}}) {
    SCOPED_TRACE(c.size);
    const uint32_t tsn = peer->next_tsn;
    peer->send(peer->packet(peer->data(2, ssn++, "ping")));
    EXPECT_TRUE(received_within(*this, std::chrono::milliseconds(10)).layouts.empty());  // delayed
    testkit::spawn(h.io, (*s)->write_message(util::Bytes(std::vector<uint8_t>(c.size, 7)), PayloadProtocolIdentifier::Binary));
    auto got = received_within(*this, std::chrono::milliseconds(10));
    EXPECT_EQ(got.layouts, c.layouts);
    EXPECT_EQ(got.sack_cums, std::vector<uint32_t>{tsn});
    ASSERT_EQ(got.data_tsns.size(), 1u);
    // Nothing more once the delayed-ack time has passed.
    EXPECT_TRUE(received_within(*this, std::chrono::milliseconds(300)).layouts.empty());
    peer->send(peer->packet(sack_of(got.data_tsns[0], 1 << 20)));
  }
}

// However wide the windows, new data leaves in at most four packets per sending opportunity
// (Max.Burst), here each SACK of a peer that acknowledges every second packet; the rest waits for
// the next one. The congestion window stays as it was; small messages still fill each packet.
TEST_F(PeerFixture, NewDataLeavesInBurstsOfAtMostFourPackets) {
  establish();
  auto& in = internal(*assoc);
  auto s = assoc->open_stream(1, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(s);
  struct Case {
    size_t size;
    size_t per_packet;  // messages that share a packet
  };
  for (const Case& c : {Case{1000, 1}, Case{100, 10}}) {
    SCOPED_TRACE(c.size);
    // Queued behind a closed congestion window: one chunk leaves.
    in.cwnd = 1;
    const size_t messages = 1 + 10 * 4 * c.per_packet;
    testkit::spawn(h.io, write_messages(*s, messages, c.size));
    auto first = received_within(*this, std::chrono::milliseconds(10));
    ASSERT_EQ(first.data_tsns.size(), 1u);
    std::vector<uint32_t> tsns = first.data_tsns;
    uint32_t ack = tsns[0];
    size_t acked = 0;  // index in tsns of the last chunk acknowledged
    in.cwnd = 1 << 20;
    for (int round = 0; tsns.size() < messages && round < 20; ++round) {
      peer->send(peer->packet(sack_of(ack, 1 << 20)));
      auto got = received_within(*this, std::chrono::milliseconds(10));
      ASSERT_FALSE(got.layouts.empty()) << "round " << round;
      EXPECT_EQ(got.layouts.size(), 4u) << "round " << round;
      EXPECT_EQ(got.data_tsns.size(), 4 * c.per_packet) << "round " << round;
      EXPECT_EQ(in.cwnd, 1u << 20);
      tsns.insert(tsns.end(), got.data_tsns.begin(), got.data_tsns.end());
      acked = std::min(acked + 2 * c.per_packet, tsns.size() - 1);  // two packets more
      ack = tsns[acked];
    }
    ASSERT_EQ(tsns.size(), messages);
    peer->send(peer->packet(sack_of(tsns.back(), 1 << 20)));
    EXPECT_TRUE(received_within(*this, std::chrono::milliseconds(10)).layouts.empty());
    EXPECT_EQ(in.flight_size, 0u);
  }
}

// A peer that acknowledges a whole batch of packets with one SACK (as we do) stands for the SACKs
// it would have sent for every second packet: each two full packets it acknowledges are one more
// opportunity, so the bursts grow with what left the network instead of staying at four packets
// per round trip.
TEST_F(PeerFixture, ASackForAWholeBurstOpensOneBurstPerTwoPacketsItAcknowledges) {
  establish();
  auto& in = internal(*assoc);
  auto s = assoc->open_stream(1, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(s);
  const size_t size = in.mtu - 12 - 16;  // one message fills a packet
  in.cwnd = 1;
  testkit::spawn(h.io, write_messages(*s, 1 + 4 + 8 + 16 + 32, size));
  auto first = received_within(*this, std::chrono::milliseconds(10));
  ASSERT_EQ(first.data_tsns.size(), 1u);
  uint32_t ack = first.data_tsns[0];
  in.cwnd = 1 << 20;
  // Each SACK acknowledges everything sent so far: 1, 4, 8, then 16 packets.
  for (size_t want : {4u, 8u, 16u, 32u}) {
    SCOPED_TRACE(want);
    peer->send(peer->packet(sack_of(ack, 1 << 20)));
    auto got = received_within(*this, std::chrono::milliseconds(10));
    ASSERT_EQ(got.data_tsns.size(), want);
    EXPECT_EQ(got.layouts.size(), want);
    ack = got.data_tsns.back();
  }
  peer->send(peer->packet(sack_of(ack, 1 << 20)));
  EXPECT_TRUE(received_within(*this, std::chrono::milliseconds(10)).layouts.empty());
  EXPECT_EQ(in.flight_size, 0u);
}

// One chunk far ahead, then chunks filling the gap below it: what is held stays within the
// window we advertised, whatever the TSNs.
TEST_F(PeerFixture, DataBeyondTheAdvertisedWindowIsDropped) {
  establish();
  auto& in = internal(*assoc);
  const uint32_t first = peer->next_tsn;
  const std::string kilobyte(1000, 'x');
  peer->next_tsn = first + 4000;
  peer->send(peer->packet(peer->data(3, 4000, kilobyte)));
  for (uint32_t i = 1; i < 4000; ++i) {
    peer->next_tsn = first + i;
    peer->send(peer->packet(peer->data(3, static_cast<uint16_t>(i), kilobyte)));
  }
  h.clock->settle();
  EXPECT_LE(in.shared->reassembly_bytes, in.max_receive_buffer_size);
  EXPECT_GT(in.shared->reassembly_bytes, in.max_receive_buffer_size / 2);
}

// However many streams the peer opens with the DATA of one packet, each is taken with its DATA
// and offered for accepting in the order its DATA came.
TEST_F(PeerFixture, EveryStreamOpenedInOnePacketIsTakenInArrivalOrder) {
  establish();
  auto& in = internal(*assoc);
  Packet p = peer->packet(nullptr);
  p.chunks.clear();
  std::vector<uint16_t> ids;
  for (uint16_t k = 0; k < 24; ++k) {
    ids.push_back(static_cast<uint16_t>(100 - 2 * k));
    p.chunks.push_back(peer->data(ids.back(), 0, "open"));
  }
  peer->send(std::move(p));
  EXPECT_EQ(in.peer_last_tsn.value(), peer->next_tsn - 1);
  EXPECT_EQ(in.stats.n_refused_datas, 0u);
  std::vector<uint16_t> accepted;
  for (size_t k = 0; k < ids.size(); ++k) {
    auto s = accept_one();
    if (!s) break;
    accepted.push_back(s->stream_identifier());
    EXPECT_EQ(read_one(s), "open");
  }
  EXPECT_EQ(accepted, ids);
}

TEST_F(PeerFixture, RetransmissionTimeoutResendsTheEarliestChunkWithAOneMtuWindow) {
  establish();
  auto& in = internal(*assoc);
  write_kilobytes(3, 1);
  auto first = peer->data_within(std::chrono::milliseconds(10));
  ASSERT_EQ(first.size(), 3u);
  auto again = peer->data_within(std::chrono::milliseconds(3010));  // initial RTO: 3 s
  EXPECT_EQ(assoc->stats().n_t3_timeouts, 1u);
  EXPECT_EQ(in.cwnd, in.mtu);
  // One MTU of window: the earliest chunks go first, the window allows overrunning it by one.
  ASSERT_GE(again.size(), 1u);
  EXPECT_EQ(again[0], first[0]);
  EXPECT_LE(again.size(), 2u);
  // Acknowledging them lets the rest follow.
  peer->send(peer->packet(sack_of(first[1], 1 << 20)));
  auto rest = peer->data_within(std::chrono::milliseconds(10));
  EXPECT_EQ(rest, (std::vector<uint32_t>{first[2]}));
}

TEST_F(PeerFixture, PeerWindowIsItsAdvertisedCreditLessWhatIsInFlight) {
  establish();
  auto& in = internal(*assoc);
  write_kilobytes(1, 1);
  auto first = peer->data_within(std::chrono::milliseconds(10));
  ASSERT_EQ(first.size(), 1u);
  // The peer has taken the chunk but its buffer is now full.
  peer->send(peer->packet(sack_of(first[0], 0)));
  h.clock->settle();
  EXPECT_EQ(in.rwnd, 0u);
  write_kilobytes(3, 2);
  // With nothing in flight one chunk probes the closed window, and no more.
  auto probe = peer->data_within(std::chrono::milliseconds(100));
  ASSERT_EQ(probe.size(), 1u);
  // The SACK for the probe opens 1,500 bytes, less nothing outstanding: one more chunk fits.
  peer->send(peer->packet(sack_of(probe[0], 1500)));
  auto next = peer->data_within(std::chrono::milliseconds(100));
  EXPECT_EQ(next.size(), 1u);
  EXPECT_EQ(in.rwnd, 500u);
  // A SACK that leaves a chunk outstanding counts it against the advertised window.
  peer->send(peer->packet(sack_of(probe[0], 1500)));
  h.clock->settle();
  EXPECT_EQ(in.rwnd, 500u);
  peer->send(peer->packet(sack_of(next[0], 1 << 20)));
  EXPECT_EQ(peer->data_within(std::chrono::milliseconds(100)).size(), 1u);
}

TEST_F(PeerFixture, GracefulShutdownFromThePeerEndsBothLoops) {
  establish();
  auto sh = std::make_unique<ChunkShutdown>();
  sh->cumulative_tsn_ack = internal(*assoc).my_next_tsn - 1;
  peer->send(peer->packet(std::move(sh)));
  ASSERT_TRUE(peer->wait_for<ChunkShutdownAck>());
  EXPECT_EQ(assoc->state(), AssociationState::ShutdownAckSent);
  peer->send(peer->packet(std::make_unique<ChunkShutdownComplete>()));
  EXPECT_TRUE(h.run_until([&] { return assoc->unbound(); }));
  EXPECT_EQ(assoc->state(), AssociationState::Closed);
  EXPECT_FALSE(assoc->close_error());
}

TEST_F(PeerFixture, ResetRequestOfThePeerIsAnsweredOnceAndPerformedWhenItsDataArrived) {
  establish();
  peer->send(peer->packet(peer->data(1, 0, "hello")));
  auto s = accept_one();
  ASSERT_TRUE(s);
  EXPECT_EQ(read_one(s), "hello");
  peer->received.clear();
  // Ask for a reset whose last TSN (1001) has not arrived yet.
  auto rc = std::make_unique<ChunkReconfig>();
  auto req = std::make_unique<ParamOutgoingResetRequest>();
  req->reconfig_request_sequence_number = 1000;  // the peer's initial TSN
  req->sender_last_tsn = Tsn(1001);
  req->stream_identifiers = {1, 3};
  rc->param_a = req->clone();
  peer->send(peer->packet(std::make_unique<ChunkReconfig>(*rc)));
  auto* resp = peer->wait_for<ChunkReconfig>();
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->param_a->as<ParamReconfigResponse>()->result, ReconfigResult::InProgress);
  peer->received.clear();
  EXPECT_FALSE(s->read_shut());
  // The missing DATA arrives: the reset is performed, answered once, and reset back.
  peer->send(peer->packet(peer->data(1, 1, "last")));
  EXPECT_EQ(read_one(s), "last");
  h.run_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(s->read_shut());
  int responses = 0, requests = 0;
  for (auto& p : peer->received) {
    for (auto& c : p.chunks) {
      if (auto* r = c->as<ChunkReconfig>()) {
        if (auto* pr = r->param_a->as<ParamReconfigResponse>()) {
          EXPECT_EQ(pr->result, ReconfigResult::SuccessPerformed);
          ++responses;
        }
        if (auto* rq = r->param_a->as<ParamOutgoingResetRequest>()) {
          // Stream 3 never carried data, but the peer closed it: ours is reset too.
          EXPECT_EQ(rq->stream_identifiers, (std::vector<uint16_t>{1, 3}));
          ++requests;
        }
      }
    }
  }
  EXPECT_EQ(responses, 1);
  EXPECT_EQ(requests, 1);
  // A retransmitted request is answered with the same result, nothing is done twice.
  peer->received.clear();
  peer->send(peer->packet(std::make_unique<ChunkReconfig>(*rc)));
  auto* again = peer->wait_for<ChunkReconfig>();
  ASSERT_TRUE(again);
  auto* pr = again->param_a->as<ParamReconfigResponse>();
  ASSERT_TRUE(pr);
  EXPECT_EQ(pr->result, ReconfigResult::SuccessPerformed);
}

TEST_F(PeerFixture, OurResetRequestIsRetransmittedUntilAnswered) {
  establish();
  auto s = assoc->open_stream(4, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(s);
  auto sh = testkit::spawn(h.io, (*s)->shutdown(Shutdown::Both));
  auto* rc = peer->wait_for<ChunkReconfig>();
  ASSERT_TRUE(rc);
  auto rsn = rc->param_a->as<ParamOutgoingResetRequest>()->reconfig_request_sequence_number;
  peer->received.clear();
  // Unanswered, it comes again after the retransmission time-out.
  auto* again = peer->wait_for<ChunkReconfig>(std::chrono::seconds(5));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->param_a->as<ParamOutgoingResetRequest>()->reconfig_request_sequence_number, rsn);
  auto resp = std::make_unique<ChunkReconfig>();
  auto rp = std::make_unique<ParamReconfigResponse>();
  rp->reconfig_response_sequence_number = rsn;
  rp->result = ReconfigResult::SuccessPerformed;
  resp->param_a = std::move(rp);
  peer->send(peer->packet(std::move(resp)));
  h.clock->settle();
  EXPECT_FALSE(internal(*assoc).lifecycle.outstanding());
  EXPECT_FALSE(internal(*assoc).treconfig.running);
}

TEST(AssociationLife, HandshakeWithASilentPeerFailsAfterMaxInitRetransmits) {
  Harness h;
  auto link = testkit::pipe(h.io.get_executor(), h.clock);
  RawPeer silent(h, link.b);
  const auto start = h.clock->now();
  std::vector<long> init_times;
  auto r = testkit::spawn(h.io, Association::client(h.config(link.a, "alone")));
  ASSERT_TRUE(h.run_until(
      [&] {
        while (!silent.received.empty()) {
          if (silent.received.front().chunks.at(0)->as<ChunkInit>()) {
            init_times.push_back(std::chrono::duration_cast<std::chrono::seconds>(h.clock->now() - start).count());
          }
          silent.received.pop_front();
        }
        return r->done;
      },
      std::chrono::hours(1)));
  ASSERT_TRUE(r->value);
  ASSERT_FALSE(*r->value);
  EXPECT_EQ(r->value->error().kind(), Error::Kind::ErrHandshakeInitAck);
  // The first INIT and 8 retransmissions, each interval doubling from 3 s up to 60 s.
  EXPECT_EQ(init_times, (std::vector<long>{0, 3, 9, 21, 45, 93, 153, 213, 273}));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(h.clock->now() - start).count(), 333);
  EXPECT_TRUE(h.run_until([&] { return silent.received.empty(); }));
}

TEST(AssociationLife, DeadPeerClosesTheAssociationAfterMaxRetransmissions) {
  Harness h;
  auto cut = std::make_shared<bool>(false);
  testkit::LinkProfile ab;
  ab.filter = [cut](std::span<const uint8_t>) { return !*cut; };
  auto [a, b] = h.connect(ab, {});
  ASSERT_TRUE(a && b);
  auto s = a->open_stream(1, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(s);
  auto buf = std::make_shared<std::vector<uint8_t>>(100);
  auto reader = testkit::spawn(h.io, (*s)->read_message(*buf));
  *cut = true;
  auto w = testkit::spawn(h.io, (*s)->write_message(util::Bytes::copy_from(std::string_view("lost")),
                                                     PayloadProtocolIdentifier::Binary));
  ASSERT_TRUE(h.run_until([&] { return a->unbound(); }, std::chrono::hours(2)));
  EXPECT_EQ(a->stats().n_t3_timeouts, detail::kMaxAssocRetrans);
  ASSERT_TRUE(a->close_error());
  ASSERT_TRUE(reader->done && reader->value);
  ASSERT_FALSE(*reader->value);
  EXPECT_EQ(reader->value->error(), *a->close_error());
}

TEST(AssociationLife, StreamResetBothWays) {
  Harness h;
  auto [a, b] = h.connect();
  ASSERT_TRUE(a && b);
  // a opens stream 1, b opens stream 2; each side closes its own.
  for (auto [opener, acceptor, id] : {std::tuple{a, b, uint16_t{1}}, std::tuple{b, a, uint16_t{2}}}) {
    SCOPED_TRACE(id);
    auto s = opener->open_stream(id, PayloadProtocolIdentifier::Binary);
    ASSERT_TRUE(s);
    testkit::spawn(h.io, (*s)->write_message(util::Bytes::copy_from(std::string_view("ping")), PayloadProtocolIdentifier::Binary));
    auto acc = testkit::spawn(h.io, acceptor->accept_stream());
    ASSERT_TRUE(h.run_until([&] { return acc->done; }));
    auto remote = *acc->value;
    ASSERT_TRUE(remote);
    auto buf = std::make_shared<std::vector<uint8_t>>(100);
    auto first = testkit::spawn(h.io, remote->read_message(*buf));
    ASSERT_TRUE(h.run_until([&] { return first->done; }));
    ASSERT_EQ((*first->value)->first, 4u);
    auto eos = testkit::spawn(h.io, remote->read_message(*buf));
    testkit::spawn(h.io, (*s)->shutdown(Shutdown::Both));
    ASSERT_TRUE(h.run_until([&] { return eos->done; }));
    ASSERT_TRUE(*eos->value);
    EXPECT_EQ((*eos->value)->first, 0u);  // end of stream
    // The reset went back the other way too, and both requests were answered.
    ASSERT_TRUE(h.run_until([&] {
      return !opener->has_stream(id) && !acceptor->has_stream(id) && internal(*opener).lifecycle.settled() &&
             internal(*acceptor).lifecycle.settled();
    }));
  }
  EXPECT_EQ(a->state(), AssociationState::Established);
  EXPECT_EQ(b->state(), AssociationState::Established);
}

struct PrCase {
  const char* name;
  ReliabilityType type;
  uint32_t value;
  bool unordered;
};

void PrintTo(const PrCase& c, std::ostream* os) { *os << c.name; }

class PartialReliability : public ::testing::TestWithParam<PrCase> {};

TEST_P(PartialReliability, AbandonedMessagesAreSkippedWithoutStallingTheStream) {
  auto tc = GetParam();
  Harness h;
  testkit::LinkProfile lossy{.loss = 0.2, .delay = 10ms, .seed = 5};
  auto [a, b] = h.connect(lossy, {.delay = 10ms});
  ASSERT_TRUE(a && b);
  auto s = a->open_stream(3, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(s);
  (*s)->set_reliability_params(tc.unordered, tc.type, tc.value);
  constexpr int kMessages = 300;
  testkit::spawn(h.io, [&, st = *s]() -> awaitable<bool> {
    for (int i = 0; i < kMessages; ++i) {
      std::vector<uint8_t> m(200, static_cast<uint8_t>(i));
      m[0] = static_cast<uint8_t>(i >> 8);
      co_await st->write_message(util::Bytes(std::move(m)), PayloadProtocolIdentifier::Binary);
    }
    co_return true;
  });
  std::vector<int> got;
  testkit::spawn(h.io, [&]() -> awaitable<bool> {
    auto st = co_await b->accept_stream();
    std::vector<uint8_t> buf(1000);
    while (st) {
      auto r = co_await st->read_message(buf);
      if (!r || r->first == 0) break;
      got.push_back((buf[0] << 8) | buf[1]);
    }
    co_return true;
  });
  // Everything written is acknowledged or given up: nothing stays in flight.
  ASSERT_TRUE(h.run_until([&] {
    return internal(*a).shared->pending_queue.empty() && a->inflight_queue_length() == 0;
  }, std::chrono::hours(1)));
  h.run_until([] { return false; }, std::chrono::seconds(5));
  EXPECT_GT(got.size(), 0u);
  EXPECT_LT(got.size(), size_t{kMessages});
  if (!tc.unordered) {
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  }
  std::set<int> uniq(got.begin(), got.end());
  EXPECT_EQ(uniq.size(), got.size());
  EXPECT_EQ(a->state(), AssociationState::Established);
}

INSTANTIATE_TEST_SUITE_P(Kinds, PartialReliability,
                         ::testing::Values(PrCase{"rexmit0_ordered", ReliabilityType::Rexmit, 0, false},
                                           PrCase{"rexmit1_unordered", ReliabilityType::Rexmit, 1, true},
                                           PrCase{"timed_ordered", ReliabilityType::Timed, 50, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
