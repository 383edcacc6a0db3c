// Key material for the connection tests: self-signed certificates made in-process.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "dtls/src/config/config.hpp"

namespace dtls::fixture {

// The DER pair that make_identity produces and to_certificate consumes.
struct DerIdentity {
  std::vector<uint8_t> certificate;  // DER X.509
  std::vector<uint8_t> pkcs8;        // DER PKCS#8 private key
};

// A self-signed certificate over a fresh key: "P-256", "P-384" or "Ed25519".
inline DerIdentity make_identity(const char* kind = "P-256") {
  // Any kind other than exactly "Ed25519" is passed as the EC curve name.
  EVP_PKEY* key = std::string_view(kind) == "Ed25519" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")
                                                      : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", kind);
  X509* x = X509_new();
  // Version value 2 is X.509 v3, since the field counts from zero.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from one hour in the past to 30 days ahead, so a certificate made now is already valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30 * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ferrylink"), -1, -1, 0);
  // Issuer equals subject: the certificate is self-signed with its own key.
  X509_set_issuer_name(x, name);
  // Ed25519 signs without a separate digest, so the digest is null. EC keys sign with SHA-256.
  X509_sign(x, key, std::string_view(kind) == "Ed25519" ? nullptr : EVP_sha256());
  DerIdentity out;
  int n = i2d_X509(x, nullptr);
  out.certificate.resize(static_cast<size_t>(n));
  unsigned char* p = out.certificate.data();
  i2d_X509(x, &p);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  n = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
  out.pkcs8.resize(static_cast<size_t>(n));
  p = out.pkcs8.data();
  i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
  PKCS8_PRIV_KEY_INFO_free(p8);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

inline Certificate to_certificate(const DerIdentity& id) {
  auto key = CertificateKey::from_pkcs8(id.pkcs8);
  // The chain holds this one certificate.
  return Certificate{{id.certificate}, *key};
}

inline Certificate certificate(const char* kind = "P-256") { return to_certificate(make_identity(kind)); }

}  // namespace dtls::fixture
