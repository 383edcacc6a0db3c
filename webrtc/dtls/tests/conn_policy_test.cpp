// Whole handshakes that judge the peer's certificates: the client's check of the server's chain
// against its trust anchors and name, the server's client-authentication policies, and the
// application's own verdict through the peer-certificate callback. The chains are made by the
// openssl command line: root -> intermediate -> server leaf (localhost) and client leaf, and a
// leaf of an unrelated root.
#include <gtest/gtest.h>

#include "dtls/src/conn/conn.hpp"
#include "dtls/tests/crypto_openssl_cli.hpp"
#include "util/testkit/testkit.hpp"

using namespace std::chrono_literals;

namespace dtls {
namespace {

using Bytes = std::vector<uint8_t>;
using Chain = std::vector<Bytes>;

class CertificatePolicy : public openssl_cli::Suite<CertificatePolicy> {
 public:
  static void make(const openssl_cli::Dir& d) {
    ASSERT_TRUE(openssl_cli::make_chains(
        d, {{"server", "/CN=localhost", "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth", "int"},
            {"client", "/CN=client", "extendedKeyUsage=clientAuth", "int"},
            {"stray", "/CN=localhost", "subjectAltName=DNS:localhost\nextendedKeyUsage=serverAuth", "other"}}));
  }

 protected:
  // The named leaf with the intermediate behind it (the stray leaf alone), and its key.
  static Certificate identity(const char* leaf) {
    Chain chain{der(leaf)};
    if (std::string_view(leaf) != "stray") chain.push_back(der("int"));
    auto key = CertificateKey::from_pem(dir_->read_text(std::string(leaf) + ".key"));
    EXPECT_TRUE(key) << leaf;
    return Certificate{std::move(chain), *key};
  }

