/*
 * Parses and writes the transport-layer and payload-specific feedback messages. Each unmarshal
 * first calls feedback_header, which checks a minimum size, reads the common header, optionally
 * checks the length field, and matches type and format. It then reads the sender and media SSRCs
 * at offsets 4 and 8 and decodes any entries after byte 12. Each marshal_to calls feedback_start,
 * which checks that the whole packet fits, writes the header and both SSRCs, and returns the start
 * pointer so the entries can be stored at fixed offsets. display gives a short summary and debug
 * names every field.
 */
#include "rtcp/src/feedback.hpp"

#include <cmath>

#include <fmt/format.h>

#include "rtcp/src/detail/wire.hpp"

namespace rtcp {

using detail::fail;

namespace {

// Whether a message of entries is refused when it is shorter than its length field says.
enum class Length { Unchecked, Checked };

// Common start of every feedback message: a minimum size, the header, (for the messages of
// entries) the length, type and format.
Result<Header> feedback_header(const util::Bytes& data, size_t min, PacketType type, uint8_t format,
                               Length length = Length::Unchecked) {
  // Checking the minimum first lets callers read the fixed part, such as the two SSRCs in the
  // first 12 bytes, without further bounds checks.
  if (data.size() < min) return fail(ErrorKind::PacketTooShort);
  Header h = FL_TRY(Header::unmarshal(data));
  // The length field is the size in words minus one, so the header plus 4 * length bytes is the
  // whole packet. For example, length 3 requires 16 bytes.
  if (length == Length::Checked && data.size() < kHeaderLength + 4 * size_t{h.length})
    return fail(ErrorKind::PacketTooShort);
  // The count bits carry the feedback format, so a packet of the right type but another format is
  // refused. For example, a picture loss indication (format 1) given to the slice loss parser
  // returns WrongType.
  if (h.packet_type != type || h.count != format) return fail(ErrorKind::WrongType);
  return h;
}

Result<uint8_t*> feedback_start(std::span<uint8_t> out, size_t size, uint8_t format, PacketType type,
                                uint32_t sender, uint32_t media) {
  // The size checked is the whole packet, so callers can store entries past byte 12 without
  // checking again.
  if (out.size() < size) return fail(ErrorKind::BufferTooShort);
  uint8_t* p = out.data();
  detail::write_header(p, false, format, type, size);
  util::store_be32(p + 4, sender);
  util::store_be32(p + 8, media);
  return p;
}

}  // namespace

std::vector<uint16_t> NackPair::packet_list() const {
  std::vector<uint16_t> out{packet_id};
  // Example: packet_id 100 with lost_packets 0b101 gives 100, 101 and 103. The uint16_t cast
  // wraps, so packet_id 65535 with bit 0 set also gives 0.
  for (unsigned i = 0; i < 16; ++i)
    if (lost_packets & (1u << i)) out.push_back(static_cast<uint16_t>(packet_id + 1 + i));
  return out;
}

// ---- generic NACK

Result<TransportLayerNack> TransportLayerNack::unmarshal(const util::Bytes& data) {
  const Header h =
      FL_TRY(feedback_header(data, 12, PacketType::TransportSpecificFeedback, kFormatNack, Length::Checked));
  TransportLayerNack n;
  const uint8_t* p = data.data();
  n.sender_ssrc = util::load_be32(p + 4);
  n.media_ssrc = util::load_be32(p + 8);
  // Words 1 and 2 of the length are the two SSRCs, so the pairs number length - 2. The guard keeps
  // that unsigned subtraction from wrapping when length is 0, 1 or 2. The Checked length test
  // above ensures that every pair read here lies inside data. For example, length 4 gives pairs at
  // bytes 12 and 16.
  if (h.length >= 3) {
    n.nacks.reserve(h.length - 2u);
    for (size_t i = 0; i < h.length - 2u; ++i)
      n.nacks.push_back({util::load_be16(p + 12 + 4 * i), util::load_be16(p + 14 + 4 * i)});
  }
  return n;
}

std::vector<TransportLayerNack> TransportLayerNack::split(uint32_t sender_ssrc, uint32_t media_ssrc,
                                                          std::span<const NackPair> nacks) {
  std::vector<TransportLayerNack> out;
  // Chunks of at most kMaxNackPairs. For example, 600 pairs give packets of 253, 253 and 94 pairs,
  // and an empty span gives no packets.
  for (size_t at = 0; at < nacks.size(); at += kMaxNackPairs) {
    TransportLayerNack n;
    n.sender_ssrc = sender_ssrc;
    n.media_ssrc = media_ssrc;
    const auto part = nacks.subspan(at, std::min(kMaxNackPairs, nacks.size() - at));
    n.nacks.assign(part.begin(), part.end());
    out.push_back(std::move(n));
  }
  return out;
}

Result<size_t> TransportLayerNack::marshal_to(std::span<uint8_t> out) const {
  // marshal_to refuses more pairs than one packet may hold; split is the way to send a longer
  // list.
  if (nacks.size() > kMaxNackPairs) return fail(ErrorKind::TooManyReports);
  const size_t size = marshal_size();
  uint8_t* p = FL_TRY(feedback_start(out, size, kFormatNack, PacketType::TransportSpecificFeedback, sender_ssrc,
                                     media_ssrc));
  // Each pair takes one word: the 16-bit packet_id followed by the 16-bit bitmask.
  for (size_t i = 0; i < nacks.size(); ++i) {
    util::store_be16(p + 12 + 4 * i, nacks[i].packet_id);
    util::store_be16(p + 14 + 4 * i, nacks[i].lost_packets);
  }
  return size;
}

Header TransportLayerNack::header() const {
  // The header's length is derived from marshal_size, so it always matches what marshal_to writes.
  return detail::make_header(false, kFormatNack, PacketType::TransportSpecificFeedback, marshal_size());
}

std::string TransportLayerNack::display() const {
  std::string out =
      fmt::format("TransportLayerNack from {:x}\n\tMedia Ssrc {:x}\n\tID\tLostPackets\n", sender_ssrc, media_ssrc);
  // The bitmask is printed in binary, so each 1 marks a lost packet after packet_id.
  for (const auto& n : nacks) out += fmt::format("\t{}\t{:b}\n", n.packet_id, n.lost_packets);
  return out;
}

std::string TransportLayerNack::debug() const {
  std::string out = fmt::format("TransportLayerNack {{ sender_ssrc: {}, media_ssrc: {}, nacks: [", sender_ssrc,
                                media_ssrc);
  for (size_t i = 0; i < nacks.size(); ++i)
    out += fmt::format("{}NackPair {{ packet_id: {}, lost_packets: {} }}", i ? ", " : "", nacks[i].packet_id,
                       nacks[i].lost_packets);
  return out + "] }";
}

// ---- rapid resynchronisation request

Result<RapidResynchronizationRequest> RapidResynchronizationRequest::unmarshal(const util::Bytes& data) {
  // The message has no entries, so the length is not checked, and bytes after the first 12 are
  // ignored.
  FL_TRY(feedback_header(data, 12, PacketType::TransportSpecificFeedback, kFormatRrr));
  RapidResynchronizationRequest r;
  r.sender_ssrc = util::load_be32(data.data() + 4);
  r.media_ssrc = util::load_be32(data.data() + 8);
  return r;
}

Result<size_t> RapidResynchronizationRequest::marshal_to(std::span<uint8_t> out) const {
  // The message is always 12 bytes: the header and the two SSRCs.
  FL_TRY(feedback_start(out, 12, kFormatRrr, PacketType::TransportSpecificFeedback, sender_ssrc, media_ssrc));
  return 12;
}

Header RapidResynchronizationRequest::header() const {
  return detail::make_header(false, kFormatRrr, PacketType::TransportSpecificFeedback, 12);
}

std::string RapidResynchronizationRequest::display() const {
  return fmt::format("RapidResynchronizationRequest {:x} {:x}", sender_ssrc, media_ssrc);
}

std::string RapidResynchronizationRequest::debug() const {
  return fmt::format("RapidResynchronizationRequest {{ sender_ssrc: {}, media_ssrc: {} }}", sender_ssrc, media_ssrc);
}

// ---- picture loss indication

Result<PictureLossIndication> PictureLossIndication::unmarshal(const util::Bytes& data) {
  // Like the rapid resynchronisation request, only the first 12 bytes are read, and the length is
  // not checked.
  FL_TRY(feedback_header(data, 12, PacketType::PayloadSpecificFeedback, kFormatPli));
  PictureLossIndication r;
  r.sender_ssrc = util::load_be32(data.data() + 4);
  r.media_ssrc = util::load_be32(data.data() + 8);
  return r;
}

Result<size_t> PictureLossIndication::marshal_to(std::span<uint8_t> out) const {
  FL_TRY(feedback_start(out, 12, kFormatPli, PacketType::PayloadSpecificFeedback, sender_ssrc, media_ssrc));
  return 12;
}

Header PictureLossIndication::header() const {
  return detail::make_header(false, kFormatPli, PacketType::PayloadSpecificFeedback, 12);
}

std::string PictureLossIndication::display() const {
  return fmt::format("PictureLossIndication {:x} {:x}", sender_ssrc, media_ssrc);
}

std::string PictureLossIndication::debug() const {
  return fmt::format("PictureLossIndication {{ sender_ssrc: {}, media_ssrc: {} }}", sender_ssrc, media_ssrc);
}

// ---- slice loss indication

Result<SliceLossIndication> SliceLossIndication::unmarshal(const util::Bytes& data) {
  const Header h =
      FL_TRY(feedback_header(data, 12, PacketType::PayloadSpecificFeedback, kFormatSli, Length::Checked));
  SliceLossIndication s;
  const uint8_t* p = data.data();
  s.sender_ssrc = util::load_be32(p + 4);
  s.media_ssrc = util::load_be32(p + 8);
  // The entry count is derived from the length in the same way as for NACK pairs. The guard avoids
  // a wrapped length - 2.
  if (h.length > 2) {
    s.sli_entries.reserve(h.length - 2u);
    for (size_t i = 0; i < h.length - 2u; ++i) {
      const uint32_t w = util::load_be32(p + 12 + 4 * i);
      s.sli_entries.push_back(
          {static_cast<uint16_t>(w >> 19), static_cast<uint16_t>((w >> 6) & 0x1FFF), static_cast<uint8_t>(w & 0x3F)});
    }
  }
  return s;
}

Result<size_t> SliceLossIndication::marshal_to(std::span<uint8_t> out) const {
  const size_t size = marshal_size();
  uint8_t* p =
      FL_TRY(feedback_start(out, size, kFormatSli, PacketType::PayloadSpecificFeedback, sender_ssrc, media_ssrc));
  for (size_t i = 0; i < sli_entries.size(); ++i) {
    const auto& e = sli_entries[i];
    // The masks keep number and picture from spilling into neighbouring fields; first is shifted
    // into the top 13 bits of the word.
    const uint32_t w = (uint32_t{e.first} << 19) | (uint32_t{e.number & 0x1FFFu} << 6) | (e.picture & 0x3Fu);
    util::store_be32(p + 12 + 4 * i, w);
  }
  return size;
}

Header SliceLossIndication::header() const {
  return detail::make_header(false, kFormatSli, PacketType::PayloadSpecificFeedback, marshal_size());
}

namespace {

std::string sli_list(const std::vector<SliEntry>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i)
    out += fmt::format("{}SliEntry {{ first: {}, number: {}, picture: {} }}", i ? ", " : "", entries[i].first,
                       entries[i].number, entries[i].picture);
  return out + "]";
}

}  // namespace

