// Transport-layer and payload-specific feedback messages: generic NACK and rapid
// resynchronisation request (RFC 4585, RFC 6051), picture and slice loss indications, full
// intra request (RFC 5104) and the receiver estimated maximum bitrate.
#pragma once

#include <cstdint>
#include <vector>

#include "rtcp/src/packet.hpp"

namespace rtcp {

// Names `packet_id` and each `packet_id + 1 + i` whose bit i is set in `lost_packets`.
struct NackPair {
  // The first sequence number named.
  uint16_t packet_id = 0;
  // Bit i set means packet_id + 1 + i is also named.
  uint16_t lost_packets = 0;
  bool operator==(const NackPair&) const = default;
  // The sequence numbers named, in increasing order (modulo 2^16).
  std::vector<uint16_t> packet_list() const;
};

// At this cap a packet is 12 + 4 * 253 = 1024 bytes.
inline constexpr size_t kMaxNackPairs = 253;

class TransportLayerNack final : public PacketBase<TransportLayerNack, PacketKind::TransportLayerNack> {
 public:
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  // unmarshal keeps as many pairs as the length field gives, but marshal_to refuses more than
  // kMaxNackPairs.
  std::vector<NackPair> nacks;

  static Result<TransportLayerNack> unmarshal(const util::Bytes& data);
  // As many packets as the pairs need, at most 253 pairs each.
  static std::vector<TransportLayerNack> split(uint32_t sender_ssrc, uint32_t media_ssrc,
                                               std::span<const NackPair> nacks);

  // 12 fixed bytes plus one word per pair. For example, 2 pairs give 20 bytes.
  size_t raw_size() const override { return 12 + 4 * nacks.size(); }
  Result<size_t> marshal_to(std::span<uint8_t> out) const override;
  std::string display() const override;
  std::string debug() const override;
  Header header() const override;
  std::vector<uint32_t> destination_ssrc() const override { return {media_ssrc}; }
  bool operator==(const TransportLayerNack&) const = default;
};

class RapidResynchronizationRequest final
    : public PacketBase<RapidResynchronizationRequest, PacketKind::RapidResynchronizationRequest> {
 public:
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;

  static Result<RapidResynchronizationRequest> unmarshal(const util::Bytes& data);

  // Fixed at 12 bytes: the header and the two SSRCs, with no entries.
  size_t raw_size() const override { return 12; }
  Result<size_t> marshal_to(std::span<uint8_t> out) const override;
  std::string display() const override;
  std::string debug() const override;
  Header header() const override;
  std::vector<uint32_t> destination_ssrc() const override { return {media_ssrc}; }
  bool operator==(const RapidResynchronizationRequest&) const = default;
};

class PictureLossIndication final : public PacketBase<PictureLossIndication, PacketKind::PictureLossIndication> {
 public:
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;

  static Result<PictureLossIndication> unmarshal(const util::Bytes& data);

  // Fixed at 12 bytes, as for the rapid resynchronisation request.
  size_t raw_size() const override { return 12; }
  Result<size_t> marshal_to(std::span<uint8_t> out) const override;
  std::string display() const override;
  std::string debug() const override;
  Header header() const override;
  std::vector<uint32_t> destination_ssrc() const override { return {media_ssrc}; }
  bool operator==(const PictureLossIndication&) const = default;
};

// Packed into one 32-bit word, first in the top bits and picture in the bottom bits.
struct SliEntry {
  uint16_t first = 0;   // 13 bits
  uint16_t number = 0;  // 13 bits
  uint8_t picture = 0;  // 6 bits
  bool operator==(const SliEntry&) const = default;
};

class SliceLossIndication final : public PacketBase<SliceLossIndication, PacketKind::SliceLossIndication> {
 public:
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<SliEntry> sli_entries;

  static Result<SliceLossIndication> unmarshal(const util::Bytes& data);

  // 12 fixed bytes plus one word per entry.
  size_t raw_size() const override { return 12 + 4 * sli_entries.size(); }
  Result<size_t> marshal_to(std::span<uint8_t> out) const override;
  std::string display() const override;
  std::string debug() const override;
  Header header() const override;
  std::vector<uint32_t> destination_ssrc() const override { return {media_ssrc}; }
  bool operator==(const SliceLossIndication&) const = default;
};

struct FirEntry {
  uint32_t ssrc = 0;
  // Written in byte 4 of an 8-byte entry; the three bytes after it are zero.
  uint8_t sequence_number = 0;
  bool operator==(const FirEntry&) const = default;
};

class FullIntraRequest final : public PacketBase<FullIntraRequest, PacketKind::FullIntraRequest> {
 public:
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  // The entry count is not stored on the wire: unmarshal derives it from the packet size.
  std::vector<FirEntry> fir;

  static Result<FullIntraRequest> unmarshal(const util::Bytes& data);

  // 12 fixed bytes plus 8 bytes per entry.
  size_t raw_size() const override { return 12 + 8 * fir.size(); }
  Result<size_t> marshal_to(std::span<uint8_t> out) const override;
  std::string display() const override;
  std::string debug() const override;
  Header header() const override;
  std::vector<uint32_t> destination_ssrc() const override;
  bool operator==(const FullIntraRequest&) const = default;
};

class ReceiverEstimatedMaximumBitrate final
    : public PacketBase<ReceiverEstimatedMaximumBitrate, PacketKind::ReceiverEstimatedMaximumBitrate> {
 public:
  uint32_t sender_ssrc = 0;
  // Stored as an 18-bit mantissa and a 6-bit exponent, so large values lose their low bits on the
  // way out. Negative values are refused by marshal_to.
  float bitrate = 0;  // bits per second
  // The count is one byte on the wire, so marshal_to refuses more than 255 SSRCs.
  std::vector<uint32_t> ssrcs;

  static Result<ReceiverEstimatedMaximumBitrate> unmarshal(const util::Bytes& data);

  // 20 fixed bytes plus 4 per SSRC.
  size_t raw_size() const override { return 20 + 4 * ssrcs.size(); }
  Result<size_t> marshal_to(std::span<uint8_t> out) const override;
  std::string display() const override;
  std::string debug() const override;
  Header header() const override;
  // Unlike the other feedback messages, the sources named are this list rather than a media SSRC.
  std::vector<uint32_t> destination_ssrc() const override { return ssrcs; }
  bool operator==(const ReceiverEstimatedMaximumBitrate&) const = default;
};

}  // namespace rtcp
