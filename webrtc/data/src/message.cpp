/*
 * Maps channel types to their wire bytes and stream settings, and encodes and decodes the two
 * establishment messages. Encoding writes an open's fixed 12-byte header and then its label and
 * protocol. Decoding checks the remaining length before each group of reads, which is what makes
 * the unchecked dereferences after those checks hold.
 */
#include "data/src/message.hpp"

#include <fmt/format.h>

namespace data {

namespace {

struct TypeRow {
  ChannelType type;
  uint8_t wire;
  bool unordered;
  sctp::ReliabilityType reliability;
};
// Rows follow ChannelType's enumerator order because row() indexes by the enum value, so
// reordering either one breaks every lookup.
constexpr TypeRow kTypes[] = {
    {ChannelType::Reliable, 0x00, false, sctp::ReliabilityType::Reliable},
    {ChannelType::ReliableUnordered, 0x80, true, sctp::ReliabilityType::Reliable},
    {ChannelType::PartialReliableRexmit, 0x01, false, sctp::ReliabilityType::Rexmit},
    {ChannelType::PartialReliableRexmitUnordered, 0x81, true, sctp::ReliabilityType::Rexmit},
    {ChannelType::PartialReliableTimed, 0x02, false, sctp::ReliabilityType::Timed},
    {ChannelType::PartialReliableTimedUnordered, 0x82, true, sctp::ReliabilityType::Timed},
};
const TypeRow& row(ChannelType t) { return kTypes[static_cast<size_t>(t)]; }

// Wraps a data::Error into util::Error so that unmarshal can return util::Result.
util::Error boxed(Error e) { return util::Error::wrap(std::move(e)); }

}  // namespace

uint8_t channel_type_wire(ChannelType t) { return row(t).wire; }
bool channel_type_unordered(ChannelType t) { return row(t).unordered; }
sctp::ReliabilityType channel_type_reliability(ChannelType t) { return row(t).reliability; }

// A linear search; a byte in no row, such as 0x03, gives nullopt.
std::optional<ChannelType> channel_type_from_wire(uint8_t b) {
  for (const auto& r : kTypes)
    if (r.wire == b) return r.type;
  return std::nullopt;
}

// An open takes 12 plus its label and protocol lengths, so "data" and "raw" take 19 bytes; an ack
// takes 1.
size_t DcepMessage::marshal_size() const {
  if (const auto* open = std::get_if<DataChannelOpen>(&value))
    return kOpenFixedLength + open->label.size() + open->protocol.size();
  return 1;
}

util::Result<util::Bytes> DcepMessage::marshal() const {
  std::vector<uint8_t> out;
  out.reserve(marshal_size());
  util::Writer w(out);
  if (const auto* open = std::get_if<DataChannelOpen>(&value)) {
    w.u8(kMessageTypeOpen);
    w.u8(channel_type_wire(open->channel_type));
    w.u16(open->priority);
    w.u32(open->reliability_parameter);
    w.u16(static_cast<uint16_t>(open->label.size()));
    w.u16(static_cast<uint16_t>(open->protocol.size()));
    out.insert(out.end(), open->label.begin(), open->label.end());
    out.insert(out.end(), open->protocol.begin(), open->protocol.end());
  } else {
    w.u8(kMessageTypeAck);
  }
  // Compares the bytes produced with marshal_size(), so the two functions cannot drift apart
  // silently.
  if (out.size() != marshal_size())
    return std::unexpected(util::Error::other(fmt::format("marshal_to output size {}, but expect {}", out.size(), marshal_size())));
  return util::Bytes(std::move(out));
}

util::Result<DcepMessage> DcepMessage::unmarshal(util::Reader& r) {
  auto type = r.u8();
  // Empty input fails with expected 1 and actual 0.
  if (!type) return std::unexpected(boxed(Error::unexpected_end_of_buffer(1, 0)));
  // Bytes after an ack's type are ignored, so {0x02, 0xFF} decodes as an ack.
  if (*type == kMessageTypeAck) return DcepMessage{DataChannelAck{}};
  if (*type != kMessageTypeOpen) return std::unexpected(boxed(Error::invalid_message_type(*type)));
  // Eleven header bytes must follow the type; an 11-byte input leaves 10 and reports expected 11,
  // actual 10.
  if (r.remaining() < kOpenFixedLength - 1)
    return std::unexpected(boxed(Error::unexpected_end_of_buffer(kOpenFixedLength - 1, r.remaining())));
  const uint8_t wire = *r.u8();
  auto channel_type = channel_type_from_wire(wire);
  if (!channel_type) return std::unexpected(boxed(Error::invalid_channel_type(wire)));
  DataChannelOpen open;
  open.channel_type = *channel_type;
  open.priority = *r.u16();
  open.reliability_parameter = *r.u32();
  const size_t label_len = *r.u16();
  const size_t protocol_len = *r.u16();
  // For a label of 4 and a protocol of 3 with 6 bytes left, this reports expected 7 and actual 6.
  if (r.remaining() < label_len + protocol_len)
    return std::unexpected(boxed(Error::unexpected_end_of_buffer(label_len + protocol_len, r.remaining())));
  auto label = *r.bytes(label_len);
  auto protocol = *r.bytes(protocol_len);
  open.label.assign(label.begin(), label.end());
  open.protocol.assign(protocol.begin(), protocol.end());
  return DcepMessage{std::move(open)};
}

}  // namespace data
