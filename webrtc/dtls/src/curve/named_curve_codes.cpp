/*
 * Maps wire codes to the curve and curve-type enums, folding every code outside the known set into
 * Unsupported.
 */
#include "dtls/src/curve/named_curve.hpp"

namespace dtls {

NamedCurve named_curve_from(uint16_t code) {
  switch (code) {
    case 23: case 24: case 29: return static_cast<NamedCurve>(code);
    default: return NamedCurve::Unsupported;
  }
}

EllipticCurveType elliptic_curve_type_from(uint8_t code) {
  return code == 3 ? EllipticCurveType::NamedCurve : EllipticCurveType::Unsupported;
}

}  // namespace dtls
