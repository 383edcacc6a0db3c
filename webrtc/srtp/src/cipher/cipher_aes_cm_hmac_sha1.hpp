// AES-128 counter mode with an HMAC-SHA1 tag cut to 80 bits (RFC 3711).
#pragma once

#include <array>
#include <memory>

#include "srtp/src/cipher/cipher.hpp"
#include "srtp/src/detail/ossl.hpp"

namespace srtp {

class CipherAesCmHmacSha1 final : public Cipher {
 public:
  static constexpr size_t kTagLength = 10;
  static constexpr size_t kSaltLength = 14;
  static constexpr size_t kAuthKeyLength = 20;

  // Derives the six session keys from the master key (16 bytes) and salt (14 bytes).
  static Result<std::unique_ptr<CipherAesCmHmacSha1>> create(std::span<const uint8_t> master_key,
                                                              std::span<const uint8_t> master_salt);
  // From session keys (16 bytes), salts (14 bytes) and authentication keys (20 bytes) as they are.
  static Result<std::unique_ptr<CipherAesCmHmacSha1>> from_session_keys(
      std::span<const uint8_t> srtp_key, std::span<const uint8_t> srtp_salt, std::span<const uint8_t> srtp_auth,
      std::span<const uint8_t> srtcp_key, std::span<const uint8_t> srtcp_salt, std::span<const uint8_t> srtcp_auth);

  size_t auth_tag_len() const override { return kTagLength; }
  Result<uint32_t> rtcp_index(std::span<const uint8_t> packet) const override;
  Status encrypt_rtp(std::span<const uint8_t> plain, const RtpHeaderInfo& header, uint32_t roc,
                     std::vector<uint8_t>& out) override;
  Status decrypt_rtp(std::span<const uint8_t> packet, const RtpHeaderInfo& header, uint32_t roc,
                     std::vector<uint8_t>& out) override;
  Status encrypt_rtcp(std::span<const uint8_t> plain, uint32_t index, uint32_t ssrc,
                      std::vector<uint8_t>& out) override;
  Status decrypt_rtcp(std::span<const uint8_t> packet, uint32_t index, uint32_t ssrc,
                      std::vector<uint8_t>& out) override;

 private:
  CipherAesCmHmacSha1() = default;
  // XORs the keystream of `iv` onto `data` in place.
  bool apply_keystream(EVP_CIPHER_CTX* ctx, const uint8_t* iv, uint8_t* data, size_t len);

  detail::CipherCtx srtp_ctr_;
  detail::CipherCtx srtcp_ctr_;
  detail::HmacSha1 srtp_auth_;
  detail::HmacSha1 srtcp_auth_;
  std::array<uint8_t, kSaltLength> srtp_salt_{};
  std::array<uint8_t, kSaltLength> srtcp_salt_{};
};

}  // namespace srtp
