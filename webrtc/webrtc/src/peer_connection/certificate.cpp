/*
 * Builds the peer connection's self-signed DTLS certificate and the fingerprints that SDP carries.
 * A key pair, either generated as ECDSA P-256 or adopted, goes to RTCCertificate::from_key_pair.
 * That function maps the key to a DTLS private key, has self_signed_der build and sign an X.509
 * version 3 certificate with a random serial and a random DNS name, and wraps the DER with a
 * statistics id taken from the clock. Fingerprints hash each DER certificate with SHA-256, SHA-384
 * or SHA-512 and print the digest as colon-joined hex. OpenSSL failures become certificate
 * generation errors that carry the reason of the oldest queued OpenSSL error.
 */
#include "webrtc/src/peer_connection/certificate.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "util/src/ascii.hpp"
#include "util/src/rand.hpp"

namespace webrtc {

namespace {

constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr const char* kCommonName = "WebRTC";

// Takes the earliest queued OpenSSL error and clears the rest, so a later failure does not report
// a stale reason. Returns `fallback` when the queue is empty or the code has no reason string.
std::string openssl_text(const char* fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  const char* r = ERR_reason_error_string(e);
  return r ? r : fallback;
}

Error generation_failure(const char* what) { return Error::certificate_generation(openssl_text(what)); }

// "YYYYMMDDHHMMSSZ"; OpenSSL picks UTCTime or GeneralizedTime by the year, as X.509 asks.
bool set_time(ASN1_TIME* t, std::chrono::sys_seconds at) {
  // Splits the instant into its day and the time within that day; for example, 1975-01-01 at
  // midnight yields "19750101000000Z".
  auto day = std::chrono::floor<std::chrono::days>(at);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{at - day};
  auto text = fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                          hms.minutes().count(), hms.seconds().count());
  // A string that OpenSSL rejects gives false, which the caller reports as "validity failed".
  return ASN1_TIME_set_string_X509(t, text.c_str()) == 1;
}

Result<std::vector<uint8_t>> self_signed_der(EVP_PKEY* key, dtls::CertificateKeyKind kind,
                                             const std::string& dns_name) {
  // The unique_ptr frees the certificate on every return path; only the DER bytes leave the
  // function.
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  if (!x) return fail(generation_failure("certificate allocation failed"));
  X509_set_version(x.get(), X509_VERSION_3);
  uint8_t serial[16];
  if (!util::random_bytes(serial)) return fail(Error::certificate_generation("random source failed"));
  serial[0] &= 0x7f;  // a positive serial number
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()))) {
    return fail(generation_failure("serial number failed"));
  }
  if (!set_time(X509_getm_notBefore(x.get()), kCertificateNotBefore) ||
      !set_time(X509_getm_notAfter(x.get()), kCertificateNotAfter)) {
    return fail(generation_failure("validity failed"));
  }
  // Subject and issuer are the same name, holding only CN=WebRTC, which makes the certificate
  // self-issued; the name object belongs to x.
  X509_NAME* name = X509_get_subject_name(x.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(kCommonName), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(x.get(), name) != 1 || X509_set_pubkey(x.get(), key) != 1) {
    return fail(generation_failure("certificate fields failed"));
  }
  // These three objects are freed by hand until GENERAL_NAME_set0_value hands ia5 to gn and the
  // push hands gn to names; after that, freeing names releases all three.
  GENERAL_NAMES* names = GENERAL_NAMES_new();
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (!names || !gn || !ia5 || ASN1_STRING_set(ia5, dns_name.data(), static_cast<int>(dns_name.size())) != 1) {
    GENERAL_NAMES_free(names);
    GENERAL_NAME_free(gn);
    ASN1_IA5STRING_free(ia5);
    return fail(generation_failure("subject alternative name failed"));
  }
  GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
  sk_GENERAL_NAME_push(names, gn);
  // The names are encoded into a new non-critical extension on x, so the stack is freed right
  // after, whatever the result.
  int added = X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(names);
  if (added != 1) return fail(generation_failure("subject alternative name failed"));
  // Ed25519 signs the message itself; the others hash it with SHA-256.
  const EVP_MD* md = kind == dtls::CertificateKeyKind::Ed25519 ? nullptr : EVP_sha256();
  if (X509_sign(x.get(), key, md) == 0) return fail(generation_failure("signing failed"));
  // The first i2d_X509 call, with no output, only measures the encoding. The second call writes
  // exactly n bytes and advances p, which is why p is a copy of der.data().
  int n = i2d_X509(x.get(), nullptr);
  if (n <= 0) return fail(generation_failure("certificate encoding failed"));
  std::vector<uint8_t> der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(x.get(), &p);
  return der;
}

}  // namespace

