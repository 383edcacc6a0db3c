/*
 * Reads and writes RTCP sender and receiver reports and the 24-byte reception report blocks they
 * carry, and renders them as text. Both packet kinds follow one path. unmarshal checks the header
 * through detail::expect_header, reads its own fixed fields, then hands the remaining bytes to
 * read_blocks. marshal_to hands write_report a lambda that writes those fixed fields after the
 * header. The header's count field carries the number of blocks, and bytes after the blocks up to
 * the padding are kept as profile extensions so they can be written back.
 */
#include "rtcp/src/reports.hpp"

#include <fmt/format.h>

#include "util/src/debug_text.hpp"
#include "rtcp/src/detail/wire.hpp"

namespace rtcp {

using detail::fail;

// Fields sit at fixed big-endian offsets: SSRC at 0, fraction lost at 4, a 24-bit cumulative loss
// at 5 to 7, then four 32-bit words at 8, 12, 16 and 20. Bytes past the first 24 are ignored.
Result<ReceptionReport> ReceptionReport::unmarshal(std::span<const uint8_t> d) {
  if (d.size() < kReceptionReportLength) return fail(ErrorKind::PacketTooShort);
  ReceptionReport r;
  r.ssrc = util::load_be32(&d[0]);
  r.fraction_lost = d[4];
  r.total_lost = util::load_be24(&d[5]);
  r.last_sequence_number = util::load_be32(&d[8]);
  r.jitter = util::load_be32(&d[12]);
  r.last_sender_report = util::load_be32(&d[16]);
  r.delay = util::load_be32(&d[20]);
  return r;
}

Result<size_t> ReceptionReport::marshal_to(std::span<uint8_t> out) const {
  if (out.size() < kReceptionReportLength) return fail(ErrorKind::BufferTooShort);
  // total_lost has only three bytes on the wire, so a value of 0x1000000 or more is refused rather
  // than cut down.
  if (total_lost > 0xFFFFFF) return fail(ErrorKind::InvalidTotalLost);
  uint8_t* p = out.data();
  util::store_be32(p, ssrc);
  p[4] = fraction_lost;
  util::store_be24(p + 5, total_lost);
  util::store_be32(p + 8, last_sequence_number);
  util::store_be32(p + 12, jitter);
  util::store_be32(p + 16, last_sender_report);
  util::store_be32(p + 20, delay);
  return kReceptionReportLength;
}

namespace {

// Reads `count` report blocks from `offset`, then everything up to the padding as extensions.
Result<size_t> read_blocks(const util::Bytes& data, const Header& h, size_t offset, std::vector<ReceptionReport>& out,
                           util::Bytes& extensions) {
  out.reserve(h.count);
  for (size_t i = 0; i < h.count; ++i) {
    // Each block is bounds-checked before it is read, so a count larger than the bytes present
    // fails. For example, a 52-byte sender report holds one block (28 + 24), and a header count of
    // 2 fails here.
    if (offset + kReceptionReportLength > data.size()) return fail(ErrorKind::PacketTooShort);
    out.push_back(FL_TRY(ReceptionReport::unmarshal(data.span().subspan(offset))));
    offset += kReceptionReportLength;
  }
  // Padding octets are not profile extensions: strip them by their count.
  const size_t end = FL_TRY(detail::content_end(data, h, offset));
  // The extensions are the bytes from the end of the last block to the content end, so a packet
  // that ends right after its blocks yields empty extensions.
  extensions = data.slice(offset, end - offset);
  return end;
}

Result<size_t> write_report(std::span<uint8_t> out, const Packet& self, PacketType type,
                            const std::vector<ReceptionReport>& reports, const util::Bytes& ext, size_t fixed,
                            auto&& write_fixed) {
  // The header's count field has five bits, so more than 31 blocks cannot be announced; this check
  // also makes the uint8_t narrowing below exact.
  if (reports.size() > 31) return fail(ErrorKind::TooManyReports);
  const size_t size = self.marshal_size();
  if (out.size() < size) return fail(ErrorKind::BufferTooShort);
  uint8_t* p = out.data();
  // The fixed part and the blocks are whole 32-bit words, so only the extensions can leave the
  // packet unaligned. For example, one block with 5 extension bytes gives 28 + 24 + 5 = 57 raw
  // bytes, and the padding flag is set.
  detail::write_header(p, ext.size() % 4 != 0, static_cast<uint8_t>(reports.size()), type, size);
  // The header already fills bytes 0 to 3, and write_fixed fills bytes 4 up to `fixed`, where the
  // first block begins.
  write_fixed(p);
  size_t off = fixed;
  // Block i lands at fixed + 24 * i. A block whose total_lost needs more than 24 bits fails the
  // whole call.
  for (const auto& r : reports) off += FL_TRY(r.marshal_to(out.subspan(off)));
  if (!ext.empty()) std::memcpy(p + off, ext.data(), ext.size());
  // The bytes between the end of the extensions and the marshalled size are handed to
  // detail::write_padding.
  detail::write_padding(p, off + ext.size());
  return size;
}

// Prints one line per block, with the SSRC in hex and the loss as fraction/total, then the
// extension bytes on a line of their own.
std::string report_lines(const std::vector<ReceptionReport>& reports, const util::Bytes& ext) {
  std::string out = "\tSSRC    \tLost\tLastSequence\n";
  for (const auto& r : reports)
    out += fmt::format("\t{:x}\t{}/{}\t{}\n", r.ssrc, r.fraction_lost, r.total_lost, r.last_sequence_number);
  out += fmt::format("\tProfile Extension Data: {}\n", util::bytes_literal(ext));
  return out;
}

std::string reports_debug(const std::vector<ReceptionReport>& reports) {
  std::string out = "[";
  for (size_t i = 0; i < reports.size(); ++i) {
    const auto& r = reports[i];
    out += fmt::format(
        "{}ReceptionReport {{ ssrc: {}, fraction_lost: {}, total_lost: {}, last_sequence_number: {}, jitter: {}, "
        "last_sender_report: {}, delay: {} }}",
        i ? ", " : "", r.ssrc, r.fraction_lost, r.total_lost, r.last_sequence_number, r.jitter, r.last_sender_report,
        r.delay);
  }
  return out + "]";
}

}  // namespace

// The 28 bytes are the 4-byte header, the SSRC, the 64-bit NTP time, and the RTP time, packet
// count and octet count (4 bytes each); blocks start right after them.
Result<SenderReport> SenderReport::unmarshal(const util::Bytes& data) {
  if (data.size() < 28) return fail(ErrorKind::PacketTooShort);
  const Header h = FL_TRY(detail::expect_header(data, PacketType::SenderReport));
  const uint8_t* p = data.data();
  SenderReport sr;
  sr.ssrc = util::load_be32(p + 4);
  sr.ntp_time = util::load_be64(p + 8);
  sr.rtp_time = util::load_be32(p + 16);
  sr.packet_count = util::load_be32(p + 20);
  sr.octet_count = util::load_be32(p + 24);
  // Only a failure from read_blocks matters here; the content end it returns is not needed.
  FL_TRY(read_blocks(data, h, 28, sr.reports, sr.profile_extensions));
  return sr;
}

Result<size_t> SenderReport::marshal_to(std::span<uint8_t> out) const {
  return write_report(out, *this, PacketType::SenderReport, reports, profile_extensions, 28, [this](uint8_t* p) {
    util::store_be32(p + 4, ssrc);
    util::store_be64(p + 8, ntp_time);
    util::store_be32(p + 16, rtp_time);
    util::store_be32(p + 20, packet_count);
    util::store_be32(p + 24, octet_count);
  });
}

// Uses the same padding rule and size that marshal_to writes, so the returned header describes the
// marshalled bytes.
Header SenderReport::header() const {
  return detail::make_header(profile_extensions.size() % 4 != 0, reports.size(), PacketType::SenderReport,
                             marshal_size());
}

// Report SSRCs come first in block order, then the sender's own SSRC last. For example, blocks for
// 7 and 9 from sender 5 give [7, 9, 5].
std::vector<uint32_t> SenderReport::destination_ssrc() const {
  std::vector<uint32_t> out;
  out.reserve(reports.size() + 1);
  for (const auto& r : reports) out.push_back(r.ssrc);
  out.push_back(ssrc);
  return out;
}

std::string SenderReport::display() const {
  return fmt::format("SenderReport from {}\n\tNTPTime:\t{}\n\tRTPTIme:\t{}\n\tPacketCount:\t{}\n\tOctetCount:\t{}\n",
                     ssrc, ntp_time, rtp_time, packet_count, octet_count) +
         report_lines(reports, profile_extensions);
}

std::string SenderReport::debug() const {
  return fmt::format(
      "SenderReport {{ ssrc: {}, ntp_time: {}, rtp_time: {}, packet_count: {}, octet_count: {}, reports: {}, "
      "profile_extensions: {} }}",
      ssrc, ntp_time, rtp_time, packet_count, octet_count, reports_debug(reports),
      util::bytes_literal(profile_extensions));
}

Result<ReceiverReport> ReceiverReport::unmarshal(const util::Bytes& data) {
  // The 8 bytes are the header plus the reporter's SSRC; a receiver report with no blocks is
  // exactly this long.
  if (data.size() < 8) return fail(ErrorKind::PacketTooShort);
  const Header h = FL_TRY(detail::expect_header(data, PacketType::ReceiverReport));
  ReceiverReport rr;
  rr.ssrc = util::load_be32(data.data() + 4);
  FL_TRY(read_blocks(data, h, 8, rr.reports, rr.profile_extensions));
  return rr;
}

Result<size_t> ReceiverReport::marshal_to(std::span<uint8_t> out) const {
  return write_report(out, *this, PacketType::ReceiverReport, reports, profile_extensions, 8,
                      [this](uint8_t* p) { util::store_be32(p + 4, ssrc); });
}

Header ReceiverReport::header() const {
  return detail::make_header(profile_extensions.size() % 4 != 0, reports.size(), PacketType::ReceiverReport,
                             marshal_size());
}

// Unlike the sender report, the reporter's own SSRC is not included, so a report with no blocks
// gives an empty list.
std::vector<uint32_t> ReceiverReport::destination_ssrc() const {
  std::vector<uint32_t> out;
  out.reserve(reports.size());
  for (const auto& r : reports) out.push_back(r.ssrc);
  return out;
}

std::string ReceiverReport::display() const {
  return fmt::format("ReceiverReport from {}\n", ssrc) + report_lines(reports, profile_extensions);
}

std::string ReceiverReport::debug() const {
  return fmt::format("ReceiverReport {{ ssrc: {}, reports: {}, profile_extensions: {} }}", ssrc,
                     reports_debug(reports), util::bytes_literal(profile_extensions));
}

}  // namespace rtcp
