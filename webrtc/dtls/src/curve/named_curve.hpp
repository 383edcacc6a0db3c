// TLS named-curve codes of the curves the DTLS layer supports.
#pragma once

#include <cstdint>

namespace dtls {

// Any other code is held as `Unsupported` (0).
enum class NamedCurve : uint16_t {
  Unsupported = 0,
  P256 = 23,
  P384 = 24,
  X25519 = 29,
};
NamedCurve named_curve_from(uint16_t code);

// The ECCurveType of ServerKeyExchange (RFC 4492); only named_curve is known.
enum class EllipticCurveType : uint8_t { NamedCurve = 3, Unsupported = 4 };
EllipticCurveType elliptic_curve_type_from(uint8_t code);

}  // namespace dtls

#include <span>
#include <vector>

#include "dtls/src/error.hpp"

namespace dtls {

// An ephemeral private key: the P-256 or P-384 scalar (big-endian) or the 32-byte X25519
// secret (clamped when used). The bytes are wiped when the key goes.
struct NamedCurvePrivateKey {
  NamedCurve curve = NamedCurve::Unsupported;
  std::vector<uint8_t> secret;

  NamedCurvePrivateKey() = default;
  NamedCurvePrivateKey(NamedCurve c, std::vector<uint8_t> s) : curve(c), secret(std::move(s)) {}
  NamedCurvePrivateKey(const NamedCurvePrivateKey&) = default;
  NamedCurvePrivateKey(NamedCurvePrivateKey&&) = default;
  NamedCurvePrivateKey& operator=(const NamedCurvePrivateKey&) = default;
  NamedCurvePrivateKey& operator=(NamedCurvePrivateKey&&) = default;
  ~NamedCurvePrivateKey();
};

struct NamedCurveKeypair {
  NamedCurve curve = NamedCurve::Unsupported;
  std::vector<uint8_t> public_key;  // SEC1 uncompressed (P-256, P-384) or the 32-byte u (X25519)
  NamedCurvePrivateKey private_key;

  // A fresh ephemeral key pair; ErrInvalidNamedCurve for Unsupported, an error when the
  // random source fails.
  static Result<NamedCurveKeypair> generate(NamedCurve curve);
  // The key pair of a given private key (scalar or X25519 secret), for known-answer checks.
  static Result<NamedCurveKeypair> from_private(NamedCurve curve, std::span<const uint8_t> secret);
};

inline Result<NamedCurveKeypair> generate_keypair(NamedCurve curve) { return NamedCurveKeypair::generate(curve); }

// The ECDHE pre-master secret: the shared x-coordinate (P-256, P-384) or the X25519 result.
// Peer keys are checked (encoding, on the curve, not infinity); an all-zero X25519 result is
// refused.
Result<std::vector<uint8_t>> prf_pre_master_secret(std::span<const uint8_t> public_key,
                                                   const NamedCurvePrivateKey& private_key, NamedCurve curve);
Result<std::vector<uint8_t>> prf_elliptic_curve_pre_master_secret(std::span<const uint8_t> public_key,
                                                                  const NamedCurvePrivateKey& private_key,
                                                                  NamedCurve curve);

}  // namespace dtls
