/*
 * Makes elliptic-curve key pairs and ECDH shared secrets for P-256, P-384 and X25519 on top of
 * OpenSSL. NamedCurveKeypair::generate draws a random private value and passes it to from_private,
 * which stores the secret and derives the public key: an uncompressed SEC1 point for the NIST
 * curves, 32 raw bytes for X25519. prf_elliptic_curve_pre_master_secret decodes and checks the
 * peer's public key, confirms that the private key belongs to the same curve, and returns the
 * shared x coordinate (NIST) or the X25519 output. NamedCurvePrivateKey wipes its secret when
 * destroyed.
 */
#include "dtls/src/curve/named_curve.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <memory>

#include "dtls/src/crypto/ossl.hpp"
#include "util/src/rand.hpp"

namespace dtls {

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using BnCtx = std::unique_ptr<BN_CTX, CtxFree>;

// The groups are created once, on first use, and kept for the whole process; any curve other than
// the two NIST ones gets null.
const EC_GROUP* group(NamedCurve c) {
  static const EC_GROUP* p256 = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  static const EC_GROUP* p384 = EC_GROUP_new_by_curve_name(NID_secp384r1);
  return c == NamedCurve::P256 ? p256 : c == NamedCurve::P384 ? p384 : nullptr;
}

// Field size in bytes; any curve other than P-256 gets 48, so only the NIST curves may be passed
// here.
size_t field_len(NamedCurve c) { return c == NamedCurve::P256 ? 32 : 48; }

Result<std::vector<uint8_t>> encode_uncompressed(const EC_GROUP* g, const EC_POINT* p, BN_CTX* ctx) {
  // Sized for the larger curve, 97 bytes; a P-256 point takes 1 + 2*32 = 65 and is then cut down.
  std::vector<uint8_t> out(1 + 2 * 48);
  size_t n = EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx);
  if (n == 0) return fail(Error::p256());
  out.resize(n);
  return out;
}

Result<std::vector<uint8_t>> ec_public(NamedCurve curve, std::span<const uint8_t> scalar) {
  const EC_GROUP* g = group(curve);
  BnCtx ctx(BN_CTX_new());
  // The secret is read as a big-endian integer and multiplied by the generator to give the public
  // point.
  Bn d(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  Point pub(EC_POINT_new(g));
  if (!ctx || !d || !pub || EC_POINT_mul(g, pub.get(), d.get(), nullptr, nullptr, ctx.get()) != 1) {
    return fail(Error::p256());
  }
  return encode_uncompressed(g, pub.get(), ctx.get());
}

Result<std::vector<uint8_t>> x25519_public(std::span<const uint8_t> secret) {
  // OpenSSL derives the X25519 public key from the raw secret; a result that is not 32 bytes
  // counts as failure.
  ossl::Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  std::vector<uint8_t> out(32);
  size_t n = out.size();
  if (!k || EVP_PKEY_get_raw_public_key(k.get(), out.data(), &n) != 1 || n != 32) {
    return fail(Error::other("x25519 key set-up failed"));
  }
  return out;
}

// Decodes a SEC1 peer point: first byte and length must fit the table (else Sec1); the point
// must lie on the curve and not be infinity (else P256).
Result<Point> decode_point(NamedCurve curve, std::span<const uint8_t> key, BN_CTX* ctx) {
  const size_t f = field_len(curve);
  // An empty key gets a tag that matches no accepted shape, so it fails the shape test below.
  const uint8_t tag = key.empty() ? 0xff : key[0];
  bool shape_ok = (tag == 0x00 && key.size() == 1) || ((tag == 0x02 || tag == 0x03 || tag == 0x05) && key.size() == 1 + f) ||
                  (tag == 0x04 && key.size() == 1 + 2 * f);
  if (!shape_ok) return fail(Error::sec1_point_encoding());
  // A one-byte 0x00 key has a valid shape but is the point at infinity, so it fails with P256 and
  // not Sec1.
  if (tag == 0x00) return fail(Error::p256());
  const EC_GROUP* g = group(curve);
  Point p(EC_POINT_new(g));
  if (!p) return fail(Error::p256());
  // Tags 0x02, 0x03 and 0x04 are decoded by OpenSSL, which also rejects points that are not on the
  // curve.
  if (tag != 0x05) {
    if (EC_POINT_oct2point(g, p.get(), key.data(), key.size(), ctx) != 1) return fail(Error::p256());
    return p;
  }
  // Compact form: x only, y is the smaller of its two square roots.
  Bn prime(BN_new()), x(BN_bin2bn(key.data() + 1, static_cast<int>(f), nullptr)), y(BN_new()), ny(BN_new());
  if (!prime || !x || !y || !ny || EC_GROUP_get_curve(g, prime.get(), nullptr, nullptr, ctx) != 1) return fail(Error::p256());
  // An x coordinate at or above the field prime is refused before any root is computed.
  if (BN_cmp(x.get(), prime.get()) >= 0) return fail(Error::p256());
  // A y bit of 0 picks one of the two roots, which is then compared with its negation p - y.
  if (EC_POINT_set_compressed_coordinates(g, p.get(), x.get(), 0, ctx) != 1) return fail(Error::p256());
  if (EC_POINT_get_affine_coordinates(g, p.get(), nullptr, y.get(), ctx) != 1) return fail(Error::p256());
  if (BN_sub(ny.get(), prime.get(), y.get()) != 1) return fail(Error::p256());
  // If p - y is smaller, the point is set again with that y; y = 0 has only one root and is left
  // as it is.
  if (!BN_is_zero(y.get()) && BN_cmp(ny.get(), y.get()) < 0) {
    if (EC_POINT_set_affine_coordinates(g, p.get(), x.get(), ny.get(), ctx) != 1) return fail(Error::p256());
  }
  return p;
}

// ORs every byte together, so the loop runs over the whole span instead of stopping at the first
// nonzero byte.
bool all_zero(std::span<const uint8_t> b) {
  uint8_t acc = 0;
  for (uint8_t v : b) acc |= v;
  return acc == 0;
}

}  // namespace

