// Wire format: CRC32c, chunks, parameters, error causes, packets and error texts.
#include <gtest/gtest.h>

#include <functional>

#include "util/src/crc32c.hpp"
#include "sctp/src/packet.hpp"
#include "util/src/byteorder.hpp"

using namespace sctp;

namespace {

util::Bytes B(std::initializer_list<uint8_t> v) { return util::Bytes(std::vector<uint8_t>(v)); }
util::Bytes S(std::string_view s) { return util::Bytes::copy_from(s); }
std::vector<uint8_t> V(const util::Bytes& b) { return b.to_vector(); }

// A datagram with a correct checksum around the given chunk bytes.
util::Bytes datagram(std::vector<uint8_t> chunks, uint32_t tag = 7) {
  // The 12-byte common header: source and destination port 5000, the verification tag at offset 4,
  // and the checksum field at offset 8, which stays zero while the CRC is computed over the whole
  // datagram.
  std::vector<uint8_t> d(12);
  util::store_be16(d.data(), 5000);
  util::store_be16(d.data() + 2, 5000);
  util::store_be32(d.data() + 4, tag);
  d.insert(d.end(), chunks.begin(), chunks.end());
  uint32_t crc = util::crc32c(d);
  // The CRC goes in least significant byte first, unlike the big-endian fields before it;
  // Packet.EdgeCases reverses these four bytes and expects a checksum mismatch, so this order is
  // what unmarshal accepts.
  for (int i = 0; i < 4; ++i) d[8 + i] = static_cast<uint8_t>(crc >> (8 * i));
  return util::Bytes(std::move(d));
}

TEST(Crc32c, PublishedCheckValues) {
  struct Case {
    std::vector<uint8_t> data;
    uint32_t crc;
  };
  // Two more 32-byte inputs: inc holds 0, 1, …, 31 and dec holds 31, 30, …, 0.
  std::vector<uint8_t> inc(32), dec(32);
  for (int i = 0; i < 32; ++i) {
    inc[i] = static_cast<uint8_t>(i);
    dec[i] = static_cast<uint8_t>(31 - i);
  }
  std::string check = "123456789";
  std::vector<Case> cases = {
      {std::vector<uint8_t>(check.begin(), check.end()), 0xE3069283u},  // CRC catalogue check value
      {std::vector<uint8_t>(32, 0x00), 0x8A9136AAu},                    // RFC 3720 B.4
      {std::vector<uint8_t>(32, 0xFF), 0x62A8AB43u},
      {inc, 0x46DD794Eu},
      {dec, 0x113FDB5Cu},
  };
  // Each input is checked through both entry points: crc32c, and the byte-at-a-time crc32c_table
  // seeded with 0.
  for (auto& c : cases) {
    EXPECT_EQ(util::crc32c(c.data), c.crc);
    EXPECT_EQ(util::crc32c_table(0, c.data), c.crc);
  }
  // Split computation and odd lengths agree with the table.
  std::vector<uint8_t> big(1031);
  // 1031 bytes, not a multiple of 4 or 8, so a tail shorter than any block size is left over; each
  // byte is i*7+3 truncated to 8 bits.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + 3);
  uint32_t whole = util::crc32c_table(0, big);
  EXPECT_EQ(util::crc32c(big), whole);
  // crc32c_extend continues from the finished CRC of the first 13 bytes over the other 1018 and
  // must reach the whole-buffer value, so a CRC can be carried across pieces.
  EXPECT_EQ(util::crc32c_extend(util::crc32c(std::span(big).first(13)), std::span(big).subspan(13)), whole);
}

// Long inputs are checksummed in interleaved runs joined afterwards: every length around and
// across the run boundaries, at an unaligned start, and continued from a running value, must
// agree with the byte-at-a-time table.
TEST(Crc32c, EveryLengthAndSplitAgreesWithTheTable) {
  // Pseudo-random but fixed content from a linear congruential step, keeping the top byte of each
  // state, so a failing length can be reproduced.
  std::vector<uint8_t> buf(1300);
  uint32_t x = 0x12345678;
  for (auto& b : buf) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  // Offset 5 starts the span away from 4- and 8-byte alignment; at offset 5 the lengths run from 0
  // to 1195, so the buffer end is never passed.
  for (size_t offset : {size_t{0}, size_t{5}}) {
    for (size_t n = 0; n + offset <= 1200; ++n) {
      auto d = std::span<const uint8_t>(buf).subspan(offset, n);
      const uint32_t want = util::crc32c_table(0, d);
      ASSERT_EQ(util::crc32c(d), want) << "length " << n << " at offset " << offset;
      // The split point is a third of the length, e.g. n = 100 gives a 33-byte prefix continued
      // over 67; for n below 3 the prefix is empty. ASSERT stops at the first bad length rather
      // than reporting hundreds.
      const size_t cut = n / 3;
      ASSERT_EQ(util::crc32c_extend(util::crc32c(d.first(cut)), d.subspan(cut)), want) << "length " << n << " cut at " << cut;
    }
  }
}

TEST(ChunkHeader, LengthAndPaddingChecks) {
  // Type 0 (DATA), flags 3, length 4: the length counts the 4-byte header, so the value is empty.
  auto h = ChunkHeader::unmarshal(V(B({0x00, 0x03, 0x00, 0x04})));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->typ, ChunkType::PayloadData);
  EXPECT_EQ(h->flags, 3);
  EXPECT_EQ(h->value_length, 0);
  // A declared length of 3 is shorter than the header it sits in.
  EXPECT_EQ(ChunkHeader::unmarshal(V(B({0, 0, 0, 3}))).error(), Error::Kind::ErrChunkHeaderInvalidLength);
  // Length 9 declares five value bytes, but only four follow.
  EXPECT_EQ(ChunkHeader::unmarshal(V(B({0, 0, 0, 9, 1, 2, 3, 4}))).error(), Error::Kind::ErrChunkHeaderInvalidLength);
  // Two bytes cannot hold the type, flags and length fields at all.
  EXPECT_EQ(ChunkHeader::unmarshal(V(B({0, 0}))).error(), Error::Kind::ErrChunkHeaderTooSmall);
  // Length 5 leaves one value byte and three padding bytes; the last padding byte is 1, so the
  // header is refused.
  EXPECT_EQ(ChunkHeader::unmarshal(V(B({0, 0, 0, 5, 9, 0, 0, 1}))).error(), Error::Kind::ErrChunkHeaderPaddingNonZero);
  // The same layout with zero padding is accepted, with one value byte.
  EXPECT_EQ(ChunkHeader::unmarshal(V(B({0, 0, 0, 5, 9, 0, 0, 0})))->value_length, 1);
  // The same non-zero padding is not refused when the buffer runs one byte past the padded length
  // of 8.
  EXPECT_TRUE(ChunkHeader::unmarshal(V(B({0, 0, 0, 5, 9, 1, 1, 1, 1}))));
  // Codes without a name print as "Unknown ChunkType: " and the number; the debug form always
  // shows the number.
  EXPECT_EQ(chunk_type_name(static_cast<ChunkType>(77)), "Unknown ChunkType: 77");
  EXPECT_EQ(chunk_type_name(ChunkType::Reconfig), "RECONFIG");
  EXPECT_EQ(chunk_type_debug(ChunkType::Init), "ChunkType(1)");
}

