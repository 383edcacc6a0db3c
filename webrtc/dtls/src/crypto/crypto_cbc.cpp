/*
 * Protects DTLS records with AES-256-CBC and HMAC-SHA1 in MAC-then-encrypt order. create keys one
 * cipher and one HMAC context per direction. encrypt_into MACs the content with a 13-byte
 * pseudo-header, appends MAC and padding, and encrypts behind a random 16-byte IV. decrypt_into
 * decrypts, then checks padding and MAC with the branch-free helpers ct_eq and ct_le, and adds
 * dummy hashing on scratch_. As a result, neither the padding length nor which check failed shows
 * in the timing.
 */
#include "dtls/src/crypto/crypto_cbc.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "util/src/byteorder.hpp"
#include "util/src/rand.hpp"

namespace dtls {

namespace {

// Padding is turned off because the record code adds and strips its own, and every call passes a
// whole number of blocks.
ossl::CipherCtx keyed(std::span<const uint8_t> key, bool enc) {
  if (!ossl::aes_256_cbc()) return nullptr;
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  if (EVP_CipherInit_ex2(ctx.get(), ossl::aes_256_cbc(), key.data(), nullptr, enc ? 1 : 0, nullptr) != 1) return nullptr;
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  return ctx;
}

// HMAC-SHA1 over the 13-byte pseudo-header and the content, with the context's stored key.
bool mac(EVP_MAC_CTX* ctx, const uint8_t* ad, std::span<const uint8_t> content, uint8_t* dst) {
  size_t n = 0;
  return EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1 && EVP_MAC_update(ctx, ad, 13) == 1 &&
         EVP_MAC_update(ctx, content.data(), content.size()) == 1 && EVP_MAC_final(ctx, dst, &n, kCbcMacLength) == 1 &&
         n == kCbcMacLength;
}

// All-ones when a == b, else zero, without branches.
inline uint32_t ct_eq(uint32_t a, uint32_t b) {
  uint32_t x = a ^ b;
  // Example: equal inputs give x = 0, and 0 - 1 in 64 bits shifted right by 32 is 0xffffffff. Any
  // x from 1 up stays below 2^32 after subtracting 1, so the shift gives 0.
  return static_cast<uint32_t>((static_cast<uint64_t>(x) - 1) >> 32);
}
// All-ones when a <= b (both below 2^31).
inline uint32_t ct_le(uint32_t a, uint32_t b) { return static_cast<uint32_t>(static_cast<int32_t>(a - b - 1) >> 31); }

}  // namespace

Result<CryptoCbc> CryptoCbc::create(std::span<const uint8_t> local_key, std::span<const uint8_t> local_mac,
                                    std::span<const uint8_t> remote_key, std::span<const uint8_t> remote_mac) {
  if (local_key.size() != 32 || remote_key.size() != 32) return fail(Error::aes_invalid_length());
  CryptoCbc c;
  c.local_ = keyed(local_key, true);
  c.remote_ = keyed(remote_key, false);
  c.local_mac_ = ossl::hmac_ctx("SHA1", local_mac.data(), local_mac.size());
  c.remote_mac_ = ossl::hmac_ctx("SHA1", remote_mac.data(), remote_mac.size());
  c.scratch_.reset(EVP_MD_CTX_new());
  if (!c.local_ || !c.remote_ || !c.local_mac_ || !c.remote_mac_ || !c.scratch_) {
    return fail(Error::other("cbc: cipher set-up failed"));
  }
  return c;
}

Status CryptoCbc::encrypt_into(const RecordLayerHeader& header, std::span<const uint8_t> raw,
                               std::vector<uint8_t>& out) const {
  if (raw.size() < kRecordLayerHeaderSize) return fail(Error::unexpected_eof());
  const size_t n = raw.size() - kRecordLayerHeaderSize;
  // Example: 5 content bytes plus the 20-byte MAC is 25, so r = 9, pad = 7 bytes of value 6 and m
  // = 32, two blocks. When r is 0, a whole block of 16 bytes of value 15 is added.
  const size_t r = (n + kCbcMacLength) % kCbcBlockSize;
  const size_t pad = kCbcBlockSize - r;  // 1 to 16 bytes of value pad - 1
  const size_t m = n + kCbcMacLength + pad;
  out.resize(kRecordLayerHeaderSize + kCbcBlockSize + m);
  uint8_t* p = out.data();
  std::memcpy(p, raw.data(), kRecordLayerHeaderSize);
  uint8_t* iv = p + kRecordLayerHeaderSize;
  if (!util::random_bytes(std::span<uint8_t>(iv, kCbcBlockSize))) return fail(Error::other("random source failed"));
  uint8_t* plain = iv + kCbcBlockSize;  // encrypted in place
  std::memcpy(plain, raw.data() + kRecordLayerHeaderSize, n);
  uint8_t ad[13];
  util::store_be16(ad, header.epoch);
  util::store_be48(ad + 2, header.sequence_number & kMaxSequenceNumber);
  ad[8] = static_cast<uint8_t>(header.content_type);
  ad[9] = header.version.major;
  ad[10] = header.version.minor;
  util::store_be16(ad + 11, static_cast<uint16_t>(n));
  // The MAC covers only the content and is written right after it, so it is encrypted together
  // with the padding.
  if (!mac(local_mac_.get(), ad, {plain, n}, plain + n)) return fail(Error::other("cbc: mac failed"));
  std::memset(plain + n + kCbcMacLength, static_cast<int>(pad - 1), pad);
  int len = 0;
  EVP_CIPHER_CTX* c = local_.get();
  bool ok = EVP_EncryptInit_ex2(c, nullptr, nullptr, iv, nullptr) == 1 &&
            EVP_EncryptUpdate(c, plain, &len, plain, static_cast<int>(m)) == 1 && static_cast<size_t>(len) == m;
  if (!ok) return fail(Error::other("cbc: encryption failed"));
  util::store_be16(p + 11, static_cast<uint16_t>(out.size() - kRecordLayerHeaderSize));
  return {};
}

Status CryptoCbc::decrypt_into(std::span<const uint8_t> in, std::vector<uint8_t>& out) const {
  auto h = RecordLayerHeader::unmarshal(in);
  if (!h) return fail(h.error());
  if (h->content_type == ContentType::ChangeCipherSpec && h->epoch == 0) {
    out.assign(in.begin(), in.end());
    return {};
  }
  const size_t body = in.size() - kRecordLayerHeaderSize;
  if (body < kCbcBlockSize) return fail(Error::Kind::ErrInvalidPacketLength);
  const size_t m = body - kCbcBlockSize;
  // The smallest record holding a MAC and one padding byte is two blocks.
  if (m == 0 || m % kCbcBlockSize != 0 || m < kCbcMacLength + 1) return fail(Error::Kind::ErrInvalidPacketLength);
  const uint8_t* iv = in.data() + kRecordLayerHeaderSize;
  out.resize(kRecordLayerHeaderSize + m);
  std::memcpy(out.data(), in.data(), kRecordLayerHeaderSize);
  uint8_t* plain = out.data() + kRecordLayerHeaderSize;
  int len = 0;
  EVP_CIPHER_CTX* c = remote_.get();
  bool ok = EVP_DecryptInit_ex2(c, nullptr, nullptr, iv, nullptr) == 1 &&
            EVP_DecryptUpdate(c, plain, &len, iv + kCbcBlockSize, static_cast<int>(m)) == 1 &&
            static_cast<size_t>(len) == m;
  if (!ok) {
    out.clear();
    return fail(Error::other("cbc: decryption failed"));
  }

  // Padding check without data-dependent branches: p <= 15, the last p + 1 bytes equal p, and
  // room left for the MAC. A bad padding is treated as none, so the MAC is computed either way.
  const uint32_t p = plain[m - 1];
  // Example: m = 32 ending in seven bytes of 6 gives p = 6. Both 6 <= 15 and 6 + 1 + 20 <= 32
  // hold, and the last seven bytes all equal 6, so pad_len = 7 and content_len = 5.
  uint32_t good = ct_le(p, 15) & ct_le(p + 1 + kCbcMacLength, static_cast<uint32_t>(m));
  // All 16 tail bytes are visited whatever p is, so the loop time does not depend on it; m is at
  // least 32 here, so m - 1 - i stays in range.
  for (uint32_t i = 0; i < kCbcBlockSize; ++i) {
    uint32_t in_pad = ct_le(i, p);
    good &= ~in_pad | ct_eq(plain[m - 1 - i], p);
  }
  const uint32_t pad_len = (p + 1) & good;  // 0 when the padding is bad
  // With bad padding pad_len is 0 and content_len is m - 20, so the MAC below still runs over
  // in-range bytes.
  const size_t content_len = m - pad_len - kCbcMacLength;

  uint8_t ad[13];
  // Rebuilt from the received bytes: epoch and sequence from bytes 3 to 10, type forced into
  // 20..23 or 24, major fixed at 0xfe, minor from byte 2.
  std::memcpy(ad, in.data() + 3, 8);
  ad[8] = in[0] >= 20 && in[0] <= 23 ? in[0] : 24;
  ad[9] = 0xfe;
  ad[10] = in[2];
  util::store_be16(ad + 11, static_cast<uint16_t>(content_len));
  uint8_t expected[kCbcMacLength];
  if (!mac(remote_mac_.get(), ad, {plain, content_len}, expected)) {
    out.clear();
    return fail(Error::other("cbc: mac failed"));
  }
  // The MAC's inner hash takes one SHA-1 block more or less with the padding length; hash
  // the difference on a scratch context so the time does not tell the padding length.
  auto blocks = [](size_t len) { return (len + 8) / 64 + 1; };
  // Example: m = 64 with 16 padding bytes gives content_len = 28. The longest case needs
  // blocks(121) = 3 and this one blocks(105) = 2, so one extra 64-byte block is hashed.
  const size_t extra = blocks(64 + 13 + (m - kCbcMacLength)) - blocks(64 + 13 + content_len);
  static const uint8_t kZeros[64] = {};
  EVP_DigestInit_ex(scratch_.get(), ossl::sha1(), nullptr);
  for (size_t i = 0; i < extra; ++i) EVP_DigestUpdate(scratch_.get(), kZeros, sizeof kZeros);
  const bool mac_ok = CRYPTO_memcmp(expected, plain + content_len, kCbcMacLength) == 0;
  // Both verdicts exist before either is reported; bad padding is reported as
  // ErrInvalidPacketLength ahead of a MAC failure.
  if (!good) {
    out.clear();
    return fail(Error::Kind::ErrInvalidPacketLength);
  }
  if (!mac_ok) {
    out.clear();
    return fail(Error::Kind::ErrInvalidMac);
  }
  out.resize(kRecordLayerHeaderSize + content_len);
  return {};
}

Result<std::vector<uint8_t>> CryptoCbc::encrypt(const RecordLayerHeader& header, std::span<const uint8_t> raw) const {
  std::vector<uint8_t> out;
  if (auto s = encrypt_into(header, raw, out); !s) return fail(s.error());
  return out;
}

Result<std::vector<uint8_t>> CryptoCbc::decrypt(std::span<const uint8_t> in) const {
  std::vector<uint8_t> out;
  if (auto s = decrypt_into(in, out); !s) return fail(s.error());
  return out;
}

}  // namespace dtls
