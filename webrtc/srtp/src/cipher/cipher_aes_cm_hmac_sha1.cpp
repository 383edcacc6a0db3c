/*
 * Implements AES-128 counter-mode encryption with an HMAC-SHA1 tag cut to 10 bytes, for RTP and
 * RTCP. create derives six session values from the master pair and passes them to
 * from_session_keys. That stores the salts, keys the two HMACs and builds one counter-mode context
 * per packet kind. Each packet call builds a counter block and XORs the keystream over everything
 * after the clear header. Sending encrypts then tags; receiving verifies the tag before
 * decrypting. RTP tags also cover the rollover counter, which the packet does not carry.
 */
#include "srtp/src/cipher/cipher_aes_cm_hmac_sha1.hpp"

#include <openssl/crypto.h>

#include <cstring>

#include "srtp/src/key_derivation.hpp"
#include "util/src/byteorder.hpp"

namespace srtp {

namespace {

// The RFC 3711 section 4.1.1 counter block: SSRC in bytes 4-7, the 48-bit index in 8-13, the
// salt XORed over bytes 0-13, the block counter in 14-15.
void counter_block(uint8_t* iv, uint32_t ssrc, uint64_t index, const std::array<uint8_t, 14>& salt) {
  // Example: SSRC 0x11223344 and index 0x000100000005 give 00 00 00 00 11 22 33 44 00 01 00 00 00
  // 05 00 00. The salt is then XORed over the first 14 bytes, and the last two bytes start at zero
  // as the block counter.
  std::memset(iv, 0, 16);
  util::store_be32(iv + 4, ssrc);
  util::store_be48(iv + 8, index);
  for (size_t i = 0; i < salt.size(); ++i) iv[i] ^= salt[i];
}

}  // namespace

Result<std::unique_ptr<CipherAesCmHmacSha1>> CipherAesCmHmacSha1::create(std::span<const uint8_t> master_key,
                                                                        std::span<const uint8_t> master_salt) {
  const size_t sl = master_salt.size();
  // Salts are derived at the master salt's length, which is compared with kSaltLength only once
  // all six values exist.
  auto srtp_salt = FL_TRY(derive_session_key(kLabelSrtpSalt, master_key, master_salt, sl));
  auto srtcp_salt = FL_TRY(derive_session_key(kLabelSrtcpSalt, master_key, master_salt, sl));
  auto srtp_auth = FL_TRY(derive_session_key(kLabelSrtpAuthenticationTag, master_key, master_salt, kAuthKeyLength));
  auto srtcp_auth = FL_TRY(derive_session_key(kLabelSrtcpAuthenticationTag, master_key, master_salt, kAuthKeyLength));
  auto srtp_key = FL_TRY(derive_session_key(kLabelSrtpEncryption, master_key, master_salt, 16));
  auto srtcp_key = FL_TRY(derive_session_key(kLabelSrtcpEncryption, master_key, master_salt, 16));
  if (sl != kSaltLength) return fail(Error::srtp_salt_length(kSaltLength, sl));
  auto c = from_session_keys(srtp_key, srtp_salt, srtp_auth, srtcp_key, srtcp_salt, srtcp_auth);
  // The values are wiped whether or not construction succeeded.
  for (auto* v : {&srtp_salt, &srtcp_salt, &srtp_auth, &srtcp_auth, &srtp_key, &srtcp_key}) {
    OPENSSL_cleanse(v->data(), v->size());
  }
  return c;
}

Result<std::unique_ptr<CipherAesCmHmacSha1>> CipherAesCmHmacSha1::from_session_keys(
    std::span<const uint8_t> srtp_key, std::span<const uint8_t> srtp_salt, std::span<const uint8_t> srtp_auth,
    std::span<const uint8_t> srtcp_key, std::span<const uint8_t> srtcp_salt, std::span<const uint8_t> srtcp_auth) {
  if (srtp_salt.size() != kSaltLength || srtcp_salt.size() != kSaltLength) {
    return fail(Error::srtp_salt_length(kSaltLength, srtp_salt.size()));
  }
  std::unique_ptr<CipherAesCmHmacSha1> c(new CipherAesCmHmacSha1());
  std::memcpy(c->srtp_salt_.data(), srtp_salt.data(), kSaltLength);
  std::memcpy(c->srtcp_salt_.data(), srtcp_salt.data(), kSaltLength);
  c->srtp_auth_.set_key(srtp_auth);
  c->srtcp_auth_.set_key(srtcp_auth);
  // Both are encryption contexts: counter mode decrypts by applying the same keystream, so
  // apply_keystream serves both directions.
  c->srtp_ctr_ = detail::keyed_cipher(detail::aes_128_ctr(), srtp_key, true);
  c->srtcp_ctr_ = detail::keyed_cipher(detail::aes_128_ctr(), srtcp_key, true);
  if (!c->srtp_ctr_ || !c->srtcp_ctr_) return fail(Error::other("aes: cipher set-up failed"));
  return c;
}

bool CipherAesCmHmacSha1::apply_keystream(EVP_CIPHER_CTX* ctx, const uint8_t* iv, uint8_t* data, size_t len) {
  // A null cipher and key reload only the counter block into the keyed context, so each packet's
  // keystream starts at its own IV.
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, iv, nullptr) != 1) return false;
  int out_len = 0;
  // An empty body needs no update and counts as success.
  return len == 0 || EVP_EncryptUpdate(ctx, data, &out_len, data, static_cast<int>(len)) == 1;
}

