// Transport-wide congestion-control feedback (RTCP type 205, FMT 15).
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "rtcp/src/packet.hpp"

namespace rtcp {

enum class SymbolTypeTcc : uint16_t {
  PacketNotReceived = 0,
  PacketReceivedSmallDelta = 1,
  PacketReceivedLargeDelta = 2,
  PacketReceivedWithoutDelta = 3,
};
enum class SymbolSizeTypeTcc : uint16_t { OneBit = 0, TwoBit = 1 };
enum class StatusChunkTypeTcc : uint16_t { RunLengthChunk = 0, StatusVectorChunk = 1 };

struct RunLengthChunk {
  StatusChunkTypeTcc type_tcc = StatusChunkTypeTcc::RunLengthChunk;
  SymbolTypeTcc packet_status_symbol = SymbolTypeTcc::PacketNotReceived;
  uint16_t run_length = 0;  // 13 bits
  bool operator==(const RunLengthChunk&) const = default;
};

struct StatusVectorChunk {
  StatusChunkTypeTcc type_tcc = StatusChunkTypeTcc::StatusVectorChunk;
  SymbolSizeTypeTcc symbol_size = SymbolSizeTypeTcc::OneBit;
  std::vector<SymbolTypeTcc> symbol_list;  // at most 14 one-bit or 7 two-bit symbols
  bool operator==(const StatusVectorChunk&) const = default;
};

using PacketStatusChunk = std::variant<RunLengthChunk, StatusVectorChunk>;

// A receive delta in microseconds; on the wire a count of 250 us ticks, one unsigned byte
// (small) or two signed bytes (large).
struct RecvDelta {
  SymbolTypeTcc type_tcc_packet = SymbolTypeTcc::PacketReceivedSmallDelta;
  int64_t delta = 0;
  bool operator==(const RecvDelta&) const = default;
};

class TransportLayerCc final : public PacketBase<TransportLayerCc, PacketKind::TransportLayerCc> {
 public:
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  uint16_t base_sequence_number = 0;
  uint16_t packet_status_count = 0;
  uint32_t reference_time = 0;  // 24 bits, units of 64 ms
  uint8_t fb_pkt_count = 0;
  std::vector<PacketStatusChunk> packet_chunks;
  std::vector<RecvDelta> recv_deltas;

  static Result<TransportLayerCc> unmarshal(const util::Bytes& data);

  size_t raw_size() const override;
  Result<size_t> marshal_to(std::span<uint8_t> out) const override;
  std::string display() const override;
  std::string debug() const override;
  Header header() const override;
  std::vector<uint32_t> destination_ssrc() const override { return {media_ssrc}; }
  bool operator==(const TransportLayerCc&) const = default;
};

}  // namespace rtcp
