// Hello extensions of ClientHello and ServerHello.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dtls/src/curve/named_curve.hpp"
#include "dtls/src/error.hpp"
#include "dtls/src/signature_hash_algorithm/signature_hash_algorithm.hpp"

namespace dtls {

// SRTP protection profiles (RFC 5764, RFC 7714); other codes read as `Unsupported`.
enum class SrtpProtectionProfile : uint16_t {
  Srtp_Aes128_Cm_Hmac_Sha1_80 = 0x0001,
  Srtp_Aes128_Cm_Hmac_Sha1_32 = 0x0002,
  Srtp_Aead_Aes_128_Gcm = 0x0007,
  Srtp_Aead_Aes_256_Gcm = 0x0008,
  Unsupported = 0,
};
SrtpProtectionProfile srtp_protection_profile_from(uint16_t code);

enum class ExtensionType : uint16_t {
  ServerName = 0,
  SupportedEllipticCurves = 10,
  SupportedPointFormats = 11,
  SupportedSignatureAlgorithms = 13,
  UseSrtp = 14,
  UseExtendedMasterSecret = 23,
  RenegotiationInfo = 65281,
};

struct ExtensionServerName {
  std::string server_name;
  bool operator==(const ExtensionServerName&) const = default;
};
struct ExtensionSupportedEllipticCurves {
  std::vector<NamedCurve> elliptic_curves;
  bool operator==(const ExtensionSupportedEllipticCurves&) const = default;
};
inline constexpr uint8_t kEllipticCurvePointFormatUncompressed = 0;
struct ExtensionSupportedPointFormats {
  std::vector<uint8_t> point_formats;
  bool operator==(const ExtensionSupportedPointFormats&) const = default;
};
struct ExtensionSupportedSignatureAlgorithms {
  std::vector<SignatureScheme> signature_hash_algorithms;
  bool operator==(const ExtensionSupportedSignatureAlgorithms&) const = default;
};
struct ExtensionUseSrtp {
  std::vector<SrtpProtectionProfile> protection_profiles;
  bool operator==(const ExtensionUseSrtp&) const = default;
};
struct ExtensionUseExtendedMasterSecret {
  bool supported = true;
  bool operator==(const ExtensionUseExtendedMasterSecret&) const = default;
};
struct ExtensionRenegotiationInfo {
  uint8_t renegotiated_connection = 0;
  bool operator==(const ExtensionRenegotiationInfo&) const = default;
};

class Extension {
 public:
  using Value = std::variant<ExtensionServerName, ExtensionSupportedEllipticCurves, ExtensionSupportedPointFormats,
                             ExtensionSupportedSignatureAlgorithms, ExtensionUseSrtp, ExtensionUseExtendedMasterSecret,
                             ExtensionRenegotiationInfo>;

  template <class T>
    requires(!std::same_as<std::decay_t<T>, Extension> && std::constructible_from<Value, T>)
  Extension(T&& v) : value_(std::forward<T>(v)) {}  // NOLINT: an extension of any kind converts

  const Value& value() const { return value_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value_);
  }
  ExtensionType extension_type() const;
  // The full wire size: 4 bytes of type and length plus the body.
  size_t size() const;
  void marshal(std::vector<uint8_t>& out) const;
  // Reads one extension from `in`, which ends where the extension's declared length ends.
  static Result<Extension> unmarshal(std::span<const uint8_t> in);
  bool operator==(const Extension&) const = default;

 private:
  Value value_;
};

// Walks an extension block: extensions that cannot be read are logged under `log_target` as
// "Unsupported Extension Type <b0> <b1>" and skipped by their declared length.
std::vector<Extension> unmarshal_extensions(std::span<const uint8_t> block, std::string_view log_target);
// Writes the 2-byte block length and the extensions.
void marshal_extensions(const std::vector<Extension>& extensions, std::vector<uint8_t>& out);
size_t extensions_size(const std::vector<Extension>& extensions);

}  // namespace dtls