Result<uint32_t> CipherAesCmHmacSha1::rtcp_index(std::span<const uint8_t> packet) const {
  // The trailer word sits just before the 10-byte tag, so 14 bytes is the least that can be read.
  // The index is masked to 31 bits, which drops the E flag.
  if (packet.size() < kTagLength + kRtcpIndexLength) {
    return fail(Error::srtcp_too_small(packet.size(), kTagLength + kRtcpIndexLength));
  }
  return util::load_be32(packet.data() + packet.size() - kTagLength - kRtcpIndexLength) & 0x7FFFFFFF;
}

Status CipherAesCmHmacSha1::encrypt_rtp(std::span<const uint8_t> plain, const RtpHeaderInfo& header, uint32_t roc,
                                        std::vector<uint8_t>& out) {
  const size_t n = plain.size();
  if (header.header_len > n) return fail(Error::srtp_too_small(n, header.header_len));
  // Example: 172 bytes with a 12-byte header give 182 bytes. The 160-byte payload is encrypted in
  // place and the tag is in 172-181.
  out.resize(n + kTagLength);
  std::memcpy(out.data(), plain.data(), n);
  uint8_t iv[16];
  // The 48-bit packet index is the ROC times 65536 plus the sequence number: ROC 1 and sequence 5
  // give 0x10005.
  counter_block(iv, header.ssrc, (uint64_t{roc} << 16) | header.sequence_number, srtp_salt_);
  if (!apply_keystream(srtp_ctr_.get(), iv, out.data() + header.header_len, n - header.header_len)) {
    return fail(Error::other("aes: encryption failed"));
  }
  uint8_t roc_be[4];
  util::store_be32(roc_be, roc);
  // The MAC covers the header and ciphertext, with the big-endian ROC as extra input.
  auto tag = srtp_auth_.mac(std::span<const uint8_t>(out.data(), n), roc_be);
  std::memcpy(out.data() + n, tag.data(), kTagLength);
  return {};
}