// Overwrites the secret in place so it does not linger in freed memory.
NamedCurvePrivateKey::~NamedCurvePrivateKey() {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

Result<NamedCurveKeypair> NamedCurveKeypair::from_private(NamedCurve curve, std::span<const uint8_t> secret) {
  NamedCurveKeypair kp;
  kp.curve = curve;
  // The secret is stored before any checks, so a failed derivation still returns an error and
  // never a partial pair.
  kp.private_key = NamedCurvePrivateKey(curve, std::vector<uint8_t>(secret.begin(), secret.end()));
  switch (curve) {
    case NamedCurve::P256:
    case NamedCurve::P384: {
      auto pub = ec_public(curve, secret);
      if (!pub) return fail(pub.error());
      kp.public_key = std::move(*pub);
      return kp;
    }
    case NamedCurve::X25519: {
      // A NIST secret of any length is handed to OpenSSL as an integer, but an X25519 secret must
      // be exactly 32 bytes.
      if (secret.size() != 32) return fail(Error::Kind::ErrInvalidPrivateKey);
      auto pub = x25519_public(secret);
      if (!pub) return fail(pub.error());
      kp.public_key = std::move(*pub);
      return kp;
    }
    default: return fail(Error::Kind::ErrInvalidNamedCurve);
  }
}

Result<NamedCurveKeypair> NamedCurveKeypair::generate(NamedCurve curve) {
  switch (curve) {
    case NamedCurve::P256:
    case NamedCurve::P384: {
      const size_t f = field_len(curve);
      // The group order n bounds the private scalar.
      const BIGNUM* order = EC_GROUP_get0_order(group(curve));
      std::vector<uint8_t> d(f);
      // Draw until the scalar lies in [1, n - 1].
      for (int tries = 0; tries < 64; ++tries) {
        // Each try fills all f bytes again, so rejected values are not reused.
        if (!util::random_bytes(d)) return fail(Error::other("random source failed"));
        Bn bn(BN_bin2bn(d.data(), static_cast<int>(f), nullptr));
        // Zero and any value at or above n are rejected; n is close to 2^(8f), so a rejection is
        // rare and 64 tries is a generous limit.
        if (bn && !BN_is_zero(bn.get()) && BN_cmp(bn.get(), order) < 0) return from_private(curve, d);
      }
      return fail(Error::other("random source failed"));
    }
    case NamedCurve::X25519: {
      std::vector<uint8_t> s(32);
      if (!util::random_bytes(s)) return fail(Error::other("random source failed"));
      auto kp = from_private(curve, s);
      // The local copy is wiped once from_private has copied it into the key pair.
      OPENSSL_cleanse(s.data(), s.size());
      return kp;
    }
    default: return fail(Error::Kind::ErrInvalidNamedCurve);
  }
}

Result<std::vector<uint8_t>> prf_pre_master_secret(std::span<const uint8_t> public_key,
                                                   const NamedCurvePrivateKey& private_key, NamedCurve curve) {
  // Unsupported is turned away before the switch; every other unknown curve ends up in the
  // switch's default case.
  if (curve == NamedCurve::Unsupported) return fail(Error::Kind::ErrInvalidNamedCurve);
  return prf_elliptic_curve_pre_master_secret(public_key, private_key, curve);
}

Result<std::vector<uint8_t>> prf_elliptic_curve_pre_master_secret(std::span<const uint8_t> public_key,
                                                                  const NamedCurvePrivateKey& private_key,
                                                                  NamedCurve curve) {
  switch (curve) {
    case NamedCurve::P256:
    case NamedCurve::P384: {
      BnCtx ctx(BN_CTX_new());
      if (!ctx) return fail(Error::p256());
      // The peer point is decoded and checked before the private key's curve is compared, so a
      // malformed peer key reports a decoding error first.
      auto peer = decode_point(curve, public_key, ctx.get());
      if (!peer) return fail(peer.error());
      if (private_key.curve != curve) return fail(Error::Kind::ErrNamedCurveAndPrivateKeyMismatch);
      const EC_GROUP* g = group(curve);
      Bn d(BN_bin2bn(private_key.secret.data(), static_cast<int>(private_key.secret.size()), nullptr));
      Point shared(EC_POINT_new(g));
      Bn x(BN_new());
      // The product is refused if it is the point at infinity, which has no x coordinate to
      // return.
      if (!d || !shared || !x || EC_POINT_mul(g, shared.get(), nullptr, peer->get(), d.get(), ctx.get()) != 1 ||
          EC_POINT_is_at_infinity(g, shared.get()) ||
          EC_POINT_get_affine_coordinates(g, shared.get(), x.get(), nullptr, ctx.get()) != 1) {
        return fail(Error::p256());
      }
      std::vector<uint8_t> out(field_len(curve));
      // Left-padding keeps the length fixed: an x coordinate that starts with a zero byte still
      // gives 32 bytes on P-256.
      if (BN_bn2binpad(x.get(), out.data(), static_cast<int>(out.size())) < 0) return fail(Error::p256());
      return out;
    }
    case NamedCurve::X25519: {
      // X25519 public keys are raw 32-byte strings with no SEC1 tag.
      if (public_key.size() != 32) return fail(Error::other("Public key is not 32 len"));
      if (private_key.curve != NamedCurve::X25519 || private_key.secret.size() != 32) {
        return fail(Error::Kind::ErrNamedCurveAndPrivateKeyMismatch);
      }
      ossl::Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.secret.data(), 32));
      ossl::Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), 32));
      if (!priv || !peer) return fail(Error::other("x25519 key set-up failed"));
      ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, priv.get(), nullptr));
      std::vector<uint8_t> out(32);
      size_t n = out.size();
      // OpenSSL refuses an all-zero result (a small-order peer point); so do we, explicitly.
      if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
          EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1 || n != 32 || all_zero(out)) {
        return fail(Error::other("X25519 shared secret is all zero"));
      }
      return out;
    }
    default: return fail(Error::Kind::ErrInvalidNamedCurve);
  }
}

}  // namespace dtls
