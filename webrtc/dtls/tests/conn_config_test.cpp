/*
 * Tests make_handshake_config: which role-dependent combinations of PSK, certificates, identity
 * hint and signature schemes it rejects and with which error, and the defaults it fills in. These
 * include a client's server name, taken from the next connection's remote address. Also checks
 * which certificate get_certificate picks, and that a connection created with a saved State
 * reaches Flight 5 without sending a packet. AddrConn supplies only a remote address: its reads
 * always fail and its sends report full success.
 */
#include <gtest/gtest.h>

#include "dtls/src/config/config.hpp"
#include "dtls/src/conn/conn.hpp"
#include "dtls/tests/conn_fixture.hpp"
#include "util/testkit/testkit.hpp"

using namespace std::chrono_literals;

namespace dtls {
namespace {

// A next connection with or without a remote address; it never carries anything.
class AddrConn final : public util::Conn {
 public:
  explicit AddrConn(std::optional<util::SocketAddr> remote) : remote_(remote) {}
  awaitable<util::Result<void>> connect(util::SocketAddr) override { co_return util::Result<void>{}; }
  awaitable<util::Result<size_t>> recv(std::span<uint8_t>) override {
    // Every read fails as a closed connection, so nothing is ever received.
    co_return std::unexpected(util::Error(util::Error::Kind::ErrUseClosedNetworkConn));
  }
  awaitable<util::Result<std::pair<size_t, util::SocketAddr>>> recv_from(std::span<uint8_t>) override {
    co_return std::unexpected(util::Error(util::Error::Kind::ErrUseClosedNetworkConn));
  }
  awaitable<util::Result<size_t>> send(std::span<const uint8_t> d) override { co_return d.size(); }
  awaitable<util::Result<size_t>> send_to(std::span<const uint8_t> d, util::SocketAddr) override { co_return d.size(); }
  util::Result<util::SocketAddr> local_addr() const override { return util::SocketAddr{}; }
  std::optional<util::SocketAddr> remote_addr() const override { return remote_; }
  awaitable<util::Result<void>> close() override { co_return util::Result<void>{}; }

 private:
  std::optional<util::SocketAddr> remote_;
};

PskCallback psk() {
  // Returns the same three-byte key for any hint.
  return [](std::span<const uint8_t>) -> Result<std::vector<uint8_t>> { return std::vector<uint8_t>{1, 2, 3}; };
}

TEST(ConnConfig, ChecksAgainstTheRole) {
  // Pairs an EC certificate with an unrelated 1024-bit RSA key. The config must reject this with
  // ErrInvalidPrivateKey.
  auto rsa = [] {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024});
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
    // The first DER call with a null pointer returns the length. The second writes the bytes and
    // advances p.
    std::vector<uint8_t> der(static_cast<size_t>(i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr)));
    unsigned char* p = der.data();
    i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
    PKCS8_PRIV_KEY_INFO_free(p8);
    EVP_PKEY_free(key);
    auto ec = fixture::make_identity();
    return Certificate{{ec.certificate}, *CertificateKey::from_pkcs8(der)};
  };
  struct Case {
    const char* name;
    bool is_client;
    std::function<void(Config&)> set;
    std::optional<Error::Kind> want;
  };
  const Case cases[] = {
      {"client psk without identity", true, [](Config& c) { c.psk_callback = psk(); },
       Error::Kind::ErrPskAndIdentityMustBeSetForClient},
      {"server psk without identity", false,
       [](Config& c) {
         c.psk_callback = psk();
         // 0x00a8 is a PSK suite, so a server PSK without an identity hint passes here. Without
         // this line the default list holds no PSK suite, as the "psk with the default suites"
         // case shows with ErrNoAvailableCipherSuites.
         c.cipher_suites = {0x00a8};
       },
       std::nullopt},
      {"server without certificate or psk", false, [](Config&) {}, Error::Kind::ErrServerMustHaveCertificate},
      {"certificate and psk", false,
       [](Config& c) {
         c.psk_callback = psk();
         c.certificates = {fixture::certificate()};
       },
       Error::Kind::ErrPskAndCertificate},
      {"identity without psk", true, [](Config& c) { c.psk_identity_hint = std::vector<uint8_t>{1}; },
       Error::Kind::ErrIdentityNoPsk},
      {"rsa key", true, [&](Config& c) { c.certificates = {rsa()}; }, Error::Kind::ErrInvalidPrivateKey},
      {"psk with the default suites", true,
       [](Config& c) {
         c.psk_callback = psk();
         c.psk_identity_hint = std::vector<uint8_t>{1};
       },
       Error::Kind::ErrNoAvailableCipherSuites},
      {"sha1 only", true, [](Config& c) { c.signature_schemes = {0x0201}; },
       Error::Kind::ErrNoAvailableSignatureSchemes},
      {"sha1 allowed", true,
       [](Config& c) {
         c.signature_schemes = {0x0201};
         c.allow_insecure_hashes = true;
       },
       std::nullopt},
      {"bad signature byte", true, [](Config& c) { c.signature_schemes = {0x0403, 0x0402}; },
       Error::Kind::ErrInvalidSignatureAlgorithm},
      {"hash byte 0", true, [](Config& c) { c.signature_schemes = {0x0003}; }, Error::Kind::ErrInvalidHashAlgorithm},
      {"hash byte 7", true, [](Config& c) { c.signature_schemes = {0x0703}; }, Error::Kind::ErrInvalidHashAlgorithm},
  };
  AddrConn next(std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    c.set(cfg);
    auto hc = make_handshake_config(cfg, c.is_client, next);
    if (c.want) {
      ASSERT_FALSE(hc);
      EXPECT_EQ(hc.error().kind(), *c.want);
    } else {
      EXPECT_TRUE(hc) << hc.error();
    }
  }
}

