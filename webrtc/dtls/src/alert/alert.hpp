// DTLS alerts (RFC 5246 section 7.2, plus unknown_psk_identity of RFC 4279).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dtls/src/error.hpp"

namespace dtls {

// Codes other than 1 and 2 read as `Invalid`.
enum class AlertLevel : uint8_t { Warning = 1, Fatal = 2, Invalid = 0 };

// Known codes keep their wire value; any other code reads as `Invalid`.
enum class AlertDescription : uint8_t {
  CloseNotify = 0,
  UnexpectedMessage = 10,
  BadRecordMac = 20,
  DecryptionFailed = 21,
  RecordOverflow = 22,
  DecompressionFailure = 30,
  HandshakeFailure = 40,
  NoCertificate = 41,
  BadCertificate = 42,
  UnsupportedCertificate = 43,
  CertificateRevoked = 44,
  CertificateExpired = 45,
  CertificateUnknown = 46,
  IllegalParameter = 47,
  UnknownCa = 48,
  AccessDenied = 49,
  DecodeError = 50,
  DecryptError = 51,
  ExportRestriction = 60,
  ProtocolVersion = 70,
  InsufficientSecurity = 71,
  InternalError = 80,
  UserCanceled = 90,
  NoRenegotiation = 100,
  UnsupportedExtension = 110,
  UnknownPskIdentity = 115,
  Invalid = 255,
};

AlertLevel alert_level_from(uint8_t code);
AlertDescription alert_description_from(uint8_t code);
std::string to_string(AlertLevel level);
std::string to_string(AlertDescription description);

struct Alert {
  AlertLevel alert_level = AlertLevel::Invalid;
  AlertDescription alert_description = AlertDescription::Invalid;

  static constexpr size_t kSize = 2;
  size_t size() const { return kSize; }
  void marshal(std::vector<uint8_t>& out) const;
  static Result<Alert> unmarshal(std::span<const uint8_t> in);
  // "Alert " + level + ": " + description, e.g. "Alert LevelFatal: HandshakeFailure".
  std::string to_string() const;
  bool operator==(const Alert&) const = default;
};

}  // namespace dtls
