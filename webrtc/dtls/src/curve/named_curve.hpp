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
