// AES-256-CBC with HMAC-SHA1, MAC-then-encrypt with an explicit IV (RFC 5246 6.2.3.2).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "dtls/src/crypto/ossl.hpp"
#include "dtls/src/error.hpp"
#include "dtls/src/record_layer/record_layer_header.hpp"

namespace dtls {

inline constexpr size_t kCbcBlockSize = 16;
inline constexpr size_t kCbcMacLength = 20;

// Keyed cipher and MAC contexts per direction, built once and reused by every record (one
// thread at a time).
class CryptoCbc {
 public:
  // Keys of 32 bytes (AES-256; another length is the `Aes` error) and 20-byte MAC keys.
  static Result<CryptoCbc> create(std::span<const uint8_t> local_key, std::span<const uint8_t> local_mac,
                                  std::span<const uint8_t> remote_key, std::span<const uint8_t> remote_mac);

  Status encrypt_into(const RecordLayerHeader& header, std::span<const uint8_t> raw, std::vector<uint8_t>& out) const;
  // Padding and MAC are both checked on every record before either verdict is given.
  Status decrypt_into(std::span<const uint8_t> in, std::vector<uint8_t>& out) const;
  Result<std::vector<uint8_t>> encrypt(const RecordLayerHeader& header, std::span<const uint8_t> raw) const;
  Result<std::vector<uint8_t>> decrypt(std::span<const uint8_t> in) const;

 private:
  CryptoCbc() = default;
  ossl::CipherCtx local_;
  ossl::CipherCtx remote_;
  ossl::MacCtx local_mac_;
  ossl::MacCtx remote_mac_;
  ossl::MdCtx scratch_;  // dummy SHA-1 work that evens out the MAC's cost over padding lengths
};

}  // namespace dtls
