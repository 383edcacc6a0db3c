/*
 * Tests ECDHE key agreement for P-256, P-384 and X25519: deriving a keypair from a known private
 * key, generating fresh pairs, and computing the pre-master secret from a peer's public key and
 * our private key. Published vectors fix the expected public keys and shared secret. Generated
 * pairs check the encoding lengths and that both sides agree. A table of malformed peer keys fixes
 * which error each produces and in what order the checks run. P-256 peer keys are also accepted in
 * compressed and compact forms.
 */
#include <gtest/gtest.h>

#include "dtls/src/curve/named_curve.hpp"

namespace {

using namespace dtls;
using Bytes = std::vector<uint8_t>;

// Reads the hex string two digits at a time. A trailing odd digit is ignored, and a non-hex pair
// makes std::stoi throw.
Bytes curve_hex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

// RFC 5903 section 8 (P-256, P-384) and RFC 7748 section 6.1 (X25519).
struct Vector {
  NamedCurve curve;
  std::string i, gi, r, gr, shared;
};
const std::vector<Vector> kVectors = {
    {NamedCurve::P256, "c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433",
     "04dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180"
     "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3",
     "c6ef9c5d78ae012a011164acb397ce2088685d8f06bf9be0b283ab46476bee53",
     "04d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63"
     "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab",
     "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de"},
    {NamedCurve::P384,
     "099f3c7034d4a2c699884d73a375a67f7624ef7c6b3c0f160647b67414dce655e35b538041e649ee3faef896783ab194", "",
     "41cb0779b4bdb85d47846725fbec3c9430fab46cc8dc5060855cc9bda0aa2942e0308312916b8ed2960e4bd55a7448fc",
     "04e558dbef53eecde3d3fccfc1aea08a89a987475d12fd950d83cfa41732bc509d0d1ac43a0336def96fda41d0774a3571"
     "dcfbec7aacf3196472169e838430367f66eebe3c6e70c416dd5f0c68759dd1fff83fa40142209dff5eaad96db9e6386c",
     "11187331c279962d93d604243fd592cb9d0a926f422e47187521287e7156c5c4d603135569b9e9d09cf5d4a270f59746"},
    {NamedCurve::X25519, "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
     "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
     "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
     "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
     "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
};

TEST(NamedCurve, PublishedVectors) {
  for (const auto& v : kVectors) {
    auto a = NamedCurveKeypair::from_private(v.curve, curve_hex(v.i)).value();
    auto b = NamedCurveKeypair::from_private(v.curve, curve_hex(v.r)).value();
    if (!v.gi.empty()) {
      EXPECT_EQ(a.public_key, curve_hex(v.gi));
    }
    EXPECT_EQ(b.public_key, curve_hex(v.gr));
    // The secret is computed in both directions, each side's private key with the other's public
    // key, and both results must match the vector.
    EXPECT_EQ(prf_pre_master_secret(b.public_key, a.private_key, v.curve).value(), curve_hex(v.shared));
    EXPECT_EQ(prf_pre_master_secret(a.public_key, b.private_key, v.curve).value(), curve_hex(v.shared));
  }
}

TEST(NamedCurve, GeneratedPairsAgreeAndHaveTheirEncodings) {
  struct Case {
    NamedCurve curve;
    size_t pub_len;
  };
  // Uncompressed point lengths are 1 + 2*32 = 65 for P-256 and 1 + 2*48 = 97 for P-384, each
  // starting with 0x04. X25519 keys are 32 raw bytes with no prefix.
  for (auto c : {Case{NamedCurve::P256, 65}, Case{NamedCurve::P384, 97}, Case{NamedCurve::X25519, 32}}) {
    auto a = generate_keypair(c.curve).value();
    auto b = generate_keypair(c.curve).value();
    EXPECT_EQ(a.public_key.size(), c.pub_len);
    if (c.curve != NamedCurve::X25519) {
      EXPECT_EQ(a.public_key[0], 0x04);
    }
    // Two generated pairs must differ, which shows each call draws a new key.
    EXPECT_NE(a.public_key, b.public_key);
    EXPECT_EQ(prf_pre_master_secret(a.public_key, b.private_key, c.curve).value(),
              prf_pre_master_secret(b.public_key, a.private_key, c.curve).value());
  }
  // An unsupported curve cannot generate a keypair.
  EXPECT_EQ(generate_keypair(NamedCurve::Unsupported).error(), Error::Kind::ErrInvalidNamedCurve);
}

TEST(NamedCurve, CompressedAndCompactPeerKeysGiveTheSameSecret) {
  const auto& v = kVectors[0];
  auto a = NamedCurveKeypair::from_private(v.curve, curve_hex(v.i)).value();
  Bytes gr = curve_hex(v.gr);
  // The first 33 bytes are the prefix and x. The new prefix, 0x02 or 0x03, says whether y is even
  // or odd, read from y's last byte, gr[64].
  Bytes compressed(gr.begin(), gr.begin() + 33);
  compressed[0] = (gr[64] & 1) ? 0x03 : 0x02;
  EXPECT_EQ(prf_pre_master_secret(compressed, a.private_key, v.curve).value(), curve_hex(v.shared));
  // Compact form names only x; the shared x-coordinate is the same for either y.
  Bytes compact = compressed;
  compact[0] = 0x05;
  EXPECT_EQ(prf_pre_master_secret(compact, a.private_key, v.curve).value(), curve_hex(v.shared));
}

TEST(NamedCurve, BadPeerKeysAreRefusedInOrder) {
  auto p256 = generate_keypair(NamedCurve::P256).value();
  auto p384 = generate_keypair(NamedCurve::P384).value();
  auto x = generate_keypair(NamedCurve::X25519).value();
  Bytes off_curve = p256.public_key;
  // Flipping the low bit of y's last byte moves the point off the curve while keeping a
  // well-formed uncompressed encoding.
  off_curve[64] ^= 1;
  // A compact key whose x is all 0xff exceeds the P-256 field, so it decodes to no point.
  Bytes x_too_big(33, 0xff);
  x_too_big[0] = 0x05;
  struct Case {
    Bytes key;
    const NamedCurvePrivateKey* priv;
    NamedCurve curve;
    Error error;
  };
  // Malformed lengths and prefixes give the point encoding error, while well-formed but invalid
  // points give the P-256 crypto error. The curve-versus-private-key mismatch is reached only
  // after the key decodes. For X25519 the 32-byte length is checked before the private key's
  // curve, so a 33-byte key with a P-256 private key still gets the length error.
  const std::vector<Case> cases = {
      {{0x00}, &p256.private_key, NamedCurve::P256, Error::p256()},
      {off_curve, &p256.private_key, NamedCurve::P256, Error::p256()},
      {x_too_big, &p256.private_key, NamedCurve::P256, Error::p256()},
      {Bytes(p256.public_key.begin(), p256.public_key.end() - 1), &p256.private_key, NamedCurve::P256,
       Error::sec1_point_encoding()},
      {Bytes(33, 0x01), &p256.private_key, NamedCurve::P256, Error::sec1_point_encoding()},
      {Bytes(33, 0x06), &p256.private_key, NamedCurve::P256, Error::sec1_point_encoding()},
      {{}, &p256.private_key, NamedCurve::P256, Error::sec1_point_encoding()},
      // The key decodes well on P-384, then the private key is of another curve.
      {p384.public_key, &p256.private_key, NamedCurve::P384, Error(Error::Kind::ErrNamedCurveAndPrivateKeyMismatch)},
      {Bytes(31, 1), &x.private_key, NamedCurve::X25519, Error::other("Public key is not 32 len")},
      {Bytes(33, 1), &p256.private_key, NamedCurve::X25519, Error::other("Public key is not 32 len")},
      {x.public_key, &p256.private_key, NamedCurve::X25519, Error(Error::Kind::ErrNamedCurveAndPrivateKeyMismatch)},
      // Small-order X25519 points give an all-zero secret.
      {Bytes(32, 0), &x.private_key, NamedCurve::X25519, Error::other("X25519 shared secret is all zero")},
      {curve_hex("0100000000000000000000000000000000000000000000000000000000000000"), &x.private_key, NamedCurve::X25519,
       Error::other("X25519 shared secret is all zero")},
      {p256.public_key, &p256.private_key, NamedCurve::Unsupported, Error(Error::Kind::ErrInvalidNamedCurve)},
  };
  // Each row must fail with exactly its error, and i is printed to name the failing row.
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = prf_pre_master_secret(cases[i].key, *cases[i].priv, cases[i].curve);
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error(), cases[i].error) << i << " " << r.error();
  }
}

}  // namespace
