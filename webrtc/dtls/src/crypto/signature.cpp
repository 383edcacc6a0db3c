/*
 * Signs and verifies handshake signatures with OpenSSL and picks a signature scheme for the local
 * key. Verification first takes the leaf's public key with a small DER walker (read_der,
 * ec_key_of_certificate) that only understands EC keys. When that gives null, it falls back to the
 * full X.509 parser. It then checks that the key type matches the claimed algorithm, bounds RSA
 * key sizes by hash, and verifies with the given digest. ecdhe_signed_params builds the bytes that
 * the server's key-exchange signature covers.
 */
#include "dtls/src/crypto/signature.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <optional>

#include "dtls/src/crypto/ossl.hpp"

namespace dtls {

namespace {

const char* kVerifyFailure = "signature verification failed";

// Uses the oldest queued OpenSSL error, clearing the queue, with a generic reason when none is
// known.
std::string parse_error_text() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  const char* r = e ? ERR_reason_error_string(e) : nullptr;
  return std::string("Parsing Error: ") + (r ? r : "malformed certificate");
}

// One DER element: its tag, its contents and what follows it. Only the definite short and long
// length forms (up to four length bytes) are read; anything else is not DER.
struct Der {
  uint8_t tag = 0;
  std::span<const uint8_t> body, rest;
};

std::optional<Der> read_der(std::span<const uint8_t> in) {
  if (in.size() < 2) return std::nullopt;
  // Example: 0x30 0x82 0x01 0x2c gives n = 2, len = 300 and at = 4. A leading zero length byte, or
  // a long-form length below 0x80, is rejected because it is not the shortest form.
  size_t len = in[1], at = 2;
  if (len & 0x80) {
    const size_t n = len & 0x7f;
    if (n == 0 || n > 4 || in.size() < 2 + n || in[2] == 0) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    if (len < 0x80) return std::nullopt;
    at += n;
  }
  // at is at most in.size() here, so the subtraction cannot wrap.
  if (in.size() - at < len) return std::nullopt;
  return Der{in[0], in.subspan(at, len), in.subspan(at + len)};
}

// The element at the front of `in` when it carries `tag`.
std::optional<Der> read_der(std::span<const uint8_t> in, uint8_t tag) {
  auto d = read_der(in);
  if (!d || d->tag != tag) return std::nullopt;
  return d;
}

constexpr uint8_t kSequence = 0x30, kBitString = 0x03, kOid = 0x06;

// The public key of a certificate whose subject key is an elliptic-curve point on P-256, P-384
// or P-521, read straight from the DER and imported as a point (which checks it lies on the
// curve); null for any other certificate or key, which then takes OpenSSL's certificate reader.
// The whole X.509 decoder costs a fresh process about 0.1-0.4 ms per certificate, on the path
// between the server's flight and ours; the certificate itself is pinned by its fingerprint.
ossl::Pkey ec_key_of_certificate(std::span<const uint8_t> der) {
  static constexpr uint8_t kEcPublicKey[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
  struct Curve {
    std::span<const uint8_t> oid;
    const char* name;
    size_t point;
  };
  static constexpr uint8_t kP256[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  static constexpr uint8_t kP384[] = {0x2b, 0x81, 0x04, 0x00, 0x22};
  static constexpr uint8_t kP521[] = {0x2b, 0x81, 0x04, 0x00, 0x23};
  static const Curve kCurves[] = {{kP256, "P-256", 65}, {kP384, "P-384", 97}, {kP521, "P-521", 133}};
  auto same = [](std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  };

  // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue }, nothing after.
  auto cert = read_der(der, kSequence);
  // Trailing bytes after the certificate, like any other structural mismatch, send the caller to
  // the full parser rather than failing.
  if (!cert || !cert->rest.empty()) return nullptr;
  auto tbs = read_der(cert->body, kSequence);
  if (!tbs) return nullptr;
  auto alg = read_der(tbs->rest, kSequence);
  if (!alg) return nullptr;
  auto value = read_der(alg->rest, kBitString);
  if (!value || !value->rest.empty()) return nullptr;
  // tbsCertificate: [0] version (optional), serial, signature, issuer, validity, subject, key, ...
  auto field = read_der(tbs->body);
  // The optional [0] version is skipped. The next five fields must be the serial INTEGER and the
  // signature, issuer, validity and subject SEQUENCEs, which are read only for their tags.
  if (field && field->tag == 0xa0) field = read_der(field->rest);
  static constexpr uint8_t kBefore[] = {0x02, kSequence, kSequence, kSequence, kSequence};
  for (uint8_t tag : kBefore) {
    if (!field || field->tag != tag) return nullptr;
    field = read_der(field->rest);
  }
  if (!field || field->tag != kSequence) return nullptr;
  // SubjectPublicKeyInfo ::= SEQUENCE { SEQUENCE { id-ecPublicKey, namedCurve }, BIT STRING }
  auto algorithm = read_der(field->body, kSequence);
  if (!algorithm) return nullptr;
  auto bits = read_der(algorithm->rest, kBitString);
  if (!bits || !bits->rest.empty()) return nullptr;
  auto kind = read_der(algorithm->body, kOid);
  // The algorithm identifier must be kEcPublicKey followed by exactly one named-curve OID listed
  // in kCurves; explicit curve parameters fall back to the full parser.
  if (!kind || !same(kind->body, kEcPublicKey)) return nullptr;
  auto named = read_der(kind->rest, kOid);
  if (!named || !named->rest.empty()) return nullptr;
  const Curve* curve = nullptr;
  for (const auto& c : kCurves) {
    if (same(named->body, c.oid)) curve = &c;
  }
  // No unused bits, then an uncompressed point.
  if (!curve || bits->body.size() != 1 + curve->point || bits->body[0] != 0 || bits->body[1] != 0x04) return nullptr;

  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) {
    // A failure here only means the fast path is skipped, so the error queue is cleared to keep it
    // out of later reports.
    ERR_clear_error();
    return nullptr;
  }
  // The point starts after the unused-bits byte, e.g. 65 bytes for P-256 inside a 66-byte bit
  // string.
  auto point = bits->body.subspan(1);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve->name), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return ossl::Pkey(key);
}

}  // namespace

