/*
 * Implements AEAD_AES_128_GCM protection for RTP and RTCP packets. create derives session keys and
 * salts from the master pair and hands them to from_session_keys, which keys four OpenSSL GCM
 * contexts once, one per packet kind and direction. After that, each packet call only supplies a
 * fresh 12-byte nonce. The nonce helpers build the IV from the SSRC, the rollover counter or SRTCP
 * index, and the sequence number, XORed with the salt. seal and open_sealed run one GCM pass with
 * the clear header as additional data, writing into the caller's vector, which the decrypt calls
 * empty when authentication fails.
 */
#include "srtp/src/cipher/cipher_aead_aes_gcm.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "srtp/src/key_derivation.hpp"
#include "util/src/byteorder.hpp"

namespace srtp {

namespace {

const char* kOpenFailure = "authentication failed";

// Nonce layout: two zero bytes, the SSRC in bytes 2-5, the ROC in 6-9 and the sequence number in
// 10-11, with all 12 bytes then XORed with the salt. For SSRC 0x11223344, ROC 1 and sequence 5,
// the block before the salt is 00 00 11 22 33 44 00 00 00 01 00 05.
void rtp_nonce(uint8_t* iv, uint32_t ssrc, uint32_t roc, uint16_t seq, const std::array<uint8_t, 12>& salt) {
  std::memset(iv, 0, 12);
  util::store_be32(iv + 2, ssrc);
  util::store_be32(iv + 6, roc);
  util::store_be16(iv + 10, seq);
  for (size_t i = 0; i < 12; ++i) iv[i] ^= salt[i];
}

// Same layout as the RTP nonce, except that bytes 6-7 stay zero and the index fills bytes 8-11.
// Its top bit is masked off, so the E flag does not enter the nonce.
void rtcp_nonce(uint8_t* iv, uint32_t ssrc, uint32_t index, const std::array<uint8_t, 12>& salt) {
  std::memset(iv, 0, 12);
  util::store_be32(iv + 2, ssrc);
  util::store_be32(iv + 8, index & 0x7FFFFFFF);
  for (size_t i = 0; i < 12; ++i) iv[i] ^= salt[i];
}

// Seals `len` bytes at `data` in place and writes the tag after them.
bool seal(EVP_CIPHER_CTX* c, const uint8_t* iv, std::span<const uint8_t> aad, uint8_t* data, size_t len) {
  int n = 0;
  // A null cipher and key keep the context's key and only load the new IV, so one keyed context
  // serves every packet.
  bool ok = EVP_EncryptInit_ex2(c, nullptr, nullptr, iv, nullptr) == 1;
  // With a null output buffer this update feeds additional data only.
  ok = ok && EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
  // An empty payload skips the update; the tag still covers the additional data.
  if (len != 0) ok = ok && EVP_EncryptUpdate(c, data, &n, data, static_cast<int>(len)) == 1;
  ok = ok && EVP_EncryptFinal_ex(c, data + len, &n) == 1;
  // The caller must leave kTagLength bytes free after the data; the tag is written there, right
  // after the ciphertext.
  return ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, CipherAeadAesGcm::kTagLength, data + len) == 1;
}

// Opens `len` bytes of ciphertext at `in` followed by the tag into `out`.
bool open_sealed(EVP_CIPHER_CTX* c, const uint8_t* iv, std::span<const uint8_t> aad, const uint8_t* in, size_t len,
          uint8_t* out) {
  uint8_t tag[CipherAeadAesGcm::kTagLength];
  // The tag is copied out first and set just before the final call, which is where GCM compares
  // it; a mismatch makes the final call fail. Plaintext is already in out by then, so callers
  // clear it on failure.
  std::memcpy(tag, in + len, sizeof tag);
  int n = 0;
  bool ok = EVP_DecryptInit_ex2(c, nullptr, nullptr, iv, nullptr) == 1;
  ok = ok && EVP_DecryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
  if (len != 0) ok = ok && EVP_DecryptUpdate(c, out, &n, in, static_cast<int>(len)) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, sizeof tag, tag) == 1;
  return ok && EVP_DecryptFinal_ex(c, out + len, &n) == 1;
}

// Returns a null context if keying or setting the 12-byte IV length fails; from_session_keys
// checks all four contexts.
detail::CipherCtx gcm_ctx(std::span<const uint8_t> key, bool enc) {
  auto c = detail::keyed_cipher(detail::aes_128_gcm(), key, enc);
  if (c && EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_AEAD_SET_IVLEN, CipherAeadAesGcm::kNonceLength, nullptr) != 1) {
    return nullptr;
  }
  return c;
}

}  // namespace

