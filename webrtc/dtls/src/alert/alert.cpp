/*
 * Converts DTLS alert bytes to and from the Alert struct and names levels and descriptions for
 * logs. Decoding never rejects an unknown code: unmarshal checks only the length, and the two
 * *_from helpers turn any unlisted byte into Invalid, so callers must test for Invalid themselves.
 */
#include "dtls/src/alert/alert.hpp"

namespace dtls {

// Only 1 and 2 are known levels; every other byte, 0 included, yields Invalid, whose own value is
// 0.
AlertLevel alert_level_from(uint8_t code) {
  switch (code) {
    case 1: return AlertLevel::Warning;
    case 2: return AlertLevel::Fatal;
    default: return AlertLevel::Invalid;
  }
}

// The case list mirrors the enum's members, so a known code is cast unchanged. Any other byte,
// such as 7, becomes Invalid (255); a received 255 also reaches the default and reads as Invalid.
AlertDescription alert_description_from(uint8_t code) {
  switch (code) {
    case 0: case 10: case 20: case 21: case 22: case 30: case 40: case 41: case 42: case 43: case 44:
    case 45: case 46: case 47: case 48: case 49: case 50: case 51: case 60: case 70: case 71: case 80:
    case 90: case 100: case 110: case 115:
      return static_cast<AlertDescription>(code);
    default: return AlertDescription::Invalid;
  }
}

std::string to_string(AlertLevel level) {
  switch (level) {
    case AlertLevel::Warning: return "LevelWarning";
    case AlertLevel::Fatal: return "LevelFatal";
    default: return "Invalid alert level";
  }
}

std::string to_string(AlertDescription d) {
  using D = AlertDescription;
  switch (d) {
    case D::CloseNotify: return "CloseNotify";
    case D::UnexpectedMessage: return "UnexpectedMessage";
    case D::BadRecordMac: return "BadRecordMac";
    case D::DecryptionFailed: return "DecryptionFailed";
    case D::RecordOverflow: return "RecordOverflow";
    case D::DecompressionFailure: return "DecompressionFailure";
    case D::HandshakeFailure: return "HandshakeFailure";
    case D::NoCertificate: return "NoCertificate";
    case D::BadCertificate: return "BadCertificate";
    case D::UnsupportedCertificate: return "UnsupportedCertificate";
    case D::CertificateRevoked: return "CertificateRevoked";
    case D::CertificateExpired: return "CertificateExpired";
    case D::CertificateUnknown: return "CertificateUnknown";
    case D::IllegalParameter: return "IllegalParameter";
    case D::UnknownCa: return "UnknownCA";
    case D::AccessDenied: return "AccessDenied";
    case D::DecodeError: return "DecodeError";
    case D::DecryptError: return "DecryptError";
    case D::ExportRestriction: return "ExportRestriction";
    case D::ProtocolVersion: return "ProtocolVersion";
    case D::InsufficientSecurity: return "InsufficientSecurity";
    case D::InternalError: return "InternalError";
    case D::UserCanceled: return "UserCanceled";
    case D::NoRenegotiation: return "NoRenegotiation";
    case D::UnsupportedExtension: return "UnsupportedExtension";
    case D::UnknownPskIdentity: return "UnknownPskIdentity";
    default: return "Invalid alert description";
  }
}

// Appends the two bytes, level first, without clearing `out`. An Alert parsed from {3, 7} holds
// Invalid twice and marshals back as {0, 255}, not as the bytes it came from.
void Alert::marshal(std::vector<uint8_t>& out) const {
  out.push_back(static_cast<uint8_t>(alert_level));
  out.push_back(static_cast<uint8_t>(alert_description));
}

// Bytes after the first two are ignored. For example, {2, 40} gives Fatal, HandshakeFailure.
Result<Alert> Alert::unmarshal(std::span<const uint8_t> in) {
  if (in.size() < 2) return fail(Error::unexpected_eof());
  return Alert{alert_level_from(in[0]), alert_description_from(in[1])};
}

std::string Alert::to_string() const {
  return "Alert " + dtls::to_string(alert_level) + ": " + dtls::to_string(alert_description);
}

}  // namespace dtls