  struct Outcome {
    std::optional<Error> client_error, server_error;  // none: that side completed
    std::optional<State> client_state, server_state;
  };
  // Runs both handshakes over an in-memory link on virtual time until both have ended.
  static Outcome handshake(Config cc, Config sc) {
    asio::io_context io;
    auto clock = std::make_shared<util::VirtualClock>(io);
    cc.clock = clock;
    sc.clock = clock;
    auto link = testkit::pipe(io.get_executor(), clock);
    auto s = testkit::spawn(io, DTLSConn::create(link.b, std::move(sc), false));
    auto c = testkit::spawn(io, DTLSConn::create(link.a, std::move(cc), true));
    for (int i = 0; i < 400 && !(s->done && c->done); ++i) clock->advance(500ms);
    Outcome out;
    EXPECT_TRUE(s->done && c->done);
    if (!(s->done && c->done)) return out;
    if (*c->value) {
      out.client_state = (**c->value)->connection_state();
    } else {
      out.client_error = c->value->error();
    }
    if (*s->value) {
      out.server_state = (**s->value)->connection_state();
    } else {
      out.server_error = s->value->error();
    }
    s->value.reset();
    c->value.reset();
    clock->settle();
    return out;
  }
};

// The text of an error and of the errors it wraps.
std::string full_text(const Error& e) {
  std::string s = e.message();
  for (auto c = e.cause(); c; c = c->cause()) s += " | " + c->message();
  return s;
}

TEST_F(CertificatePolicy, TheClientJudgesTheServerChainByItsAnchorsAndName) {
  struct Case {
    const char* what;
    const char* server_leaf;
    const char* anchor;
    std::string name;
    std::string refusal;  // empty: both complete
  } cases[] = {
      {"chain to the trusted root", "server", "root", "localhost", ""},
      {"another root", "server", "other", "localhost", "issuer"},
      {"leaf of an untrusted root", "stray", "root", "localhost", "issuer"},
      {"name not in the certificate", "server", "root", "example.com", "hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config cc, sc;
    cc.root_cas = {der(c.anchor)};
    cc.server_name = c.name;
    cc.certificates = {identity("client")};
    sc.certificates = {identity(c.server_leaf)};
    auto out = handshake(cc, sc);
    if (c.refusal.empty()) {
      ASSERT_FALSE(out.client_error) << full_text(*out.client_error);
      ASSERT_FALSE(out.server_error) << full_text(*out.server_error);
      EXPECT_EQ(out.client_state->peer_certificates, (Chain{der("server"), der("int")}));
    } else {
      ASSERT_TRUE(out.client_error);
      EXPECT_NE(full_text(*out.client_error).find(c.refusal), std::string::npos) << full_text(*out.client_error);
      // The server hears the client's fatal alert and ends too.
      EXPECT_TRUE(out.server_error);
    }
  }
}

TEST_F(CertificatePolicy, TheServerAppliesItsClientAuthenticationPolicy) {
  using K = Error::Kind;
  struct Case {
    ClientAuthType policy;
    const char* client_leaf;  // nullptr: the client presents no certificate
    std::optional<K> refusal;
  } cases[] = {
      {ClientAuthType::RequireAndVerifyClientCert, "client", std::nullopt},
      {ClientAuthType::RequireAndVerifyClientCert, "stray", K::Other},
      {ClientAuthType::RequireAndVerifyClientCert, nullptr, K::ErrClientCertificateRequired},
      {ClientAuthType::VerifyClientCertIfGiven, "client", std::nullopt},
      {ClientAuthType::VerifyClientCertIfGiven, nullptr, std::nullopt},
      {ClientAuthType::VerifyClientCertIfGiven, "stray", K::Other},
      {ClientAuthType::RequireAnyClientCert, "stray", std::nullopt},
      {ClientAuthType::RequireAnyClientCert, nullptr, K::ErrClientCertificateRequired},
      {ClientAuthType::RequestClientCert, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "policy " << static_cast<int>(c.policy) << ", client "
                                    << (c.client_leaf ? c.client_leaf : "without a certificate"));
    Config cc, sc;
    cc.root_cas = {der("root")};
    cc.server_name = "localhost";
    if (c.client_leaf) cc.certificates = {identity(c.client_leaf)};
    sc.certificates = {identity("server")};
    sc.client_auth_policy = c.policy;
    sc.client_cas = {der("root")};
    auto out = handshake(cc, sc);
    if (!c.refusal) {
      ASSERT_FALSE(out.server_error) << full_text(*out.server_error);
      ASSERT_FALSE(out.client_error) << full_text(*out.client_error);
      EXPECT_EQ(out.server_state->peer_certificates.empty(), c.client_leaf == nullptr);
    } else {
      ASSERT_TRUE(out.server_error);
      EXPECT_EQ(out.server_error->kind(), *c.refusal) << full_text(*out.server_error);
      EXPECT_TRUE(out.client_error);
    }
  }
}

// The callback sees the raw chain and the verified one (empty when nothing was verified); its
// refusal ends the handshake with its own error, on either side.
TEST_F(CertificatePolicy, ThePeerCertificateCallbackAcceptsOrRefuses) {
  for (bool on_client : {true, false}) {
    for (bool accept : {true, false}) {
      SCOPED_TRACE(testing::Message() << (on_client ? "client" : "server") << (accept ? " accepts" : " refuses"));
      Chain seen_raw, seen_verified;
      int calls = 0;
      PeerCertificateCallback cb = [&](const Chain& raw, const Chain& verified) -> Status {
        ++calls;
        seen_raw = raw;
        seen_verified = verified;
        if (accept) return {};
        return fail(Error::other("not the peer we expected"));
      };
      Config cc, sc;
      cc.root_cas = {der("root")};
      cc.server_name = "localhost";
      cc.certificates = {identity("client")};
      sc.certificates = {identity("server")};
      sc.client_auth_policy = ClientAuthType::RequireAnyClientCert;  // presented, not verified
      (on_client ? cc : sc).peer_certificate_callback = cb;
      auto out = handshake(cc, sc);
      EXPECT_EQ(calls, 1);
      const Chain peer = on_client ? Chain{der("server"), der("int")} : Chain{der("client"), der("int")};
      EXPECT_EQ(seen_raw, peer);
      EXPECT_EQ(seen_verified, on_client ? peer : Chain{});
      auto& mine = on_client ? out.client_error : out.server_error;
      auto& theirs = on_client ? out.server_error : out.client_error;
      if (accept) {
        EXPECT_FALSE(mine);
        EXPECT_FALSE(theirs);
      } else {
        ASSERT_TRUE(mine);
        EXPECT_EQ(*mine, Error::other("not the peer we expected"));
        EXPECT_TRUE(theirs);
      }
    }
  }
}

}  // namespace
}  // namespace dtls