TEST(ConnConfig, DefaultsAndTheServerName) {
  Config cfg;
  AddrConn v4(util::SocketAddr(asio::ip::make_address("192.0.2.7"), 5000));
  AddrConn v6(util::SocketAddr(asio::ip::make_address("2001:db8::1"), 5000));
  AddrConn none(std::nullopt);
  auto a = make_handshake_config(cfg, true, v4);
  ASSERT_TRUE(a);
  // A client with no configured name uses the remote IP as text, or "localhost" when there is no
  // remote address. The retransmit interval defaults to one second.
  EXPECT_EQ(a->server_name, "192.0.2.7");
  EXPECT_EQ(a->retransmit_interval, util::Duration(1s));
  EXPECT_EQ(make_handshake_config(cfg, true, v6)->server_name, "2001:db8::1");
  EXPECT_EQ(make_handshake_config(cfg, true, none)->server_name, "localhost");
  cfg.server_name = "media.example";
  cfg.retransmit_interval = 250ms;
  auto b = make_handshake_config(cfg, true, v4);
  EXPECT_EQ(b->server_name, "media.example");
  EXPECT_EQ(b->retransmit_interval, util::Duration(250ms));
  Config sc;
  sc.certificates = {fixture::certificate()};
  // A server gets an empty server name but still gets a certificate verifier.
  EXPECT_EQ(make_handshake_config(sc, false, v4)->server_name, "");
  EXPECT_TRUE(make_handshake_config(sc, false, v4)->server_cert_verifier);
}

TEST(ConnConfig, GetCertificateReturnsTheFirstWhateverTheName) {
  HandshakeConfig hc;
  // An empty list gives ErrNoCertificates. Otherwise the first certificate is returned for any
  // name, including an empty name and a mixed-case name with a trailing dot.
  EXPECT_EQ(hc.get_certificate("x").error(), Error::Kind::ErrNoCertificates);
  hc.local_certificates = {fixture::certificate(), fixture::certificate(), fixture::certificate()};
  for (const char* name : {"", "Example.ORG.", "other"}) {
    EXPECT_EQ(hc.get_certificate(name)->certificate, hc.local_certificates[0].certificate);
  }
}

TEST(ConnConfig, ASavedStateSkipsTheHandshake) {
  asio::io_context io;
  auto clock = std::make_shared<util::VirtualClock>(io);
  auto sent = std::make_shared<int>(0);
  testkit::LinkProfile count;
  count.filter = [sent](std::span<const uint8_t>) {
    ++*sent;
    return true;
  };
  auto pipe = testkit::pipe(io.get_executor(), clock, count, count);
  Config cfg;
  cfg.clock = clock;
  cfg.certificates = {fixture::certificate()};
  State saved;
  saved.is_client = true;
  // The State holds only is_client. The connection still reports Flight 5, and the filter counts
  // zero packets sent.
  auto c = testkit::spawn(io, DTLSConn::create(pipe.a, cfg, true, std::move(saved)));
  clock->settle();
  ASSERT_TRUE(c->done && c->value && *c->value);
  EXPECT_EQ((**c->value)->current_flight(), "Flight 5");
  EXPECT_EQ(*sent, 0);
  // The connection is released and the clock settled again while io still exists.
  c->value.reset();
  clock->settle();
}

}  // namespace
}  // namespace dtls
