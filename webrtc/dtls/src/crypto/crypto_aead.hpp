// AEAD record protection shared by AES-128-GCM (RFC 5288) and AES-128-CCM (RFC 6655, 7251).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "dtls/src/crypto/ossl.hpp"
#include "dtls/src/error.hpp"
#include "dtls/src/record_layer/record_layer_header.hpp"

namespace dtls {

inline constexpr size_t kRecordExplicitNonceLength = 8;
inline constexpr size_t kAeadNonceLength = 12;
inline constexpr size_t kFixedIvLength = 4;
inline constexpr size_t kGcmTagLength = 16;

// Keyed contexts for both directions, built once; each record only sets its nonce. The
// contexts are reused by every call, so one object serves one thread (the runtime's) at a time.
class CryptoAead {
 public:
  enum class Mode : uint8_t { Gcm, Ccm };

  static Result<CryptoAead> create(Mode mode, size_t tag_len, std::span<const uint8_t> local_key,
                                   std::span<const uint8_t> local_iv, std::span<const uint8_t> remote_key,
                                   std::span<const uint8_t> remote_iv);

  // Protects a marshalled plaintext record (13 header bytes + content) into `out` (replaced).
  // The explicit nonce is the record's epoch and 48-bit sequence number, unique per key.
  Status encrypt_into(const RecordLayerHeader& header, std::span<const uint8_t> raw, std::vector<uint8_t>& out) const;
  // Opens one received record into `out` (replaced): the 13 received header bytes, then the
  // plaintext. An epoch-0 change-cipher-spec record is returned unchanged.
  Status decrypt_into(std::span<const uint8_t> in, std::vector<uint8_t>& out) const;

  Result<std::vector<uint8_t>> encrypt(const RecordLayerHeader& header, std::span<const uint8_t> raw) const;
  Result<std::vector<uint8_t>> decrypt(std::span<const uint8_t> in) const;

  size_t tag_len() const { return tag_len_; }

 private:
  CryptoAead() = default;
  Mode mode_ = Mode::Gcm;
  size_t tag_len_ = kGcmTagLength;
  ossl::CipherCtx local_;
  ossl::CipherCtx remote_;
  std::array<uint8_t, kFixedIvLength> local_iv_{};
  std::array<uint8_t, kFixedIvLength> remote_iv_{};
};

// The record operations of a keyed AEAD, shared by the GCM and CCM suites.
class AeadRecordProtection {
 public:
  Status encrypt_into(const RecordLayerHeader& h, std::span<const uint8_t> raw, std::vector<uint8_t>& out) const {
    return aead_.encrypt_into(h, raw, out);
  }
  Status decrypt_into(std::span<const uint8_t> in, std::vector<uint8_t>& out) const { return aead_.decrypt_into(in, out); }
  Result<std::vector<uint8_t>> encrypt(const RecordLayerHeader& h, std::span<const uint8_t> raw) const {
    return aead_.encrypt(h, raw);
  }
  Result<std::vector<uint8_t>> decrypt(std::span<const uint8_t> in) const { return aead_.decrypt(in); }

 protected:
  explicit AeadRecordProtection(CryptoAead a) : aead_(std::move(a)) {}
  CryptoAead aead_;
};

// AES-128-GCM, 16-byte tag.
class CryptoGcm : public AeadRecordProtection {
 public:
  static Result<CryptoGcm> create(std::span<const uint8_t> local_key, std::span<const uint8_t> local_iv,
                                  std::span<const uint8_t> remote_key, std::span<const uint8_t> remote_iv) {
    auto a = CryptoAead::create(CryptoAead::Mode::Gcm, kGcmTagLength, local_key, local_iv, remote_key, remote_iv);
    if (!a) return fail(a.error());
    return CryptoGcm(std::move(*a));
  }

 private:
  explicit CryptoGcm(CryptoAead a) : AeadRecordProtection(std::move(a)) {}
};

enum class CryptoCcmTagLen : uint8_t { CryptoCcm8TagLength = 8, CryptoCcmTagLength = 16 };

// AES-128-CCM with a 16-byte or 8-byte tag.
class CryptoCcm : public AeadRecordProtection {
 public:
  static Result<CryptoCcm> create(CryptoCcmTagLen tag_len, std::span<const uint8_t> local_key,
                                  std::span<const uint8_t> local_iv, std::span<const uint8_t> remote_key,
                                  std::span<const uint8_t> remote_iv) {
    auto a = CryptoAead::create(CryptoAead::Mode::Ccm, static_cast<size_t>(tag_len), local_key, local_iv, remote_key,
                                remote_iv);
    if (!a) return fail(a.error());
    return CryptoCcm(std::move(*a));
  }

 private:
  explicit CryptoCcm(CryptoAead a) : AeadRecordProtection(std::move(a)) {}
};

}  // namespace dtls
