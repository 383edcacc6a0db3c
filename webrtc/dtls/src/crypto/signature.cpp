#include "dtls/src/crypto/signature.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>

#include "dtls/src/crypto/ossl.hpp"

namespace dtls {

namespace {

const char* kVerifyFailure = "signature verification failed";

std::string parse_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  const char* r = e ? ERR_reason_error_string(e) : nullptr;
  return std::string("Parsing Error: ") + (r ? r : "malformed certificate");
}

}  // namespace

std::vector<uint8_t> ecdhe_signed_params(std::span<const uint8_t> client_random, std::span<const uint8_t> server_random,
                                         std::span<const uint8_t> public_key, NamedCurve named_curve) {
  std::vector<uint8_t> out;
  out.reserve(client_random.size() + server_random.size() + 4 + public_key.size());
  out.insert(out.end(), client_random.begin(), client_random.end());
  out.insert(out.end(), server_random.begin(), server_random.end());
  out.push_back(3);
  out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(named_curve) >> 8));
  out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(named_curve)));
  out.push_back(static_cast<uint8_t>(public_key.size()));
  out.insert(out.end(), public_key.begin(), public_key.end());
  return out;
}

Result<SignatureScheme> select_signature_scheme(std::span<const SignatureScheme> schemes, const CertificateKey& key) {
  for (const auto& s : schemes) {
    if (key.kind() == CertificateKeyKind::Ed25519 && s.signature == SignatureAlgorithm::Ed25519) return s;
    if (key.kind() == CertificateKeyKind::EcdsaP256 && s.signature == SignatureAlgorithm::Ecdsa) return s;
  }
  return fail(Error::Kind::ErrNoAvailableSignatureSchemes);
}

Result<SignatureScheme> select_signature_scheme(std::span<const SignatureScheme> local,
                                                std::span<const SignatureScheme> peer, const CertificateKey& key) {
  std::vector<SignatureScheme> common;
  for (const auto& s : local) {
    if (peer.empty() || std::find(peer.begin(), peer.end(), s) != peer.end()) common.push_back(s);
  }
  return select_signature_scheme(common, key);
}

Result<std::vector<uint8_t>> sign_message(std::span<const uint8_t> message, const CertificateKey& key) {
  return sign_message(message, key, key.kind() == CertificateKeyKind::Ed25519 ? HashAlgorithm::Ed25519 : HashAlgorithm::Sha256);
}

Result<std::vector<uint8_t>> sign_message(std::span<const uint8_t> message, const CertificateKey& key,
                                          HashAlgorithm hash) {
  const EVP_MD* md = nullptr;
  switch (key.kind()) {
    case CertificateKeyKind::Ed25519: break;
    case CertificateKeyKind::EcdsaP256:
      switch (hash) {
        case HashAlgorithm::Sha256: md = ossl::sha256(); break;
        case HashAlgorithm::Sha384: md = ossl::sha384(); break;
        case HashAlgorithm::Sha512: md = ossl::sha512(); break;
        default: return fail(Error::Kind::ErrKeySignatureGenerateUnimplemented);
      }
      break;
    default: return fail(Error::Kind::ErrKeySignatureGenerateUnimplemented);
  }
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  size_t n = 0;
  if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, md ? EVP_MD_get0_name(md) : nullptr, nullptr, nullptr,
                                    key.pkey(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, message.data(), message.size()) != 1) {
    ERR_clear_error();
    return fail(Error::other("signing failed"));
  }
  std::vector<uint8_t> sig(n);
  if (EVP_DigestSign(ctx.get(), sig.data(), &n, message.data(), message.size()) != 1) {
    ERR_clear_error();
    return fail(Error::other("signing failed"));
  }
  sig.resize(n);
  return sig;
}

Status verify_signature_with_certificate(std::span<const uint8_t> message, SignatureAlgorithm signature_algorithm,
                                         HashAlgorithm hash_algorithm, std::span<const uint8_t> signature,
                                         std::span<const std::vector<uint8_t>> chain, bool allow_insecure_verification) {
  if (chain.empty()) return fail(Error::Kind::ErrLengthMismatch);
  const unsigned char* p = chain[0].data();
  std::unique_ptr<X509, decltype(&X509_free)> leaf(d2i_X509(nullptr, &p, static_cast<long>(chain[0].size())), X509_free);
  if (!leaf) return fail(Error::other(parse_error_text()));
  EVP_PKEY* key = X509_get0_pubkey(leaf.get());
  if (!key) return fail(Error::other(parse_error_text()));

  const EVP_MD* md = nullptr;
  int want_type = 0;
  int min_bits = 0, max_bits = 0;
  switch (signature_algorithm) {
    case SignatureAlgorithm::Rsa:
      want_type = EVP_PKEY_RSA;
      max_bits = 8192;
      switch (hash_algorithm) {
        case HashAlgorithm::Sha1: md = ossl::sha1(); min_bits = 1024; break;
        case HashAlgorithm::Sha256:
          md = ossl::sha256();
          min_bits = allow_insecure_verification && signature.size() < 256 ? 1024 : 2048;
          break;
        case HashAlgorithm::Sha384: md = ossl::sha384(); min_bits = 2048; break;
        case HashAlgorithm::Sha512:
          md = ossl::sha512();
          min_bits = allow_insecure_verification && signature.size() < 256 ? 1024 : 2048;
          break;
        default: return fail(Error::Kind::ErrKeySignatureVerifyUnimplemented);
      }
      break;
    case SignatureAlgorithm::Ecdsa:
      want_type = EVP_PKEY_EC;
      switch (hash_algorithm) {
        case HashAlgorithm::Sha256: md = ossl::sha256(); break;
        case HashAlgorithm::Sha384: md = ossl::sha384(); break;
        case HashAlgorithm::Sha512: md = ossl::sha512(); break;
        default: return fail(Error::Kind::ErrKeySignatureVerifyUnimplemented);
      }
      break;
    case SignatureAlgorithm::Ed25519: want_type = EVP_PKEY_ED25519; break;
    default: return fail(Error::Kind::ErrKeySignatureVerifyUnimplemented);
  }
  if (EVP_PKEY_get_base_id(key) != want_type) return fail(Error::other(kVerifyFailure));
  if (want_type == EVP_PKEY_RSA) {
    int bits = EVP_PKEY_get_bits(key);
    if (bits < min_bits || bits > max_bits) return fail(Error::other(kVerifyFailure));
  }
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestVerifyInit_ex(ctx.get(), &pctx, md ? EVP_MD_get0_name(md) : nullptr, nullptr, nullptr, key,
                                           nullptr) == 1;
  if (ok && want_type == EVP_PKEY_RSA) ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  ok = ok && EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  ERR_clear_error();
  if (!ok) return fail(Error::other(kVerifyFailure));
  return {};
}

}  // namespace dtls
