// Extended reports (RFC 3611): a sender SSRC and a list of report blocks. Every block is an
// rtcp::Packet of its own (with the all-zero common header).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "rtcp/src/packet.hpp"

namespace rtcp {

// Models the RFC 3611 extended report and its block types. Each block is a Packet with its own
// kind, wire size, writer and text forms, and ExtendedReport owns a sender SSRC plus a list of
// blocks held as unique_ptr<Packet>. ReportBlock makes a block's marshal_size equal its raw_size
// and its header() the default Header, so blocks add no padding and carry no common header of
// their own. Each block's raw_size counts its 4-byte block header plus its body. The
// ExtendedReport can therefore add the block sizes to get its body length.
enum class BlockType : uint8_t {
  Unknown = 0,
  LossRle = 1,
  DuplicateRle = 2,
  PacketReceiptTimes = 3,
  ReceiverReferenceTime = 4,
  Dlrr = 5,
  StatisticsSummary = 6,
  VoipMetrics = 7,
};

// The 4-byte header that starts every block.
struct XrBlockHeader {
  BlockType block_type = BlockType::Unknown;  // 1..7 as read, anything else Unknown
  uint8_t type_specific = 0;
  // For example, a block whose raw_size is 20 bytes has 16 bytes after this header, which is 4
  // words.
  uint16_t block_length = 0;  // 32-bit words after this header

  static Result<XrBlockHeader> unmarshal(std::span<const uint8_t> data);
};

// Base of the blocks: not a packet of its own, so no padding and the all-zero header.
template <class Derived, PacketKind K>
class ReportBlock : public PacketBase<Derived, K> {
 public:
  // No rounding is needed because every concrete block's raw_size is already a multiple of 4: 12
  // plus an even number of chunks times 2, 12 + 4n, 12, 4 + 12n, 40, 36, or 4 plus a body rounded
  // up to 4.
  size_t marshal_size() const override { return this->raw_size(); }
  // The header is all zero, so a caller cannot tell block types apart through header() and must
  // use kind() or as<T>().
  Header header() const override { return Header{}; }
  std::string display() const override { return this->debug(); }
};

// A run-length or bit-vector chunk, carried unchanged.
using Chunk = uint16_t;

class RLEReportBlock final : public ReportBlock<RLEReportBlock, PacketKind::RleReportBlock> {
 public:
  bool is_loss_rle = true;
  uint8_t t = 0;
  uint32_t ssrc = 0;
  uint16_t begin_seq = 0;
  uint16_t end_seq = 0;
  // Carried as read and written back unchanged. With 3 chunks raw_size is 12 + 2 * (3 + 1) = 20,
  // the same as with 4 chunks.
  std::vector<Chunk> chunks;

  static Result<RLEReportBlock> unmarshal(std::span<const uint8_t> data);
  // An odd number of chunks is completed by a null chunk, so the block ends on a word.
  size_t raw_size() const override { return 12 + 2 * (chunks.size() + chunks.size() % 2); }
  Result<size_t> marshal_to(std::span<uint8_t> out) const override;
  std::string debug() const override;
  // The block names one source, its own ssrc.
  std::vector<uint32_t> destination_ssrc() const override { return {ssrc}; }
  bool operator==(const RLEReportBlock&) const = default;
};

class PacketReceiptTimesReportBlock final
    : public ReportBlock<PacketReceiptTimesReportBlock, PacketKind::PacketReceiptTimesReportBlock> {
 public:
  uint8_t t = 0;
  uint32_t ssrc = 0;
  uint16_t begin_seq = 0;
  uint16_t end_seq = 0;
  // One 32-bit word per time, so 5 times give raw_size 12 + 20 = 32.
  std::vector<uint32_t> receipt_time;

  size_t raw_size() const override { return 12 + 4 * receipt_time.size(); }
  Result<size_t> marshal_to(std::span<uint8_t> out) const override;
  std::string debug() const override;
  std::vector<uint32_t> destination_ssrc() const override { return {ssrc}; }
  bool operator==(const PacketReceiptTimesReportBlock&) const = default;
};

class ReceiverReferenceTimeReportBlock final
    : public ReportBlock<ReceiverReferenceTimeReportBlock, PacketKind::ReceiverReferenceTimeReportBlock> {
 public:
  uint64_t ntp_timestamp = 0;

  // The 4-byte block header plus the 8 bytes of ntp_timestamp.
  size_t raw_size() const override { return 12; }
  Result<size_t> marshal_to(std::span<uint8_t> out) const override;
  std::string debug() const override;
  // The block carries no SSRC, so it names no source.
  std::vector<uint32_t> destination_ssrc() const override { return {}; }
  bool operator==(const ReceiverReferenceTimeReportBlock&) const = default;
};

// Twelve bytes on the wire, three 32-bit fields, which is the 12 per report in
// DLRRReportBlock::raw_size.
struct DLRRReport {
  uint32_t ssrc = 0;
  uint32_t last_rr = 0;
  uint32_t dlrr = 0;
  bool operator==(const DLRRReport&) const = default;
};

class DLRRReportBlock final : public ReportBlock<DLRRReportBlock, PacketKind::DlrrReportBlock> {
 public:
  std::vector<DLRRReport> reports;

