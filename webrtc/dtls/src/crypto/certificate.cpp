/*
 * Builds the local DTLS identity with OpenSSL: private keys become CertificateKey values and
 * certificates become DER chains. Every key source (PKCS#8 bytes, a caller's EVP_PKEY, PEM text or
 * a fresh P-256 key) ends in CertificateKey::from_pkcs8. That way each key gets the same kind
 * check and keeps its PKCS#8 encoding; the non-DER sources reach it through from_pkey.
 * Certificate::from_pem loads the key before the chain, so a bad key fails before any certificate
 * is read.
 */
#include "dtls/src/crypto/certificate.hpp"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "dtls/src/crypto/ossl.hpp"

namespace dtls {

namespace {

// Takes the oldest queued OpenSSL error and clears the rest of the queue. Falls back to the given
// text when the queue is empty or OpenSSL has no reason string for the code.
std::string last_openssl_error(const char* fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  const char* r = ERR_reason_error_string(e);
  return r ? r : fallback;
}

Result<CertificateKeyKind> kind_of(EVP_PKEY* k) {
  switch (EVP_PKEY_get_base_id(k)) {
    case EVP_PKEY_ED25519: return CertificateKeyKind::Ed25519;
    case EVP_PKEY_RSA: return CertificateKeyKind::Rsa;
    case EVP_PKEY_EC: {
      char group[64] = {};
      size_t n = 0;
      // For EC keys only the group prime256v1 is accepted; other curves or a failed group lookup
      // give ErrInvalidPrivateKey.
      if (EVP_PKEY_get_group_name(k, group, sizeof group, &n) == 1 && std::string_view(group) == "prime256v1") {
        return CertificateKeyKind::EcdsaP256;
      }
      return fail(Error::Kind::ErrInvalidPrivateKey);
    }
    default: return fail(Error::Kind::ErrInvalidPrivateKey);
  }
}

std::vector<uint8_t> to_pkcs8(EVP_PKEY* k) {
  std::vector<uint8_t> out;
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k);
  if (!p8) return out;
  // Two-pass encoding: a null output pointer first returns the size, then the second call writes
  // into the buffer. An empty result means conversion failed.
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    unsigned char* p = out.data();
    i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
  }
  PKCS8_PRIV_KEY_INFO_free(p8);
  return out;
}

std::vector<uint8_t> to_der(X509* x) {
  std::vector<uint8_t> out;
  int n = i2d_X509(x, nullptr);
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    unsigned char* p = out.data();
    i2d_X509(x, &p);
  }
  return out;
}

Result<CertificateKey> from_pkey(EVP_PKEY* raw) {
  // Takes ownership of raw: the shared_ptr frees it on every return, after from_pkcs8 has parsed
  // the DER into a key of its own.
  std::shared_ptr<EVP_PKEY> k(raw, EVP_PKEY_free);
  auto der = to_pkcs8(raw);
  if (der.empty()) return fail(Error::Kind::ErrInvalidPrivateKey);
  return CertificateKey::from_pkcs8(der);
}

}  // namespace

Result<CertificateKey> CertificateKey::from_pkcs8(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  EVP_PKEY* raw = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()));
  if (!raw) {
    ERR_clear_error();
    return fail(Error::Kind::ErrInvalidPrivateKey);
  }
  std::shared_ptr<EVP_PKEY> k(raw, EVP_PKEY_free);
  auto kind = kind_of(raw);
  if (!kind) return fail(kind.error());
  CertificateKey key;
  key.kind_ = *kind;
  key.pkcs8_.assign(der.begin(), der.end());
  key.pkey_ = std::move(k);
  return key;
}

Result<CertificateKey> CertificateKey::from_key_pair(EVP_PKEY* key) {
  // The added reference is the one from_pkey releases, so the caller's own reference to key stays
  // valid.
  if (!key || EVP_PKEY_up_ref(key) != 1) return fail(Error::Kind::ErrInvalidPrivateKey);
  return from_pkey(key);
}

Result<CertificateKey> CertificateKey::from_pem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!k) return fail(Error::invalid_pem(last_openssl_error("no private key")));
  return from_pkey(k);
}

Result<Certificate> Certificate::generate_self_signed(std::span<const std::string> subject_alt_names,
                                                      std::chrono::seconds validity) {
  auto gen_fail = [](const char* what) { return fail(Error::certificate_generation(last_openssl_error(what))); };
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!pkey) return gen_fail("key generation failed");
  // key_owner frees pkey on every early return below; release() hands it to from_pkey only after
  // signing has succeeded.
  ossl::Pkey key_owner(pkey);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!x) return gen_fail("certificate allocation failed");
  X509_set_version(x.get(), X509_VERSION_3);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return gen_fail("random source failed");
  // Clearing the top bit keeps the DER integer within 16 bytes, with no leading zero byte needed.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  ASN1_INTEGER* sn = bn ? BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get())) : nullptr;
  BN_free(bn);
  if (!sn) return gen_fail("serial number failed");
  // Validity starts 86400 s before the current time and ends validity seconds after it; the
  // default of 365 days gives 31536000 s.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), static_cast<long>(validity.count()));
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("WebRTC"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), pkey);
  if (!subject_alt_names.empty()) {
    std::string san;
    // Joins the names as a comma list, e.g. {"a", "b"} becomes "DNS:a,DNS:b", the form
    // X509V3_EXT_conf_nid parses.
    for (const auto& n : subject_alt_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    if (!ext) return gen_fail("invalid subject alternative name");
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x.get(), pkey, EVP_sha256()) == 0) return gen_fail("signing failed");
  // Going through from_pkey gives the key the same kind and PKCS#8 bytes as one loaded from PEM;
  // the chain holds only this leaf.
  auto key = from_pkey(key_owner.release());
  if (!key) return fail(key.error());
  return Certificate{{to_der(x.get())}, std::move(*key)};
}

Result<Certificate> Certificate::from_pem(std::string_view chain_pem, std::string_view key_pem) {
  auto key = CertificateKey::from_pem(key_pem);
  if (!key) return fail(key.error());
  BIO* bio = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
  std::vector<std::vector<uint8_t>> chain;
  // Reads certificates one after another until no more PEM blocks are found; each is re-encoded as
  // DER and freed, keeping input order.
  while (bio) {
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!x) break;
    chain.push_back(to_der(x));
    X509_free(x);
  }
  BIO_free(bio);
  // Running out of PEM blocks leaves an error queued even on success, so the queue is cleared
  // here.
  ERR_clear_error();
  if (chain.empty()) return fail(Error::invalid_pem("no certificate"));
  return Certificate{std::move(chain), std::move(*key)};
}

}  // namespace dtls