TEST(Chunks, UnknownChunkRoundTrips) {
  // Type 77 with every flag set and a 2-byte value: the unknown chunk keeps flags and value as
  // read, and marshal gives back exactly these 6 bytes with no padding added.
  auto c = ChunkUnknown::unmarshal(B({77, 0xFF, 0, 6, 0x41, 0x00}));
  ASSERT_TRUE(c);
  EXPECT_EQ(V(*c->marshal()), V(B({77, 0xFF, 0, 6, 0x41, 0x00})));
  EXPECT_EQ(c->to_string(), "ChunkUnknown( Unknown ChunkType: 77 b\"A\\0\" )");
}

TEST(Chunks, InitReadWriteAndCheck) {
  // INIT, length 20: initiate tag 9, window credit 0x1000 = 4096, then outbound streams 3 before
  // inbound streams 4, then initial TSN 5, with no parameters.
  std::vector<uint8_t> v = {1, 0, 0, 20, 0, 0, 0, 9, 0, 0, 0x10, 0, 0, 3, 0, 4, 0, 0, 0, 5};
  auto c = ChunkInit::unmarshal(util::Bytes(v));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->is_ack);
  EXPECT_EQ(c->initiate_tag, 9u);
  EXPECT_EQ(c->advertised_receiver_window_credit, 4096u);
  EXPECT_EQ(c->num_outbound_streams, 3);
  EXPECT_EQ(c->num_inbound_streams, 4);
  EXPECT_EQ(c->initial_tsn, Tsn(5));
  EXPECT_TRUE(c->params.empty());
  EXPECT_EQ(V(*c->marshal()), v);
  auto flagged = v;
  // Setting the flags byte alone makes the INIT invalid: INIT requires zero flags.
  flagged[1] = 1;
  EXPECT_EQ(ChunkInit::unmarshal(util::Bytes(flagged)).error(), Error::Kind::ErrChunkTypeInitFlagZero);
  // The value is one byte short and the flag is also set; the length error is the one reported.
  auto short_v = std::vector<uint8_t>(v.begin(), v.end() - 1);
  short_v[3] = 19;
  short_v[1] = 1;
  EXPECT_EQ(ChunkInit::unmarshal(util::Bytes(short_v)).error(), Error::Kind::ErrChunkValueNotLongEnough);

  struct CheckCase {
    uint32_t tag;
    uint16_t in, out;
    uint32_t rwnd;
    std::optional<Error::Kind> err;
  };
  // Each case breaks one rule; the first also has zero inbound streams yet reports the zero tag,
  // so the tag is checked first. 1500 is the lowest window credit accepted.
  for (auto cc : {CheckCase{0, 0, 1, 1500, Error::Kind::ErrChunkTypeInitInitiateTagZero},
                  CheckCase{1, 0, 1, 1500, Error::Kind::ErrInitInboundStreamRequestZero},
                  CheckCase{1, 1, 0, 1500, Error::Kind::ErrInitOutboundStreamRequestZero},
                  CheckCase{1, 1, 1, 1499, Error::Kind::ErrInitAdvertisedReceiver1500},
                  CheckCase{1, 1, 1, 1500, std::nullopt}}) {
    ChunkInit i;
    i.initiate_tag = cc.tag;
    i.num_inbound_streams = cc.in;
    i.num_outbound_streams = cc.out;
    i.advertised_receiver_window_credit = cc.rwnd;
    auto r = i.check();
    if (cc.err) {
      EXPECT_EQ(r.error(), *cc.err);
    } else {
      EXPECT_TRUE(r);
    }
  }
  // RECONFIG and FORWARD-TSN in the supported extensions (padded), then the Forward-TSN-Supported
  // parameter of RFC 3758 3.1 (type 0xC000, no value).
  ChunkInit e;
  e.add_supported_extensions();
  // 28 = 16 fixed INIT bytes + the Supported Extensions parameter (4-byte header + 2 types = 6,
  // padded to 8) + Forward-TSN-Supported (4).
  EXPECT_EQ(e.value_length(), 28u);
  auto m = V(*e.marshal());
  ASSERT_EQ(m.size(), 32u);
  // Offset 20 skips the 4-byte chunk header and the 16 fixed fields; 0x82 is 130 (RECONFIG) and
  // 0xC0 is 192 (FORWARD-TSN), followed by two padding bytes.
  EXPECT_EQ(std::vector<uint8_t>(m.begin() + 20, m.end()),
            (std::vector<uint8_t>{0x80, 0x08, 0, 6, 0x82, 0xC0, 0, 0, 0xC0, 0x00, 0, 4}));
}

TEST(Chunks, InitAckWithOddParameterRoundTripsThroughAPacket) {
  Packet p;
  p.source_port = p.destination_port = 5000;
  p.verification_tag = 3;
  auto ack = std::make_unique<ChunkInit>();
  ack->is_ack = true;
  ack->initiate_tag = 1;
  ack->num_inbound_streams = ack->num_outbound_streams = 1;
  ack->advertised_receiver_window_credit = 1500;
  // A 5-byte cookie gives an odd parameter length of 9, so the parameters after it only line up if
  // padding is written and skipped.
  ack->params.push_back(std::make_unique<ParamStateCookie>(S("abcde")));
  ack->add_supported_extensions();
  p.chunks.push_back(std::move(ack));
  p.chunks.push_back(std::make_unique<ChunkCookieAck>());
  auto bytes = *p.marshal();
  // Every chunk in a marshalled packet ends padded, so the total stays a multiple of 4.
  EXPECT_EQ(bytes.size() % 4, 0u);
  auto back = Packet::unmarshal(bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->chunks.size(), 2u);
  auto* init = back->chunks[0]->as<ChunkInit>();
  ASSERT_TRUE(init);
  // The three parameters come back in the order added: cookie, supported extensions,
  // Forward-TSN-Supported.
  ASSERT_EQ(init->params.size(), 3u);
  EXPECT_EQ(init->params[0]->as<ParamStateCookie>()->cookie.as_string_view(), "abcde");
  EXPECT_EQ(init->params[1]->as<ParamSupportedExtensions>()->chunk_types,
            (std::vector<ChunkType>{ChunkType::Reconfig, ChunkType::ForwardTsn}));
  EXPECT_TRUE(init->params[2]->as<ParamForwardTsnSupported>());
  EXPECT_TRUE(back->chunks[1]->as<ChunkCookieAck>());
  // Marshalling what was read gives the same bytes, padding included.
  EXPECT_EQ(V(*back->marshal()), V(bytes));
}

