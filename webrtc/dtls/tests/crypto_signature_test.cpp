/*
 * Tests the DTLS signature layer against real keys: choosing a signature scheme from our list, the
 * peer's list and the key kind, parsing configured 16-bit scheme codes, laying out the signed
 * ECDHE parameters, signing, and verifying a signature against the leaf of a DER certificate
 * chain. The Signatures fixture runs the openssl command line once per suite to make P-256, P-384,
 * Ed25519 and two RSA keys, each with a self-signed certificate and public key, plus a fixed
 * message, all in a shared directory. Every fixture test is skipped when that tool is missing.
 * Signatures are checked both ways: ours by openssl, and openssl's by our verifier. Altered
 * messages and altered certificates must then fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "dtls/src/crypto/signature.hpp"
#include "dtls/tests/crypto_openssl_cli.hpp"

namespace {

using namespace dtls;
using Bytes = std::vector<uint8_t>;
using H = HashAlgorithm;
using S = SignatureAlgorithm;

// Keys and self-signed certificates made by the openssl command line, once for the suite.
class Signatures : public ::testing::Test {
 protected:
  // Runs once before any fixture test. On a host without openssl it returns with dir_ still null,
  // and SetUp turns that into a skip for every test. An ASSERT failure here returns from this
  // function at once, so later keys and msg.bin are never made.
  static void SetUpTestSuite() {
    if (!openssl_cli::available()) return;
    dir_ = new openssl_cli::Dir();
    auto& d = *dir_;
    struct Key {
      const char* name;
      const char* gen;
    };
    // Each key gets three files named after it: the private key, a self-signed DER certificate
    // whose CN is the name and which is valid for two days, and a PEM public key used by openssl's
    // own verify commands.
    for (auto k : {Key{"p256", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out p256.key"},
                   Key{"p384", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 -out p384.key"},
                   Key{"ed25519", "openssl genpkey -algorithm ED25519 -out ed25519.key"},
                   Key{"rsa2048", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa2048.key"},
                   Key{"rsa1024", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out rsa1024.key"}}) {
      std::string n = k.name;
      ASSERT_TRUE(d.run(k.gen)) << n;
      ASSERT_TRUE(d.run("openssl req -x509 -new -key " + n + ".key -subj /CN=" + n + " -days 2 -outform DER -out " + n +
                        ".der"))
          << n;
      ASSERT_TRUE(d.run("openssl pkey -in " + n + ".key -pubout -out " + n + ".pub")) << n;
    }
    // 133 bytes, each the low byte of i*7, so msg[40] is 280 mod 256 = 24. Writing it to a file
    // lets openssl and our code sign and verify exactly the same bytes.
    Bytes msg(133);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7);
    d.write("msg.bin", msg);
  }
  // Clearing the pointer after the delete keeps dir_ null whenever no directory exists, which is
  // the condition SetUp checks.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "the openssl command line is not installed";
  }
  // A chain of one certificate: the self-signed leaf named n.
  static std::vector<Bytes> chain(const std::string& n) { return {dir_->read(n + ".der")}; }
  // value() assumes the key loads. Keys our loader refuses, such as P-384, must go through
  // from_pem directly, as the first test does.
  static CertificateKey key(const std::string& n) { return CertificateKey::from_pem(dir_->read_text(n + ".key")).value(); }
  static Bytes msg() { return dir_->read("msg.bin"); }
  static openssl_cli::Dir* dir_;
};
openssl_cli::Dir* Signatures::dir_ = nullptr;

TEST_F(Signatures, SchemeChoiceFollowsTheListAndTheKey) {
  auto defaults = default_signature_schemes();
  // With the default list, a P-256 key gets SHA-256 with ECDSA and an Ed25519 key gets the Ed25519
  // scheme, while an RSA key finds no scheme.
  EXPECT_EQ(select_signature_scheme(defaults, key("p256")).value(), (SignatureScheme{H::Sha256, S::Ecdsa}));
  EXPECT_EQ(select_signature_scheme(defaults, key("ed25519")).value(), (SignatureScheme{H::Ed25519, S::Ed25519}));
  EXPECT_EQ(select_signature_scheme(defaults, key("rsa2048")).error(), Error::Kind::ErrNoAvailableSignatureSchemes);
  std::vector<SignatureScheme> rsa_only{{H::Sha256, S::Rsa}};
  // A scheme must be both in the list and usable by the key, so an RSA-only list offers nothing to
  // a P-256 key.
  EXPECT_EQ(select_signature_scheme(rsa_only, key("p256")).error(), Error::Kind::ErrNoAvailableSignatureSchemes);
  // Only P-256 keys sign for ECDSA here.
  EXPECT_EQ(CertificateKey::from_pem(dir_->read_text("p384.key")).error(), Error::Kind::ErrInvalidPrivateKey);
  EXPECT_EQ(key("rsa2048").kind(), CertificateKeyKind::Rsa);
  EXPECT_EQ(CertificateKey::from_pem("not a key").error().kind(), Error::Kind::InvalidPEM);
}

TEST_F(Signatures, SchemeChoiceWithThePeersList) {
  auto defaults = default_signature_schemes();
  std::vector<SignatureScheme> peer{{H::Sha384, S::Ecdsa}, {H::Sha256, S::Rsa}};
  // When the peer sends a list, its entries decide. SHA-384 with ECDSA comes first there and suits
  // the P-256 key, whereas the empty peer list below falls back to our own first pick, SHA-256.
  EXPECT_EQ(select_signature_scheme(defaults, peer, key("p256")).value(), (SignatureScheme{H::Sha384, S::Ecdsa}));
  EXPECT_EQ(select_signature_scheme(defaults, {}, key("p256")).value(), (SignatureScheme{H::Sha256, S::Ecdsa}));
  // The peer's list has no Ed25519 entry, so the Ed25519 key finds no common scheme.
  EXPECT_EQ(select_signature_scheme(defaults, peer, key("ed25519")).error(), Error::Kind::ErrNoAvailableSignatureSchemes);
  // Signing with the announced hash gives a signature that verifies under that scheme.
  auto m = msg();
  auto sig = sign_message(m, key("p256"), H::Sha384).value();
  // The hash is part of what is verified: an ECDSA signature made over SHA-384 fails when checked
  // as SHA-256.
  EXPECT_TRUE(verify_signature_with_certificate(m, S::Ecdsa, H::Sha384, sig, chain("p256"), false));
  EXPECT_FALSE(verify_signature_with_certificate(m, S::Ecdsa, H::Sha256, sig, chain("p256"), false));
  // Signing refuses SHA-1 with ECDSA, and refuses any RSA key. Both cases report the same
  // unimplemented kind.
  EXPECT_EQ(sign_message(m, key("p256"), H::Sha1).error(), Error::Kind::ErrKeySignatureGenerateUnimplemented);
  EXPECT_EQ(sign_message(m, key("rsa2048")).error(), Error::Kind::ErrKeySignatureGenerateUnimplemented);
}

// Codes put the hash in the high byte and the signature algorithm in the low byte, as 0x0601 for
// SHA-512 with RSA shows below.
TEST(SignatureSchemes, ConfiguredCodesBecomeTheConnectionList) {
  using Codes = std::vector<uint16_t>;
  // An empty configuration yields exactly the default list.
  EXPECT_EQ(parse_signature_schemes({}, false).value(), default_signature_schemes());
  // With the second argument false, 0x0201 is dropped and only 0x0403 survives. With it true, both
  // codes are kept.
  EXPECT_EQ(parse_signature_schemes(Codes{0x0403, 0x0201}, false).value(),
            (std::vector<SignatureScheme>{{H::Sha256, S::Ecdsa}}));
  EXPECT_EQ(parse_signature_schemes(Codes{0x0403, 0x0201}, true)->size(), 2u);
  // An unknown code fails the whole parse rather than being skipped: low byte 0x02 is an unknown
  // signature algorithm, and high bytes 0x00 and 0x07 are unknown hashes.
  EXPECT_EQ(parse_signature_schemes(Codes{0x0402}, false).error(), Error::Kind::ErrInvalidSignatureAlgorithm);
  EXPECT_EQ(parse_signature_schemes(Codes{0x0003}, false).error(), Error::Kind::ErrInvalidHashAlgorithm);
  EXPECT_EQ(parse_signature_schemes(Codes{0x0703}, false).error(), Error::Kind::ErrInvalidHashAlgorithm);
  // Both codes parse but are left out when the flag is false, and the resulting empty list is its
  // own error.
  EXPECT_EQ(parse_signature_schemes(Codes{0x0201, 0x0101}, false).error(), Error::Kind::ErrNoAvailableSignatureSchemes);
  EXPECT_EQ(SignatureScheme::from_u16(0x0807), (SignatureScheme{H::Ed25519, S::Ed25519}));
  // from_u16 never fails; an unknown code maps to Unsupported in both halves.
  EXPECT_EQ(SignatureScheme::from_u16(0x0904), (SignatureScheme{H::Unsupported, S::Unsupported}));
  EXPECT_EQ((SignatureScheme{H::Sha512, S::Rsa}).to_u16(), 0x0601);
}

TEST_F(Signatures, SignedParamsLayout) {
  Bytes cr(32, 1), sr(32, 2), pub(65, 4);
  auto p = ecdhe_signed_params(cr, sr, pub, NamedCurve::P256);
  // The layout is client random, server random, four header bytes ending in the key length 0x41 =
  // 65, and then the key itself: 32 + 32 + 4 + 65 = 133 bytes.
  ASSERT_EQ(p.size(), 133u);
  EXPECT_EQ(Bytes(p.begin(), p.begin() + 32), cr);
  EXPECT_EQ(Bytes(p.begin() + 32, p.begin() + 64), sr);
  EXPECT_EQ(Bytes(p.begin() + 64, p.begin() + 68), Bytes({0x03, 0x00, 0x17, 0x41}));
}

TEST_F(Signatures, OurSignaturesVerifyWithOpenssl) {
  auto m = msg();
  auto ecdsa = sign_message(m, key("p256")).value();
  // ECDSA output is DER, so its length varies. Two integers of at most 33 bytes, each with a
  // 2-byte header, inside a 2-byte sequence header give at most 72 bytes.
  EXPECT_LE(ecdsa.size(), 72u);
  dir_->write("p256.sig", ecdsa);
  EXPECT_TRUE(dir_->run("openssl dgst -sha256 -verify p256.pub -signature p256.sig msg.bin"));
  // Two signatures over the same message differ, so tests must never compare ECDSA signatures byte
  // for byte.
  EXPECT_NE(sign_message(m, key("p256")).value(), ecdsa);  // randomised
  auto ed = sign_message(m, key("ed25519")).value();
  // Ed25519 signatures are a fixed 64 bytes and cover the raw message, which is why openssl's
  // check uses -rawin.
  EXPECT_EQ(ed.size(), 64u);
  dir_->write("ed.sig", ed);
  EXPECT_TRUE(dir_->run("openssl pkeyutl -verify -pubin -inkey ed25519.pub -rawin -in msg.bin -sigfile ed.sig"));
  // And they verify with our own verifier against the certificate.
  EXPECT_TRUE(verify_signature_with_certificate(m, S::Ecdsa, H::Sha256, ecdsa, chain("p256"), false));
  EXPECT_TRUE(verify_signature_with_certificate(m, S::Ed25519, H::Ed25519, ed, chain("ed25519"), false));
}

TEST_F(Signatures, OpensslSignaturesVerifyAgainstTheLeaf) {
  struct Case {
    std::string key;
    std::string sign;  // openssl command producing out.sig over msg.bin
    S sig;
    H hash;
    bool insecure_allowed;
    std::optional<Error> error;
  };
  const std::vector<Case> cases = {
      {"p256", "openssl dgst -sha256 -sign p256.key -out out.sig msg.bin", S::Ecdsa, H::Sha256, false, std::nullopt},
      // An OpenSSL server with a P-384 key signs with SHA-256; any offered hash on any curve.
      {"p384", "openssl dgst -sha256 -sign p384.key -out out.sig msg.bin", S::Ecdsa, H::Sha256, false, std::nullopt},
      {"p384", "openssl dgst -sha384 -sign p384.key -out out.sig msg.bin", S::Ecdsa, H::Sha384, false, std::nullopt},
      {"p256", "openssl dgst -sha512 -sign p256.key -out out.sig msg.bin", S::Ecdsa, H::Sha512, false, std::nullopt},
      {"p256", "openssl dgst -sha1 -sign p256.key -out out.sig msg.bin", S::Ecdsa, H::Sha1, false,
       Error(Error::Kind::ErrKeySignatureVerifyUnimplemented)},
      {"ed25519", "openssl pkeyutl -sign -inkey ed25519.key -rawin -in msg.bin -out out.sig", S::Ed25519, H::Ed25519,
       false, std::nullopt},
      {"rsa2048", "openssl dgst -sha256 -sign rsa2048.key -out out.sig msg.bin", S::Rsa, H::Sha256, false, std::nullopt},
      {"rsa2048", "openssl dgst -sha384 -sign rsa2048.key -out out.sig msg.bin", S::Rsa, H::Sha384, false, std::nullopt},
      {"rsa2048", "openssl dgst -sha1 -sign rsa2048.key -out out.sig msg.bin", S::Rsa, H::Sha1, false, std::nullopt},
      {"rsa2048", "openssl dgst -md5 -sign rsa2048.key -out out.sig msg.bin", S::Rsa, H::Md5, false,
       Error(Error::Kind::ErrKeySignatureVerifyUnimplemented)},
      // A 1024-bit RSA key (128-byte signature) verifies only when insecure verification is on.
      {"rsa1024", "openssl dgst -sha256 -sign rsa1024.key -out out.sig msg.bin", S::Rsa, H::Sha256, false,
       Error::other("signature verification failed")},
      {"rsa1024", "openssl dgst -sha256 -sign rsa1024.key -out out.sig msg.bin", S::Rsa, H::Sha256, true, std::nullopt},
      {"rsa1024", "openssl dgst -sha384 -sign rsa1024.key -out out.sig msg.bin", S::Rsa, H::Sha384, true,
       Error::other("signature verification failed")},
      // The algorithm named does not suit the certificate's key.
      {"p256", "openssl dgst -sha256 -sign p256.key -out out.sig msg.bin", S::Rsa, H::Sha256, false,
       Error::other("signature verification failed")},
      {"p256", "openssl dgst -sha256 -sign p256.key -out out.sig msg.bin", S::Unsupported, H::Sha256, false,
       Error(Error::Kind::ErrKeySignatureVerifyUnimplemented)},
  };
  auto m = msg();
  // Each case has openssl sign msg.bin into out.sig, overwriting the previous case's file, and
  // then checks the result against that key's certificate.
  for (const auto& c : cases) {
    ASSERT_TRUE(dir_->run(c.sign)) << c.sign;
    auto sig = dir_->read("out.sig");
    auto r = verify_signature_with_certificate(m, c.sig, c.hash, sig, chain(c.key), c.insecure_allowed);
    // An unsupported hash, such as SHA-1 for ECDSA or MD5 for RSA, gives the unimplemented kind. A
    // key or algorithm that does not match gives the generic verification failure.
    if (c.error) {
      ASSERT_FALSE(r) << c.sign;
      EXPECT_EQ(r.error(), *c.error) << c.sign;
    } else {
      EXPECT_TRUE(r) << c.sign << " " << r.error();
      Bytes tampered = m;
      // Flipping the low bit of byte 70 (70*7 mod 256 = 234 becomes 235) changes the digest, so
      // every signature accepted above must now fail.
      tampered[70] ^= 1;
      EXPECT_EQ(verify_signature_with_certificate(tampered, c.sig, c.hash, sig, chain(c.key), c.insecure_allowed).error(),
                Error::other("signature verification failed"))
          << c.sign;
    }
  }
}

TEST_F(Signatures, ChainProblemsComeFirst) {
  Bytes sig(64, 1);
  // An empty chain is refused with ErrLengthMismatch before the 64 signature bytes are looked at.
  EXPECT_EQ(verify_signature_with_certificate(msg(), S::Ecdsa, H::Sha256, sig, {}, false).error(),
            Error::Kind::ErrLengthMismatch);
  // These four bytes open a DER SEQUENCE that claims three bytes of content but holds only two.
  // The certificate parser fails, and its message comes back as an Other error with a "Parsing
  // Error: " prefix.
  std::vector<Bytes> garbage{Bytes{0x30, 0x03, 0x02, 0x01}};
  auto r = verify_signature_with_certificate(msg(), S::Ecdsa, H::Sha256, sig, garbage, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Error::Kind::Other);
  EXPECT_TRUE(r.error().text().starts_with("Parsing Error: ")) << r.error();
}

// The key is read from the certificate's bytes: what it reads must be the certificate's own key,
// and an altered certificate must not lend its signature a key it does not hold.
TEST_F(Signatures, TheLeafKeyIsTheCertificatesOwn) {
  for (std::string k : {"p256", "p384"}) {
    const Bytes der = chain(k)[0];
    // The subject key: a BIT STRING with no unused bits holding an uncompressed point.
    const Bytes head = k == "p256" ? Bytes{0x03, 0x42, 0x00, 0x04} : Bytes{0x03, 0x62, 0x00, 0x04};
    auto at = std::search(der.begin(), der.end(), head.begin(), head.end());
    ASSERT_NE(at, der.end()) << k;
    // Adding 3 skips the tag, length and unused-bits bytes, so point indexes the 0x04 format byte,
    // and point + 20 falls inside the x coordinate.
    const size_t point = static_cast<size_t>(at - der.begin()) + 3;
    ASSERT_TRUE(dir_->run("openssl dgst -sha256 -sign " + k + ".key -out out.sig msg.bin")) << k;
    const Bytes sig = dir_->read("out.sig");
    struct Case {
      const char* what;
      std::function<void(Bytes&)> change;
      bool verifies;
    };
    // Each change edits a fresh copy of the certificate. The signature was made with the real key,
    // so it verifies only while the certificate still carries that key.
    const std::vector<Case> cases = {
        {"as made", [](Bytes&) {}, true},
        // A point off the curve is no key: refused whichever reader takes it.
        {"point off the curve", [&](Bytes& d) { d[point + 20] ^= 0x01; }, false},
        // A compressed point is left to the X.509 reader, which still finds the key invalid here.
        {"compressed marker", [&](Bytes& d) { d[point] = 0x02; }, false},
        // Bytes after the certificate: the first certificate is read, as before.
        {"trailing bytes", [](Bytes& d) { d.push_back(0); }, true},
    };
    for (const auto& c : cases) {
      Bytes d = der;
      c.change(d);
      auto r = verify_signature_with_certificate(msg(), S::Ecdsa, H::Sha256, sig, std::vector<Bytes>{d}, false);
      EXPECT_EQ(static_cast<bool>(r), c.verifies) << k << ": " << c.what;
    }
  }
}

TEST(CertificateGeneration, SelfSignedCertificateSignsAndVerifies) {
  std::vector<std::string> names{"ferrylink.test"};
  // A generated self-signed certificate is a one-entry chain holding a P-256 key.
  auto cert = Certificate::generate_self_signed(names).value();
  ASSERT_EQ(cert.certificate.size(), 1u);
  EXPECT_EQ(cert.private_key.kind(), CertificateKeyKind::EcdsaP256);
  Bytes m(50, 9);
  // Without a hash argument, sign_message produces a signature that verifies as SHA-256.
  auto sig = sign_message(m, cert.private_key).value();
  EXPECT_TRUE(verify_signature_with_certificate(m, S::Ecdsa, H::Sha256, sig, cert.certificate, false));
  // The key survives a PKCS#8 round trip: a signature from the copy still verifies against the
  // original certificate.
  auto copy = CertificateKey::from_pkcs8(cert.private_key.pkcs8()).value();
  EXPECT_EQ(copy.kind(), CertificateKeyKind::EcdsaP256);
  EXPECT_TRUE(verify_signature_with_certificate(m, S::Ecdsa, H::Sha256, sign_message(m, copy).value(), cert.certificate,
                                                false));
}

}  // namespace
