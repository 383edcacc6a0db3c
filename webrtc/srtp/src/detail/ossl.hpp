// OpenSSL pieces of the SRTP ciphers: algorithms fetched once, owned contexts, and an HMAC-SHA1
// whose keyed inner and outer states are plain values copied for each packet.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "dtls/src/crypto/ossl.hpp"

namespace srtp::detail {

using CipherCtx = dtls::ossl::CipherCtx;

const EVP_CIPHER* aes_128_ctr();
const EVP_CIPHER* aes_128_ecb();
const EVP_CIPHER* aes_128_gcm();

// A context of `cipher` keyed once with `key` for encryption (enc) or decryption; null on failure.
CipherCtx keyed_cipher(const EVP_CIPHER* cipher, std::span<const uint8_t> key, bool enc);

// HMAC-SHA1 (RFC 2104) keyed once. Each computation starts from copies of the keyed states, so
// a packet costs only the hashing of its own bytes and allocates nothing.
class HmacSha1 {
 public:
  static constexpr size_t kDigestLength = 20;
  HmacSha1();
  ~HmacSha1();
  HmacSha1(HmacSha1&&) noexcept;
  HmacSha1& operator=(HmacSha1&&) noexcept;

  void set_key(std::span<const uint8_t> key);
  // HMAC over the concatenation of `a` and `b`.
  std::array<uint8_t, kDigestLength> mac(std::span<const uint8_t> a, std::span<const uint8_t> b) const;

 private:
  struct States;
  // Wipes the keyed states before freeing them.
  struct Wipe {
    void operator()(States* s) const;
  };
  std::unique_ptr<States, Wipe> s_;
};

}  // namespace srtp::detail
