// Data-channel establishment messages (DATA_CHANNEL_OPEN and DATA_CHANNEL_ACK, RFC 8832).
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "data/src/error.hpp"
#include "sctp/src/stream/stream.hpp"
#include "util/src/byteorder.hpp"
#include "util/src/bytes.hpp"

namespace data {

enum class ChannelType : uint8_t {
  Reliable,
  ReliableUnordered,
  PartialReliableRexmit,
  PartialReliableRexmitUnordered,
  PartialReliableTimed,
  PartialReliableTimedUnordered,
};

uint8_t channel_type_wire(ChannelType t);
std::optional<ChannelType> channel_type_from_wire(uint8_t b);
// The stream settings a channel type stands for.
bool channel_type_unordered(ChannelType t);
sctp::ReliabilityType channel_type_reliability(ChannelType t);

constexpr uint8_t kMessageTypeAck = 0x02;
constexpr uint8_t kMessageTypeOpen = 0x03;
constexpr size_t kOpenFixedLength = 12;

struct DataChannelAck {
  bool operator==(const DataChannelAck&) const = default;
};

struct DataChannelOpen {
  ChannelType channel_type = ChannelType::Reliable;
  uint16_t priority = 0;
  uint32_t reliability_parameter = 0;
  std::vector<uint8_t> label;
  std::vector<uint8_t> protocol;
  bool operator==(const DataChannelOpen&) const = default;
};

struct DcepMessage {
  std::variant<DataChannelAck, DataChannelOpen> value;

  size_t marshal_size() const;
  // The encoded message, exactly marshal_size() bytes.
  util::Result<util::Bytes> marshal() const;
  // Reads one message from the reader's position and moves it past the bytes consumed; a
  // failure is a data::Error boxed in util::Error's Std.
  static util::Result<DcepMessage> unmarshal(util::Reader& r);

  bool operator==(const DcepMessage&) const = default;
};

}  // namespace data
