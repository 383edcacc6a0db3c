// Replies bundled: the answers and reports a packet of many small chunks calls for leave in as few
// packets as the MTU takes, one ERROR per chunk (or per packet, for unknown chunk types) listing
// what it reports; and a peer's reset response with its optional fields, bundled with DATA,
// answers our request.
#include <gtest/gtest.h>

#include "util/src/byteorder.hpp"

#include "sctp/tests/harness.hpp"

namespace bundling_test {
namespace {

using namespace sctp;
using namespace sctp_test;

std::vector<uint8_t> be32(uint32_t v) {
  std::vector<uint8_t> b(4);
  util::store_be32(b.data(), v);
  return b;
}


std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

size_t wire_size(const Chunk& c) { return 4 + c.value_length() + padding_of(c.value_length()); }
size_t wire_size(const Packet& p) {
  size_t n = Packet::kCommonHeaderSize;
  for (auto& c : p.chunks) n += wire_size(*c);
  return n;
}

struct BundlingFixture : ResetFixture {
  // The packets the peer receives within `d` of virtual time.
  std::vector<Packet> packets_within(util::Duration d) {
    h.run_until([] { return false; }, d);
    std::vector<Packet> out;
    for (auto& p : peer->received) out.push_back(std::move(p));
    peer->received.clear();
    return out;
  }
  // The packets with the given chunk bytes: each packet takes chunks while it keeps within
  // `size` bytes.
  std::vector<Packet> packets_of(std::vector<ChunkPtr> chunks, size_t size) {
    std::vector<Packet> out;
    size_t used = 0;
    for (auto& c : chunks) {
      const size_t n = wire_size(*c);
      if (out.empty() || used + n > size) {
        Packet& p = out.emplace_back();
        p.source_port = p.destination_port = 5000;
        p.verification_tag = peer->peer_tag;
        used = Packet::kCommonHeaderSize;
      }
      used += n;
      out.back().chunks.push_back(std::move(c));
    }
    return out;
  }
  std::string read_one(const std::shared_ptr<Stream>& s) {
    auto buf = std::make_shared<std::vector<uint8_t>>(1000);
    auto r = testkit::spawn(h.io, s->read_message(*buf));
    h.run_until([&] { return r->done; }, std::chrono::seconds(1));
    if (!r->done || !r->value || !*r->value) return "<error>";
    return std::string(buf->begin(), buf->begin() + static_cast<std::ptrdiff_t>((**r->value).first));
  }
};

// ---------------------------------------------------------------- a response with its optional fields

struct ResponseCase {
  const char* name;
  bool next_tsn_fields;  // the optional Sender's and Receiver's Next TSN (RFC 6525 4.4)
};
void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

class ResponseBundledWithData : public BundlingFixture, public ::testing::WithParamInterface<ResponseCase> {};

// Our association closes a stream and asks for its reset; the peer answers "performed" with DATA
// in the same packet. Either form of the response answers the request: it is not sent again and
// the association does not end for want of an answer, and the DATA after it is delivered.
TEST_P(ResponseBundledWithData, AnswersOurRequestAndTheDataIsDelivered) {
  auto s = assoc->open_stream(4, PayloadProtocolIdentifier::Binary);
  ASSERT_TRUE(s);
  testkit::spawn(h.io, (*s)->shutdown(Shutdown::Both));
  auto* rc = peer->wait_for<ChunkReconfig>();
  ASSERT_TRUE(rc);
  ASSERT_TRUE(rc->param_a->as<ParamOutgoingResetRequest>());
  const ParamOutgoingResetRequest req = *rc->param_a->as<ParamOutgoingResetRequest>();
  EXPECT_EQ(req.stream_identifiers, std::vector<uint16_t>{4});
  const uint32_t rsn = req.reconfig_request_sequence_number;
  peer->received.clear();

  std::vector<uint8_t> value = concat({be32(rsn), be32(static_cast<uint32_t>(ReconfigResult::SuccessPerformed))});
  if (GetParam().next_tsn_fields) value = concat({value, be32(peer->next_tsn), be32(req.sender_last_tsn.value() + 1)});
  Packet p = peer->packet(raw_chunk(static_cast<uint8_t>(ChunkType::Reconfig), param(16, value)));
  p.chunks.push_back(peer->data(1, 0, "after"));
  peer->send(std::move(p));

  size_t requests_again = 0;
  for (auto& got : packets_within(std::chrono::seconds(60))) {
    for (auto& c : got.chunks) {
      if (auto* again = c->as<ChunkReconfig>(); again && again->param_a->as<ParamOutgoingResetRequest>()) ++requests_again;
    }
  }
  EXPECT_EQ(requests_again, 0u);
  EXPECT_FALSE(internal(*assoc).lifecycle.outstanding());
  EXPECT_FALSE(internal(*assoc).treconfig.running);
  EXPECT_EQ(assoc->state(), AssociationState::Established);

  auto accepted = testkit::spawn(h.io, assoc->accept_stream());
  ASSERT_TRUE(h.run_until([&] { return accepted->done; }, std::chrono::seconds(1)));
  ASSERT_TRUE(accepted->value && *accepted->value);
  EXPECT_EQ((*accepted->value)->stream_identifier(), 1);
  EXPECT_EQ(read_one(*accepted->value), "after");
}

INSTANTIATE_TEST_SUITE_P(Forms, ResponseBundledWithData,
                         ::testing::Values(ResponseCase{"WithNextTsnFields", true}, ResponseCase{"Plain", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- packets of many small RECONFIG chunks

// What the peer's packets of RECONFIG chunks ask for, and what the replies must hold.
struct ReconfigFlood {
  std::vector<ChunkPtr> chunks;
  size_t requests = 0;           // each answered with one response
  size_t reported_chunks = 0;    // chunks with parameters to report: one ERROR each
  size_t reported_params = 0;    // parameters listed by those ERRORs, in all
};

enum class FloodKind { UnknownReported, MissingStreams, NotDoneHere, StrayResponses, Mixed };

struct FloodCase {
  const char* name;
  FloodKind kind;
  size_t packets;  // sent together
};
void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class ManySmallReconfigChunks : public BundlingFixture, public ::testing::WithParamInterface<FloodCase> {
 protected:
  uint16_t next_stream_ = 100;
  uint32_t stray_rsn_ = 0x70000000;

  // One RECONFIG chunk of the given kind (Mixed: the kinds in turn).
  ChunkPtr chunk(FloodKind kind, size_t i, ReconfigFlood& f) {
    if (kind == FloodKind::Mixed) kind = static_cast<FloodKind>(i % 4);
    switch (kind) {
      case FloodKind::UnknownReported: {
        // Skip and report (0xC000), then stop and report (0x4000): both listed.
        f.reported_chunks += 1;
        f.reported_params += 2;
        return raw_chunk(130, concat({param(0xC0F0, {1, 2, 3, 4}), param(0x40F1, {5})}));
      }
      case FloodKind::MissingStreams: {
        // A reset of a stream this side never saw: performed, and ours reset back.
        f.requests += 1;
        return raw_chunk(130, param(13, concat({be32(peer->next_rsn++), be32(0), be32(peer->next_tsn - 1),
                                                {static_cast<uint8_t>(next_stream_ >> 8), static_cast<uint8_t>(next_stream_++)}})));
      }
      case FloodKind::NotDoneHere: {
        // Adding streams and resetting the association's SSNs and TSNs: denied, one each.
        f.requests += 2;
        auto add = param(17, concat({be32(peer->next_rsn++), {0, 4, 0, 0}}));
        auto ssn_tsn = param(15, be32(peer->next_rsn++));
        return raw_chunk(130, concat({add, ssn_tsn}));
      }
      case FloodKind::StrayResponses:
      default:
        // Responses to requests never made: nothing to answer.
        return raw_chunk(130, concat({param(16, concat({be32(stray_rsn_++), be32(1)})),
                                      param(16, concat({be32(stray_rsn_++), be32(2)}))}));
    }
  }
};

// The peer sends packets of 1,200 bytes full of small RECONFIG chunks. Every packet out keeps
// within the MTU, a packet leaves only when the next chunk does not fit the one before, so the
// count is what the bytes need; every request gets its response and every chunk with parameters
// to report one ERROR listing them all.
TEST_P(ManySmallReconfigChunks, RepliesAreBundledUpToTheMtu) {
  const auto tc = GetParam();
  const size_t mtu = internal(*assoc).mtu;
  ReconfigFlood f;
  std::vector<Packet> in;
  for (size_t n = 0; n < tc.packets; ++n) {
    std::vector<ChunkPtr> chunks;
    size_t used = Packet::kCommonHeaderSize;
    for (size_t i = 0;; ++i) {
      auto c = chunk(tc.kind, i, f);
      used += wire_size(*c);
      chunks.push_back(std::move(c));
      if (used >= 1200 - 40) break;
    }
    auto ps = packets_of(std::move(chunks), 1200);
    ASSERT_EQ(ps.size(), 1u);
    in.push_back(std::move(ps[0]));
  }
  peer->send_batch(std::move(in));
  auto out = packets_within(std::chrono::milliseconds(50));

  size_t bytes = 0, responses = 0, errors = 0, listed = 0;
  for (size_t k = 0; k < out.size(); ++k) {
    const auto& p = out[k];
    EXPECT_LE(wire_size(p), mtu) << "packet " << k;
    bytes += wire_size(p) - Packet::kCommonHeaderSize;
    // A packet leaves before the next one only when the next one's first chunk would not fit.
    if (k + 1 < out.size()) {
      EXPECT_GT(wire_size(p) + wire_size(*out[k + 1].chunks.front()), mtu) << "packet " << k;
    }
    for (auto& c : p.chunks) {
      if (auto* rc = c->as<ChunkReconfig>()) {
        for (const Param* prm : {rc->param_a.get(), rc->param_b.get()}) {
          if (prm && prm->as<ParamReconfigResponse>()) ++responses;
        }
      } else if (auto* e = c->as<ChunkError>()) {
        ++errors;
        ASSERT_EQ(e->error_causes.size(), 1u);
        EXPECT_EQ(e->error_causes[0].code, ErrorCauseCode::UnrecognizedParameters);
        // The parameters as they came, one after the other, padded between them.
        EXPECT_EQ(e->error_causes[0].raw.to_vector(), concat({param(0xC0F0, {1, 2, 3, 4}), {0x40, 0xF1, 0, 5, 5}}));
        listed += 2;
      }
    }
  }
  EXPECT_EQ(responses, f.requests);
  EXPECT_EQ(errors, f.reported_chunks);
  EXPECT_EQ(listed, f.reported_params);
  const size_t room = mtu - Packet::kCommonHeaderSize;
  EXPECT_LE(out.size(), (bytes + room - 1) / room + 1) << bytes << " bytes";
  EXPECT_EQ(assoc->state(), AssociationState::Established);
}

INSTANTIATE_TEST_SUITE_P(
    Floods, ManySmallReconfigChunks,
    ::testing::Values(FloodCase{"UnknownParametersReported", FloodKind::UnknownReported, 1},
                      FloodCase{"UnknownParametersReportedTenPackets", FloodKind::UnknownReported, 10},
                      FloodCase{"ResetsOfMissingStreams", FloodKind::MissingStreams, 1},
                      FloodCase{"RequestsNotDoneHere", FloodKind::NotDoneHere, 1},
                      FloodCase{"StrayResponses", FloodKind::StrayResponses, 1},
                      FloodCase{"MixedTenPackets", FloodKind::Mixed, 10}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- unknown chunk types

// The unknown chunks of one packet that ask to be reported are listed in one ERROR chunk, in
// their order, up to the first whose type stops the packet (RFC 4960 3.2); chunks after that one
// are not processed.
TEST_F(BundlingFixture, UnknownChunksOfAPacketAreReportedInOneError) {
  Packet p = peer->packet(raw_chunk(0xC1, {'a'}));       // skip, report
  p.chunks.push_back(raw_chunk(0x81, {'b', 'b'}));       // skip
  p.chunks.push_back(peer->data(1, 0, "first"));
  p.chunks.push_back(raw_chunk(0xC2, {}));               // skip, report
  p.chunks.push_back(raw_chunk(0x41, {'d', 'd', 'd'}));  // stop, report
  p.chunks.push_back(raw_chunk(0xC3, {'e'}));            // not processed
  p.chunks.push_back(peer->data(1, 1, "second"));        // not processed
  peer->send(std::move(p));

  std::vector<std::vector<uint8_t>> reported;
  size_t errors = 0;
  Tsn cum;
  for (auto& got : packets_within(std::chrono::seconds(1))) {
    for (auto& c : got.chunks) {
      if (auto* e = c->as<ChunkError>()) {
        ++errors;
        for (auto& cause : e->error_causes) {
          EXPECT_EQ(cause.code, ErrorCauseCode::UnrecognizedChunkType);
          reported.push_back(cause.raw.to_vector());
        }
      }
      if (auto* s = c->as<ChunkSelectiveAck>()) cum = s->cumulative_tsn_ack;
    }
  }
  EXPECT_EQ(errors, 1u);
  EXPECT_EQ(reported, (std::vector<std::vector<uint8_t>>{
                          {0xC1, 0, 0, 5, 'a'}, {0xC2, 0, 0, 4}, {0x41, 0, 0, 7, 'd', 'd', 'd'}}));
  EXPECT_EQ(cum, Tsn(peer->next_tsn - 2));  // the first DATA, not the second
}

// ---------------------------------------------------------------- what is bundled with what

enum class Kind { Error, Sack, CookieEcho, CookieAck, InitAck, Abort, ShutdownComplete, HeartbeatAck, Big, OtherTag };

struct GroupCase {
  const char* name;
  std::vector<Kind> queued;
  std::vector<size_t> chunks_per_packet;
};
void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

class ControlBundling : public BundlingFixture, public ::testing::WithParamInterface<GroupCase> {};

// Control packets queued together leave in their order, bundled where the rules allow: INIT-ACK,
// SHUTDOWN-COMPLETE and ABORT alone, COOKIE-ECHO and COOKIE-ACK only first, one SACK a packet,
// one tag a packet, within the MTU; a chunk larger than the MTU still leaves, alone.
TEST_P(ControlBundling, KeepsTheRulesOfBundling) {
  auto& in = internal(*assoc);
  auto make = [&](Kind k) {
    ChunkPtr c;
    switch (k) {
      case Kind::Error:
      case Kind::OtherTag: {
        auto e = std::make_unique<ChunkError>();
        // 404 bytes: three take 1,224 of the 1,228 of a packet.
        e->error_causes.push_back(ErrorCause{ErrorCauseCode::UnrecognizedChunkType, util::Bytes(std::vector<uint8_t>(396, 1))});
        c = std::move(e);
        break;
      }
      case Kind::Sack: c = std::make_unique<ChunkSelectiveAck>(); break;
      case Kind::CookieEcho: c = std::make_unique<ChunkCookieEcho>(); break;
      case Kind::CookieAck: c = std::make_unique<ChunkCookieAck>(); break;
      case Kind::InitAck: {
        auto i = std::make_unique<ChunkInit>();
        i->is_ack = true;
        c = std::move(i);
        break;
      }
      case Kind::Abort: c = std::make_unique<ChunkAbort>(); break;
      case Kind::ShutdownComplete: c = std::make_unique<ChunkShutdownComplete>(); break;
      case Kind::HeartbeatAck:
      case Kind::Big: {
        auto ack = std::make_unique<ChunkHeartbeatAck>();
        ack->params.push_back(std::make_unique<ParamHeartbeatInfo>(util::Bytes(std::vector<uint8_t>(k == Kind::Big ? 3000 : 8, 2))));
        c = std::move(ack);
        break;
      }
    }
    Packet p = in.new_packet(std::move(c));
    if (k == Kind::OtherTag) p.verification_tag ^= 1;
    return p;
  };
  ASSERT_TRUE(in.control_queue.empty());
  for (auto k : GetParam().queued) in.control_queue.push_back(make(k));
  auto [out, cont] = in.collect_outbound_packets();
  EXPECT_TRUE(cont);
  std::vector<size_t> got;
  std::vector<ChunkType> order, want;
  for (auto& p : out) {
    got.push_back(p.chunks.size());
    for (auto& c : p.chunks) order.push_back(c->type());
  }
  EXPECT_EQ(got, GetParam().chunks_per_packet);
  for (auto k : GetParam().queued) want.push_back(make(k).chunks.front()->type());
  EXPECT_EQ(order, want);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ControlBundling,
    ::testing::Values(
        GroupCase{"SmallChunksTogether", {Kind::Error, Kind::HeartbeatAck, Kind::Error}, {3}},
        GroupCase{"UpToTheMtu", {Kind::Error, Kind::Error, Kind::Error, Kind::Error, Kind::Error}, {3, 2}},
        GroupCase{"OneSackAPacket", {Kind::Sack, Kind::HeartbeatAck, Kind::Sack, Kind::HeartbeatAck}, {2, 2}},
        GroupCase{"CookieChunksLeadOnly",
                  {Kind::HeartbeatAck, Kind::CookieEcho, Kind::HeartbeatAck, Kind::CookieAck, Kind::Sack},
                  {1, 2, 2}},
        GroupCase{"InitAckAlone", {Kind::HeartbeatAck, Kind::InitAck, Kind::HeartbeatAck}, {1, 1, 1}},
        GroupCase{"AbortAlone", {Kind::HeartbeatAck, Kind::Abort, Kind::HeartbeatAck}, {1, 1, 1}},
        GroupCase{"ShutdownCompleteAlone", {Kind::HeartbeatAck, Kind::ShutdownComplete, Kind::HeartbeatAck}, {1, 1, 1}},
        GroupCase{"OneTagAPacket", {Kind::HeartbeatAck, Kind::OtherTag, Kind::HeartbeatAck}, {1, 1, 1}},
        GroupCase{"LargerThanTheMtuAlone", {Kind::HeartbeatAck, Kind::Big, Kind::HeartbeatAck}, {1, 1, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bundling_test
