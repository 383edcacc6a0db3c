/*
 * Seals and opens DTLS records with AES-128-GCM or AES-128-CCM through OpenSSL. create builds one
 * keyed context per direction with keyed(). After that, each record only re-initializes its
 * context with a 12-byte nonce: the 4-byte fixed IV followed by the record's 8-byte epoch and
 * sequence number. Both directions authenticate the same 13-byte additional data from
 * additional_data(), so its field order must match the peer's. encrypt and decrypt wrap the _into
 * forms and return a fresh vector.
 */
#include "dtls/src/crypto/crypto_aead.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "util/src/byteorder.hpp"

namespace dtls {

namespace {

const char* kAeadFailure = "aead: record authentication failed";

// Two-stage set-up: the cipher is chosen first without a key, so the IV length (12) and, for CCM,
// the tag length can be set before the key, as OpenSSL's CCM needs. The second init installs the
// key; any failure yields a null context.
ossl::CipherCtx keyed(CryptoAead::Mode mode, size_t tag_len, std::span<const uint8_t> key, bool enc) {
  const EVP_CIPHER* cipher = mode == CryptoAead::Mode::Gcm ? ossl::aes_128_gcm() : ossl::aes_128_ccm();
  if (!cipher) return nullptr;
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  if (EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, enc ? 1 : 0, nullptr) != 1) return nullptr;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kAeadNonceLength), nullptr) != 1) {
    return nullptr;
  }
  if (mode == CryptoAead::Mode::Ccm &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_len), nullptr) != 1) {
    return nullptr;
  }
  if (EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), nullptr, enc ? 1 : 0, nullptr) != 1) return nullptr;
  return ctx;
}

// Layout of the 13 bytes: epoch and sequence number (8), content type, major and minor version,
// then the plaintext length as big-endian 16 bits.
void additional_data(uint8_t* ad, std::span<const uint8_t, 8> epoch_seq, uint8_t content_type, uint8_t major,
                     uint8_t minor, size_t len) {
  std::memcpy(ad, epoch_seq.data(), 8);
  ad[8] = content_type;
  ad[9] = major;
  ad[10] = minor;
  util::store_be16(ad + 11, static_cast<uint16_t>(len));
}

}  // namespace

Result<CryptoAead> CryptoAead::create(Mode mode, size_t tag_len, std::span<const uint8_t> local_key,
                                      std::span<const uint8_t> local_iv, std::span<const uint8_t> remote_key,
                                      std::span<const uint8_t> remote_iv) {
  // Only 16-byte AES-128 keys and 4-byte fixed IVs pass; tag_len is not checked here and comes
  // from CryptoGcm or CryptoCcm.
  if (local_key.size() != 16 || remote_key.size() != 16 || local_iv.size() != kFixedIvLength ||
      remote_iv.size() != kFixedIvLength) {
    return fail(Error::aes_invalid_length());
  }
  CryptoAead a;
  a.mode_ = mode;
  a.tag_len_ = tag_len;
  a.local_ = keyed(mode, tag_len, local_key, true);
  a.remote_ = keyed(mode, tag_len, remote_key, false);
  if (!a.local_ || !a.remote_) return fail(Error::other("aead: cipher set-up failed"));
  std::copy(local_iv.begin(), local_iv.end(), a.local_iv_.begin());
  std::copy(remote_iv.begin(), remote_iv.end(), a.remote_iv_.begin());
  return a;
}

Status CryptoAead::encrypt_into(const RecordLayerHeader& header, std::span<const uint8_t> raw,
                                std::vector<uint8_t>& out) const {
  if (raw.size() < kRecordLayerHeaderSize) return fail(Error::unexpected_eof());
  const size_t n = raw.size() - kRecordLayerHeaderSize;
  // Output is header, explicit nonce, ciphertext and tag; e.g. 100 content bytes under GCM give 13
  // + 8 + 100 + 16 = 137 bytes.
  out.resize(kRecordLayerHeaderSize + kRecordExplicitNonceLength + n + tag_len_);
  uint8_t* p = out.data();
  std::memcpy(p, raw.data(), kRecordLayerHeaderSize);
  // Explicit nonce: epoch and sequence number, never repeated under one key.
  uint8_t* explicit_nonce = p + kRecordLayerHeaderSize;
  util::store_be16(explicit_nonce, header.epoch);
  util::store_be48(explicit_nonce + 2, header.sequence_number & kMaxSequenceNumber);
  uint8_t nonce[kAeadNonceLength];
  std::memcpy(nonce, local_iv_.data(), kFixedIvLength);
  std::memcpy(nonce + kFixedIvLength, explicit_nonce, kRecordExplicitNonceLength);
  uint8_t ad[13];
  additional_data(ad, std::span<const uint8_t, 8>(explicit_nonce, 8), static_cast<uint8_t>(header.content_type),
                  header.version.major, header.version.minor, n);

  EVP_CIPHER_CTX* c = local_.get();
  int len = 0;
  uint8_t* ct = p + kRecordLayerHeaderSize + kRecordExplicitNonceLength;
  bool ok = EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce, nullptr) == 1;
  // CCM must be given the total plaintext length before any additional data; GCM needs no such
  // call.
  if (ok && mode_ == Mode::Ccm) ok = EVP_EncryptUpdate(c, nullptr, &len, nullptr, static_cast<int>(n)) == 1;
  ok = ok && EVP_EncryptUpdate(c, nullptr, &len, ad, sizeof ad) == 1;
  ok = ok && EVP_EncryptUpdate(c, ct, &len, raw.data() + kRecordLayerHeaderSize, static_cast<int>(n)) == 1;
  ok = ok && EVP_EncryptFinal_ex(c, ct + len, &len) == 1;
  // The tag is only available after the final call and is written directly after the n ciphertext
  // bytes.
  ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_len_), ct + n) == 1;
  if (!ok) return fail(Error::other("aead: sealing failed"));
  // Header bytes 11 and 12 hold the record length, rewritten to cover nonce, ciphertext and tag
  // (124 in the example above).
  util::store_be16(p + 11, static_cast<uint16_t>(out.size() - kRecordLayerHeaderSize));
  return {};
}

