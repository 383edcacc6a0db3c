// Robustness: mutated packets through the parser and the chunk dispatch of a live record.
#include <gtest/gtest.h>

#include <random>

#include "sctp/src/association/detail/association_internal.hpp"
#include "util/src/crc32c.hpp"
#include "util/src/byteorder.hpp"
#include "util/testkit/testkit.hpp"

using namespace sctp;
using namespace sctp::detail;

namespace {

// Rewrites the CRC32C in bytes 8 to 11 of the 12-byte common header. The field is zeroed first
// because the checksum is computed over the packet with that field at zero. The result is then
// stored least significant byte first. Buffers shorter than the header are left as they are.
void fix_checksum(std::vector<uint8_t>& d) {
  if (d.size() < 12) return;
  std::memset(d.data() + 8, 0, 4);
  uint32_t crc = util::crc32c(d);
  for (int i = 0; i < 4; ++i) d[8 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

// Builds one valid packet per seeded chunk, each carrying `tag` and using ports 5000. There are 15
// chunks: three data fragments, a SACK, a forward TSN, three reconfig chunks, a heartbeat, an
// INIT, an INIT ACK, an error, a cookie echo, a shutdown and a shutdown ack. Fourteen two-chunk
// bundles follow them, giving 29 buffers in all.
std::vector<std::vector<uint8_t>> seeds(uint32_t tag) {
  std::vector<ChunkPtr> chunks;
  auto data = [](uint32_t tsn, uint16_t si, uint16_t ssn, bool b, bool e, bool u) {
    auto d = std::make_unique<ChunkPayloadData>();
    d->tsn = Tsn(tsn);
    d->stream_identifier = si;
    d->stream_sequence_number = Ssn(ssn);
    d->beginning_fragment = b;
    d->ending_fragment = e;
    d->unordered = u;
    d->user_data = util::Bytes(std::vector<uint8_t>(37, 0xAB));
    return d;
  };
  // The TSNs 1000, 1001 and 1003 follow the peer_last_tsn of 999 set by fresh_record, leaving 1002
  // as a gap. The second fragment is an unordered first fragment on stream 2.
  chunks.push_back(data(1000, 1, 0, true, true, false));
  chunks.push_back(data(1001, 2, 0, true, false, true));
  chunks.push_back(data(1003, 1, 1, false, true, false));
  auto sack = std::make_unique<ChunkSelectiveAck>();
  sack->cumulative_tsn_ack = Tsn(5);
  sack->advertised_receiver_window_credit = 100000;
  sack->gap_ack_blocks = {{2, 4}, {7, 9}};
  sack->duplicate_tsn = {Tsn(3)};
  chunks.push_back(std::move(sack));
  auto fwd = std::make_unique<ChunkForwardTsn>();
  fwd->new_cumulative_tsn = Tsn(1010);
  fwd->streams = {{1, Ssn(3)}, {2, Ssn(1)}};
  chunks.push_back(std::move(fwd));
  auto rc = std::make_unique<ChunkReconfig>();
  auto req = std::make_unique<ParamOutgoingResetRequest>();
  // Request sequence numbers 1000 and 1001 line up with set_peer_first_rsn(1000) in fresh_record.
  req->reconfig_request_sequence_number = 1000;
  req->sender_last_tsn = Tsn(1002);
  req->stream_identifiers = {1, 2, 3};
  rc->param_a = std::move(req);
  auto resp = std::make_unique<ParamReconfigResponse>();
  resp->reconfig_response_sequence_number = 4;
  rc->param_b = std::move(resp);
  chunks.push_back(std::move(rc));
  rc = std::make_unique<ChunkReconfig>();
  auto in_req = std::make_unique<ParamIncomingResetRequest>();
  in_req->reconfig_request_sequence_number = 1000;
  in_req->stream_identifiers = {1, 2};
  rc->param_a = std::move(in_req);
  auto tsn_req = std::make_unique<ParamSsnTsnResetRequest>();
  tsn_req->reconfig_request_sequence_number = 1001;
  rc->param_b = std::move(tsn_req);
  chunks.push_back(std::move(rc));
  rc = std::make_unique<ChunkReconfig>();
  auto add_out = std::make_unique<ParamAddOutgoingStreamsRequest>();
  add_out->reconfig_request_sequence_number = 1000;
  add_out->number_of_new_streams = 16;
  rc->param_a = std::move(add_out);
  auto add_in = std::make_unique<ParamAddIncomingStreamsRequest>();
  add_in->reconfig_request_sequence_number = 1001;
  add_in->number_of_new_streams = 16;
  rc->param_b = std::move(add_in);
  chunks.push_back(std::move(rc));
  auto hb = std::make_unique<ChunkHeartbeat>();
  hb->params.push_back(std::make_unique<ParamHeartbeatInfo>(util::Bytes(std::vector<uint8_t>(8, 1))));
  chunks.push_back(std::move(hb));
  auto init = std::make_unique<ChunkInit>();
  init->initiate_tag = 5;
  init->num_inbound_streams = init->num_outbound_streams = 3;
  init->advertised_receiver_window_credit = 5000;
  init->params.push_back(std::make_unique<ParamStateCookie>(util::Bytes(std::vector<uint8_t>(5, 2))));
  init->add_supported_extensions();
  // The INIT is copied before is_ack is set, so the list holds an INIT and an INIT ACK with the
  // same fields.
  chunks.push_back(std::make_unique<ChunkInit>(*init));
  init->is_ack = true;
  chunks.push_back(std::move(init));
  auto err = std::make_unique<ChunkError>();
  err->error_causes.push_back(ErrorCause{ErrorCauseCode::InvalidStreamIdentifier, util::Bytes(std::vector<uint8_t>(4, 0))});
  chunks.push_back(std::move(err));
  auto ce = std::make_unique<ChunkCookieEcho>();
  ce->cookie = util::Bytes(std::vector<uint8_t>(32, 9));
  chunks.push_back(std::move(ce));
  chunks.push_back(std::make_unique<ChunkShutdown>());
  chunks.push_back(std::make_unique<ChunkShutdownAck>());

  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < chunks.size(); ++i) {
    Packet p;
    p.source_port = p.destination_port = 5000;
    p.verification_tag = tag;
    // Each chunk is moved out here, so the entries of `chunks` are empty after this loop.
    p.chunks.push_back(std::move(chunks[i]));
    out.push_back(p.marshal()->to_vector());
  }
  // Bundles: every pair of neighbouring seeds.
  size_t n = out.size();
  // `n` is taken before the loop, so bundles are never bundled again. The second packet's 12-byte
  // header is skipped so only its chunk is appended, and the checksum is then recomputed over the
  // joined bytes.
  for (size_t i = 0; i + 1 < n; ++i) {
    auto b = out[i];
    b.insert(b.end(), out[i + 1].begin() + 12, out[i + 1].end());
    fix_checksum(b);
    out.push_back(std::move(b));
  }
  return out;
}

// Returns a record already Established with peer tag 77, ports 5000, next peer TSN 1000 and first
// peer reconfig sequence number 1000. These values match what the seeds carry.
std::shared_ptr<AssociationInternal> fresh_record(std::shared_ptr<util::Clock> clock) {
  Config c;
  c.clock = std::move(clock);
  c.name = "fuzz";
  auto a = std::make_shared<AssociationInternal>(c);
  a->set_state(AssociationState::Established);
  a->peer_verification_tag = 77;
  a->source_port = a->destination_port = 5000;
  a->peer_last_tsn = Tsn(999);
  a->lifecycle.set_peer_first_rsn(1000);
  a->rwnd = a->ssthresh = 100000;
  a->use_forward_tsn = true;
  a->accepts_streams = true;
  return a;
}

TEST(Robustness, RandomBytesNeverCrashTheParser) {
  // Fixed seeds make every run feed the same inputs.
  std::mt19937_64 rng(1);
  for (int i = 0; i < 20000; ++i) {
    // The size is 0 to 95 bytes. Zero is allowed, and fix_checksum skips anything under 12 bytes.
    std::vector<uint8_t> d(rng() % 96);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    // Odd iterations carry a correct checksum. check() runs only on what unmarshal accepts.
    if (i % 2) fix_checksum(d);
    auto p = Packet::unmarshal(util::Bytes(std::move(d)));
    if (p) (void)p->check();
  }
}

TEST(Robustness, MutatedPacketsThroughTheChunkDispatch) {
  boost::asio::io_context io;
  auto clock = std::make_shared<util::VirtualClock>(io);
  auto rec = fresh_record(clock);
  auto base = seeds(rec->my_verification_tag);
  std::mt19937_64 rng(7);
  size_t handled = 0, restarts = 0;
  for (int i = 0; i < 30000; ++i) {
    auto d = base[rng() % base.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    // Edits touch only bytes after the common header and stop once the packet is down to that
    // header.
    for (int e = 0; e < edits && d.size() > 12; ++e) {
      switch (rng() % 4) {
        case 0: d[12 + rng() % (d.size() - 12)] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
        case 1: d[12 + rng() % (d.size() - 12)] = static_cast<uint8_t>(rng()); break;
        // Truncates to between 12 bytes and the current size. For example, a size of 60 gives
        // rng() % 49, so the new size is 12 to 60.
        case 2: d.resize(12 + rng() % (d.size() - 11)); break;
        case 3: {  // a length field
          // Targets byte 2 of a 4-byte word after the header, where the first chunk's length field
          // lies, and writes a length from 0 to 79. For example, a size of 40 gives k in 0..7, so
          // `at` runs from 14 to 42, and 42 is skipped because it does not fit.
          size_t at = 14 + 4 * (rng() % ((d.size() - 12) / 4 + 1));
          if (at + 1 < d.size()) util::store_be16(d.data() + at, static_cast<uint16_t>(rng() % 80));
          break;
        }
      }
    }
    // The record's own tag is written into bytes 4 to 7 before the checksum, since the checksum
    // covers those bytes.
    if (d.size() >= 12) util::store_be32(d.data() + 4, rec->my_verification_tag);
    fix_checksum(d);
    auto r = rec->handle_inbound(util::Bytes(std::move(d)));
    ++handled;
    // Every 16th packet, pending output is collected and marshalled, running the sending side on
    // whatever state the mutations left.
    if (i % 16 == 0) {
      auto out = rec->collect_outbound_packets();
      for (auto& p : out.first) {
        std::vector<uint8_t> buf;
        (void)p.marshal_into(buf);
      }
    }
    while (rec->take_accepted()) {
    }
    // After a failure or a close, the record is replaced. The seeds are rebuilt with the new
    // record's verification tag.
    if (!r || rec->closed) {
      rec->close();
      rec = fresh_record(clock);
      base = seeds(rec->my_verification_tag);
      ++restarts;
    }
  }
  // `handled` counts every iteration, so this holds once the loop reaches its end.
  EXPECT_EQ(handled, 30000u);
  clock->settle();
}

}  // namespace