TEST(Chunks, CookieEchoAndAck) {
  ChunkCookieEcho e;
  // An empty COOKIE-ECHO is a bare 4-byte header.
  EXPECT_EQ(V(*e.marshal()), V(B({10, 0, 0, 4})));
  EXPECT_TRUE(ChunkCookieEcho::unmarshal(B({10, 0, 0, 4})));
  // The type byte is checked: 11 is COOKIE-ACK's type, not COOKIE-ECHO's.
  EXPECT_EQ(ChunkCookieEcho::unmarshal(B({11, 0, 0, 4})).error(), Error::Kind::ErrChunkTypeNotCookieEcho);
  EXPECT_EQ(V(*ChunkCookieAck().marshal()), V(B({11, 0, 0, 4})));
}

TEST(Chunks, DataFlagsPayloadIdentifierAndEmptyPayload) {
  // Flags 0x0F set the four DATA flag bits; length 16 is the header plus the 12 fixed fields, so
  // an empty payload is read without error.
  auto c = ChunkPayloadData::unmarshal(B({0, 0x0F, 0, 16, 0, 0, 0, 1, 0, 2, 0, 3, 0, 0, 0, 52}));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->ending_fragment && c->beginning_fragment && c->unordered && c->immediate_sack);
  EXPECT_TRUE(c->user_data.empty());
  EXPECT_EQ(c->payload_type, PayloadProtocolIdentifier::Unknown);
  auto out = V(*c->marshal());
  EXPECT_EQ(out[3], 16);
  EXPECT_EQ(out[15], 58);  // Unknown is written as 58
  // Flags 0xF0 set none of the four flags and are written back as zero; the payload is one byte,
  // 'x'.
  auto f = ChunkPayloadData::unmarshal(B({0, 0xF0, 0, 17, 0, 0, 0, 1, 0, 2, 0, 3, 0, 0, 0, 53, 'x'}));
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->ending_fragment || f->beginning_fragment || f->unordered || f->immediate_sack);
  EXPECT_EQ(f->payload_type, PayloadProtocolIdentifier::Binary);
  EXPECT_EQ(V(*f->marshal())[1], 0);
  // Length 15 leaves only 11 of the 12 fixed bytes.
  EXPECT_EQ(ChunkPayloadData::unmarshal(B({0, 0, 0, 15, 0, 0, 0, 1, 0, 2, 0, 3, 0, 0, 0})).error(),
            Error::Kind::ErrChunkPayloadSmall);
  // The text form is the chunk name and the TSN, here 1.
  EXPECT_EQ(f->to_string(), "DATA\n1");
}

TEST(Chunks, SelectiveAck) {
  // Length 24: cumulative TSN 1, window credit 0x10000 = 65536, one gap block and one duplicate,
  // the block 2–3, then duplicate TSN 9.
  auto ok = ChunkSelectiveAck::unmarshal(B({3, 0, 0, 24, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 1, 0, 2, 0, 3, 0, 0, 0, 9}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->gap_ack_blocks, (ChunkSelectiveAck::GapAckBlocks{{2, 3}}));
  EXPECT_EQ(ok->duplicate_tsn, ChunkSelectiveAck::DuplicateTsns{Tsn(9)});
  // One byte short of the declared duplicate TSN.
  EXPECT_EQ(ChunkSelectiveAck::unmarshal(B({3, 0, 0, 23, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 1, 0, 2, 0, 3, 0, 0, 0})).error(),
            Error::Kind::ErrSackSizeNotLargeEnoughInfo);
  ChunkSelectiveAck s;
  s.cumulative_tsn_ack = Tsn(1);
  s.advertised_receiver_window_credit = 65536;
  // With no gap blocks the gap line is left out entirely.
  EXPECT_EQ(s.to_string(), "SACK cumTsnAck=1 arwnd=65536 dupTsn=[]");
  s.duplicate_tsn = {Tsn(5), Tsn(9)};
  s.gap_ack_blocks = {{2, 3}};
  EXPECT_EQ(s.to_string(), "SACK cumTsnAck=1 arwnd=65536 dupTsn=[5, 9]\n gap ack: 2 - 3");
  // Written as read: header, cumulative TSN, window, the counts, the block, the duplicates.
  const std::vector<uint8_t> wire = {3, 0, 0, 28, 0, 0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 2, 0, 2, 0, 3, 0, 0, 0, 5, 0, 0, 0, 9};
  EXPECT_EQ(V(*s.marshal()), wire);
  auto back = ChunkSelectiveAck::unmarshal(util::Bytes(wire));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->cumulative_tsn_ack, s.cumulative_tsn_ack);
  EXPECT_EQ(back->advertised_receiver_window_credit, s.advertised_receiver_window_credit);
  EXPECT_EQ(back->gap_ack_blocks, s.gap_ack_blocks);
  EXPECT_EQ(back->duplicate_tsn, s.duplicate_tsn);
}

TEST(Chunks, ForwardTsnReadsItsOwnEntriesOnly) {
  // Type 192, length 16: new cumulative TSN 10, then two 4-byte entries (stream 1, SSN 2) and
  // (stream 3, SSN 4).
  std::vector<uint8_t> fwd = {192, 0, 0, 16, 0, 0, 0, 10, 0, 1, 0, 2, 0, 3, 0, 4};
  auto c = ChunkForwardTsn::unmarshal(util::Bytes(fwd));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->new_cumulative_tsn, Tsn(10));
  EXPECT_EQ(c->streams, (std::vector<ChunkForwardTsnStream>{{1, Ssn(2)}, {3, Ssn(4)}}));
  EXPECT_EQ(c->to_string(), "FORWARD-TSN\nNew Cumulative TSN: 10\n - si=1, ssn=2\n - si=3, ssn=4");
  // Length 10 leaves two bytes after the TSN, half an entry.
  EXPECT_EQ(ChunkForwardTsn::unmarshal(B({192, 0, 0, 10, 0, 0, 0, 10, 0, 1})).error(), Error::Kind::ErrChunkTooShort);
  // Followed by a DATA chunk in the same packet: both are read.
  std::vector<uint8_t> both = fwd;
  // A DATA chunk, length 17 plus three padding bytes, TSN 11; the FORWARD-TSN must stop at its own
  // length instead of reading these bytes as entries.
  for (int b : {0, 3, 0, 17, 0, 0, 0, 11, 0, 1, 0, 3, 0, 0, 0, 53, 0x7a, 0, 0, 0}) both.push_back(static_cast<uint8_t>(b));
  auto p = Packet::unmarshal(datagram(both));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->chunks.size(), 2u);
  EXPECT_TRUE(p->chunks[1]->as<ChunkPayloadData>());
}