Result<KeyPair> KeyPair::generate_ecdsa_p256() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!k) return fail(generation_failure("key generation failed"));
  return adopt(k);
}

// The shared_ptr frees the key with EVP_PKEY_free when the last KeyPair copy goes, so copies share
// one key.
KeyPair KeyPair::adopt(EVP_PKEY* key) { return KeyPair(std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free)); }

Result<RTCCertificate> RTCCertificate::from_key_pair(KeyPair key_pair, const util::Clock* clock) {
  EVP_PKEY* key = key_pair.pkey();
  // The key's kind later chooses the signing digest; a key that dtls::CertificateKey does not
  // accept is refused before any certificate is built.
  auto private_key = dtls::CertificateKey::from_key_pair(key);
  if (!private_key) return fail(Error::new_("Unsupported key_pair"));
  // Sixteen letters drawn from the 52 in kLetters form the subject alternative DNS name.
  std::string dns_name = util::random_string(16, kLetters);
  auto der = FL_TRY(self_signed_der(key, private_key->kind(), dns_name));
  auto now = clock ? clock->wall_now() : std::chrono::system_clock::now();
  // The id is nanoseconds since the epoch; a clock reading one second after the epoch gives
  // "certificate-1000000000".
  auto nanos = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  return RTCCertificate(dtls::Certificate{{std::move(der)}, std::move(*private_key)}, kCertificateNotAfter,
                        fmt::format("certificate-{}", nanos));
}

Result<RTCCertificate> RTCCertificate::generate(const util::Clock* clock) {
  auto kp = FL_TRY(KeyPair::generate_ecdsa_p256());
  return from_key_pair(std::move(kp), clock);
}

std::vector<RTCDtlsFingerprint> RTCCertificate::get_fingerprints() const {
  std::vector<RTCDtlsFingerprint> out;
  // The certificate list holds DER certificates, and each one gets one fingerprint in the same
  // order.
  out.reserve(certificate_.certificate.size());
  for (const auto& der : certificate_.certificate) out.push_back(sha256_fingerprint(der));
  return out;
}

// The dereference holds because certificate_fingerprint always recognises "sha-256".
RTCDtlsFingerprint sha256_fingerprint(std::span<const uint8_t> der) { return *certificate_fingerprint("sha-256", der); }

std::optional<RTCDtlsFingerprint> certificate_fingerprint(std::string_view algorithm, std::span<const uint8_t> der) {
  // Lower-casing lets "SHA-256" and "sha-256" match; the lower-case name is also the one returned.
  const std::string name = util::ascii_lower(algorithm);
  const EVP_MD* md = name == "sha-256" ? EVP_sha256() : name == "sha-384" ? EVP_sha384() : name == "sha-512" ? EVP_sha512() : nullptr;
  if (!md) return std::nullopt;
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(der.data(), der.size(), digest, &n, md, nullptr);
  std::string value;
  // Each byte takes two hex digits plus a colon, so n * 3 covers the text; the 32 bytes of SHA-256
  // give 95 characters.
  value.reserve(n * 3);
  for (unsigned i = 0; i < n; ++i) {
    if (i) value += ':';
    value += fmt::format("{:02x}", digest[i]);
  }
  return RTCDtlsFingerprint{name, std::move(value)};
}

}  // namespace webrtc
