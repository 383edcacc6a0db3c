// The SRTP protection profiles, numbered as DTLS use_srtp announces them (RFC 5764, RFC 7714).
#pragma once

#include <cstddef>
#include <cstdint>

namespace srtp {

enum class ProtectionProfile : uint8_t {
  AesCmHmacSha1Tag80 = 1,
  AeadAesGcm128 = 7,
};

inline constexpr size_t kMasterKeyLength = 16;

inline constexpr size_t key_len(ProtectionProfile) { return kMasterKeyLength; }
inline constexpr size_t salt_len(ProtectionProfile p) { return p == ProtectionProfile::AesCmHmacSha1Tag80 ? 14 : 12; }
inline constexpr size_t auth_tag_len(ProtectionProfile p) {
  return p == ProtectionProfile::AesCmHmacSha1Tag80 ? 10 : 16;
}

}  // namespace srtp
