// Source description and goodbye packets (RFC 3550 sections 6.5 and 6.6).
#pragma once

#include <cstdint>
#include <vector>

#include "rtcp/src/packet.hpp"

namespace rtcp {

// Values are cast straight from the wire type byte, so an SdesType can hold numbers the enum does
// not name.
enum class SdesType : uint8_t {
  SdesEnd = 0,
  SdesCname = 1,
  SdesName = 2,
  SdesEmail = 3,
  SdesPhone = 4,
  SdesLocation = 5,
  SdesTool = 6,
  SdesNote = 7,
  SdesPrivate = 8,
  // Later item types (MID 12, RID 13, ...) keep their wire value.
};

// marshal_to refuses the default SdesEnd type and texts over 255 bytes, so a type must be set
// before writing.
struct SourceDescriptionItem {
  SdesType sdes_type = SdesType::SdesEnd;
  util::Bytes text;
  bool operator==(const SourceDescriptionItem&) const = default;
};

struct SourceDescriptionChunk {
  uint32_t source = 0;
  std::vector<SourceDescriptionItem> items;
  bool operator==(const SourceDescriptionChunk&) const = default;
  // The chunk's size with its end byte and padding.
  size_t marshal_size() const;
};

// marshal_to refuses 32 or more chunks, and unmarshal requires the header count to equal the
// number of chunks found.
class SourceDescription final : public PacketBase<SourceDescription, PacketKind::SourceDescription> {
 public:
  std::vector<SourceDescriptionChunk> chunks;

  static Result<SourceDescription> unmarshal(const util::Bytes& data);

  size_t raw_size() const override;
  Result<size_t> marshal_to(std::span<uint8_t> out) const override;
  std::string display() const override;
  std::string debug() const override;
  Header header() const override;
  std::vector<uint32_t> destination_ssrc() const override;
  bool operator==(const SourceDescription&) const = default;
};

class Goodbye final : public PacketBase<Goodbye, PacketKind::Goodbye> {
 public:
  std::vector<uint32_t> sources;
  util::Bytes reason;

  static Result<Goodbye> unmarshal(const util::Bytes& data);

  // The 1 counts the reason's length byte, which is written even when the reason is empty.
  size_t raw_size() const override { return 4 + 4 * sources.size() + 1 + reason.size(); }
  Result<size_t> marshal_to(std::span<uint8_t> out) const override;
  std::string display() const override;
  std::string debug() const override;
  Header header() const override;
  // Returns the listed sources in order, duplicates included.
  std::vector<uint32_t> destination_ssrc() const override { return sources; }
  bool operator==(const Goodbye&) const = default;
};

}  // namespace rtcp
