/*
 * Checks the DTLS extension codec. Each extension is marshalled to exact wire bytes and read back
 * equal. Unknown codes inside lists become Unsupported, and malformed bodies fail with a specific
 * Error. unmarshal_extensions walks a block of several extensions and drops the ones it cannot
 * read without losing its place. A seeded fuzz loop corrupts and truncates a valid block and
 * checks that the walk's result stays bounded by the input size.
 */
#include <gtest/gtest.h>

#include "dtls/src/extension/extension.hpp"
#include "dtls/tests/xorshift.hpp"
#include "util/src/log.hpp"

namespace {

using namespace dtls;
using Bytes = std::vector<uint8_t>;

// Marshals e and also checks that size() predicts exactly the bytes marshal appended, so the two
// separate calculations cannot drift apart.
Bytes write(const Extension& e) {
  Bytes out;
  e.marshal(out);
  EXPECT_EQ(out.size(), e.size());
  return out;
}

TEST(Extension, WritesTheWireForms) {
  struct Case {
    Extension ext;
    Bytes wire;
  };
  // Each wire form is type (2 bytes), body length (2), then body. For server_name: 0x0e = 14 body
  // bytes, a list length of 12, name type 0, name length 9 and the 9 bytes of localhost (2 + 1 + 2
  // + 9 = 14). For use_srtp: list length 4, two 2-byte profiles, then an MKI length of 0.
  const std::vector<Case> cases = {
      {ExtensionServerName{"localhost"},
       {0, 0, 0, 0x0e, 0, 0x0c, 0, 0, 9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'}},
      {ExtensionUseExtendedMasterSecret{true}, {0, 0x17, 0, 0}},
      {ExtensionRenegotiationInfo{0}, {0xff, 1, 0, 1, 0}},
      {ExtensionUseSrtp{{SrtpProtectionProfile::Srtp_Aead_Aes_128_Gcm, SrtpProtectionProfile::Srtp_Aes128_Cm_Hmac_Sha1_80}},
       {0, 0x0e, 0, 7, 0, 4, 0, 7, 0, 1, 0}},
      {ExtensionSupportedEllipticCurves{{NamedCurve::X25519, NamedCurve::P256}}, {0, 10, 0, 6, 0, 4, 0, 29, 0, 23}},
      {ExtensionSupportedPointFormats{{0}}, {0, 11, 0, 2, 1, 0}},
      {ExtensionSupportedSignatureAlgorithms{{{HashAlgorithm::Sha256, SignatureAlgorithm::Ecdsa}}},
       {0, 13, 0, 4, 0, 2, 4, 3}},
  };
  // Both directions are checked per case: the exact bytes out, and unmarshal of those bytes
  // comparing equal to the original.
  for (const auto& c : cases) {
    EXPECT_EQ(write(c.ext), c.wire);
    auto back = Extension::unmarshal(c.wire);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c.ext);
  }
}

TEST(Extension, ReaderConvertsUnknownCodesAndRefusesBadBodies) {
  // The curve list holds three 2-byte codes; the last is no known curve and is kept as
  // NamedCurve::Unsupported rather than failing the read.
  auto curves = Extension::unmarshal(Bytes{0, 10, 0, 8, 0, 6, 0, 0x1d, 0, 0x17, 0, 0x99});
  ASSERT_TRUE(curves);
  EXPECT_EQ(curves->get<ExtensionSupportedEllipticCurves>()->elliptic_curves,
            (std::vector<NamedCurve>{NamedCurve::X25519, NamedCurve::P256, NamedCurve::Unsupported}));
  // A profile list of one unknown code, then an MKI of length 2 (bytes 9, 9): the read succeeds,
  // and only the profile list is compared.
  auto srtp = Extension::unmarshal(Bytes{0, 14, 0, 7, 0, 2, 0, 0x42, 2, 9, 9});
  ASSERT_TRUE(srtp);
  EXPECT_EQ(srtp->get<ExtensionUseSrtp>()->protection_profiles,
            std::vector<SrtpProtectionProfile>{SrtpProtectionProfile::Unsupported});

  struct Case {
    Bytes in;
    Error error;
  };
  // In order: server_name with name type 1; a name byte that is not valid UTF-8;
  // renegotiation_info with a 2-byte body; type 5, which the reader does not handle; and a curve
  // extension declaring 4 body bytes when only 3 follow its header.
  const std::vector<Case> cases = {
      {{0, 0, 0, 6, 0, 4, 1, 0, 1, 'a'}, Error(Error::Kind::ErrInvalidSniFormat)},
      {{0, 0, 0, 6, 0, 4, 0, 0, 1, 0xff}, Error::utf8({{0xff}, 0, 1})},
      {{0xff, 1, 0, 2, 0, 0}, Error(Error::Kind::ErrInvalidPacketLength)},
      {{0, 5, 0, 0}, Error(Error::Kind::ErrInvalidExtensionType)},
      {{0, 10, 0, 4, 0, 4, 0}, Error::unexpected_eof()},
  };
  for (const auto& c : cases) {
    auto r = Extension::unmarshal(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error) << r.error();
  }
}

TEST(Extension, WalkSkipsWhatItCannotReadAndStaysInsideEachExtension) {
  const std::string target = "webrtc_dtls::handshake::handshake_message_client_hello";
  // An empty block yields an empty list, not an error.
  EXPECT_TRUE(unmarshal_extensions({}, target).empty());
  // status_request (5 bytes), then extended_master_secret.
  Bytes block{0, 5, 0, 5, 1, 0, 0, 0, 0, 0, 0x17, 0, 0};
  auto list = unmarshal_extensions(block, target);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_NE(list[0].get<ExtensionUseExtendedMasterSecret>(), nullptr);
  // server_name with type 1 and renegotiation_info of length 2 are dropped; use_srtp with an
  // MKI is read and the walk resumes after its declared length.
  Bytes block2{0, 0, 0, 6, 0, 4, 1, 0, 1, 'a',  0xff, 1, 0, 2, 0, 0,  0, 14, 0, 7, 0, 2, 0, 1, 2, 9, 9,
               0, 0x17, 0, 0};
  auto list2 = unmarshal_extensions(block2, target);
  ASSERT_EQ(list2.size(), 2u);
  EXPECT_NE(list2[0].get<ExtensionUseSrtp>(), nullptr);
  EXPECT_NE(list2[1].get<ExtensionUseExtendedMasterSecret>(), nullptr);
  // A curve list claiming more than its extension holds does not swallow the next extension.
  Bytes block3{0, 10, 0, 4, 0, 8, 0, 23, 0, 0x17, 0, 0};
  // The curve list claims 8 bytes inside a 4-byte body, so that extension fails and the walk
  // resumes 4 bytes on, at extended_master_secret.
  auto list3 = unmarshal_extensions(block3, target);
  ASSERT_EQ(list3.size(), 1u);
  EXPECT_NE(list3[0].get<ExtensionUseExtendedMasterSecret>(), nullptr);
  // A tail too short for type and length ends the walk.
  Bytes block4{0, 0x17, 0, 0, 0, 1};
  // The 2 bytes after the first extension are fewer than the 4 a header needs.
  EXPECT_EQ(unmarshal_extensions(block4, target).size(), 1u);
}

}  // namespace

namespace {

TEST(Extension, WalkSurvivesArbitraryBlocks) {
  // A fixed seed makes every run corrupt the same bytes, so a failure reproduces.
  dtls::fixture::XorShift next{0x13198a2e03707344ull};
  Bytes seed;
  for (const Extension& e : std::vector<Extension>{ExtensionServerName{"example.org"},
                                                   ExtensionSupportedEllipticCurves{{NamedCurve::P256}},
                                                   ExtensionUseSrtp{{SrtpProtectionProfile::Srtp_Aes128_Cm_Hmac_Sha1_80}},
                                                   ExtensionSupportedSignatureAlgorithms{default_signature_schemes()},
                                                   ExtensionRenegotiationInfo{0}}) {
    e.marshal(seed);
  }
  util::log::set_filter("error");  // the walk warns about every damaged entry
  for (int i = 0; i < 5000; ++i) {
    Bytes b = seed;
    // Overwrites three random bytes, then truncates to a random length from 0 to the full size, so
    // headers, lengths and tails all get damaged.
    for (int f = 0; f < 3; ++f) b[next() % b.size()] = static_cast<uint8_t>(next());
    b.resize(next() % (b.size() + 1));
    auto list = unmarshal_extensions(b, "webrtc_dtls::handshake::handshake_message_client_hello");
    // Every extension read consumes at least its 4-byte header, so a block of n bytes can yield at
    // most n / 4 entries; the bound is checked with one to spare.
    EXPECT_LE(list.size(), b.size() / 4 + 1);
  }
}

}  // namespace