TEST(Chunks, HeartbeatAndHeartbeatAck) {
  // HEARTBEAT, length 16, holding one Heartbeat Info parameter (type 1, length 12) with 8 bytes of
  // info.
  std::vector<uint8_t> hb = {4, 0, 0, 16, 0, 1, 0, 12, 1, 2, 3, 4, 5, 6, 7, 8};
  auto c = ChunkHeartbeat::unmarshal(util::Bytes(hb));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->params.size(), 1u);
  // A HEARTBEAT needs at least one parameter.
  EXPECT_EQ(ChunkHeartbeat::unmarshal(B({4, 0, 0, 4})).error(), Error::Kind::ErrHeartbeatNotLongEnoughInfo);
  // A parameter of type 7, the type ParamStateCookie writes, is not Heartbeat Info and is refused.
  EXPECT_EQ(ChunkHeartbeat::unmarshal(B({4, 0, 0, 8, 0, 7, 0, 4})).error(), Error::Kind::ErrHeartbeatParam);
  ChunkHeartbeatAck empty;
  // Marshal refuses an ack with no parameters and one whose parameter is not Heartbeat Info.
  EXPECT_EQ(empty.marshal().error(), Error::Kind::ErrHeartbeatAckParams);
  ChunkHeartbeatAck wrong;
  wrong.params.push_back(std::make_unique<ParamStateCookie>(S("x")));
  EXPECT_EQ(wrong.marshal().error(), Error::Kind::ErrHeartbeatAckNotHeartbeatInfo);
  ChunkHeartbeatAck ack;
  ack.params.push_back(c->params[0]->clone());
  auto out = V(*ack.marshal());
  // Echoing a clone of the heartbeat's info yields the same bytes with only the type changed to 5.
  hb[0] = 5;
  EXPECT_EQ(out, hb);
}

TEST(Chunks, AbortErrorAndShutdownFamily) {
  auto a = ChunkAbort::unmarshal(B({6, 0, 0, 4}));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->error_causes.empty());
  // One cause of code 1, length 8, whose 4 value bytes name stream 5.
  auto a1 = ChunkAbort::unmarshal(B({6, 0, 0, 12, 0, 1, 0, 8, 0, 5, 0, 0}));
  ASSERT_TRUE(a1);
  ASSERT_EQ(a1->error_causes.size(), 1u);
  EXPECT_EQ(a1->error_causes[0].code, ErrorCauseCode::InvalidStreamIdentifier);
  EXPECT_EQ(a1->to_string(), "ABORT\n - Invalid Stream Identifier");
  // Length 7 cuts the cause off before its length field is complete.
  EXPECT_EQ(ChunkAbort::unmarshal(B({6, 0, 0, 7, 0, 1, 0})).error(), Error::Kind::ErrErrorCauseTooSmall);
  // ChunkError checks the type byte: 6 is ABORT's type.
  EXPECT_EQ(ChunkError::unmarshal(B({6, 0, 0, 4})).error(), Error::Kind::ErrChunkTypeNotCtError);
  // The cumulative TSN bytes 0,0,1,0 read as 256.
  auto sd = ChunkShutdown::unmarshal(B({7, 0, 0, 8, 0, 0, 1, 0}));
  ASSERT_TRUE(sd);
  EXPECT_EQ(sd->cumulative_tsn_ack, Tsn(256));
  // Length 6 is too short for the 4-byte cumulative TSN.
  EXPECT_EQ(ChunkShutdown::unmarshal(B({7, 0, 0, 6, 0, 0})).error(), Error::Kind::ErrInvalidChunkSize);
  EXPECT_EQ(V(*ChunkShutdownAck().marshal()), V(B({8, 0, 0, 4})));
  EXPECT_EQ(V(*ChunkShutdownComplete().marshal()), V(B({14, 0, 0, 4})));
  // SHUTDOWN followed by a SACK in one packet is read (each chunk is bounded by its length).
  auto p = Packet::unmarshal(datagram({7, 0, 0, 8, 0, 0, 1, 0, 3, 0, 0, 16, 0, 0, 1, 0, 0, 0, 0x10, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->chunks.size(), 2u);
}

TEST(Chunks, Reconfig) {
  ChunkReconfig rc;
  auto req = std::make_unique<ParamOutgoingResetRequest>();
  req->reconfig_request_sequence_number = 1;
  req->sender_last_tsn = Tsn(100);
  req->stream_identifiers = {1};  // 14 bytes: padded before B
  rc.param_a = std::move(req);
  auto resp = std::make_unique<ParamReconfigResponse>();
  resp->reconfig_response_sequence_number = 7;
  resp->result = ReconfigResult::SuccessPerformed;
  rc.param_b = std::move(resp);
  auto bytes = *rc.marshal();
  // 4-byte header + 18-byte request (12 fixed + one 2-byte stream) + 2 padding bytes + 12-byte
  // response = 36.
  EXPECT_EQ(bytes.size(), 4u + 18 + 2 + 12);
  auto back = ChunkReconfig::unmarshal(bytes);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->param_b);
  EXPECT_EQ(back->param_b->to_string(), "Re-configuration Response Parameter 7 1: Success - Performed");
  EXPECT_EQ(back->to_string(), "Param A:\n Outgoing SSN Reset Request Parameter 1 0 100 [1]Param B:\n "
                               "Re-configuration Response Parameter 7 1: Success - Performed");
  ChunkReconfig none;
  // A RECONFIG needs a first parameter to be written.
  EXPECT_EQ(none.marshal().error(), Error::Kind::ErrChunkReconfigInvalidParamA);
  // Length 16 holds only a 12-byte response, so there is no second parameter.
  auto only_a = ChunkReconfig::unmarshal(B({130, 0, 0, 16, 0, 16, 0, 12, 0, 0, 0, 5, 0, 0, 0, 2}));
  ASSERT_TRUE(only_a);
  EXPECT_FALSE(only_a->param_b);
}

