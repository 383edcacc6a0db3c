/*
 * Checks certificate chain verification for servers and clients against chains made by the openssl
 * command line for the suite: a root, an intermediate and a leaf, plus a second root issuing a
 * stray leaf. Each test builds a CertificateVerifier whose sole anchor is one named root, or one
 * that trusts nothing, and feeds it chains, names and times. Server checks also judge the
 * requested name. Empty chains and bad names are rejected before any chain work. Chain failures
 * come back as Other errors whose text names the reason.
 */
#include <gtest/gtest.h>

#include "dtls/src/crypto/certificate.hpp"
#include "dtls/src/crypto/verify.hpp"
#include "dtls/tests/crypto_openssl_cli.hpp"

namespace {

using namespace dtls;
using Bytes = std::vector<uint8_t>;
using Chain = std::vector<Bytes>;

// root -> intermediate -> leaf (localhost, 127.0.0.1), and a second root with its own leaf,
// all made by the openssl command line.
class ChainVerification : public openssl_cli::Suite<ChainVerification> {
 public:
  static void make(const openssl_cli::Dir& d) {
    // Both leaves get the same subject, names and uses, so they differ only in issuer: int for
    // leaf, and the other root for stray.
    const std::string leaf = "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth,clientAuth";
    ASSERT_TRUE(openssl_cli::make_chains(
        d, {{"leaf", "/CN=localhost", leaf, "int"}, {"stray", "/CN=localhost", leaf, "other"}}));
  }

 protected:
  static std::shared_ptr<const CertificateVerifier> verifier(const char* anchor) {
    // The verifier's trust set is the single certificate named by anchor.
    return CertificateVerifier::from_der(Chain{der(anchor)}).value();
  }
};

TEST_F(ChainVerification, ServerChainsGetTheRightVerdicts) {
  auto root = verifier("root");
  auto other = verifier("other");
  auto nothing = CertificateVerifier::trusting_nothing().value();
  const auto now = std::chrono::system_clock::now();
  // Sixty days ahead, a time at which the test expects the leaf to have expired.
  const auto later = now + std::chrono::hours(24 * 60);
  struct Case {
    const char* what;
    Chain chain;
    const CertificateVerifier* v;
    std::string name;
    std::chrono::system_clock::time_point at;
    std::string error_part;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"valid", {der("leaf"), der("int")}, root.get(), "localhost", now, ""},
      {"valid with the root sent too", {der("leaf"), der("int"), der("root")}, root.get(), "localhost", now, ""},
      {"address literal", {der("leaf"), der("int")}, root.get(), "127.0.0.1", now, ""},
      {"wrong name", {der("leaf"), der("int")}, root.get(), "example.com", now, "hostname mismatch"},
      {"expired", {der("leaf"), der("int")}, root.get(), "localhost", later, "expired"},
      {"missing intermediate", {der("leaf")}, root.get(), "localhost", now, "issuer"},
      {"wrong issuer", {der("stray")}, root.get(), "localhost", now, "issuer"},
      {"other root trusts only its own", {der("leaf"), der("int")}, other.get(), "localhost", now, "issuer"},
      {"self-signed, not an anchor", {der("other")}, root.get(), "other", now, "self-signed"},
      {"no anchors trust no chain", {der("leaf"), der("int"), der("root")}, nothing.get(), "localhost", now, "self-signed"},
      {"no anchors, self-signed", {der("other")}, nothing.get(), "other", now, "self-signed"},
  };
  // Failures are matched by a substring of the message. A missing or foreign issuer reports
  // "issuer". A self-signed certificate that is not an anchor reports "self-signed", even when the
  // full chain up to root is sent to a verifier with no anchors.
  for (const auto& c : cases) {
    auto r = verify_server_certificate(c.chain, *c.v, c.name, c.at);
    if (c.error_part.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      // An accepted chain is returned exactly as given, including a root the peer sent along.
      EXPECT_EQ(*r, c.chain) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind(), Error::Kind::Other) << c.what;
      EXPECT_NE(r.error().text().find(c.error_part), std::string::npos) << c.what << ": " << r.error().text();
    }
  }
}

TEST_F(ChainVerification, NamesAndEmptyChainsAreJudgedBeforeTheVerifier) {
  auto root = verifier("root");
  Chain chain{der("leaf"), der("int")};
  // Names are checked before the chain, so these all give the same error even though the chain is
  // good: an empty name, a 64-character label, a space, and an empty label.
  for (std::string bad : {std::string(""), std::string(64, 'a') + ".test", std::string("bad name"), std::string("a..b")}) {
    EXPECT_EQ(verify_server_certificate(chain, *root, bad).error(), Error::other("invalid dns name")) << bad;
  }
  bool ip = false;
  EXPECT_TRUE(parse_server_name("localhost", ip));
  EXPECT_FALSE(ip);
  // Sixty-three characters is an accepted label length, and underscores pass.
  EXPECT_TRUE(parse_server_name(std::string(63, 'a') + ".example_1-x", ip));
  // An address literal parses too, and it sets the out flag.
  EXPECT_TRUE(parse_server_name("::1", ip));
  EXPECT_TRUE(ip);
  // An empty chain fails with ErrLengthMismatch in both directions and in loading, and a verifier
  // cannot be built from no certificates.
  EXPECT_EQ(verify_server_certificate({}, *root, "localhost").error(), Error::Kind::ErrLengthMismatch);
  EXPECT_EQ(verify_client_certificate({}, *root).error(), Error::Kind::ErrLengthMismatch);
  EXPECT_EQ(load_certificates({}).error(), Error::Kind::ErrLengthMismatch);
  EXPECT_FALSE(CertificateVerifier::from_der({}));
}

TEST_F(ChainVerification, ClientChains) {
  auto root = verifier("root");
  Chain three{der("leaf"), der("int"), der("root")};
  // Client checks take no name, so the full three-certificate chain is accepted and returned as
  // is, while a chain from the other root is refused.
  EXPECT_EQ(verify_client_certificate(three, *root).value(), three);
  EXPECT_FALSE(verify_client_certificate(Chain{der("stray")}, *root));
  // A generated self-signed certificate verifies once it is its own anchor.
  auto self = Certificate::generate_self_signed({}).value();
  // The generated self-signed certificate is accepted by the verifier built from itself, and
  // refused by the root verifier and by one with no anchors.
  auto own = CertificateVerifier::from_der(self.certificate).value();
  EXPECT_TRUE(verify_client_certificate(self.certificate, *own));
  EXPECT_FALSE(verify_client_certificate(self.certificate, *root));
  EXPECT_FALSE(verify_client_certificate(self.certificate, *CertificateVerifier::trusting_nothing().value()));
  EXPECT_FALSE(verify_client_certificate(three, *CertificateVerifier::trusting_nothing().value()));
}

}  // namespace
