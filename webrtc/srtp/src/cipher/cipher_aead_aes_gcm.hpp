// AEAD_AES_128_GCM for SRTP and SRTCP (RFC 7714).
#pragma once

#include <array>
#include <memory>

#include "srtp/src/cipher/cipher.hpp"
#include "srtp/src/detail/ossl.hpp"

namespace srtp {

class CipherAeadAesGcm final : public Cipher {
 public:
  static constexpr size_t kTagLength = 16;
  static constexpr size_t kNonceLength = 12;

  // Derives the session keys and salts from the master key (16 bytes) and salt (12 bytes).
  static Result<std::unique_ptr<CipherAeadAesGcm>> create(std::span<const uint8_t> master_key,
                                                           std::span<const uint8_t> master_salt);
  // From session keys (16 bytes) and salts (at least 12 bytes; the first 12 are used) as they are.
  static Result<std::unique_ptr<CipherAeadAesGcm>> from_session_keys(std::span<const uint8_t> srtp_key,
                                                                      std::span<const uint8_t> srtp_salt,
                                                                      std::span<const uint8_t> srtcp_key,
                                                                      std::span<const uint8_t> srtcp_salt);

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
  CipherAeadAesGcm() = default;

  // One keyed context per kind and direction, built once.
  detail::CipherCtx srtp_seal_;
  detail::CipherCtx srtp_open_;
  detail::CipherCtx srtcp_seal_;
  detail::CipherCtx srtcp_open_;
  std::array<uint8_t, kNonceLength> srtp_salt_{};
  std::array<uint8_t, kNonceLength> srtcp_salt_{};
};

}  // namespace srtp
