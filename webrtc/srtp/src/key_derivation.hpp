// Session-key derivation from the master key and salt (RFC 3711 section 4.3, AES-CM PRF, key
// derivation rate 0).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "srtp/src/error.hpp"

namespace srtp {

inline constexpr uint8_t kLabelSrtpEncryption = 0x00;
inline constexpr uint8_t kLabelSrtpAuthenticationTag = 0x01;
inline constexpr uint8_t kLabelSrtpSalt = 0x02;
inline constexpr uint8_t kLabelSrtcpEncryption = 0x03;
inline constexpr uint8_t kLabelSrtcpAuthenticationTag = 0x04;
inline constexpr uint8_t kLabelSrtcpSalt = 0x05;

// `n` bytes for `label` from a 16-byte master key and a master salt of at most 14 bytes.
Result<std::vector<uint8_t>> derive_session_key(uint8_t label, std::span<const uint8_t> master_key,
                                                std::span<const uint8_t> master_salt, size_t n);

}  // namespace srtp
