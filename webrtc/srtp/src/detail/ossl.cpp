// The SHA-1 block API gives a hash state that is a plain value: copying the keyed state costs a
// memcpy, where the EVP_MAC and EVP_MD_CTX copies of OpenSSL 3.0 allocate on every packet.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "srtp/src/detail/ossl.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

namespace srtp::detail {

namespace {
const EVP_CIPHER* fetch(const char* name) {
  return EVP_CIPHER_fetch(nullptr, name, nullptr);
}
}  // namespace

const EVP_CIPHER* aes_128_ctr() {
  static const EVP_CIPHER* c = fetch("AES-128-CTR");
  return c;
}
const EVP_CIPHER* aes_128_ecb() {
  static const EVP_CIPHER* c = fetch("AES-128-ECB");
  return c;
}
const EVP_CIPHER* aes_128_gcm() {
  static const EVP_CIPHER* c = fetch("AES-128-GCM");
  return c;
}

CipherCtx keyed_cipher(const EVP_CIPHER* cipher, std::span<const uint8_t> key, bool enc) {
  if (!cipher || key.size() != static_cast<size_t>(EVP_CIPHER_get_key_length(cipher))) return nullptr;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return nullptr;
  if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), nullptr, enc ? 1 : 0, nullptr) != 1) return nullptr;
  return ctx;
}

struct HmacSha1::States {
  SHA_CTX inner;
  SHA_CTX outer;
};

void HmacSha1::Wipe::operator()(States* s) const {
  OPENSSL_cleanse(s, sizeof(States));
  delete s;
}

HmacSha1::HmacSha1() : s_(new States{}) {}
HmacSha1::~HmacSha1() = default;
HmacSha1::HmacSha1(HmacSha1&&) noexcept = default;
HmacSha1& HmacSha1::operator=(HmacSha1&&) noexcept = default;

void HmacSha1::set_key(std::span<const uint8_t> key) {
  uint8_t k[SHA_CBLOCK] = {};
  if (key.size() > SHA_CBLOCK) {
    SHA1(key.data(), key.size(), k);
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[SHA_CBLOCK];
  for (size_t i = 0; i < SHA_CBLOCK; ++i) pad[i] = k[i] ^ 0x36;
  SHA1_Init(&s_->inner);
  SHA1_Update(&s_->inner, pad, sizeof pad);
  for (size_t i = 0; i < SHA_CBLOCK; ++i) pad[i] = k[i] ^ 0x5c;
  SHA1_Init(&s_->outer);
  SHA1_Update(&s_->outer, pad, sizeof pad);
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
}

std::array<uint8_t, HmacSha1::kDigestLength> HmacSha1::mac(std::span<const uint8_t> a,
                                                           std::span<const uint8_t> b) const {
  std::array<uint8_t, kDigestLength> out{};
  SHA_CTX c = s_->inner;
  SHA1_Update(&c, a.data(), a.size());
  if (!b.empty()) SHA1_Update(&c, b.data(), b.size());
  uint8_t inner[SHA_DIGEST_LENGTH];
  SHA1_Final(inner, &c);
  c = s_->outer;
  SHA1_Update(&c, inner, sizeof inner);
  SHA1_Final(out.data(), &c);
  return out;
}

}  // namespace srtp::detail
