// The TLS 1.2 pseudo-random function (P_SHA256) and what the handshake derives with it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "dtls/src/error.hpp"

namespace dtls {

// The hash of a suite's pseudo-random function: SHA-256 for every suite.
enum class CipherSuiteHash : uint8_t { Sha256 };

inline constexpr std::string_view kPrfMasterSecretLabel = "master secret";
inline constexpr std::string_view kPrfExtendedMasterSecretLabel = "extended master secret";
inline constexpr std::string_view kPrfKeyExpansionLabel = "key expansion";
inline constexpr std::string_view kPrfVerifyDataClientLabel = "client finished";
inline constexpr std::string_view kPrfVerifyDataServerLabel = "server finished";
inline constexpr size_t kMasterSecretLength = 48;
inline constexpr size_t kVerifyDataLength = 12;

struct EncryptionKeys {
  std::vector<uint8_t> master_secret;
  std::vector<uint8_t> client_mac_key;
  std::vector<uint8_t> server_mac_key;
  std::vector<uint8_t> client_write_key;
  std::vector<uint8_t> server_write_key;
  std::vector<uint8_t> client_write_iv;
  std::vector<uint8_t> server_write_iv;
};

// P_SHA256(secret, seed) cut to `length` bytes.
Result<std::vector<uint8_t>> prf_p_hash(std::span<const uint8_t> secret, std::span<const uint8_t> seed, size_t length,
                                        CipherSuiteHash h = CipherSuiteHash::Sha256);
Result<std::vector<uint8_t>> prf_master_secret(std::span<const uint8_t> pre_master_secret,
                                               std::span<const uint8_t> client_random,
                                               std::span<const uint8_t> server_random,
                                               CipherSuiteHash h = CipherSuiteHash::Sha256);
Result<std::vector<uint8_t>> prf_extended_master_secret(std::span<const uint8_t> pre_master_secret,
                                                        std::span<const uint8_t> session_hash,
                                                        CipherSuiteHash h = CipherSuiteHash::Sha256);
Result<EncryptionKeys> prf_encryption_keys(std::span<const uint8_t> master_secret,
                                           std::span<const uint8_t> client_random,
                                           std::span<const uint8_t> server_random, size_t mac_len, size_t key_len,
                                           size_t iv_len, CipherSuiteHash h = CipherSuiteHash::Sha256);
// PRF(master, label + SHA-256(handshake_bodies), 12).
Result<std::vector<uint8_t>> prf_verify_data(std::span<const uint8_t> master_secret,
                                             std::span<const uint8_t> handshake_bodies, std::string_view label,
                                             CipherSuiteHash h = CipherSuiteHash::Sha256);
// The plain-PSK pre-master secret (RFC 4279 section 2): N, N zero bytes, N, the key. A key of
// 65536 bytes or more does not fit the 16-bit lengths and is refused.
Result<std::vector<uint8_t>> prf_psk_pre_master_secret(std::span<const uint8_t> psk);

// SHA-256 of the bytes (the session hash and transcript digest helper).
std::vector<uint8_t> sha256(std::span<const uint8_t> data);

}  // namespace dtls