// Chunk bytes: the header (length without padding) and the value.
std::vector<uint8_t> chunk_bytes(uint8_t type, std::vector<uint8_t> value) {
  // The length written excludes padding and none is appended; the caller pads before adding a
  // chunk after it.
  std::vector<uint8_t> c = {type, 0, 0, 0};
  util::store_be16(c.data() + 2, static_cast<uint16_t>(4 + value.size()));
  c.insert(c.end(), value.begin(), value.end());
  return c;
}
std::vector<uint8_t> joined(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A container of parameters (or of error causes) finds the next one by the Parameter Length on
// the wire, padded, whatever the record read from the first keeps: a response with its optional
// Next TSN fields (RFC 6525 4.4), a request with an odd byte after its stream list, a parameter
// with a value where none is expected, a cause of odd length. Each chunk is read alone, and in a
// packet with a DATA chunk after it, which is read too.
TEST(Chunks, ParametersAreSteppedOverByTheirLengthOnTheWire) {
  // Lengths on the wire: response20 carries the 8 optional bytes and response12 does not; request
  // is 18 bytes, which needs padding; odd_request declares 19, one stray byte 9 and one padding
  // byte.
  const std::vector<uint8_t> response20 = {0, 16, 0, 20, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 100, 0, 0, 0, 200};
  const std::vector<uint8_t> response12 = {0, 16, 0, 12, 0, 0, 0, 5, 0, 0, 0, 1};
  const std::vector<uint8_t> request = {0, 13, 0, 18, 0, 0, 0, 7, 0, 0, 0, 5, 0, 0, 0, 99, 0, 3};
  const std::vector<uint8_t> odd_request = {0, 13, 0, 19, 0, 0, 0, 7, 0, 0, 0, 5, 0, 0, 0, 99, 0, 3, 9, 0};
  // The 16 fixed INIT fields (tag 9, window 4096, streams 3 and 4, TSN 5), so parameters start
  // right after.
  const std::vector<uint8_t> init_fixed = {0, 0, 0, 9, 0, 0, 0x10, 0, 0, 3, 0, 4, 0, 0, 0, 5};
  auto response_is = [](const Param* p, uint32_t rsn) {
    auto* r = p ? p->as<ParamReconfigResponse>() : nullptr;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reconfig_response_sequence_number, rsn);
    EXPECT_EQ(r->result, ReconfigResult::SuccessPerformed);
    // The record keeps only the sequence number and result, whatever the wire length.
    EXPECT_EQ(r->value_length(), 8u);  // the optional fields are not kept
  };
  auto request_is = [](const Param* p) {
    auto* r = p ? p->as<ParamOutgoingResetRequest>() : nullptr;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reconfig_request_sequence_number, 7u);
    EXPECT_EQ(r->sender_last_tsn, Tsn(99));
    EXPECT_EQ(r->stream_identifiers, std::vector<uint16_t>{3});
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> chunk;
    std::function<void(const Chunk&)> check;
  };
  const Case cases[] = {
      {"response with the optional fields, then a request", chunk_bytes(130, joined(response20, request)),
       [&](const Chunk& c) {
         response_is(c.as<ChunkReconfig>()->param_a.get(), 5);
         request_is(c.as<ChunkReconfig>()->param_b.get());
       }},
      {"response without the optional fields, then a request", chunk_bytes(130, joined(response12, request)),
       [&](const Chunk& c) {
         response_is(c.as<ChunkReconfig>()->param_a.get(), 5);
         request_is(c.as<ChunkReconfig>()->param_b.get());
       }},
      {"response with the optional fields alone", chunk_bytes(130, response20),
       [&](const Chunk& c) {
         response_is(c.as<ChunkReconfig>()->param_a.get(), 5);
         EXPECT_FALSE(c.as<ChunkReconfig>()->param_b);
       }},
      {"request of odd length, then a response", chunk_bytes(130, joined(odd_request, response12)),
       [&](const Chunk& c) {
         request_is(c.as<ChunkReconfig>()->param_a.get());
         response_is(c.as<ChunkReconfig>()->param_b.get(), 5);
       }},
      {"INIT-ACK: Forward-TSN-Supported with a value, then the supported extensions",
       chunk_bytes(2, joined(init_fixed, {0xC0, 0, 0, 8, 1, 2, 3, 4, 0x80, 8, 0, 6, 130, 192})),
       [&](const Chunk& c) {
         auto* init = c.as<ChunkInit>();
         ASSERT_EQ(init->params.size(), 2u);
         EXPECT_TRUE(init->params[0]->as<ParamForwardTsnSupported>());
         ASSERT_TRUE(init->params[1]->as<ParamSupportedExtensions>());
         EXPECT_EQ(init->params[1]->as<ParamSupportedExtensions>()->chunk_types,
                   (std::vector<ChunkType>{ChunkType::Reconfig, ChunkType::ForwardTsn}));
       }},
      {"ERROR: a cause of odd length, then another", chunk_bytes(9, {0, 6, 0, 5, 0x41, 0, 0, 0, 0, 12, 0, 4}),
       [&](const Chunk& c) {
         auto* e = c.as<ChunkError>();
         ASSERT_EQ(e->error_causes.size(), 2u);
         EXPECT_EQ(e->error_causes[0].code, ErrorCauseCode::UnrecognizedChunkType);
         EXPECT_EQ(V(e->error_causes[0].raw), std::vector<uint8_t>{0x41});
         EXPECT_EQ(e->error_causes[1].code, ErrorCauseCode::UserInitiatedAbort);
         // Written back as read: padded between the causes.
         EXPECT_EQ(V(*c.marshal()), chunk_bytes(9, {0, 6, 0, 5, 0x41, 0, 0, 0, 0, 12, 0, 4}));
       }},
  };
  // DATA with TSN 42 and payload 'x', length 17 plus three padding bytes.
  const std::vector<uint8_t> data = {0, 3, 0, 17, 0, 0, 0, 42, 0, 1, 0, 0, 0, 0, 0, 53, 'x', 0, 0, 0};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // unmarshal_chunk reads the chunk bytes without a packet around them.
    auto alone = unmarshal_chunk(util::Bytes(tc.chunk));
    ASSERT_TRUE(alone) << alone.error().message();
    tc.check(**alone);
    auto with_data = tc.chunk;
    // Pads the chunk to a multiple of 4 so the DATA starts where the packet walk expects it; e.g.
    // the response20-plus-request chunk is 4 + 20 + 18 = 42 bytes and gets 2.
    with_data.resize(with_data.size() + padding_of(with_data.size()), 0);
    auto p = Packet::unmarshal(datagram(joined(with_data, data)));
    ASSERT_TRUE(p) << p.error().message();
    ASSERT_EQ(p->chunks.size(), 2u);
    tc.check(*p->chunks[0]);
    ASSERT_TRUE(p->chunks[1]->as<ChunkPayloadData>());
    // TSN 42 shows the DATA was read from its own bytes, not from the tail of the chunk before it.
    EXPECT_EQ(p->chunks[1]->as<ChunkPayloadData>()->tsn, Tsn(42));
  }
}