Status CryptoAead::decrypt_into(std::span<const uint8_t> in, std::vector<uint8_t>& out) const {
  auto h = RecordLayerHeader::unmarshal(in);
  if (!h) return fail(h.error());
  // Only the plaintext change-cipher-spec of epoch 0 passes unprotected.
  if (h->content_type == ContentType::ChangeCipherSpec && h->epoch == 0) {
    out.assign(in.begin(), in.end());
    return {};
  }
  // At least 22 bytes are needed: the 13-byte header, the 8-byte explicit nonce and one more byte.
  if (in.size() < kRecordLayerHeaderSize + kRecordExplicitNonceLength + 1) return fail(Error::Kind::ErrNotEnoughRoomForNonce);
  const size_t body = in.size() - kRecordLayerHeaderSize - kRecordExplicitNonceLength;
  if (body < tag_len_) return fail(Error::other(kAeadFailure));
  const size_t n = body - tag_len_;
  uint8_t nonce[kAeadNonceLength];
  std::memcpy(nonce, remote_iv_.data(), kFixedIvLength);
  std::memcpy(nonce + kFixedIvLength, in.data() + kRecordLayerHeaderSize, kRecordExplicitNonceLength);
  // The additional data is rebuilt from the received bytes. A type byte outside 20 to 23 becomes
  // 24, the major version is fixed at 0xfe, and the length is the plaintext length n, not the
  // received one.
  uint8_t ct_type = in[0] >= 20 && in[0] <= 23 ? in[0] : 24;
  uint8_t ad[13];
  additional_data(ad, std::span<const uint8_t, 8>(in.data() + 3, 8), ct_type, 0xfe, in[2], n);

  const uint8_t* ct = in.data() + kRecordLayerHeaderSize + kRecordExplicitNonceLength;
  uint8_t tag[16];
  std::memcpy(tag, ct + n, tag_len_);
  out.resize(kRecordLayerHeaderSize + n);
  std::memcpy(out.data(), in.data(), kRecordLayerHeaderSize);
  uint8_t* pt = out.data() + kRecordLayerHeaderSize;

  EVP_CIPHER_CTX* c = remote_.get();
  int len = 0;
  bool ok = EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce, nullptr) == 1;
  if (mode_ == Mode::Ccm) {
    ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_len_), tag) == 1;
    ok = ok && EVP_DecryptUpdate(c, nullptr, &len, nullptr, static_cast<int>(n)) == 1;
    ok = ok && EVP_DecryptUpdate(c, nullptr, &len, ad, sizeof ad) == 1;
    // CCM checks the tag inside this update.
    ok = ok && EVP_DecryptUpdate(c, pt, &len, ct, static_cast<int>(n)) == 1;
  } else {
    ok = ok && EVP_DecryptUpdate(c, nullptr, &len, ad, sizeof ad) == 1;
    ok = ok && EVP_DecryptUpdate(c, pt, &len, ct, static_cast<int>(n)) == 1;
    // For GCM the expected tag is set before the final call, which is where the comparison happens
    // and fails on a mismatch.
    ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_len_), tag) == 1;
    int fin = 0;
    ok = ok && EVP_DecryptFinal_ex(c, pt + len, &fin) == 1;
  }
  if (!ok) {
    // Clearing out keeps unauthenticated plaintext from reaching the caller.
    out.clear();
    return fail(Error::other(kAeadFailure));
  }
  return {};
}

Result<std::vector<uint8_t>> CryptoAead::encrypt(const RecordLayerHeader& header, std::span<const uint8_t> raw) const {
  std::vector<uint8_t> out;
  if (auto s = encrypt_into(header, raw, out); !s) return fail(s.error());
  return out;
}

Result<std::vector<uint8_t>> CryptoAead::decrypt(std::span<const uint8_t> in) const {
  std::vector<uint8_t> out;
  if (auto s = decrypt_into(in, out); !s) return fail(s.error());
  return out;
}

}  // namespace dtls