Status CipherAesCmHmacSha1::decrypt_rtp(std::span<const uint8_t> packet, const RtpHeaderInfo& header, uint32_t roc,
                                        std::vector<uint8_t>& out) {
  const size_t n = packet.size();
  if (n < kTagLength) return fail(Error::srtp_too_small(n, kTagLength));
  // The header must end before the tag begins.
  if (header.header_len > n - kTagLength) return fail(Error::srtp_too_small(n, header.header_len + kTagLength));
  const size_t body = n - kTagLength;
  uint8_t roc_be[4];
  util::store_be32(roc_be, roc);
  // The tag is checked before anything is decrypted. CRYPTO_memcmp takes the same time whichever
  // bytes differ.
  auto tag = srtp_auth_.mac(packet.first(body), roc_be);
  if (CRYPTO_memcmp(tag.data(), packet.data() + body, kTagLength) != 0) {
    return fail(Error(Error::Kind::RtpFailedToVerifyAuthTag));
  }
  // out is written only after the tag matches, so a rejected packet leaves out as it was.
  out.resize(body);
  std::memcpy(out.data(), packet.data(), body);
  uint8_t iv[16];
  counter_block(iv, header.ssrc, (uint64_t{roc} << 16) | header.sequence_number, srtp_salt_);
  if (!apply_keystream(srtp_ctr_.get(), iv, out.data() + header.header_len, body - header.header_len)) {
    out.clear();
    return fail(Error::other("aes: decryption failed"));
  }
  return {};
}

Status CipherAesCmHmacSha1::encrypt_rtcp(std::span<const uint8_t> plain, uint32_t index, uint32_t ssrc,
                                         std::vector<uint8_t>& out) {
  const size_t n = plain.size();
  if (n < kRtcpClearLength) return fail(Error(Error::Kind::ErrTooShortRtcp));
  // Example: 28 bytes give 42. The 20 bytes after the clear 8 are encrypted, the E flag and index
  // are in 28-31 and the tag is in 32-41.
  out.resize(n + kRtcpIndexLength + kTagLength);
  std::memcpy(out.data(), plain.data(), n);
  uint8_t iv[16];
  // For RTCP the 31-bit index alone is the counter block's packet index, with no ROC.
  counter_block(iv, ssrc, index, srtcp_salt_);
  if (!apply_keystream(srtcp_ctr_.get(), iv, out.data() + kRtcpClearLength, n - kRtcpClearLength)) {
    return fail(Error::other("aes: encryption failed"));
  }
  // The E flag is set on every packet sent, and the tag covers the header, the ciphertext and this
  // trailer word.
  util::store_be32(out.data() + n, index | 0x80000000u);
  auto tag = srtcp_auth_.mac(std::span<const uint8_t>(out.data(), n + kRtcpIndexLength), {});
  std::memcpy(out.data() + n + kRtcpIndexLength, tag.data(), kTagLength);
  return {};
}

Status CipherAesCmHmacSha1::decrypt_rtcp(std::span<const uint8_t> packet, uint32_t index, uint32_t ssrc,
                                         std::vector<uint8_t>& out) {
  const size_t n = packet.size();
  // The clear header word and sender SSRC, the E flag and index, and the tag.
  constexpr size_t kMin = kRtcpClearLength + kRtcpIndexLength + kTagLength;
  if (n < kTagLength + kRtcpIndexLength) return fail(Error::srtcp_too_small(n, kTagLength + kRtcpIndexLength));
  if (n < kMin) return fail(Error::srtcp_too_small(n, kMin));
  // For a 42-byte packet t is 28: header and payload, without trailer and tag.
  const size_t t = n - kTagLength - kRtcpIndexLength;
  // Authentication covers everything but the tag, including the trailer word with the E flag and
  // index.
  auto tag = srtcp_auth_.mac(packet.first(n - kTagLength), {});
  if (CRYPTO_memcmp(tag.data(), packet.data() + n - kTagLength, kTagLength) != 0) {
    return fail(Error(Error::Kind::RtcpFailedToVerifyAuthTag));
  }
  out.resize(t);
  std::memcpy(out.data(), packet.data(), t);
  // A clear E flag marks a payload sent unencrypted; once authenticated it is returned as it is.
  if ((packet[t] & 0x80) == 0) return {};
  uint8_t iv[16];
  counter_block(iv, ssrc, index, srtcp_salt_);
  if (!apply_keystream(srtcp_ctr_.get(), iv, out.data() + kRtcpClearLength, t - kRtcpClearLength)) {
    out.clear();
    return fail(Error::other("aes: decryption failed"));
  }
  return {};
}

}  // namespace srtp
