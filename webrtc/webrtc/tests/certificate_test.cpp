/*
 * Checks that RTCCertificate builds DER certificates that OpenSSL parses and verifies, and that
 * its fingerprints match what OpenSSL computes. Small helpers decode the DER into an owned X509,
 * run a shell command, pull out a single DNS subject-alt-name and compare ASN.1 times. The tests
 * cover the generated ECDSA P-256 certificate, agreement with the openssl command-line
 * fingerprint, which key types from_key_pair accepts or refuses, statistics ids taken from a
 * virtual clock, and one fingerprint per entry of the certificate list.
 */
#include "webrtc/src/peer_connection/certificate.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "util/src/clock.hpp"

namespace {

using namespace webrtc;

// Deleter that lets X509Ptr release the certificate with X509_free when it leaves scope.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Decodes exactly one certificate; d2i_X509 returns null on bad input, which callers catch with
// ASSERT_TRUE(x).
X509Ptr parse(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past the bytes it consumed, so any other end position means extra data after
  // the certificate.
  EXPECT_EQ(p, der.data() + der.size()) << "trailing bytes after the certificate";
  return x;
}

// Runs a command and returns its standard output.
std::string run(const std::string& cmd) {
  std::string out;
  // Only standard output is piped back. If the shell cannot be started, the result is an empty
  // string, and the fingerprint test reads that as the tool being absent.
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // The command's exit status is ignored; only its output is used.
  pclose(f);
  return out;
}

// Returns a name only when the extension holds exactly one entry and that entry is a DNS name.
// Otherwise it returns an empty string, which fails the 16-letter match.
std::string dns_name(X509* x) {
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (!sans) return {};
  std::string out;
  if (sk_GENERAL_NAME_num(sans) == 1 && sk_GENERAL_NAME_value(sans, 0)->type == GEN_DNS) {
    const ASN1_IA5STRING* s = sk_GENERAL_NAME_value(sans, 0)->d.dNSName;
    out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
  }
  // X509_get_ext_d2i hands back a decoded copy that the caller must free.
  GENERAL_NAMES_free(sans);
  return out;
}

// Builds the expected time from a YYYYMMDDHHMMSSZ string and returns ASN1_TIME_compare's result: 0
// when equal, negative when t is earlier, positive when later.
int time_cmp(const ASN1_TIME* t, const char* generalized) {
  ASN1_TIME* want = ASN1_TIME_new();
  ASN1_TIME_set_string_X509(want, generalized);
  int c = ASN1_TIME_compare(t, want);
  ASN1_TIME_free(want);
  return c;
}

TEST(RTCCertificate, P256CertificateIsSelfSignedWithFixedValidityAndOneRandomDnsName) {
  auto cert = RTCCertificate::generate();
  ASSERT_TRUE(cert) << cert.error().message();
  // generate yields a list holding a single DER certificate.
  ASSERT_EQ(cert->certificate().certificate.size(), 1u);
  auto x = parse(cert->certificate().certificate[0]);
  ASSERT_TRUE(x);

  // Self-signed: issuer is subject and the signature verifies with its own key.
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x.get()), X509_get_subject_name(x.get())), 0);
  EVP_PKEY* pub = X509_get0_pubkey(x.get());
  ASSERT_TRUE(pub);
  EXPECT_EQ(X509_verify(x.get(), pub), 1);
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);

  // The validity window is fixed at midnight UTC on 1975-01-01 through 4096-01-01, independent of
  // the current time.
  EXPECT_EQ(time_cmp(X509_get0_notBefore(x.get()), "19750101000000Z"), 0);
  EXPECT_EQ(time_cmp(X509_get0_notAfter(x.get()), "40960101000000Z"), 0);
  // valid_until must report the same notAfter that is written into the certificate.
  EXPECT_EQ(cert->valid_until(), kCertificateNotAfter);
  EXPECT_EQ(std::chrono::floor<std::chrono::days>(cert->valid_until()),
            std::chrono::sys_days{std::chrono::year{4096} / 1 / 1});

  std::string dns = dns_name(x.get());
  EXPECT_TRUE(std::regex_match(dns, std::regex("[a-zA-Z]{16}"))) << dns;

  // The key kept with the certificate is the certified one.
  EXPECT_EQ(EVP_PKEY_eq(cert->certificate().private_key.pkey(), pub), 1);
  EXPECT_EQ(cert->certificate().private_key.kind(), dtls::CertificateKeyKind::EcdsaP256);
}