std::string SliceLossIndication::display() const {
  return fmt::format("SliceLossIndication {:x} {:x} {}", sender_ssrc, media_ssrc, sli_list(sli_entries));
}

std::string SliceLossIndication::debug() const {
  return fmt::format("SliceLossIndication {{ sender_ssrc: {}, media_ssrc: {}, sli_entries: {} }}", sender_ssrc,
                     media_ssrc, sli_list(sli_entries));
}

// ---- full intra request

Result<FullIntraRequest> FullIntraRequest::unmarshal(const util::Bytes& data) {
  FL_TRY(feedback_header(data, 12, PacketType::PayloadSpecificFeedback, kFormatFir, Length::Checked));
  FullIntraRequest f;
  const uint8_t* p = data.data();
  f.sender_ssrc = util::load_be32(p + 4);
  f.media_ssrc = util::load_be32(p + 8);
  // Entries are counted from the buffer size, not from the length field, at 8 bytes each. A
  // partial entry at the end fails; for example, 12 + 8 + 3 = 23 bytes returns PacketTooShort.
  for (size_t off = 12; off < data.size(); off += 8) {
    if (data.size() - off < 8) return fail(ErrorKind::PacketTooShort);
    // Only the SSRC and the sequence byte are kept; the three bytes after them are skipped.
    f.fir.push_back({util::load_be32(p + off), p[off + 4]});
  }
  return f;
}

