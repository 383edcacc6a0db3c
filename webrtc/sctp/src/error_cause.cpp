/*
 * Gives each error cause code a readable name and converts one error cause between wire bytes and
 * an ErrorCause. A cause on the wire is a 2-byte code and a 2-byte length, both big-endian,
 * followed by the cause's body. The unmarshal path checks the header before slicing out the body.
 * The marshal path writes the header back in front of the stored body.
 */
#include "sctp/src/error_cause.hpp"

#include <fmt/format.h>

#include "sctp/src/param/param.hpp"
#include "util/src/byteorder.hpp"

namespace sctp {

std::string error_cause_code_name(ErrorCauseCode c) {
  switch (c) {
    case ErrorCauseCode::InvalidStreamIdentifier: return "Invalid Stream Identifier";
    case ErrorCauseCode::MissingMandatoryParameter: return "Missing Mandatory Parameter";
    case ErrorCauseCode::StaleCookieError: return "Stale Cookie Error";
    case ErrorCauseCode::OutOfResource: return "Out Of Resource";
    case ErrorCauseCode::UnresolvableIp: return "Unresolvable IP";
    case ErrorCauseCode::UnrecognizedChunkType: return "Unrecognized Chunk Type";
    case ErrorCauseCode::InvalidMandatoryParameter: return "Invalid Mandatory Parameter";
    case ErrorCauseCode::UnrecognizedParameters: return "Unrecognized Parameters";
    case ErrorCauseCode::NoUserData: return "No User Data";
    case ErrorCauseCode::CookieReceivedWhileShuttingDown: return "Cookie Received While Shutting Down";
    case ErrorCauseCode::RestartOfAnAssociationWithNewAddresses: return "Restart Of An Association With New Addresses";
    case ErrorCauseCode::UserInitiatedAbort: return "User Initiated Abort";
    case ErrorCauseCode::ProtocolViolation: return "Protocol Violation";
  }
  // Reached for any code outside the named ones: for example, code 14 yields "Unknown CauseCode:
  // 14".
  return fmt::format("Unknown CauseCode: {}", static_cast<uint16_t>(c));
}

Result<ErrorCause> ErrorCause::unmarshal(const util::Bytes& raw) {
  if (raw.size() < 4) return std::unexpected(Error::Kind::ErrErrorCauseTooSmall);
  uint16_t code = util::load_be16(raw.data());
  uint16_t len = util::load_be16(raw.data() + 2);
  // The length field counts the 4-byte header, so a value below 4 is malformed. Bytes past the
  // declared length are ignored, such as padding or a following cause.
  if (len < 4 || raw.size() < len) return std::unexpected(Error::Kind::ErrErrorCauseTooSmall);
  return ErrorCause{static_cast<ErrorCauseCode>(code), raw.slice(4, len - 4)};
}

void ErrorCause::marshal_to(std::vector<uint8_t>& buf) const {
  util::Writer w(buf);
  w.u16(static_cast<uint16_t>(code));
  // Puts back the header length that unmarshal removed: a 2-byte body is written with length 6.
  w.u16(static_cast<uint16_t>(raw.size() + 4));
  w.bytes(raw);
}

util::Bytes ErrorCause::marshal() const {
  std::vector<uint8_t> buf;
  // length() is exactly the size marshal_to writes, so the buffer is allocated once.
  buf.reserve(length());
  marshal_to(buf);
  return util::Bytes(std::move(buf));
}

std::string ErrorCause::debug() const {
  return fmt::format("ErrorCause {{ code: ErrorCauseCode({}), raw: {} }}", static_cast<uint16_t>(code), bytes_literal(raw));
}

}  // namespace sctp
