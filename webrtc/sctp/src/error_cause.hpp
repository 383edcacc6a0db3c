// Error causes carried by ABORT and ERROR chunks.
#pragma once

#include <cstdint>
#include <string>

#include "sctp/src/error.hpp"
#include "util/src/bytes.hpp"

namespace sctp {

// Any 16-bit cause code; the RFC 4960 codes are named.
enum class ErrorCauseCode : uint16_t {
  InvalidStreamIdentifier = 1,
  MissingMandatoryParameter = 2,
  StaleCookieError = 3,
  OutOfResource = 4,
  UnresolvableIp = 5,
  UnrecognizedChunkType = 6,
  InvalidMandatoryParameter = 7,
  UnrecognizedParameters = 8,
  NoUserData = 9,
  CookieReceivedWhileShuttingDown = 10,
  RestartOfAnAssociationWithNewAddresses = 11,
  UserInitiatedAbort = 12,
  ProtocolViolation = 13,
};
std::string error_cause_code_name(ErrorCauseCode c);

struct ErrorCause {
  ErrorCauseCode code{};
  util::Bytes raw;  // the cause-specific information, without the 4-byte header

  // Reads one cause from raw's start; raw may extend past it.
  static Result<ErrorCause> unmarshal(const util::Bytes& raw);
  util::Bytes marshal() const;
  void marshal_to(std::vector<uint8_t>& buf) const;
  size_t length() const { return 4 + raw.size(); }
  std::string to_string() const { return error_cause_code_name(code); }
  std::string debug() const;
};

}  // namespace sctp