Result<size_t> FullIntraRequest::marshal_to(std::span<uint8_t> out) const {
  const size_t size = marshal_size();
  uint8_t* p =
      FL_TRY(feedback_start(out, size, kFormatFir, PacketType::PayloadSpecificFeedback, sender_ssrc, media_ssrc));
  for (size_t i = 0; i < fir.size(); ++i) {
    uint8_t* e = p + 12 + 8 * i;
    util::store_be32(e, fir[i].ssrc);
    e[4] = fir[i].sequence_number;
    // The three bytes after the sequence number are written as zero.
    e[5] = e[6] = e[7] = 0;
  }
  return size;
}

Header FullIntraRequest::header() const {
  return detail::make_header(false, kFormatFir, PacketType::PayloadSpecificFeedback, marshal_size());
}

std::vector<uint32_t> FullIntraRequest::destination_ssrc() const {
  // The sources named are the entries' SSRCs, not media_ssrc.
  std::vector<uint32_t> out;
  out.reserve(fir.size());
  for (const auto& e : fir) out.push_back(e.ssrc);
  return out;
}

std::string FullIntraRequest::display() const {
  std::string out = fmt::format("FullIntraRequest {} {}", sender_ssrc, media_ssrc);
  for (const auto& e : fir) out += fmt::format(" ({} {})", e.ssrc, e.sequence_number);
  return out;
}