TEST(RTCCertificate, FingerprintEqualsTheOpenSslCommandLineDigestOfOurDer) {
  auto cert = RTCCertificate::generate();
  ASSERT_TRUE(cert);
  const auto& der = cert->certificate().certificate[0];
  // The process id in the file name keeps concurrent test runs from overwriting each other's file.
  std::string path = ::testing::TempDir() + "/fl_cert_" + std::to_string(::getpid()) + ".der";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(der.data()), static_cast<long>(der.size()));
  // Also proves the openssl tool parses our DER.
  std::string out = run("openssl x509 -inform DER -in " + path + " -noout -fingerprint -sha256 2>/dev/null");
  // The file is removed before the skip check, so it is deleted on every path.
  std::remove(path.c_str());
  if (out.empty()) GTEST_SKIP() << "openssl command line not available";
  // openssl prints a label, '=', then uppercase colon-separated hex. The text after '=' is trimmed
  // of line endings and lowercased before comparing.
  auto eq = out.find('=');
  ASSERT_NE(eq, std::string::npos) << out;
  std::string theirs = out.substr(eq + 1);
  while (!theirs.empty() && (theirs.back() == '\n' || theirs.back() == '\r')) theirs.pop_back();
  for (auto& c : theirs) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  auto fps = cert->get_fingerprints();
  ASSERT_EQ(fps.size(), 1u);
  EXPECT_EQ(fps[0].algorithm, "sha-256");
  EXPECT_EQ(fps[0].value, theirs);
  // 32 digest bytes at two hex digits each, plus 31 colons, gives 64 + 31 = 95 characters.
  EXPECT_EQ(fps[0].value.size(), 95u);
  EXPECT_TRUE(std::regex_match(fps[0].value, std::regex("([0-9a-f]{2}:){31}[0-9a-f]{2}")));
}

TEST(RTCCertificate, KeyAlgorithmsAcceptedAndRefused) {
  struct Case {
    const char* name;
    EVP_PKEY* key;
    // The expected signature algorithm for each key; from_key_pair must reject P-384 and X25519.
    int signature_nid;  // 0: refused
  };
  const Case cases[] = {
      {"Ed25519", EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), NID_ED25519},
      {"RSA", EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}), NID_sha256WithRSAEncryption},
      {"P-384", EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"), 0},
      {"X25519", EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), 0},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.key) << c.name;
    auto cert = RTCCertificate::from_key_pair(KeyPair::adopt(c.key));
    if (c.signature_nid == 0) {
      ASSERT_FALSE(cert) << c.name;
      // The refusal is checked both as an Error value and by its message text.
      EXPECT_EQ(cert.error(), Error::new_("Unsupported key_pair")) << c.name;
      EXPECT_EQ(cert.error().message(), "Unsupported key_pair");
      continue;
    }
    ASSERT_TRUE(cert) << c.name << ": " << cert.error().message();
    auto x = parse(cert->certificate().certificate[0]);
    ASSERT_TRUE(x) << c.name;
    EXPECT_EQ(X509_get_signature_nid(x.get()), c.signature_nid) << c.name;
    EXPECT_EQ(X509_verify(x.get(), X509_get0_pubkey(x.get())), 1) << c.name;
  }
}

TEST(RTCCertificate, SuccessiveCertificatesDifferInNameKeyAndStatisticsId) {
  boost::asio::io_context io;
  util::VirtualClock clock(io);
  auto a = RTCCertificate::generate(&clock);
  // The two identifiers are built from wall time in nanoseconds, so advancing by 1 ns makes them
  // differ.
  clock.advance(std::chrono::nanoseconds(1));
  auto b = RTCCertificate::generate(&clock);
  ASSERT_TRUE(a && b);
  std::regex id("certificate-[0-9]+");
  EXPECT_TRUE(std::regex_match(a->statistics_id(), id)) << a->statistics_id();
  EXPECT_TRUE(std::regex_match(b->statistics_id(), id)) << b->statistics_id();
  EXPECT_NE(a->statistics_id(), b->statistics_id());
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count();
  // b's id is "certificate-" plus the wall time in nanoseconds since the epoch; for example,
  // 1000000001 ns gives "certificate-1000000001".
  EXPECT_EQ(b->statistics_id(), "certificate-" + std::to_string(ns));
  EXPECT_NE(a->get_fingerprints(), b->get_fingerprints());
  EXPECT_NE(dns_name(parse(a->certificate().certificate[0]).get()),
            dns_name(parse(b->certificate().certificate[0]).get()));
}

TEST(RTCCertificate, FingerprintsFollowTheCertificateList) {
  auto a = RTCCertificate::generate();
  ASSERT_TRUE(a);
  // The probe need not be a certificate, since get_fingerprints hashes each list entry as raw
  // bytes.
  const std::vector<uint8_t> probe = {0x30, 0x00};
  // FIPS 180-2 vector: SHA-256("abc").
  const uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(sha256_fingerprint(abc).value,
            "ba:78:16:bf:8f:01:cf:ea:41:41:40:de:5d:ae:22:23:b0:03:61:a3:96:17:7a:9c:b4:10:ff:61:f2:00:15:ad");

  // A two-entry list that shares a's key; fingerprints must follow the list order.
  dtls::Certificate two{{a->certificate().certificate[0], probe}, a->certificate().private_key};
  RTCCertificate pair(two, a->valid_until(), "certificate-1");
  auto fps = pair.get_fingerprints();
  ASSERT_EQ(fps.size(), 2u);
  EXPECT_EQ(fps[0], a->get_fingerprints()[0]);
  EXPECT_EQ(fps[1], sha256_fingerprint(probe));
  // An empty certificate list yields no fingerprints.
  RTCCertificate none(dtls::Certificate{{}, a->certificate().private_key}, a->valid_until(), "certificate-2");
  EXPECT_TRUE(none.get_fingerprints().empty());
}

}  // namespace
