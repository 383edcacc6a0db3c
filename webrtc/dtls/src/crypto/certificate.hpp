// The local identity of a handshake: a DER certificate chain and its private key.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "dtls/src/error.hpp"

namespace dtls {

enum class CertificateKeyKind : uint8_t { Ed25519 = 0, EcdsaP256 = 1, Rsa = 2 };

// A private key kept with the PKCS#8 DER bytes it was read from.
class CertificateKey {
 public:
  // Reads a PKCS#8 DER private key: Ed25519, ECDSA on P-256 or RSA; anything else is
  // ErrInvalidPrivateKey.
  static Result<CertificateKey> from_pkcs8(std::span<const uint8_t> der);
  // The key of an OpenSSL key pair (which stays the caller's): Ed25519, ECDSA on P-256 or RSA;
  // anything else is ErrInvalidPrivateKey.
  static Result<CertificateKey> from_key_pair(EVP_PKEY* key);
  // Reads a PEM private key (PKCS#8 or traditional); failures are InvalidPEM.
  static Result<CertificateKey> from_pem(std::string_view pem);

  CertificateKeyKind kind() const { return kind_; }
  const std::vector<uint8_t>& pkcs8() const { return pkcs8_; }
  EVP_PKEY* pkey() const { return pkey_.get(); }

 private:
  CertificateKey() = default;
  CertificateKeyKind kind_ = CertificateKeyKind::EcdsaP256;
  std::vector<uint8_t> pkcs8_;
  std::shared_ptr<EVP_PKEY> pkey_;  // read-only after construction; shared by copies
};

struct Certificate {
  std::vector<std::vector<uint8_t>> certificate;  // DER, leaf first
  CertificateKey private_key;

  // A fresh ECDSA P-256 key and a self-signed certificate for it (CN "WebRTC", the given DNS
  // names as subject alternative names, valid from a day ago for `validity`).
  static Result<Certificate> generate_self_signed(std::span<const std::string> subject_alt_names,
                                                  std::chrono::seconds validity = std::chrono::hours(24 * 365));
  // A chain (one or more PEM certificates, leaf first) and a PEM private key.
  static Result<Certificate> from_pem(std::string_view chain_pem, std::string_view key_pem);
};

}  // namespace dtls