TEST(Params, HeaderAndReaders) {
  // Three bytes are shorter than a parameter header, length 3 is shorter than the header itself,
  // and length 12 claims more than the 8 bytes given.
  EXPECT_EQ(build_param(B({0, 1, 0})).error(), Error::Kind::ErrParamHeaderTooShort);
  EXPECT_EQ(build_param(B({0, 1, 0, 3})).error(), Error::Kind::ErrParamHeaderTooShort);
  EXPECT_EQ(build_param(B({0, 1, 0, 12, 1, 2, 3, 4})).error(), Error::Kind::ErrParamHeaderTooShort);
  // Length 8 takes four value bytes; the bytes after them are left unread.
  auto hb = build_param(B({0, 1, 0, 8, 1, 2, 3, 4, 0, 0, 0, 0, 9, 9}));
  ASSERT_TRUE(hb);
  EXPECT_EQ((*hb)->value_length(), 4u);
  // Types 5 and 0x4001 have the top bit clear and are refused as unhandled.
  EXPECT_EQ(build_param(B({0, 5, 0, 8, 1, 2, 3, 4})).error(), Error::param_type_unhandled(5));
  EXPECT_EQ(build_param(B({0x40, 1, 0, 4})).error(), Error::param_type_unhandled(0x4001));
  // With the top bit set, an unknown type is kept as ParamUnknown, its value unchanged, and
  // written back byte for byte with no padding.
  for (uint16_t code : {uint16_t{0x8005}, uint16_t{0xC001}}) {
    std::vector<uint8_t> raw = {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code), 0, 5, 'q'};
    auto u = build_param(util::Bytes(raw));
    ASSERT_TRUE(u);
    ASSERT_TRUE((*u)->as<ParamUnknown>());
    EXPECT_EQ((*u)->as<ParamUnknown>()->typ, code);
    EXPECT_EQ((*u)->to_string(), "ParamUnknown( Unknown ParamType b\"q\" )");
    EXPECT_EQ(V(*(*u)->marshal()), raw);
  }
  // as<> goes by the object's class, not by its typ field, so an unknown parameter carrying
  // Random's code is still ParamUnknown.
  ParamUnknown random_code;
  random_code.typ = 0x8002;  // the code of Random, which has a class of its own
  EXPECT_FALSE(random_code.as<ParamRandom>());
  EXPECT_TRUE(random_code.as<ParamUnknown>());
  // Length 8 lists algorithm ids 1 and 3.
  auto hmac = build_param(B({0x80, 4, 0, 8, 0, 1, 0, 3}));
  ASSERT_TRUE(hmac);
  EXPECT_EQ((*hmac)->as<ParamRequestedHmacAlgorithm>()->available_algorithms,
            (std::vector<HmacAlgorithm>{HmacAlgorithm::HmacSha128, HmacAlgorithm::HmacSha256}));
  // Algorithm id 2 is refused.
  EXPECT_EQ(build_param(B({0x80, 4, 0, 6, 0, 2})).error(), Error::Kind::ErrInvalidAlgorithmType);
  // Length 7 leaves a lone byte after id 1; only one algorithm is read.
  EXPECT_EQ((*build_param(B({0x80, 4, 0, 7, 0, 1, 9})))->as<ParamRequestedHmacAlgorithm>()->available_algorithms.size(), 1u);
  auto ext = build_param(B({0x80, 8, 0, 4}));
  ASSERT_TRUE(ext);
  EXPECT_TRUE((*ext)->as<ParamSupportedExtensions>()->chunk_types.empty());
  EXPECT_EQ(V(*(*ext)->marshal()), V(B({0x80, 8, 0, 4})));
  EXPECT_EQ(V(*ParamForwardTsnSupported().marshal()), V(B({0xC0, 0, 0, 4})));
  EXPECT_EQ(ParamForwardTsnSupported().header().value_length, 0);
  // The Unrecognized Parameter wraps the inner parameter's whole encoding: type 8, length 8, then
  // the 4 bytes of Forward-TSN-Supported.
  ParamUnrecognized wrapped(std::make_unique<ParamForwardTsnSupported>());
  EXPECT_EQ(V(*wrapped.marshal()), V(B({0, 8, 0, 8, 0xC0, 0, 0, 4})));
  EXPECT_EQ(wrapped.value_length(), 4u);
  ParamStateCookie cookie(B({1, 2, 3, 4, 5}));
  // A 5-byte cookie gives length 9; the parameter is written without padding.
  EXPECT_EQ(V(*cookie.marshal()), V(B({0, 7, 0, 9, 1, 2, 3, 4, 5})));
  std::vector<uint8_t> ten(10);
  EXPECT_EQ(*cookie.marshal_to(ten), 19u);
  // Random cookies are 32 bytes, and two calls give different ones.
  auto r1 = ParamStateCookie::random(), r2 = ParamStateCookie::random();
  EXPECT_EQ(r1.cookie.size(), 32u);
  EXPECT_FALSE(r1.cookie == r2.cookie);
}

