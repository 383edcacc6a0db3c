// Sender and receiver reports with their reception report blocks (RFC 3550 section 6.4).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rtcp/src/packet.hpp"

namespace rtcp {

// Six 32-bit words: SSRC, fraction lost with the 24-bit cumulative loss, then
// last_sequence_number, jitter, last_sender_report and delay.
inline constexpr size_t kReceptionReportLength = 24;

struct ReceptionReport {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;
  uint32_t total_lost = 0;  // 24 bits on the wire
  uint32_t last_sequence_number = 0;
  uint32_t jitter = 0;
  uint32_t last_sender_report = 0;
  uint32_t delay = 0;

  // Reads 24 bytes from the front of `data`.
  static Result<ReceptionReport> unmarshal(std::span<const uint8_t> data);
  // Writes exactly kReceptionReportLength bytes and returns that count. It fails when out is
  // shorter or when total_lost exceeds 24 bits.
  Result<size_t> marshal_to(std::span<uint8_t> out) const;
  bool operator==(const ReceptionReport&) const = default;
};

class SenderReport final : public PacketBase<SenderReport, PacketKind::SenderReport> {
 public:
  uint32_t ssrc = 0;
  uint64_t ntp_time = 0;
  uint32_t rtp_time = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
  // Marshalling refuses more than 31 blocks, the limit of the header's five-bit count field.
  std::vector<ReceptionReport> reports;
  // Everything after the report blocks up to the padding.
  util::Bytes profile_extensions;

  static Result<SenderReport> unmarshal(const util::Bytes& data);

  // Size before padding. For example, two blocks and 5 extension bytes give 28 + 48 + 5 = 81.
  size_t raw_size() const override { return 28 + kReceptionReportLength * reports.size() + profile_extensions.size(); }
  Result<size_t> marshal_to(std::span<uint8_t> out) const override;
  std::string display() const override;
  std::string debug() const override;
  Header header() const override;
  std::vector<uint32_t> destination_ssrc() const override;
  bool operator==(const SenderReport&) const = default;
};

class ReceiverReport final : public PacketBase<ReceiverReport, PacketKind::ReceiverReport> {
 public:
  uint32_t ssrc = 0;
  std::vector<ReceptionReport> reports;
  util::Bytes profile_extensions;

  static Result<ReceiverReport> unmarshal(const util::Bytes& data);

  // Same rule as the sender report with an 8-byte fixed part, so no blocks and no extensions give
  // 8.
  size_t raw_size() const override { return 8 + kReceptionReportLength * reports.size() + profile_extensions.size(); }
  Result<size_t> marshal_to(std::span<uint8_t> out) const override;
  std::string display() const override;
  std::string debug() const override;
  Header header() const override;
  std::vector<uint32_t> destination_ssrc() const override;
  bool operator==(const ReceiverReport&) const = default;
};

}  // namespace rtcp
