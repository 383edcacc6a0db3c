/*
 * Reads and writes RTCP Extended Reports: an 8-byte header with the sender SSRC, then report
 * blocks, each opened by a 4-byte block header whose length counts the 32-bit words after it.
 * unmarshal strips padding, then reads one block header at a time, dispatches on its type to a
 * reader that builds a heap block, and advances by the declared length. marshal_to writes the
 * packet header, then lets each block write itself after block_start has checked room and written
 * its header, then pads. Copies clone every block, and equality compares blocks pairwise.
 */
#include "rtcp/src/extended_report.hpp"

#include <fmt/format.h>

#include "util/src/debug_text.hpp"
#include "rtcp/src/detail/wire.hpp"

namespace rtcp {

using detail::fail;

namespace {

constexpr size_t kBlockHeaderLength = 4;

// Writes the block header after checking the room; returns the block start.
Result<uint8_t*> block_start(std::span<uint8_t> out, size_t size, BlockType type, uint8_t specific) {
  // The room check comes before any write, so each block writer can fill its whole body without
  // further checks; size is expected to be a multiple of 4 and at least 4.
  if (out.size() < size) return fail(ErrorKind::BufferTooShort);
  uint8_t* p = out.data();
  p[0] = static_cast<uint8_t>(type);
  p[1] = specific;
  // Length excludes the block header: a 12-byte block gets 12 / 4 - 1 = 2.
  util::store_be16(p + 2, static_cast<uint16_t>(size / 4 - 1));
  return p;
}

template <class T>
std::string list(const std::vector<T>& v, auto&& item) {
  // Items joined by ", " inside brackets; an empty vector gives "[]".
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + item(v[i]);
  return out + "]";
}

const char* ttl_name(TtlOrHopLimitType t) {
  switch (t) {
    case TtlOrHopLimitType::IPv4: return "IPv4";
    case TtlOrHopLimitType::IPv6: return "IPv6";
    // Both Missing and any other value print as "Missing".
    default: return "Missing";
  }
}

// Block readers: `d` starts at the block header and runs to the end of the report; each
// consumes exactly its size.
Result<std::unique_ptr<Packet>> read_receipt_times(std::span<const uint8_t> d, const XrBlockHeader& h) {
  const size_t len = 4 * size_t{h.block_length};
  // A block needs at least 8 bytes after its header for SSRC and both sequence numbers; the caller
  // has already read a 4-byte block header, so the subtraction cannot wrap.
  if (len < 8 || d.size() - kBlockHeaderLength < len) return fail(ErrorKind::PacketTooShort);
  auto b = std::make_unique<PacketReceiptTimesReportBlock>();
  b->t = h.type_specific & 0x0F;
  b->ssrc = util::load_be32(&d[4]);
  b->begin_seq = util::load_be16(&d[8]);
  b->end_seq = util::load_be16(&d[10]);
  // One 32-bit time per word after the first 12 bytes: block_length 4 gives len 16 and times at
  // offsets 12 and 16.
  for (size_t off = 12; off + 4 <= kBlockHeaderLength + len; off += 4) b->receipt_time.push_back(util::load_be32(&d[off]));
  return b;
}

Result<std::unique_ptr<Packet>> read_reference_time(std::span<const uint8_t> d, const XrBlockHeader& h) {
  // Only an exact length of 2 words is accepted: the 64-bit NTP timestamp at offsets 4 to 11.
  if (h.block_length != 2 || d.size() - kBlockHeaderLength < 8) return fail(ErrorKind::PacketTooShort);
  auto b = std::make_unique<ReceiverReferenceTimeReportBlock>();
  b->ntp_timestamp = util::load_be64(&d[4]);
  return b;
}

Result<std::unique_ptr<Packet>> read_dlrr(std::span<const uint8_t> d, const XrBlockHeader& h) {
  const size_t len = 4 * size_t{h.block_length};
  // Each sub-report is three words, so the length must be a multiple of 12 bytes; a length of 0 is
  // accepted and yields no reports. block_length 6 gives two reports, at offsets 4 and 16.
  if (len % 12 != 0 || d.size() - kBlockHeaderLength < len) return fail(ErrorKind::PacketTooShort);
  auto b = std::make_unique<DLRRReportBlock>();
  for (size_t off = 4; off < kBlockHeaderLength + len; off += 12)
    b->reports.push_back({util::load_be32(&d[off]), util::load_be32(&d[off + 4]), util::load_be32(&d[off + 8])});
  return b;
}

Result<std::unique_ptr<Packet>> read_statistics(std::span<const uint8_t> d, const XrBlockHeader& h) {
  // Only an exact length of 9 words is accepted, making the block 40 bytes, the last field at
  // offset 39.
  if (h.block_length != 9 || d.size() - kBlockHeaderLength < 36) return fail(ErrorKind::PacketTooShort);
  auto b = std::make_unique<StatisticsSummaryReportBlock>();
  const uint8_t f = h.type_specific;
  b->loss_reports = (f & 0x80) != 0;
  b->duplicate_reports = (f & 0x40) != 0;
  b->jitter_reports = (f & 0x20) != 0;
  // Bits 4 and 3 of the type-specific byte: 1 reads as IPv4, 2 as IPv6, 0 or 3 as Missing.
  const uint8_t ttl = (f >> 3) & 0x03;
  b->ttl_or_hop_limit = ttl == 1 ? TtlOrHopLimitType::IPv4 : ttl == 2 ? TtlOrHopLimitType::IPv6 : TtlOrHopLimitType::Missing;
  b->ssrc = util::load_be32(&d[4]);
  b->begin_seq = util::load_be16(&d[8]);
  b->end_seq = util::load_be16(&d[10]);
  b->lost_packets = util::load_be32(&d[12]);
  b->dup_packets = util::load_be32(&d[16]);
  b->min_jitter = util::load_be32(&d[20]);
  b->max_jitter = util::load_be32(&d[24]);
  b->mean_jitter = util::load_be32(&d[28]);
  b->dev_jitter = util::load_be32(&d[32]);
  b->min_ttl_or_hl = d[36];
  b->max_ttl_or_hl = d[37];
  b->mean_ttl_or_hl = d[38];
  b->dev_ttl_or_hl = d[39];
  return b;
}

Result<std::unique_ptr<Packet>> read_voip(std::span<const uint8_t> d, const XrBlockHeader& h) {
  // Only an exact length of 8 words is accepted, making the block 36 bytes, the last field at
  // offsets 34 and 35.
  if (h.block_length != 8 || d.size() - kBlockHeaderLength < 32) return fail(ErrorKind::PacketTooShort);
  auto b = std::make_unique<VoIPMetricsReportBlock>();
  b->ssrc = util::load_be32(&d[4]);
  b->loss_rate = d[8];
  b->discard_rate = d[9];
  b->burst_density = d[10];
  b->gap_density = d[11];
  b->burst_duration = util::load_be16(&d[12]);
  b->gap_duration = util::load_be16(&d[14]);
  b->round_trip_delay = util::load_be16(&d[16]);
  b->end_system_delay = util::load_be16(&d[18]);
  b->signal_level = d[20];
  b->noise_level = d[21];
  b->rerl = d[22];
  b->gmin = d[23];
  b->rfactor = d[24];
  b->ext_rfactor = d[25];
  b->mos_lq = d[26];
  b->mos_cq = d[27];
  b->rx_config = d[28];
  b->reserved = d[29];
  b->jb_nominal = util::load_be16(&d[30]);
  b->jb_maximum = util::load_be16(&d[32]);
  b->jb_abs_max = util::load_be16(&d[34]);
  return b;
}

// Takes the whole body and the block's offset so the stored bytes can be a slice of the body; the
// caller has checked that 4 bytes remain, so the subtraction cannot wrap.
Result<std::unique_ptr<Packet>> read_unknown(const util::Bytes& data, size_t at, const XrBlockHeader& h) {
  const size_t len = 4 * size_t{h.block_length};
  if (data.size() - at - kBlockHeaderLength < len) return fail(ErrorKind::PacketTooShort);
  auto b = std::make_unique<UnknownReportBlock>();
  b->bytes = data.slice(at + kBlockHeaderLength, len);
  return b;
}

}  // namespace

Result<XrBlockHeader> XrBlockHeader::unmarshal(std::span<const uint8_t> d) {
  if (d.size() < kBlockHeaderLength) return fail(ErrorKind::PacketTooShort);
  XrBlockHeader h;
  // Types 1 to 7 map directly; any other byte, 0 included, becomes Unknown.
  h.block_type = (d[0] >= 1 && d[0] <= 7) ? static_cast<BlockType>(d[0]) : BlockType::Unknown;
  h.type_specific = d[1];
  // Fails only when fewer than 4 bytes remain; the length is checked by each block reader.
  h.block_length = util::load_be16(&d[2]);
  return h;
}

// ---- RLE

Result<RLEReportBlock> RLEReportBlock::unmarshal(std::span<const uint8_t> d) {
  const XrBlockHeader h = FL_TRY(XrBlockHeader::unmarshal(d));
  const size_t len = 4 * size_t{h.block_length};
  // Loss and duplicate RLE blocks share this reader; is_loss_rle records which type was read.
  if (len < 8 || d.size() - kBlockHeaderLength < len) return fail(ErrorKind::PacketTooShort);
  RLEReportBlock b;
  b.is_loss_rle = h.block_type == BlockType::LossRle;
  b.t = h.type_specific & 0x0F;
  b.ssrc = util::load_be32(&d[4]);
  b.begin_seq = util::load_be16(&d[8]);
  b.end_seq = util::load_be16(&d[10]);
  b.chunks.reserve((len - 8) / 2);
  // Every 16-bit word after the first 12 bytes becomes a chunk, a trailing zero chunk included:
  // block_length 3 gives len 12 and chunks at offsets 12 and 14.
  for (size_t off = 12; off + 2 <= kBlockHeaderLength + len; off += 2) b.chunks.push_back(util::load_be16(&d[off]));
  return b;
}

Result<size_t> RLEReportBlock::marshal_to(std::span<uint8_t> out) const {
  const size_t size = raw_size();
  uint8_t* p =
      FL_TRY(block_start(out, size, is_loss_rle ? BlockType::LossRle : BlockType::DuplicateRle, t & 0x0F));
  util::store_be32(p + 4, ssrc);
  util::store_be16(p + 8, begin_seq);
  util::store_be16(p + 10, end_seq);
  size_t off = 12;
  for (Chunk c : chunks) {
    util::store_be16(p + off, c);
    off += 2;
  }
  // When raw_size leaves two bytes past the chunks, they are written as a zero chunk.
  if (off < size) util::store_be16(p + off, 0);  // the terminating null chunk
  return size;
}

std::string RLEReportBlock::debug() const {
  return fmt::format(
      "RLEReportBlock {{ is_loss_rle: {}, t: {}, ssrc: {}, begin_seq: {}, end_seq: {}, chunks: {} }}", is_loss_rle, t,
      ssrc, begin_seq, end_seq, list(chunks, [](Chunk c) { return fmt::format("Chunk({})", c); }));
}

// ---- packet receipt times

Result<size_t> PacketReceiptTimesReportBlock::marshal_to(std::span<uint8_t> out) const {
  const size_t size = raw_size();
  // Only the low 4 bits of t fit in the type-specific byte.
  uint8_t* p = FL_TRY(block_start(out, size, BlockType::PacketReceiptTimes, t & 0x0F));
  util::store_be32(p + 4, ssrc);
  util::store_be16(p + 8, begin_seq);
  util::store_be16(p + 10, end_seq);
  for (size_t i = 0; i < receipt_time.size(); ++i) util::store_be32(p + 12 + 4 * i, receipt_time[i]);
  return size;
}

std::string PacketReceiptTimesReportBlock::debug() const {
  return fmt::format(
      "PacketReceiptTimesReportBlock {{ t: {}, ssrc: {}, begin_seq: {}, end_seq: {}, receipt_time: {} }}", t, ssrc,
      begin_seq, end_seq, list(receipt_time, [](uint32_t v) { return fmt::format("{}", v); }));
}

// ---- receiver reference time

Result<size_t> ReceiverReferenceTimeReportBlock::marshal_to(std::span<uint8_t> out) const {
  // Fixed at 12 bytes: the block header and the 8-byte timestamp, length field 2.
  uint8_t* p = FL_TRY(block_start(out, 12, BlockType::ReceiverReferenceTime, 0));
  util::store_be64(p + 4, ntp_timestamp);
  return 12;
}

std::string ReceiverReferenceTimeReportBlock::debug() const {
  return fmt::format("ReceiverReferenceTimeReportBlock {{ ntp_timestamp: {} }}", ntp_timestamp);
}

// ---- DLRR

Result<size_t> DLRRReportBlock::marshal_to(std::span<uint8_t> out) const {
  const size_t size = raw_size();
  uint8_t* p = FL_TRY(block_start(out, size, BlockType::Dlrr, 0));
  for (size_t i = 0; i < reports.size(); ++i) {
    // Sub-report i occupies bytes 4 + 12i to 15 + 12i: SSRC, last_rr, dlrr.
    util::store_be32(p + 4 + 12 * i, reports[i].ssrc);
    util::store_be32(p + 8 + 12 * i, reports[i].last_rr);
    util::store_be32(p + 12 + 12 * i, reports[i].dlrr);
  }
  return size;
}

std::vector<uint32_t> DLRRReportBlock::destination_ssrc() const {
  std::vector<uint32_t> out;
  out.reserve(reports.size());
  // The SSRC of each sub-report, in order.
  for (const auto& r : reports) out.push_back(r.ssrc);
  return out;
}

std::string DLRRReportBlock::debug() const {
  return fmt::format("DLRRReportBlock {{ reports: {} }}", list(reports, [](const DLRRReport& r) {
                       return fmt::format("DLRRReport {{ ssrc: {}, last_rr: {}, dlrr: {} }}", r.ssrc, r.last_rr, r.dlrr);
                     }));
}

// ---- statistics summary

Result<size_t> StatisticsSummaryReportBlock::marshal_to(std::span<uint8_t> out) const {
  // Flag bits sit at the positions read_statistics reads them from.
  const uint8_t flags = static_cast<uint8_t>((loss_reports ? 0x80 : 0) | (duplicate_reports ? 0x40 : 0) |
                                             (jitter_reports ? 0x20 : 0) |
                                             ((static_cast<uint8_t>(ttl_or_hop_limit) & 0x03) << 3));
  // Fixed at 40 bytes, length field 9.
  uint8_t* p = FL_TRY(block_start(out, 40, BlockType::StatisticsSummary, flags));
  util::store_be32(p + 4, ssrc);
  util::store_be16(p + 8, begin_seq);
  util::store_be16(p + 10, end_seq);
  util::store_be32(p + 12, lost_packets);
  util::store_be32(p + 16, dup_packets);
  util::store_be32(p + 20, min_jitter);
  util::store_be32(p + 24, max_jitter);
  util::store_be32(p + 28, mean_jitter);
  util::store_be32(p + 32, dev_jitter);
  p[36] = min_ttl_or_hl;
  p[37] = max_ttl_or_hl;
  p[38] = mean_ttl_or_hl;
  p[39] = dev_ttl_or_hl;
  return 40;
}

std::string StatisticsSummaryReportBlock::debug() const {
  return fmt::format(
      "StatisticsSummaryReportBlock {{ loss_reports: {}, duplicate_reports: {}, jitter_reports: {}, "
      "ttl_or_hop_limit: {}, ssrc: {}, begin_seq: {}, end_seq: {}, lost_packets: {}, dup_packets: {}, min_jitter: {}, "
      "max_jitter: {}, mean_jitter: {}, dev_jitter: {}, min_ttl_or_hl: {}, max_ttl_or_hl: {}, mean_ttl_or_hl: {}, "
      "dev_ttl_or_hl: {} }}",
      loss_reports, duplicate_reports, jitter_reports, ttl_name(ttl_or_hop_limit), ssrc, begin_seq, end_seq,
      lost_packets, dup_packets, min_jitter, max_jitter, mean_jitter, dev_jitter, min_ttl_or_hl, max_ttl_or_hl,
      mean_ttl_or_hl, dev_ttl_or_hl);
}

// ---- VoIP metrics

Result<size_t> VoIPMetricsReportBlock::marshal_to(std::span<uint8_t> out) const {
  // Fixed at 36 bytes, length field 8.
  uint8_t* p = FL_TRY(block_start(out, 36, BlockType::VoipMetrics, 0));
  util::store_be32(p + 4, ssrc);
  p[8] = loss_rate;
  p[9] = discard_rate;
  p[10] = burst_density;
  p[11] = gap_density;
  util::store_be16(p + 12, burst_duration);
  util::store_be16(p + 14, gap_duration);
  util::store_be16(p + 16, round_trip_delay);
  util::store_be16(p + 18, end_system_delay);
  p[20] = signal_level;
  p[21] = noise_level;
  p[22] = rerl;
  p[23] = gmin;
  p[24] = rfactor;
  p[25] = ext_rfactor;
  p[26] = mos_lq;
  p[27] = mos_cq;
  p[28] = rx_config;
  p[29] = reserved;
  util::store_be16(p + 30, jb_nominal);
  util::store_be16(p + 32, jb_maximum);
  util::store_be16(p + 34, jb_abs_max);
  return 36;
}

std::string VoIPMetricsReportBlock::debug() const {
  return fmt::format(
      "VoIPMetricsReportBlock {{ ssrc: {}, loss_rate: {}, discard_rate: {}, burst_density: {}, gap_density: {}, "
      "burst_duration: {}, gap_duration: {}, round_trip_delay: {}, end_system_delay: {}, signal_level: {}, "
      "noise_level: {}, rerl: {}, gmin: {}, rfactor: {}, ext_rfactor: {}, mos_lq: {}, mos_cq: {}, rx_config: {}, "
      "reserved: {}, jb_nominal: {}, jb_maximum: {}, jb_abs_max: {} }}",
      ssrc, loss_rate, discard_rate, burst_density, gap_density, burst_duration, gap_duration, round_trip_delay,
      end_system_delay, signal_level, noise_level, rerl, gmin, rfactor, ext_rfactor, mos_lq, mos_cq, rx_config,
      reserved, jb_nominal, jb_maximum, jb_abs_max);
}

// ---- unknown

Result<size_t> UnknownReportBlock::marshal_to(std::span<uint8_t> out) const {
  const size_t size = raw_size();
  // The type byte written is BlockType::Unknown's value, whatever type byte was read.
  uint8_t* p = FL_TRY(block_start(out, size, BlockType::Unknown, 0));
  if (!bytes.empty()) std::memcpy(p + 4, bytes.data(), bytes.size());
  // Zero-fills any room between the stored bytes and the block size.
  std::memset(p + 4 + bytes.size(), 0, size - 4 - bytes.size());
  return size;
}

std::string UnknownReportBlock::debug() const {
  return fmt::format("UnknownReportBlock {{ bytes: {} }}", util::bytes_literal(bytes));
}

// ---- the report

ExtendedReport::ExtendedReport(const ExtendedReport& o) : sender_ssrc(o.sender_ssrc) {
  reports.reserve(o.reports.size());
  // Blocks are owned through unique_ptr, so each is cloned rather than shared.
  for (const auto& r : o.reports) reports.push_back(r->cloned());
}

ExtendedReport& ExtendedReport::operator=(const ExtendedReport& o) {
  // Builds a full copy first, then move-assigns it; self-assignment skips the work.
  if (this != &o) *this = ExtendedReport(o);
  return *this;
}

bool ExtendedReport::operator==(const ExtendedReport& o) const {
  if (sender_ssrc != o.sender_ssrc || reports.size() != o.reports.size()) return false;
  // Order matters: blocks are compared pairwise by position.
  for (size_t i = 0; i < reports.size(); ++i)
    if (!reports[i]->equal(*o.reports[i])) return false;
  return true;
}

size_t ExtendedReport::raw_size() const {
  // 8 bytes for the header and sender SSRC, plus each block's own size, before any padding.
  size_t n = 8;
  for (const auto& r : reports) n += r->marshal_size();
  return n;
}

Result<ExtendedReport> ExtendedReport::unmarshal(const util::Bytes& data) {
  // Fewer than 8 bytes cannot hold the header and sender SSRC.
  if (data.size() < 8) return fail(ErrorKind::PacketTooShort);
  const Header h = FL_TRY(detail::expect_header(data, PacketType::ExtendedReport));
  // Padding octets are not a block: strip them by their count.
  const size_t end = FL_TRY(detail::content_end(data, h, 8));
  // Each reader sees a view that stops at end, so no block can read into the padding.
  const util::Bytes body = data.slice(0, end);
  ExtendedReport xr;
  xr.sender_ssrc = util::load_be32(data.data() + 4);
  size_t off = 8;
  while (off < end) {
    // Stray bytes too few for a block header fail the report rather than being ignored.
    if (end - off < kBlockHeaderLength) return fail(ErrorKind::PacketTooShort);
    const auto d = body.span().subspan(off);
    const XrBlockHeader bh = FL_TRY(XrBlockHeader::unmarshal(d));
    std::unique_ptr<Packet> block;
    switch (bh.block_type) {
      case BlockType::LossRle:
      case BlockType::DuplicateRle: block = std::make_unique<RLEReportBlock>(FL_TRY(RLEReportBlock::unmarshal(d))); break;
      case BlockType::PacketReceiptTimes: block = FL_TRY(read_receipt_times(d, bh)); break;
      case BlockType::ReceiverReferenceTime: block = FL_TRY(read_reference_time(d, bh)); break;
      case BlockType::Dlrr: block = FL_TRY(read_dlrr(d, bh)); break;
      case BlockType::StatisticsSummary: block = FL_TRY(read_statistics(d, bh)); break;
      case BlockType::VoipMetrics: block = FL_TRY(read_voip(d, bh)); break;
      case BlockType::Unknown: block = FL_TRY(read_unknown(body, off, bh)); break;
    }
    // Every block the reader accepts spans exactly its declared length.
    off += kBlockHeaderLength + 4 * size_t{bh.block_length};
    xr.reports.push_back(std::move(block));
  }
  return xr;
}

Result<size_t> ExtendedReport::marshal_to(std::span<uint8_t> out) const {
  const size_t size = marshal_size();
  // The full padded size is checked up front, so the header and padding writes below stay in
  // bounds.
  if (out.size() < size) return fail(ErrorKind::BufferTooShort);
  const size_t raw = raw_size();
  uint8_t* p = out.data();
  // The P bit is set only when the unpadded content is not a multiple of 4.
  detail::write_header(p, raw % 4 != 0, 0, PacketType::ExtendedReport, size);
  util::store_be32(p + 4, sender_ssrc);
  size_t off = 8;
  // Each block writes into the rest of the buffer and returns how many bytes it used.
  for (const auto& r : reports) off += FL_TRY(r->marshal_to(out.subspan(off)));
  // Pads from the end of the last block to the next multiple of 4; nothing is written when the
  // blocks already end on a word.
  detail::write_padding(p, off);
  return size;
}

Header ExtendedReport::header() const {
  // The same header fields marshal_to writes, computed without writing.
  return detail::make_header(raw_size() % 4 != 0, 0, PacketType::ExtendedReport, marshal_size());
}

std::vector<uint32_t> ExtendedReport::destination_ssrc() const {
  std::vector<uint32_t> out;
  // Concatenates whatever each block returns, in block order.
  for (const auto& r : reports) {
    auto s = r->destination_ssrc();
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

std::string ExtendedReport::debug() const {
  // Each block is printed by its own debug().
  return fmt::format("ExtendedReport {{ sender_ssrc: {}, reports: {} }}", sender_ssrc,
                     list(reports, [](const std::unique_ptr<Packet>& r) { return r->debug(); }));
}

}  // namespace rtcp
