// DATA, SACK and FORWARD-TSN.
#include <fmt/format.h>

#include "sctp/src/chunk/chunk.hpp"
#include "util/src/byteorder.hpp"

namespace sctp {

// Maps the 32-bit wire value to the known identifiers. Any other value becomes Unknown, for
// example 52 or a value above 255. Since marshal_to writes the enum's value, a chunk read with 52
// is written back with 58.
PayloadProtocolIdentifier ppi_from_wire(uint32_t v) {
  switch (v) {
    case 50: return PayloadProtocolIdentifier::Dcep;
    case 51: return PayloadProtocolIdentifier::String;
    case 53: return PayloadProtocolIdentifier::Binary;
    case 56: return PayloadProtocolIdentifier::StringEmpty;
    case 57: return PayloadProtocolIdentifier::BinaryEmpty;
    default: return PayloadProtocolIdentifier::Unknown;
  }
}

// Name used by debug(); Unknown and any value not listed both print "Unknown".
const char* ppi_name(PayloadProtocolIdentifier p) {
  switch (p) {
    case PayloadProtocolIdentifier::Dcep: return "Dcep";
    case PayloadProtocolIdentifier::String: return "String";
    case PayloadProtocolIdentifier::Binary: return "Binary";
    case PayloadProtocolIdentifier::StringEmpty: return "StringEmpty";
    case PayloadProtocolIdentifier::BinaryEmpty: return "BinaryEmpty";
    default: return "Unknown";
  }
}

namespace {
// Bit masks of the DATA flags byte. unmarshal and header() use the same four, so other bits read
// from the wire are not kept and are written back as zero.
constexpr uint8_t kEnding = 0x01, kBeginning = 0x02, kUnordered = 0x04, kImmediate = 0x08;
}

// The value must hold at least the 12 fixed bytes (TSN, stream identifier, SSN, PPI) before the
// user data. user_data is the value_length - 12 bytes starting at offset 16 of raw. For example, a
// value_length of 20 gives 8 bytes at offsets 16 to 23, and a value_length of 12 gives empty user
// data.
Result<ChunkPayloadData> ChunkPayloadData::unmarshal(const util::Bytes& raw) {
  auto h = ChunkHeader::unmarshal(raw);
  if (!h) return std::unexpected(h.error());
  if (h->typ != ChunkType::PayloadData) return std::unexpected(Error::Kind::ErrChunkTypeNotPayloadData);
  if (h->value_length < 12) return std::unexpected(Error::Kind::ErrChunkPayloadSmall);
  ChunkPayloadData c;
  c.ending_fragment = h->flags & kEnding;
  c.beginning_fragment = h->flags & kBeginning;
  c.unordered = h->flags & kUnordered;
  c.immediate_sack = h->flags & kImmediate;
  // Offsets below count from the value, which starts after the 4 header bytes.
  const uint8_t* v = raw.data() + 4;
  c.tsn = Tsn(util::load_be32(v));
  c.stream_identifier = util::load_be16(v + 4);
  c.stream_sequence_number = Ssn(util::load_be16(v + 6));
  c.payload_type = ppi_from_wire(util::load_be32(v + 8));
  c.user_data = raw.slice(16, h->value_length - 12);
  return c;
}

// The flags byte is rebuilt from the four booleans. For example, an unordered middle fragment
// gives 0x04, and a whole message (beginning and ending) gives 0x03.
ChunkHeader ChunkPayloadData::header() const {
  uint8_t f = (ending_fragment ? kEnding : 0) | (beginning_fragment ? kBeginning : 0) | (unordered ? kUnordered : 0) |
              (immediate_sack ? kImmediate : 0);
  return {ChunkType::PayloadData, f, static_cast<uint16_t>(value_length())};
}

// Writes the 16 fixed bytes in place, then appends the user data. The wire length field is 16 +
// user data and includes the header, while header().value_length leaves the header out. Type byte
// 0 is DATA.
Result<size_t> ChunkPayloadData::marshal_to(std::vector<uint8_t>& buf) const {
  size_t at = buf.size();
  buf.resize(at + 16);
  uint8_t* p = buf.data() + at;
  auto h = header();
  p[0] = 0;
  p[1] = h.flags;
  util::store_be16(p + 2, static_cast<uint16_t>(16 + user_data.size()));
  util::store_be32(p + 4, tsn.value());
  util::store_be16(p + 8, stream_identifier);
  util::store_be16(p + 10, stream_sequence_number.value());
  util::store_be32(p + 12, static_cast<uint32_t>(payload_type));
  buf.insert(buf.end(), user_data.begin(), user_data.end());
  return buf.size();
}

std::string ChunkPayloadData::to_string() const { return fmt::format("DATA\n{}", tsn); }

// since is printed as raw clock ticks since the clock's epoch, not as a duration.
std::string ChunkPayloadData::debug() const {
  return fmt::format(
      "ChunkPayloadData {{ unordered: {}, beginning_fragment: {}, ending_fragment: {}, immediate_sack: {}, tsn: {}, "
      "stream_identifier: {}, stream_sequence_number: {}, payload_type: {}, user_data: {}, acked: {}, "
      "miss_indicator: {}, since: {}, nsent: {}, abandoned: {}, all_inflight: {}, retransmit: {} }}",
      unordered, beginning_fragment, ending_fragment, immediate_sack, tsn, stream_identifier, stream_sequence_number,
      ppi_name(payload_type), bytes_literal(user_data), acked, miss_indicator, since.time_since_epoch().count(), nsent,
      flags && flags->abandoned, flags && flags->all_inflight, retransmit);
}

Result<ChunkSelectiveAck> ChunkSelectiveAck::unmarshal(const util::Bytes& raw) {
  ChunkSelectiveAck c;
  if (auto r = c.read(raw); !r) return std::unexpected(r.error());
  return c;
}

// The two counts are checked against value_length before either list is touched. For example, 2
// gap blocks and 1 duplicate need 12 + 4 * 3 = 24 bytes, so a value_length of 20 fails. On that
// failure the TSN and window fields have already been overwritten, but the old lists remain. Bytes
// after the counted entries are ignored.
Result<void> ChunkSelectiveAck::read(const util::Bytes& raw) {
  auto h = ChunkHeader::unmarshal(raw);
  if (!h) return std::unexpected(h.error());
  if (h->typ != ChunkType::Sack) return std::unexpected(Error::Kind::ErrChunkTypeNotSack);
  if (h->value_length < 12) return std::unexpected(Error::Kind::ErrSackSizeNotLargeEnoughInfo);
  const uint8_t* v = raw.data() + 4;
  cumulative_tsn_ack = Tsn(util::load_be32(v));
  advertised_receiver_window_credit = util::load_be32(v + 4);
  size_t g = util::load_be16(v + 8), d = util::load_be16(v + 10);
  if (12 + 4 * (g + d) > h->value_length) return std::unexpected(Error::Kind::ErrSackSizeNotLargeEnoughInfo);
  gap_ack_blocks.clear();
  duplicate_tsn.clear();
  // Counts up to 16 gaps and 8 duplicates fit the inline storage; larger counts allocate once here
  // instead of growing on each push.
  gap_ack_blocks.reserve(g);
  duplicate_tsn.reserve(d);
  size_t off = 12;
  // Gap blocks come first on the wire, then the duplicate TSNs, each entry 4 bytes, starting at
  // offset 12 of the value.
  for (size_t i = 0; i < g; ++i, off += 4) gap_ack_blocks.push_back({util::load_be16(v + off), util::load_be16(v + off + 2)});
  for (size_t i = 0; i < d; ++i, off += 4) duplicate_tsn.push_back(Tsn(util::load_be32(v + off)));
  return {};
}

ChunkHeader ChunkSelectiveAck::header() const { return {ChunkType::Sack, 0, static_cast<uint16_t>(value_length())}; }

// Sizes the buffer once for the whole chunk, then fills it through a pointer. For example, one gap
// block gives value_length 12 + 4 = 16 and a length field of 20.
Result<size_t> ChunkSelectiveAck::marshal_to(std::vector<uint8_t>& buf) const {
  const size_t at = buf.size();
  const size_t len = 4 + value_length();
  buf.resize(at + len);
  uint8_t* p = buf.data() + at;
  p[0] = static_cast<uint8_t>(ChunkType::Sack);
  p[1] = 0;
  util::store_be16(p + 2, static_cast<uint16_t>(len));
  util::store_be32(p + 4, cumulative_tsn_ack.value());
  util::store_be32(p + 8, advertised_receiver_window_credit);
  util::store_be16(p + 12, static_cast<uint16_t>(gap_ack_blocks.size()));
  util::store_be16(p + 14, static_cast<uint16_t>(duplicate_tsn.size()));
  // The fixed part is 16 bytes: the 4-byte header and the 12 value bytes written above.
  p += 16;
  for (const auto& g : gap_ack_blocks) {
    util::store_be16(p, g.start);
    util::store_be16(p + 2, g.end);
    p += 4;
  }
  for (auto t : duplicate_tsn) {
    util::store_be32(p, t.value());
    p += 4;
  }
  return buf.size();
}

// Duplicates are listed inline; gap blocks follow, one per line.
std::string ChunkSelectiveAck::to_string() const {
  std::string s = fmt::format("SACK cumTsnAck={} arwnd={} dupTsn=[{}]", cumulative_tsn_ack,
                              advertised_receiver_window_credit, fmt::join(duplicate_tsn, ", "));
  for (auto& g : gap_ack_blocks) s += fmt::format("\n gap ack: {} - {}", g.start, g.end);
  return s;
}

std::string ChunkSelectiveAck::debug() const {
  std::string gaps;
  for (size_t i = 0; i < gap_ack_blocks.size(); ++i) {
    if (i) gaps += ", ";
    gaps += fmt::format("GapAckBlock {{ start: {}, end: {} }}", gap_ack_blocks[i].start, gap_ack_blocks[i].end);
  }
  return fmt::format(
      "ChunkSelectiveAck {{ cumulative_tsn_ack: {}, advertised_receiver_window_credit: {}, gap_ack_blocks: [{}], "
      "duplicate_tsn: [{}] }}",
      cumulative_tsn_ack, advertised_receiver_window_credit, gaps, fmt::join(duplicate_tsn, ", "));
}

// The value is the new cumulative TSN followed by 4-byte (stream, SSN) pairs. A value that leaves
// 1 to 3 bytes after the last whole pair is rejected. For example, value_length 10 reads one pair
// at offset 4, then fails at offset 8 with 2 bytes left.
Result<ChunkForwardTsn> ChunkForwardTsn::unmarshal(const util::Bytes& raw) {
  auto h = ChunkHeader::unmarshal(raw);
  if (!h) return std::unexpected(h.error());
  if (h->typ != ChunkType::ForwardTsn) return std::unexpected(Error::Kind::ErrChunkTypeNotForwardTsn);
  if (h->value_length < 4) return std::unexpected(Error::Kind::ErrChunkTooShort);
  const uint8_t* v = raw.data() + 4;
  ChunkForwardTsn c;
  c.new_cumulative_tsn = Tsn(util::load_be32(v));
  size_t off = 4;
  while (off < h->value_length) {
    if (h->value_length - off < 4) return std::unexpected(Error::Kind::ErrChunkTooShort);
    c.streams.push_back({util::load_be16(v + off), Ssn(util::load_be16(v + off + 2))});
    off += 4;
  }
  return c;
}

ChunkHeader ChunkForwardTsn::header() const { return {ChunkType::ForwardTsn, 0, static_cast<uint16_t>(value_length())}; }

// Appends field by field. The length field includes the header, so two streams give 4 + (4 + 4 *
// 2) = 16.
Result<size_t> ChunkForwardTsn::marshal_to(std::vector<uint8_t>& buf) const {
  util::Writer w(buf);
  w.u8(static_cast<uint8_t>(ChunkType::ForwardTsn));
  w.u8(0);
  w.u16(static_cast<uint16_t>(4 + value_length()));
  w.u32(new_cumulative_tsn.value());
  for (auto& s : streams) {
    w.u16(s.identifier);
    w.u16(s.sequence.value());
  }
  return buf.size();
}

std::string ChunkForwardTsn::to_string() const {
  std::string s = fmt::format("FORWARD-TSN\nNew Cumulative TSN: {}", new_cumulative_tsn);
  for (auto& e : streams) s += fmt::format("\n - si={}, ssn={}", e.identifier, e.sequence);
  return s;
}

// Same data as to_string, laid out like the struct's fields for debugging.
std::string ChunkForwardTsn::debug() const {
  std::string st;
  for (size_t i = 0; i < streams.size(); ++i) {
    if (i) st += ", ";
    st += fmt::format("ChunkForwardTsnStream {{ identifier: {}, sequence: {} }}", streams[i].identifier, streams[i].sequence);
  }
  return fmt::format("ChunkForwardTsn {{ new_cumulative_tsn: {}, streams: [{}] }}", new_cumulative_tsn, st);
}

}  // namespace sctp
