/*
 * Converts the 12-byte DTLS handshake header to and from bytes, and maps raw type codes to the
 * enum and the enum to display names. `marshal` appends, in big-endian order at fixed offsets, the
 * type byte, the 24-bit body length, the 16-bit message sequence, the 24-bit fragment offset and
 * the 24-bit fragment length; `unmarshal` reads the same offsets back.
 */
#include "dtls/src/handshake/handshake_header.hpp"

#include "util/src/byteorder.hpp"

namespace dtls {

HandshakeType handshake_type_from(uint8_t code) {
  switch (code) {
    // Only these eleven codes pass through as themselves; a code such as 4 or 21 becomes Invalid,
    // so the raw byte is not kept.
    case 0: case 1: case 2: case 3: case 11: case 12: case 13: case 14: case 15: case 16: case 20:
      return static_cast<HandshakeType>(code);
    default: return HandshakeType::Invalid;
  }
}

const char* to_string(HandshakeType t) {
  switch (t) {
    case HandshakeType::HelloRequest: return "HelloRequest";
    case HandshakeType::ClientHello: return "ClientHello";
    case HandshakeType::ServerHello: return "ServerHello";
    case HandshakeType::HelloVerifyRequest: return "HelloVerifyRequest";
    case HandshakeType::Certificate: return "Certificate";
    case HandshakeType::ServerKeyExchange: return "ServerKeyExchange";
    case HandshakeType::CertificateRequest: return "CertificateRequest";
    case HandshakeType::ServerHelloDone: return "ServerHelloDone";
    case HandshakeType::CertificateVerify: return "CertificateVerify";
    case HandshakeType::ClientKeyExchange: return "ClientKeyExchange";
    case HandshakeType::Finished: return "Finished";
    default: return "Invalid";
  }
}

void HandshakeHeader::marshal(std::vector<uint8_t>& out) const {
  size_t at = out.size();
  // Growing first and writing through a pointer at the old end keeps whatever `out` already held;
  // the fields sit at offsets 0, 1, 4, 6 and 9, ending at byte 12.
  out.resize(at + kHandshakeHeaderLength);
  uint8_t* p = out.data() + at;
  p[0] = static_cast<uint8_t>(handshake_type);
  // The mask drops the top byte; for example, a length of 0x01000005 goes out as 0x000005.
  util::store_be24(p + 1, length & 0xFFFFFF);
  util::store_be16(p + 4, message_sequence);
  util::store_be24(p + 6, fragment_offset & 0xFFFFFF);
  util::store_be24(p + 9, fragment_length & 0xFFFFFF);
}

Result<HandshakeHeader> HandshakeHeader::unmarshal(std::span<const uint8_t> in) {
  // Only the first 12 bytes are read, so any bytes after them are left to the caller, and an
  // unknown type byte reads as Invalid rather than failing.
  if (in.size() < kHandshakeHeaderLength) return fail(Error::unexpected_eof());
  HandshakeHeader h;
  h.handshake_type = handshake_type_from(in[0]);
  h.length = util::load_be24(in.data() + 1);
  h.message_sequence = util::load_be16(in.data() + 4);
  h.fragment_offset = util::load_be24(in.data() + 6);
  h.fragment_length = util::load_be24(in.data() + 9);
  return h;
}

}  // namespace dtls