Result<std::unique_ptr<CipherAeadAesGcm>> CipherAeadAesGcm::create(std::span<const uint8_t> master_key,
                                                                  std::span<const uint8_t> master_salt) {
  // Both salts are derived at 16 bytes; from_session_keys keeps only the first 12.
  auto srtp_key = FL_TRY(derive_session_key(kLabelSrtpEncryption, master_key, master_salt, 16));
  auto srtcp_key = FL_TRY(derive_session_key(kLabelSrtcpEncryption, master_key, master_salt, 16));
  auto srtp_salt = FL_TRY(derive_session_key(kLabelSrtpSalt, master_key, master_salt, 16));
  auto srtcp_salt = FL_TRY(derive_session_key(kLabelSrtcpSalt, master_key, master_salt, 16));
  auto c = from_session_keys(srtp_key, srtp_salt, srtcp_key, srtcp_salt);
  // The local copies are wiped whether or not construction succeeded; the cipher keeps its own
  // keyed contexts and salts.
  for (auto* v : {&srtp_key, &srtcp_key, &srtp_salt, &srtcp_salt}) OPENSSL_cleanse(v->data(), v->size());
  return c;
}

Result<std::unique_ptr<CipherAeadAesGcm>> CipherAeadAesGcm::from_session_keys(std::span<const uint8_t> srtp_key,
                                                                             std::span<const uint8_t> srtp_salt,
                                                                             std::span<const uint8_t> srtcp_key,
                                                                             std::span<const uint8_t> srtcp_salt) {
  // The error reports the shorter of the two salts.
  if (srtp_salt.size() < kNonceLength || srtcp_salt.size() < kNonceLength) {
    return fail(Error::srtp_salt_length(kNonceLength, std::min(srtp_salt.size(), srtcp_salt.size())));
  }
  std::unique_ptr<CipherAeadAesGcm> c(new CipherAeadAesGcm());
  c->srtp_seal_ = gcm_ctx(srtp_key, true);
  c->srtp_open_ = gcm_ctx(srtp_key, false);
  c->srtcp_seal_ = gcm_ctx(srtcp_key, true);
  c->srtcp_open_ = gcm_ctx(srtcp_key, false);
  std::memcpy(c->srtp_salt_.data(), srtp_salt.data(), kNonceLength);
  std::memcpy(c->srtcp_salt_.data(), srtcp_salt.data(), kNonceLength);
  // All four contexts are checked together; on failure the partly built object is freed by its
  // unique_ptr.
  if (!c->srtp_seal_ || !c->srtp_open_ || !c->srtcp_seal_ || !c->srtcp_open_) {
    return fail(Error::other("aes: cipher set-up failed"));
  }
  return c;
}

Result<uint32_t> CipherAeadAesGcm::rtcp_index(std::span<const uint8_t> packet) const {
  // The shortest sealed SRTCP packet is 28 bytes: 8 clear bytes, the 16-byte tag of an empty
  // payload and the 4-byte trailer. The index is read here before authentication; decrypt_rtcp
  // then authenticates it as additional data.
  if (packet.size() < kRtcpClearLength + kTagLength + kRtcpIndexLength) {
    return fail(Error(Error::Kind::ErrFailedToVerifyAuthTag));
  }
  return util::load_be32(packet.data() + packet.size() - kRtcpIndexLength) & 0x7FFFFFFF;
}

Status CipherAeadAesGcm::encrypt_rtp(std::span<const uint8_t> plain, const RtpHeaderInfo& header, uint32_t roc,
                                     std::vector<uint8_t>& out) {
  const size_t n = plain.size();
  const size_t h = header.header_len;
  if (h > n) return fail(Error::srtp_too_small(n, h));
  // Example: a 172-byte packet with a 12-byte header gives a 188-byte output. Bytes 12-171 are
  // encrypted in place and bytes 172-187 hold the tag. The header is the additional data, so it is
  // authenticated but stays readable.
  out.resize(n + kTagLength);
  std::memcpy(out.data(), plain.data(), n);
  uint8_t iv[kNonceLength];
  rtp_nonce(iv, header.ssrc, roc, header.sequence_number, srtp_salt_);
  if (!seal(srtp_seal_.get(), iv, std::span<const uint8_t>(out.data(), h), out.data() + h, n - h)) {
    return fail(Error::aes_gcm("sealing failed"));
  }
  return {};
}