  // The 4-byte block header plus 12 bytes per report; an empty list gives a 4-byte block.
  size_t raw_size() const override { return 4 + 12 * reports.size(); }
  Result<size_t> marshal_to(std::span<uint8_t> out) const override;
  std::string debug() const override;
  std::vector<uint32_t> destination_ssrc() const override;
  bool operator==(const DLRRReportBlock&) const = default;
};

enum class TtlOrHopLimitType : uint8_t { Missing = 0, IPv4 = 1, IPv6 = 2 };

class StatisticsSummaryReportBlock final
    : public ReportBlock<StatisticsSummaryReportBlock, PacketKind::StatisticsSummaryReportBlock> {
 public:
  bool loss_reports = false;
  bool duplicate_reports = false;
  bool jitter_reports = false;
  TtlOrHopLimitType ttl_or_hop_limit = TtlOrHopLimitType::Missing;
  uint32_t ssrc = 0;
  uint16_t begin_seq = 0;
  uint16_t end_seq = 0;
  uint32_t lost_packets = 0;
  uint32_t dup_packets = 0;
  uint32_t min_jitter = 0;
  uint32_t max_jitter = 0;
  uint32_t mean_jitter = 0;
  uint32_t dev_jitter = 0;
  uint8_t min_ttl_or_hl = 0;
  uint8_t max_ttl_or_hl = 0;
  uint8_t mean_ttl_or_hl = 0;
  uint8_t dev_ttl_or_hl = 0;

  // Fixed size: block header 4, ssrc 4, the two sequence numbers 4, six 32-bit counters 24, and
  // the four TTL or hop-limit bytes 4.
  size_t raw_size() const override { return 40; }
  Result<size_t> marshal_to(std::span<uint8_t> out) const override;
  std::string debug() const override;
  std::vector<uint32_t> destination_ssrc() const override { return {ssrc}; }
  bool operator==(const StatisticsSummaryReportBlock&) const = default;
};

class VoIPMetricsReportBlock final : public ReportBlock<VoIPMetricsReportBlock, PacketKind::VoipMetricsReportBlock> {
 public:
  uint32_t ssrc = 0;
  uint8_t loss_rate = 0;
  uint8_t discard_rate = 0;
  uint8_t burst_density = 0;
  uint8_t gap_density = 0;
  uint16_t burst_duration = 0;
  uint16_t gap_duration = 0;
  uint16_t round_trip_delay = 0;
  uint16_t end_system_delay = 0;
  uint8_t signal_level = 0;
  uint8_t noise_level = 0;
  uint8_t rerl = 0;
  uint8_t gmin = 0;
  uint8_t rfactor = 0;
  uint8_t ext_rfactor = 0;
  uint8_t mos_lq = 0;
  uint8_t mos_cq = 0;
  uint8_t rx_config = 0;
  uint8_t reserved = 0;
  uint16_t jb_nominal = 0;
  uint16_t jb_maximum = 0;
  uint16_t jb_abs_max = 0;

  // Fixed size: block header 4, ssrc 4, four 8-bit rates 4, four 16-bit durations and delays 8,
  // ten 8-bit fields 10, and three 16-bit jitter-buffer fields 6.
  size_t raw_size() const override { return 36; }
  Result<size_t> marshal_to(std::span<uint8_t> out) const override;
  std::string debug() const override;
  std::vector<uint32_t> destination_ssrc() const override { return {ssrc}; }
  bool operator==(const VoIPMetricsReportBlock&) const = default;
};

// The body of a block of a type not modelled here (its type byte and type-specific byte are
// not kept; it is written as type 0).
class UnknownReportBlock final : public ReportBlock<UnknownReportBlock, PacketKind::UnknownReportBlock> {
 public:
  // The body alone, without the 4-byte block header. A 5-byte body gives raw_size 4 + 8 = 12.
  util::Bytes bytes;

  // Bodies that do not fill their last word are completed with zero bytes.
  size_t raw_size() const override { return 4 + (bytes.size() + 3) / 4 * 4; }
  Result<size_t> marshal_to(std::span<uint8_t> out) const override;
  std::string debug() const override;
  std::vector<uint32_t> destination_ssrc() const override { return {}; }
  bool operator==(const UnknownReportBlock&) const = default;
};

class ExtendedReport final : public PacketBase<ExtendedReport, PacketKind::ExtendedReport> {
 public:
  ExtendedReport() = default;
  // Declared by hand because a vector of unique_ptr cannot be copied by the defaulted operations.
  ExtendedReport(const ExtendedReport& o);
  ExtendedReport& operator=(const ExtendedReport& o);
  ExtendedReport(ExtendedReport&&) = default;
  ExtendedReport& operator=(ExtendedReport&&) = default;

  uint32_t sender_ssrc = 0;
  // Owned blocks, each a Packet whose kind is one of the report-block kinds.
  std::vector<std::unique_ptr<Packet>> reports;

  static Result<ExtendedReport> unmarshal(const util::Bytes& data);

  size_t raw_size() const override;
  Result<size_t> marshal_to(std::span<uint8_t> out) const override;
  std::string display() const override { return debug(); }
  std::string debug() const override;
  Header header() const override;
  std::vector<uint32_t> destination_ssrc() const override;
  // Declared rather than defaulted, because a defaulted comparison would compare the unique_ptr
  // addresses and not the blocks.
  bool operator==(const ExtendedReport& o) const;
};

}  // namespace rtcp