std::string FullIntraRequest::debug() const {
  std::string out = fmt::format("FullIntraRequest {{ sender_ssrc: {}, media_ssrc: {}, fir: [", sender_ssrc, media_ssrc);
  for (size_t i = 0; i < fir.size(); ++i)
    out += fmt::format("{}FirEntry {{ ssrc: {}, sequence_number: {} }}", i ? ", " : "", fir[i].ssrc,
                       fir[i].sequence_number);
  return out + "] }";
}

// ---- receiver estimated maximum bitrate

Result<ReceiverEstimatedMaximumBitrate> ReceiverEstimatedMaximumBitrate::unmarshal(const util::Bytes& data) {
  // The 20 bytes are the header, the sender SSRC, a media SSRC that must be zero, the four
  // identifier bytes, the count byte, and three bytes of exponent and mantissa.
  FL_TRY(feedback_header(data, 20, PacketType::PayloadSpecificFeedback, kFormatRemb));
  const uint8_t* p = data.data();
  ReceiverEstimatedMaximumBitrate r;
  r.sender_ssrc = util::load_be32(p + 4);
  if (util::load_be32(p + 8) != 0) return fail(ErrorKind::SsrcMustBeZero);
  if (p[12] != 'R' || p[13] != 'E' || p[14] != 'M' || p[15] != 'B') return fail(ErrorKind::MissingRembIdentifier);
  const size_t count = p[16];
  // The top 6 bits of byte 17 are the exponent. Its low 2 bits and bytes 18 and 19 form an 18-bit
  // mantissa, and bitrate = mantissa * 2^exponent. For example, bytes 04 03 E8 give exponent 1 and
  // mantissa 1000, so the bitrate is 2000.
  const unsigned exponent = p[17] >> 2;
  const uint32_t mantissa = (uint32_t{p[17] & 0x03u} << 16) | util::load_be16(p + 18);
  r.bitrate = mantissa == 0 ? 0.0f : std::ldexp(static_cast<float>(mantissa), static_cast<int>(exponent));
  // The subtraction cannot wrap because the 20-byte minimum has already been checked. The
  // remaining bytes must hold count SSRCs of 4 bytes each.
  if (data.size() - 20 < 4 * count) return fail(ErrorKind::PacketTooShort);
  r.ssrcs.reserve(count);
  for (size_t i = 0; i < count; ++i) r.ssrcs.push_back(util::load_be32(p + 20 + 4 * i));
  return r;
}