Status CipherAeadAesGcm::decrypt_rtp(std::span<const uint8_t> packet, const RtpHeaderInfo& header, uint32_t roc,
                                     std::vector<uint8_t>& out) {
  const size_t n = packet.size();
  const size_t h = header.header_len;
  // The header, then at least the tag.
  if (n < kTagLength || h > n - kTagLength) return fail(Error(Error::Kind::ErrFailedToVerifyAuthTag));
  // With n = 188 and h = 12, len is 160 ciphertext bytes and out holds 172 bytes.
  const size_t len = n - h - kTagLength;
  out.resize(n - kTagLength);
  // Only the header is copied; open_sealed writes the plaintext after it. The additional data is
  // read straight from packet.
  std::memcpy(out.data(), packet.data(), h);
  uint8_t iv[kNonceLength];
  rtp_nonce(iv, header.ssrc, roc, header.sequence_number, srtp_salt_);
  if (!open_sealed(srtp_open_.get(), iv, packet.first(h), packet.data() + h, len, out.data() + h)) {
    // Any partial plaintext from the failed open is dropped.
    out.clear();
    return fail(Error::aes_gcm(kOpenFailure));
  }
  return {};
}

Status CipherAeadAesGcm::encrypt_rtcp(std::span<const uint8_t> plain, uint32_t index, uint32_t ssrc,
                                      std::vector<uint8_t>& out) {
  const size_t n = plain.size();
  if (n < kRtcpClearLength) return fail(Error(Error::Kind::ErrTooShortRtcp));
  // Example: a 28-byte RTCP packet gives 48 bytes. Bytes 0-7 stay clear, bytes 8-27 are encrypted,
  // the tag is in 28-43 and the E flag with the index is in 44-47.
  out.resize(n + kTagLength + kRtcpIndexLength);
  std::memcpy(out.data(), plain.data(), n);
  // The additional data is the clear header word and sender SSRC, followed by the trailer word
  // with the E flag set. The trailer is therefore authenticated even though it is appended after
  // sealing.
  uint8_t aad[kRtcpClearLength + kRtcpIndexLength];
  std::memcpy(aad, plain.data(), kRtcpClearLength);
  util::store_be32(aad + kRtcpClearLength, index | 0x80000000u);
  uint8_t iv[kNonceLength];
  rtcp_nonce(iv, ssrc, index, srtcp_salt_);
  if (!seal(srtcp_seal_.get(), iv, aad, out.data() + kRtcpClearLength, n - kRtcpClearLength)) {
    return fail(Error::aes_gcm("sealing failed"));
  }
  // The trailer is copied from the additional data, so the word sent is exactly the one that was
  // authenticated.
  std::memcpy(out.data() + n + kTagLength, aad + kRtcpClearLength, kRtcpIndexLength);
  return {};
}

Status CipherAeadAesGcm::decrypt_rtcp(std::span<const uint8_t> packet, uint32_t index, uint32_t ssrc,
                                      std::vector<uint8_t>& out) {
  const size_t n = packet.size();
  if (n < kRtcpClearLength + kTagLength + kRtcpIndexLength) return fail(Error(Error::Kind::ErrFailedToVerifyAuthTag));
  // For a 48-byte packet, len is 20 and out gets 28 bytes.
  const size_t len = n - kRtcpClearLength - kTagLength - kRtcpIndexLength;
  // The additional data always carries the E flag set: an unencrypted packet does not open.
  uint8_t aad[kRtcpClearLength + kRtcpIndexLength];
  std::memcpy(aad, packet.data(), kRtcpClearLength);
  util::store_be32(aad + kRtcpClearLength, index | 0x80000000u);
  out.resize(kRtcpClearLength + len);
  std::memcpy(out.data(), packet.data(), kRtcpClearLength);
  uint8_t iv[kNonceLength];
  rtcp_nonce(iv, ssrc, index, srtcp_salt_);
  if (!open_sealed(srtcp_open_.get(), iv, aad, packet.data() + kRtcpClearLength, len, out.data() + kRtcpClearLength)) {
    out.clear();
    return fail(Error::aes_gcm(kOpenFailure));
  }
  return {};
}

}  // namespace srtp