TEST(Params, ReconfigurationParameters) {
  ParamOutgoingResetRequest req;
  req.reconfig_request_sequence_number = 1;
  req.sender_last_tsn = Tsn(100);
  req.stream_identifiers = {1, 3};
  // Two streams: length 0x14 = 20, value 16 (12 fixed bytes and 2 × 2 stream ids).
  EXPECT_EQ(V(*req.marshal()), V(B({0, 0x0D, 0, 0x14, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x64, 0, 1, 0, 3})));
  EXPECT_EQ(req.value_length(), 16u);
  ParamOutgoingResetRequest none;
  // With no streams only the fixed fields remain: 4 + 12 = 16 bytes.
  EXPECT_EQ(V(*none.marshal()).size(), 16u);
  EXPECT_EQ(none.to_string(), "Outgoing SSN Reset Request Parameter 0 0 0 []");
  // Length 15 leaves 11 of the 12 fixed bytes.
  EXPECT_EQ(build_param(B({0, 13, 0, 15, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0})).error(),
            Error::Kind::ErrSsnResetRequestParamTooShort);
  // Length 19 leaves three bytes after the fixed fields: one stream, 9, and the odd byte is
  // dropped.
  auto odd = build_param(B({0, 13, 0, 19, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 9, 1}));
  ASSERT_TRUE(odd);
  EXPECT_EQ((*odd)->as<ParamOutgoingResetRequest>()->stream_identifiers, std::vector<uint16_t>{9});

  ParamReconfigResponse resp;
  resp.reconfig_response_sequence_number = 5;
  resp.result = ReconfigResult::Denied;
  EXPECT_EQ(V(*resp.marshal()), V(B({0, 0x10, 0, 0x0C, 0, 0, 0, 5, 0, 0, 0, 2})));
  // A result code of 9 is read as Unknown and written back as 7, not as the 9 that came in.
  auto unk = build_param(B({0, 16, 0, 12, 0, 0, 0, 5, 0, 0, 0, 9}));
  ASSERT_TRUE(unk);
  EXPECT_EQ((*unk)->as<ParamReconfigResponse>()->result, ReconfigResult::Unknown);
  EXPECT_EQ(V(*(*unk)->marshal())[11], 7);
  // Length 20 carries the optional Next TSN fields; they are dropped, so the parameter is written
  // as 12 bytes.
  auto longer = build_param(B({0, 16, 0, 20, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(longer);
  EXPECT_EQ(V(*(*longer)->marshal()).size(), 12u);
  // Length 11 is one byte short of the 12-byte response.
  EXPECT_EQ(build_param(B({0, 16, 0, 11, 0, 0, 0, 5, 0, 0, 0})).error(), Error::Kind::ErrReconfigRespParamTooShort);
}

// The requests a peer may send (RFC 6525 4.1, 4.2, 4.3, 4.5, 4.6), from their wire layout: the
// fields read, the same bytes written back and read again, and a value too short refused.
TEST(Params, ReconfigurationRequestsOfEveryKind) {
  struct Case {
    const char* name;
    std::vector<uint8_t> raw;
    ParamType type;
    uint32_t rsn;
    std::vector<uint16_t> streams;  // outgoing and incoming resets
    uint16_t new_streams = 0;       // added streams
  };
  const Case cases[] = {
      {"outgoing reset", {0, 13, 0, 20, 0, 0, 0, 5, 0, 0, 0, 4, 0, 0, 0, 99, 0, 1, 0, 3},
       ParamType::OutgoingSsnResetRequest, 5, {1, 3}},
      {"incoming reset", {0, 14, 0, 12, 0, 0, 0, 5, 0, 1, 0, 3}, ParamType::IncomingSsnResetRequest, 5, {1, 3}},
      {"incoming reset of every stream", {0, 14, 0, 8, 0xFF, 0xFF, 0xFF, 0xFE}, ParamType::IncomingSsnResetRequest,
       0xFFFFFFFE, {}},
      {"SSN/TSN reset", {0, 15, 0, 8, 0, 1, 0, 0}, ParamType::SsnTsnResetRequest, 65536, {}},
      {"add outgoing streams", {0, 17, 0, 12, 0, 0, 0, 9, 0, 16, 0, 0}, ParamType::AddOutgoingStreamsRequest, 9, {}, 16},
      {"add incoming streams", {0, 18, 0, 12, 0, 0, 0, 9, 0xFF, 0xFF, 0, 0}, ParamType::AddIncomingStreamsRequest, 9,
       {}, 65535},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = build_param(util::Bytes(c.raw));
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->type(), c.type);
    EXPECT_EQ(reconfig_request_sequence_number(**p), c.rsn);
    if (auto* out = (*p)->as<ParamOutgoingResetRequest>()) {
      // For an outgoing reset the second 4-byte field is the response sequence number, 4 in this
      // case.
      EXPECT_EQ(out->reconfig_response_sequence_number, 4u);
      EXPECT_EQ(out->sender_last_tsn, Tsn(99));
      EXPECT_EQ(out->stream_identifiers, c.streams);
    } else if (auto* in = (*p)->as<ParamIncomingResetRequest>()) {
      EXPECT_EQ(in->stream_identifiers, c.streams);
    } else if (auto* add_out = (*p)->as<ParamAddOutgoingStreamsRequest>()) {
      EXPECT_EQ(add_out->number_of_new_streams, c.new_streams);
    } else if (auto* add_in = (*p)->as<ParamAddIncomingStreamsRequest>()) {
      EXPECT_EQ(add_in->number_of_new_streams, c.new_streams);
    } else {
      EXPECT_TRUE((*p)->as<ParamSsnTsnResetRequest>());
    }
    auto written = (*p)->marshal();
    ASSERT_TRUE(written);
    // The bytes written are the ones read, and reading them again gives the same bytes once more.
    EXPECT_EQ(V(*written), c.raw);
    auto again = build_param(*written);
    ASSERT_TRUE(again);
    EXPECT_EQ(V(*(*again)->marshal()), c.raw);
    auto short_raw = c.raw;
    // The fixed part is 12 bytes for an outgoing reset, 8 for the add-streams types 17 and 18, and
    // 4 otherwise; e.g. an incoming reset is cut to 7 bytes.
    const size_t fixed = c.type == ParamType::OutgoingSsnResetRequest ? 12 : c.raw[1] >= 17 ? 8 : 4;
    short_raw.resize(4 + fixed - 1);  // one byte short of the fixed fields
    // The length field is rewritten to match the cut, so the refusal comes from the fixed fields
    // and not from a length mismatch.
    short_raw[3] = static_cast<uint8_t>(short_raw.size());
    EXPECT_FALSE(build_param(util::Bytes(short_raw)));
  }
  // A result prints as its display text in a failed expectation.
  EXPECT_EQ(::testing::PrintToString(ReconfigResult::Denied), "2: Denied");
  // A response carries no request number.
  EXPECT_EQ(reconfig_request_sequence_number(ParamReconfigResponse()), std::nullopt);
  // An outgoing request has its number too; a type not known in a RECONFIG is kept as it is,
  // whatever its upper bits, with the parameter after it.
  auto rc = ChunkReconfig::unmarshal(B({130, 0, 0, 28, 0, 0x31, 0, 5, 'x', 0, 0, 0, 0, 13, 0, 16, 0, 0, 0, 7, 0, 0, 0, 0,
                                        0, 0, 0, 3}));
  ASSERT_TRUE(rc);
  ASSERT_TRUE(rc->param_a->as<ParamUnknown>());
  // Type 0x31 has its top bits clear, yet inside a RECONFIG it is kept, not refused as build_param
  // does.
  EXPECT_EQ(rc->param_a->as<ParamUnknown>()->typ, 0x31);
  EXPECT_EQ(V(rc->param_a->as<ParamUnknown>()->value), std::vector<uint8_t>{'x'});
  ASSERT_TRUE(rc->param_b);
  EXPECT_EQ(reconfig_request_sequence_number(*rc->param_b), 7u);
}

TEST(ErrorCauses, ReadWriteAndDisplay) {
  // Code 12 with no value reads as a User Initiated Abort and writes back as the same 4 bytes.
  auto c = ErrorCause::unmarshal(B({0, 0x0C, 0, 4}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->to_string(), "User Initiated Abort");
  EXPECT_EQ(V(c->marshal()), V(B({0, 0x0C, 0, 4})));
  auto i = ErrorCause::unmarshal(B({0, 1, 0, 8, 0, 5, 0, 0}));
  ASSERT_TRUE(i);
  // The raw value excludes the 4-byte cause header.
  EXPECT_EQ(V(i->raw), V(B({0, 5, 0, 0})));
  // Length 10 takes six value bytes; the six bytes after them are ignored.
  auto cut = ErrorCause::unmarshal(B({0, 1, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->raw.size(), 6u);
  // A length below 4, a cut header, and a length of 20 with only 8 bytes given are all too small.
  for (auto bad : {B({0, 0x0D, 0, 3}), B({0, 0x0D, 0}), B({0, 1, 0, 20, 1, 2, 3, 4})}) {
    EXPECT_EQ(ErrorCause::unmarshal(bad).error(), Error::Kind::ErrErrorCauseTooSmall);
  }
  EXPECT_EQ((*ErrorCause::unmarshal(B({0, 99, 0, 4}))).to_string(), "Unknown CauseCode: 99");
  ErrorCause unrec{ErrorCauseCode::UnrecognizedChunkType, B({11, 0, 0, 4})};
  // Marshal adds the header in front of the raw value: code 6, length 4 + 4 = 8.
  EXPECT_EQ(V(unrec.marshal()), V(B({0, 6, 0, 8, 11, 0, 0, 4})));
}

TEST(Packet, EdgeCases) {
  // A datagram with the common header and no chunks is read and passes the check, both ports being
  // 5000.
  auto empty = Packet::unmarshal(datagram({}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->chunks.empty());
  EXPECT_TRUE(empty->check());
  // Eleven bytes cannot hold the 12-byte common header.
  EXPECT_EQ(Packet::unmarshal(B({0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0})).error(), Error::Kind::ErrPacketRawTooSmall);

  // Any flipped byte, padding included, breaks the checksum.
  auto good = datagram({0, 3, 0, 17, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 53, 'x', 0, 0, 0});
  ASSERT_TRUE(Packet::unmarshal(good));
  // Flipping one bit at each position, the checksum and DATA padding included, must always be
  // caught as a checksum mismatch.
  for (size_t i = 0; i < good.size(); ++i) {
    auto bad = good.to_vector();
    bad[i] ^= 0x10;
    EXPECT_EQ(Packet::unmarshal(util::Bytes(bad)).error(), Error::Kind::ErrChecksumMismatch) << i;
  }
  auto be = good.to_vector();
  std::reverse(be.begin() + 8, be.begin() + 12);
  EXPECT_EQ(Packet::unmarshal(util::Bytes(be)).error(), Error::Kind::ErrChecksumMismatch);

  // A final chunk whose padding is missing.
  EXPECT_EQ(Packet::unmarshal(datagram({0, 3, 0, 21, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 53, 1, 2, 3, 4, 5})).error(),
            Error::Kind::ErrParseSctpChunkNotEnoughData);
  // A COOKIE-ACK with a declared value: the walk steps over the whole declared length.
  auto ca = Packet::unmarshal(datagram({11, 0, 0, 8, 1, 2, 3, 4, 8, 0, 0, 4}));
  ASSERT_TRUE(ca);
  ASSERT_EQ(ca->chunks.size(), 2u);
  EXPECT_TRUE(ca->chunks[1]->as<ChunkShutdownAck>());
  // HEARTBEAT-ACK and type 64 are unknown chunks.
  auto u = Packet::unmarshal(datagram({5, 0, 0, 5, 9, 0, 0, 0, 64, 1, 0, 4}));
  ASSERT_TRUE(u);
  ASSERT_EQ(u->chunks.size(), 2u);
  EXPECT_EQ(u->chunks[0]->as<ChunkUnknown>()->hdr.typ, ChunkType::HeartbeatAck);
  EXPECT_EQ(u->chunks[1]->as<ChunkUnknown>()->hdr.typ, static_cast<ChunkType>(64));
  // The type code alone does not make an unknown chunk one of the classes.
  EXPECT_FALSE(u->chunks[0]->as<ChunkHeartbeatAck>());
  EXPECT_FALSE(ca->chunks[1]->as<ChunkUnknown>());
  // INIT bundled with other chunks, or with a tag, fails the check; INIT-ACK may be bundled.
  std::vector<uint8_t> data = {0, 3, 0, 17, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 53, 'x', 0, 0, 0};
  std::vector<uint8_t> init = {1, 0, 0, 20, 0, 0, 0, 9, 0, 0, 0x10, 0, 0, 3, 0, 4, 0, 0, 0, 5};
  auto d_init = data;
  d_init.insert(d_init.end(), init.begin(), init.end());
  // DATA then INIT with tag 0: INIT may not share a packet with other chunks.
  EXPECT_EQ(Packet::unmarshal(datagram(d_init, 0))->check().error(), Error::Kind::ErrInitChunkBundled);
  auto d_ack = d_init;
  // Byte 20 is the INIT's type byte, just after the 20-byte DATA chunk; 2 turns it into an
  // INIT-ACK, which with tag 7 passes the check.
  d_ack[20] = 2;
  EXPECT_TRUE(Packet::unmarshal(datagram(d_ack))->check());
  // An INIT alone must carry a verification tag of zero.
  EXPECT_EQ(Packet::unmarshal(datagram(init, 5))->check().error(), Error::Kind::ErrInitChunkVerifyTagNotZero);
  Packet ports;
  // A default Packet has both ports zero; the source port is checked first.
  EXPECT_EQ(ports.check().error(), Error::Kind::ErrSctpPacketSourcePortZero);
  ports.source_port = 1;
  EXPECT_EQ(ports.check().error(), Error::Kind::ErrSctpPacketDestinationPortZero);
  // A chunk with a 5-byte value is padded to a multiple of 4.
  Packet five;
  five.source_port = five.destination_port = 1;
  auto c = std::make_unique<ChunkUnknown>();
  c->hdr = {static_cast<ChunkType>(64), 0, 5};
  c->value = S("abcde");
  five.chunks.push_back(std::move(c));
  // 12-byte common header + 4-byte chunk header + 5 value bytes + 3 padding bytes = 24.
  EXPECT_EQ(five.marshal()->size(), 24u);
}

TEST(Errors, MessagesAndDebugForms) {
  EXPECT_EQ(Error::short_buffer(1024).message(), "Short buffer (size: 1024) to be filled");
  EXPECT_EQ(Error::short_buffer(1024).debug(), "ErrShortBuffer { size: 1024 }");
  EXPECT_EQ(Error::param_type_unhandled(5).message(), "unhandled ParamType `5`");
  EXPECT_EQ(Error::param_type_unhandled(5).debug(), "ErrParamTypeUnhandled { typ: 5 }");
  EXPECT_EQ(Error::other("x").message(), "x");
  EXPECT_EQ(Error::other("x").debug(), "Other(\"x\")");
  EXPECT_EQ(Error(Error::Kind::ErrChecksumMismatch).message(), "checksum mismatch theirs");
  EXPECT_EQ(Error(Error::Kind::ErrChecksumMismatch).debug(), "ErrChecksumMismatch");
  EXPECT_EQ(Error(Error::Kind::ErrParamHeaderParseFailed).message(), "failed to parse param type");
  // A bare ErrParamTypeUnhandled prints the type as 0.
  EXPECT_EQ(Error(Error::Kind::ErrParamTypeUnhandled).message(), "unhandled ParamType `0`");
  EXPECT_EQ(Error(Error::Kind::ErrNetConnReadError).debug(), "ErrNetConnReadError");
  // An error made from a kind alone has no cause.
  EXPECT_EQ(Error(Error::Kind::ErrNetConnReadError).cause(), nullptr);
  const auto read = Error::net_conn_read(util::Error(util::Error::Kind::ErrBufferClosed));
  EXPECT_EQ(read.message(), "Net Conn read error");
  EXPECT_EQ(read.debug(), "ErrNetConnReadError");
  // net_conn_read keeps the wrapped util error, which cause() returns.
  ASSERT_NE(read.cause(), nullptr);
  EXPECT_EQ(read.cause()->debug(), "ErrBufferClosed");
  const auto write = Error::net_conn_write(util::Error(util::Error::Kind::ErrBufferClosed));
  EXPECT_EQ(write.message(), "Net Conn write error");
  EXPECT_EQ(write.debug(), "ErrNetConnWriteError");
  ASSERT_NE(write.cause(), nullptr);
  EXPECT_EQ(write.cause()->debug(), "ErrBufferClosed");
  EXPECT_EQ(Error::short_buffer(1024).value(), 1024u);
  // Errors of one kind with different values differ, and so do errors of different kinds with the
  // same value.
  EXPECT_NE(Error::short_buffer(1), Error::short_buffer(2));
  EXPECT_NE(Error::short_buffer(1), Error::param_type_unhandled(1));
  EXPECT_EQ(static_cast<int>(Error::Kind::Other), 99);
}

}  // namespace
