/*
 * Fetches each OpenSSL algorithm once, in a function-local static that C++ initializes exactly
 * once even under concurrent first calls, and gives every caller the same pointer without freeing
 * it. A failed fetch stays null for the life of the process.
 */
#include "dtls/src/crypto/ossl.hpp"

#include <openssl/core_names.h>
#include <openssl/params.h>

namespace dtls::ossl {

const EVP_CIPHER* aes_128_gcm() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  return c;
}
const EVP_CIPHER* aes_128_ccm() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-CCM", nullptr);
  return c;
}
const EVP_CIPHER* aes_256_cbc() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return c;
}
const EVP_MD* sha1() {
  static EVP_MD* m = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return m;
}
const EVP_MD* sha256() {
  static EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return m;
}
const EVP_MD* sha384() {
  static EVP_MD* m = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  return m;
}
const EVP_MD* sha512() {
  static EVP_MD* m = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  return m;
}
EVP_MAC* hmac() {
  static EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return m;
}

MacCtx hmac_ctx(const char* md_name, const uint8_t* key, size_t key_len) {
  if (!hmac()) return nullptr;
  MacCtx ctx(EVP_MAC_CTX_new(hmac()));
  if (!ctx) return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(md_name), 0),
      OSSL_PARAM_construct_end(),
  };
  static const uint8_t empty = 0;
  // A zero-length key is passed as a non-null pointer, since EVP_MAC_init treats a null key as no
  // key and would leave the context unkeyed.
  if (EVP_MAC_init(ctx.get(), key_len ? key : &empty, key_len, params) != 1) return nullptr;
  return ctx;
}

}  // namespace dtls::ossl