Result<size_t> ReceiverEstimatedMaximumBitrate::marshal_to(std::span<uint8_t> out) const {
  // The count is one byte: a longer list cannot be written faithfully.
  if (ssrcs.size() > 255) return fail(ErrorKind::SsrcNumAndLengthMismatch);
  const size_t size = marshal_size();
  if (out.size() < size) return fail(ErrorKind::BufferTooShort);
  // A NaN bitrate does not compare below zero, so it passes this check and is written as 0 below.
  if (bitrate < 0) return fail(ErrorKind::InvalidBitrate);
  uint8_t* p = FL_TRY(feedback_start(out, size, kFormatRemb, PacketType::PayloadSpecificFeedback, sender_ssrc, 0));
  p[12] = 'R';
  p[13] = 'E';
  p[14] = 'M';
  p[15] = 'B';
  p[16] = static_cast<uint8_t>(ssrcs.size());
  // The largest value that fits is an 18-bit mantissa (262143) times 2^63, the largest 6-bit
  // exponent. Larger bitrates are clamped to it, which also keeps the exponent at or below 63.
  static const double kMax = 262143.0 * std::ldexp(1.0, 63);
  double value = std::isnan(bitrate) ? 0.0 : std::min(static_cast<double>(bitrate), kMax);
  unsigned exponent = 0;
  // The value is halved until it fits in 18 bits. For example, 1,000,000 becomes 250,000 with
  // exponent 2. Since floor then drops any fraction, the decoded value never exceeds the input:
  // 1,000,001 is also written as 1,000,000.
  while (value >= 262144.0) {
    value /= 2;
    ++exponent;
  }
  const auto mantissa = static_cast<uint32_t>(std::floor(value));
  // The exponent fills the top 6 bits of byte 17, and mantissa bits 16 and 17 fill its low 2 bits.
  p[17] = static_cast<uint8_t>((exponent << 2) | (mantissa >> 16));
  p[18] = static_cast<uint8_t>(mantissa >> 8);
  p[19] = static_cast<uint8_t>(mantissa);
  for (size_t i = 0; i < ssrcs.size(); ++i) util::store_be32(p + 20 + 4 * i, ssrcs[i]);
  return size;
}

Header ReceiverEstimatedMaximumBitrate::header() const {
  return detail::make_header(false, kFormatRemb, PacketType::PayloadSpecificFeedback, marshal_size());
}

std::string ReceiverEstimatedMaximumBitrate::display() const {
  static const char* const kUnits[] = {"b", "Kb", "Mb", "Gb", "Tb", "Pb", "Eb"};
  double value = bitrate;
  size_t unit = 0;
  // The value is divided by 1000 per unit and stops at the last unit. For example, 2,500,000
  // prints as 2.50 Mb/s.
  while (value >= 1000.0 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  return fmt::format("ReceiverEstimatedMaximumBitrate {:x} {:.2f} {}/s", sender_ssrc, value, kUnits[unit]);
}

std::string ReceiverEstimatedMaximumBitrate::debug() const {
  std::string out =
      fmt::format("ReceiverEstimatedMaximumBitrate {{ sender_ssrc: {}, bitrate: {}, ssrcs: [", sender_ssrc, bitrate);
  for (size_t i = 0; i < ssrcs.size(); ++i) out += fmt::format("{}{}", i ? ", " : "", ssrcs[i]);
  return out + "] }";
}

}  // namespace rtcp