std::vector<uint8_t> ecdhe_signed_params(std::span<const uint8_t> client_random, std::span<const uint8_t> server_random,
                                         std::span<const uint8_t> public_key, NamedCurve named_curve) {
  std::vector<uint8_t> out;
  out.reserve(client_random.size() + server_random.size() + 4 + public_key.size());
  out.insert(out.end(), client_random.begin(), client_random.end());
  out.insert(out.end(), server_random.begin(), server_random.end());
  // Layout: client random, server random, the named-curve type byte 3, the curve id in two
  // big-endian bytes, a one-byte key length and the key. 32-byte randoms and a 65-byte key give
  // 133 bytes.
  out.push_back(3);
  out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(named_curve) >> 8));
  out.push_back(static_cast<uint8_t>(static_cast<uint16_t>(named_curve)));
  out.push_back(static_cast<uint8_t>(public_key.size()));
  out.insert(out.end(), public_key.begin(), public_key.end());
  return out;
}

Result<SignatureScheme> select_signature_scheme(std::span<const SignatureScheme> schemes, const CertificateKey& key) {
  // Returns the first scheme, in list order, whose signature algorithm fits the key: Ed25519 keys
  // need Ed25519 and P-256 keys need ECDSA. An RSA key matches none and gives
  // ErrNoAvailableSignatureSchemes.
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
    // The local order decides preference; an empty peer list counts as accepting every local
    // scheme.
    if (peer.empty() || std::find(peer.begin(), peer.end(), s) != peer.end()) common.push_back(s);
  }
  return select_signature_scheme(common, key);
}

Result<std::vector<uint8_t>> sign_message(std::span<const uint8_t> message, const CertificateKey& key) {
  // Ed25519 signs the message itself, so its hash value only selects that path; other keys default
  // to SHA-256.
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
  // The first EVP_DigestSign with a null buffer only reports the maximum signature size; Ed25519
  // passes no digest name because it hashes internally.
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
  // ECDSA signatures are DER and may be shorter than the reported maximum, so the vector is
  // trimmed to the actual length.
  sig.resize(n);
  return sig;
}

Status verify_signature_with_certificate(std::span<const uint8_t> message, SignatureAlgorithm signature_algorithm,
                                         HashAlgorithm hash_algorithm, std::span<const uint8_t> signature,
                                         std::span<const std::vector<uint8_t>> chain, bool allow_insecure_verification) {
  if (chain.empty()) return fail(Error::Kind::ErrLengthMismatch);
  // Only chain[0], the leaf, is used; later certificates are not read here.
  ossl::Pkey ec_key = ec_key_of_certificate(chain[0]);
  std::unique_ptr<X509, decltype(&X509_free)> leaf(nullptr, X509_free);
  EVP_PKEY* key = ec_key.get();
  if (!key) {
    const unsigned char* p = chain[0].data();
    leaf.reset(d2i_X509(nullptr, &p, static_cast<long>(chain[0].size())));
    if (!leaf) return fail(Error::other(parse_error_text()));
    // X509_get0_pubkey does not pass ownership: key stays valid only while leaf lives, which is
    // until this function returns.
    key = X509_get0_pubkey(leaf.get());
    if (!key) return fail(Error::other(parse_error_text()));
  }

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
          // Example: with allow_insecure_verification, a 128-byte signature lowers the floor to
          // 1024 bits, so a 1024-bit RSA key passes; a 256-byte one keeps the 2048-bit floor.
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
  // A key whose type differs from the claimed algorithm fails before any cryptography runs, with
  // the same generic failure as a bad signature.
  if (EVP_PKEY_get_base_id(key) != want_type) return fail(Error::other(kVerifyFailure));
  if (want_type == EVP_PKEY_RSA) {
    int bits = EVP_PKEY_get_bits(key);
    if (bits < min_bits || bits > max_bits) return fail(Error::other(kVerifyFailure));
  }
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestVerifyInit_ex(ctx.get(), &pctx, md ? EVP_MD_get0_name(md) : nullptr, nullptr, nullptr, key,
                                           nullptr) == 1;
  // RSA signatures are checked with PKCS#1 v1.5 padding, set explicitly on the verify context.
  if (ok && want_type == EVP_PKEY_RSA) ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
  ok = ok && EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
  // Errors are cleared whether verification passed or not, so a failed check leaves nothing
  // queued.
  ERR_clear_error();
  if (!ok) return fail(Error::other(kVerifyFailure));
  return {};
}

}  // namespace dtls
