// The RTP data packet (RFC 3550 section 5.1) with RFC 8285 header extensions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rtp/src/error.hpp"
#include "util/src/bytes.hpp"

namespace rtp {

inline constexpr uint16_t kOneByteProfile = 0xBEDE;
inline constexpr uint16_t kTwoByteProfile = 0x1000;
inline constexpr size_t kFixedHeaderSize = 12;

// One element of the extension block. Elements of a raw block (any profile but the two of
// RFC 8285) are a single element with ID 0 holding the whole block.
struct Extension {
  uint8_t id = 0;
  util::Bytes payload;
  bool operator==(const Extension&) const = default;
};

struct Header {
  uint8_t version = 2;
  bool padding = false;
  bool extension = false;
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::vector<uint32_t> csrc;
  uint16_t extension_profile = 0;
  std::vector<Extension> extensions;
  // Padding bytes met between and after the elements of a one- or two-byte block.
  size_t extensions_padding = 0;

  // Reads the header from the front of `data`; `consumed` becomes the offset of the first
  // payload byte. Extension payloads are slices of `data`.
  static Result<Header> unmarshal(const util::Bytes& data, size_t& consumed);
  // The same from a plain view; the extension payloads are copied out of it (one allocation).
  static Result<Header> unmarshal(std::span<const uint8_t> data, size_t& consumed);

  // Bytes the header occupies when written; for a header read from the wire, the bytes read.
  size_t marshal_size() const;
  Result<size_t> marshal_to(std::span<uint8_t> out) const;
  Result<util::Bytes> marshal() const;

  // The payload of the first element with this ID (none when the X bit is clear).
  std::optional<util::Bytes> get_extension(uint8_t id) const;

  bool operator==(const Header&) const = default;

 private:
  size_t extension_length() const;
  Result<void> check_elements() const;
};

struct Packet {
  Header header;
  // The payload without padding; a slice of the bytes it was read from.
  util::Bytes payload;

  static Result<Packet> unmarshal(const util::Bytes& data);

  size_t marshal_size() const;
  Result<size_t> marshal_to(std::span<uint8_t> out) const;
  Result<util::Bytes> marshal() const;

  bool operator==(const Packet&) const = default;
};

}  // namespace rtp
