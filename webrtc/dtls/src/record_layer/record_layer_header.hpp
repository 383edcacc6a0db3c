// The 13-byte DTLS 1.2 record header (RFC 6347 section 4.1).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dtls/src/error.hpp"

namespace dtls {

// The record content type. Codes outside 20..23 read as `Invalid`, which is never written.
enum class ContentType : uint8_t {
  ChangeCipherSpec = 20,
  Alert = 21,
  Handshake = 22,
  ApplicationData = 23,
  Invalid = 0,
};
ContentType content_type_from(uint8_t code);

struct ProtocolVersion {
  uint8_t major = 0;
  uint8_t minor = 0;
  bool operator==(const ProtocolVersion&) const = default;
};
inline constexpr ProtocolVersion kProtocolVersion1_2{0xfe, 0xfd};
inline constexpr ProtocolVersion kProtocolVersion1_0{0xfe, 0xff};

inline constexpr size_t kRecordLayerHeaderSize = 13;
inline constexpr uint64_t kMaxSequenceNumber = 0x0000FFFFFFFFFFFFull;

struct RecordLayerHeader {
  ContentType content_type = ContentType::Invalid;
  ProtocolVersion version = kProtocolVersion1_2;
  uint16_t epoch = 0;
  uint64_t sequence_number = 0;  // 48 bits on the wire
  uint16_t length = 0;           // content bytes after the header

  // Appends the 13 header bytes; ErrSequenceNumberOverflow (nothing written) above 2^48 - 1.
  Status marshal(std::vector<uint8_t>& out) const;
  // Writes the 13 header bytes into `out` (at least 13 bytes), without allocating.
  Status marshal_into(std::span<uint8_t> out) const;
  // Reads a header from the first 13 bytes of `in`. A version other than DTLS 1.2 or 1.0 is
  // ErrUnsupportedProtocolVersion; a short input the end-of-input Io error.
  static Result<RecordLayerHeader> unmarshal(std::span<const uint8_t> in);

  bool operator==(const RecordLayerHeader&) const = default;
};

}  // namespace dtls
