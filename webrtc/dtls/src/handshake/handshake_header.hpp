// The 12-byte DTLS handshake header (RFC 6347 section 4.2.2) and the handshake type codes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dtls/src/error.hpp"

namespace dtls {

// Codes outside the table read as `Invalid`.
enum class HandshakeType : uint8_t {
  HelloRequest = 0,
  ClientHello = 1,
  ServerHello = 2,
  HelloVerifyRequest = 3,
  Certificate = 11,
  ServerKeyExchange = 12,
  CertificateRequest = 13,
  ServerHelloDone = 14,
  CertificateVerify = 15,
  ClientKeyExchange = 16,
  Finished = 20,
  Invalid = 255,
};
HandshakeType handshake_type_from(uint8_t code);
const char* to_string(HandshakeType t);

inline constexpr size_t kHandshakeHeaderLength = 12;

struct HandshakeHeader {
  HandshakeType handshake_type = HandshakeType::Invalid;
  uint32_t length = 0;  // 24 bits on the wire: size of the whole body
  uint16_t message_sequence = 0;
  uint32_t fragment_offset = 0;  // 24 bits on the wire
  uint32_t fragment_length = 0;  // 24 bits on the wire

  // Appends the 12 header bytes (24-bit fields keep their low 24 bits).
  void marshal(std::vector<uint8_t>& out) const;
  // Reads the 12 header bytes; a short input is the end-of-input Io error.
  static Result<HandshakeHeader> unmarshal(std::span<const uint8_t> in);

  bool operator==(const HandshakeHeader&) const = default;
};

}  // namespace dtls
