// The local DTLS identity of a peer connection: a self-signed certificate with its key, the
// time until which it may be used, its statistics name, and its fingerprints for SDP.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "dtls/src/crypto/certificate.hpp"
#include "util/src/clock.hpp"
#include "webrtc/src/error.hpp"
#include "webrtc/src/peer_connection/sdp/sdp.hpp"  // RTCDtlsFingerprint

namespace webrtc {

// A key pair of the certificate generator; owns its OpenSSL key.
class KeyPair {
 public:
  // A fresh ECDSA key on P-256, for signing with SHA-256.
  static Result<KeyPair> generate_ecdsa_p256();
  // Takes ownership of a key made elsewhere (any algorithm; the certificate refuses the ones
  // it does not support).
  static KeyPair adopt(EVP_PKEY* key);

  EVP_PKEY* pkey() const { return key_.get(); }

 private:
  explicit KeyPair(std::shared_ptr<EVP_PKEY> k) : key_(std::move(k)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// Validity of every certificate this program makes.
inline constexpr std::chrono::sys_seconds kCertificateNotBefore =
    std::chrono::sys_days{std::chrono::year{1975} / 1 / 1};
inline constexpr std::chrono::sys_seconds kCertificateNotAfter =
    std::chrono::sys_days{std::chrono::year{4096} / 1 / 1};

class RTCCertificate {
 public:
  // Self-signs a certificate for the key pair: Ed25519, ECDSA P-256 with SHA-256 or RSA with
  // SHA-256; any other key is refused with "Unsupported key_pair". The subject alternative
  // name is one DNS name of 16 random letters; valid from 1975-01-01 to 4096-01-01. The
  // statistics name takes the creation time from `clock` (the system clock when none).
  static Result<RTCCertificate> from_key_pair(KeyPair key_pair, const util::Clock* clock = nullptr);
  // A fresh ECDSA P-256 key pair and its certificate.
  static Result<RTCCertificate> generate(const util::Clock* clock = nullptr);
  // A certificate made elsewhere (for example read from PEM).
  RTCCertificate(dtls::Certificate certificate, std::chrono::sys_seconds valid_until, std::string statistics_id)
      : certificate_(std::move(certificate)),
        valid_until_(valid_until),
        statistics_id_(std::move(statistics_id)) {}

  const dtls::Certificate& certificate() const { return certificate_; }
  std::chrono::sys_seconds valid_until() const { return valid_until_; }
  const std::string& statistics_id() const { return statistics_id_; }

  // One "sha-256" fingerprint per DER certificate, in list order.
  std::vector<RTCDtlsFingerprint> get_fingerprints() const;

 private:
  dtls::Certificate certificate_;
  std::chrono::sys_seconds valid_until_;
  std::string statistics_id_;
};

// The SHA-256 fingerprint of one DER certificate: 32 lower-case hexadecimal pairs joined with
// ":".
RTCDtlsFingerprint sha256_fingerprint(std::span<const uint8_t> der);
// The fingerprint of one DER certificate by a hash that fingerprints may name (RFC 8122 5):
// "sha-256", "sha-384" or "sha-512", the name in any letter case; none for another name. The
// value is lower-case hexadecimal pairs joined with ":", the algorithm the lower-case name.
std::optional<RTCDtlsFingerprint> certificate_fingerprint(std::string_view algorithm, std::span<const uint8_t> der);

}  // namespace webrtc
