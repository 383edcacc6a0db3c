// OpenSSL handles with owners, and the algorithms fetched once per process.
#pragma once

#include <openssl/evp.h>

#include <memory>

namespace dtls::ossl {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Fetched on first use and kept for the life of the process.
const EVP_CIPHER* aes_128_gcm();
const EVP_CIPHER* aes_128_ccm();
const EVP_CIPHER* aes_256_cbc();
const EVP_MD* sha1();
const EVP_MD* sha256();
const EVP_MD* sha384();
const EVP_MD* sha512();
EVP_MAC* hmac();

// An HMAC context keyed with `key` for the digest `md_name` ("SHA1", "SHA256"); null on failure.
MacCtx hmac_ctx(const char* md_name, const uint8_t* key, size_t key_len);

}  // namespace dtls::ossl
