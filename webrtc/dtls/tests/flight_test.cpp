/*
 * Drives single handshake flights outside a real connection. A Fixture holds the State,
 * HandshakeCache and HandshakeConfig that a FlightContext works on. push stores marshalled
 * handshake messages in the cache as if received, and run completes a flight's generate or parse
 * coroutine on its own io_context. Tests call generate before parse on the same fixture, so parse
 * sees what generate stored, such as the server's cookie. They then inspect the next flight by its
 * to_string name, the State fields set, or the returned alert and error.
 */
#include "dtls/src/flight/flight.hpp"

#include <gtest/gtest.h>

#include "dtls/src/cipher_suite/cipher_suite.hpp"
#include "dtls/tests/conn_fixture.hpp"
#include "util/testkit/testkit.hpp"

namespace dtls {
namespace {

using Id = CipherSuiteId;

// ctx is declared after state, cache and cfg, so those are built before ctx is initialized from
// them; the tests change cfg after construction and expect the flights to see the change.
struct Fixture {
  State state;
  HandshakeCache cache;
  HandshakeConfig cfg;
  // The fourth argument is a coroutine that completes at once.
  FlightContext ctx{state, cache, cfg, []() -> awaitable<void> { co_return; }};

  Fixture() {
    cfg.clock = util::system_clock();
    cfg.local_cipher_suites = default_cipher_suite_ids();
    cfg.local_signature_schemes = default_signature_schemes();
    cfg.local_elliptic_curves = {NamedCurve::P256, NamedCurve::X25519, NamedCurve::P384};
    // The test cases expect this certificate's key to be ECDSA: suites that need RSA are skipped
    // for it.
    cfg.local_certificates = {fixture::certificate()};
  }

  // Wraps m in a Handshake numbered seq, marshals it and stores it under epoch, sequence, type and
  // direction, which is how parse finds it. A marshal failure records a fatal failure and returns
  // without storing anything.
  void push(HandshakeMessage m, uint16_t seq, bool from_client, uint16_t epoch = 0) {
    Handshake h(std::move(m));
    h.handshake_header.message_sequence = seq;
    std::vector<uint8_t> out;
    ASSERT_TRUE(h.marshal(out));
    cache.push(std::move(out), epoch, seq, h.handshake_header.handshake_type, from_client);
  }

  template <class T>
  FlightResult<T> run(awaitable<FlightResult<T>> task) {
    asio::io_context io;
    return testkit::run(io, std::move(task));
  }
};

// The curves extension is added only for a non-empty list, so an empty list produces a ClientHello
// without one.
HandshakeMessageClientHello client_hello(std::vector<Id> suites, std::vector<NamedCurve> curves) {
  HandshakeMessageClientHello ch;
  ch.cipher_suites = std::move(suites);
  ch.compression_methods = {CompressionMethod::Null};
  if (!curves.empty()) ch.extensions.emplace_back(ExtensionSupportedEllipticCurves{std::move(curves)});
  return ch;
}

TEST(ServerFlight0, NegotiatesInTheClientsOrderOnlyWhatItCanComplete) {
  struct Case {
    const char* name;
    std::vector<Id> suites;
    std::vector<NamedCurve> curves;
    std::optional<Id> want_suite;
    NamedCurve want_curve;
    std::optional<Error::Kind> error;
  };
  // Suite choice follows the client's list order, skipping suites the certificate cannot complete.
  // The curve is the first client curve the server supports, and X25519 stays when the client
  // sends no curve list.
  const Case cases[] = {
      {"client order decides", {Id::Tls_Ecdhe_Ecdsa_With_Aes_256_Cbc_Sha, Id::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256},
       {NamedCurve::X25519}, Id::Tls_Ecdhe_Ecdsa_With_Aes_256_Cbc_Sha, NamedCurve::X25519, std::nullopt},
      {"rsa suite skipped for an ecdsa key",
       {Id::Tls_Ecdhe_Rsa_With_Aes_128_Gcm_Sha256, Id::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256},
       {NamedCurve::P256}, Id::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256, NamedCurve::P256, std::nullopt},
      {"only rsa suites", {Id::Tls_Ecdhe_Rsa_With_Aes_128_Gcm_Sha256}, {NamedCurve::P256}, std::nullopt,
       NamedCurve::X25519, Error::Kind::ErrCipherSuiteNoIntersection},
      {"unknown first curve skipped",
       {Id::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256}, {NamedCurve::Unsupported, NamedCurve::P384},
       Id::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256, NamedCurve::P384, std::nullopt},
      {"no curve in common", {Id::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256}, {NamedCurve::Unsupported},
       std::nullopt, NamedCurve::X25519, Error::Kind::ErrNoSupportedEllipticCurves},
      {"no curves extension keeps x25519", {Id::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256}, {},
       Id::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256, NamedCurve::X25519, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Flight 0 sends nothing and creates the 20-byte cookie that flight 2 later checks.
    auto gen = f.run(make_flight0()->generate(f.ctx));
    ASSERT_TRUE(gen);
    EXPECT_TRUE(gen->empty());
    EXPECT_EQ(f.state.cookie.size(), 20u);
    f.push(client_hello(c.suites, c.curves), 0, true);
    auto next = f.run(make_flight0()->parse(f.ctx));
    // Failures here must carry both a fatal alert and the Error kind named by the case.
    if (c.error) {
      ASSERT_FALSE(next);
      ASSERT_TRUE(next.error().alert && next.error().error);
      EXPECT_EQ(next.error().error->kind(), *c.error);
      EXPECT_EQ(next.error().alert->alert_level, AlertLevel::Fatal);
      continue;
    }
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)->to_string(), "Flight 2");
    ASSERT_TRUE(f.state.record->cipher_suite);
    EXPECT_EQ(f.state.record->cipher_suite->id(), *c.want_suite);
    EXPECT_EQ(f.state.named_curve, c.want_curve);
    ASSERT_TRUE(f.state.local_keypair);
  }
}

TEST(ServerFlight2, CookieChecks) {
  Fixture f;
  ASSERT_TRUE(f.run(make_flight0()->generate(f.ctx)));
  f.push(client_hello({Id::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256}, {NamedCurve::X25519}), 0, true);
  ASSERT_TRUE(f.run(make_flight0()->parse(f.ctx)));
  // After flight 0 has taken a cookie-less ClientHello, flight 2's generate yields one packet, and
  // flight 2 has no retransmit.
  auto hvr = f.run(make_flight2()->generate(f.ctx));
  ASSERT_TRUE(hvr);
  ASSERT_EQ(hvr->size(), 1u);
  EXPECT_FALSE(make_flight2()->has_retransmit());

  // The first ClientHello again: flight 2 answers it again.
  auto again = f.run(make_flight2()->parse(f.ctx));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->to_string(), "Flight 2");

  // Only the size of cookie matters: empty sends no cookie, size 1 sends the server's cookie with
  // its last byte's low bit flipped, and any other size sends it unchanged. Each call uses a fresh
  // fixture whose second ClientHello is at sequence 1.
  auto with_cookie = [&](std::vector<uint8_t> cookie) {
    Fixture g;
    (void)g.run(make_flight0()->generate(g.ctx));
    g.push(client_hello({Id::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256}, {NamedCurve::X25519}), 0, true);
    (void)g.run(make_flight0()->parse(g.ctx));
    auto ch = client_hello({Id::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256}, {NamedCurve::X25519});
    ch.cookie = cookie.empty() ? cookie : g.state.cookie;
    if (cookie.size() == 1) ch.cookie.back() ^= 1;
    g.push(ch, 1, true);
    return g.run(make_flight2()->parse(g.ctx));
  };
  // The correct cookie moves the server on to flight 4.
  auto good = with_cookie({0, 0});
  ASSERT_TRUE(good);
  EXPECT_EQ((*good)->to_string(), "Flight 4");
  auto wrong = with_cookie({1});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().alert->alert_description, AlertDescription::AccessDenied);
  EXPECT_EQ(*wrong.error().error, Error::Kind::ErrCookieMismatch);
  // An empty cookie yields neither alert nor error: the same failure shape the client tests below
  // use for waiting.
  auto empty = with_cookie({});
  ASSERT_FALSE(empty);
  EXPECT_FALSE(empty.error().alert);
  EXPECT_FALSE(empty.error().error);
}

TEST(ClientFlight1, AnIncompleteAnswerIsWaitedForWithoutAnAlert) {
  Fixture f;
  ASSERT_TRUE(f.run(make_flight1()->generate(f.ctx)));
  // With nothing cached, parse fails without alert or error, the form of failure that lets the
  // flight keep waiting.
  auto nothing = f.run(make_flight1()->parse(f.ctx));
  ASSERT_FALSE(nothing);
  EXPECT_FALSE(nothing.error().alert);
  EXPECT_FALSE(nothing.error().error);
  // The server's Certificate arrived, its ServerHello was lost.
  f.push(HandshakeMessageCertificate{{{1, 2, 3}}}, 1, false);
  auto partial = f.run(make_flight1()->parse(f.ctx));
  ASSERT_FALSE(partial);
  EXPECT_FALSE(partial.error().alert);
  EXPECT_FALSE(partial.error().error);
}

TEST(ClientFlight1, HelloVerifyRequestVersions) {
  struct Case {
    ProtocolVersion v;
    bool accepted;
  };
  // HelloVerifyRequests carrying kProtocolVersion1_2 or kProtocolVersion1_0 are accepted; {3, 3}
  // is not, and gets a protocol_version alert.
  for (auto c : {Case{kProtocolVersion1_2, true}, Case{kProtocolVersion1_0, true}, Case{{3, 3}, false}}) {
    Fixture f;
    ASSERT_TRUE(f.run(make_flight1()->generate(f.ctx)));
    f.push(HandshakeMessageHelloVerifyRequest{c.v, {9, 9, 9}}, 0, false);
    auto r = f.run(make_flight1()->parse(f.ctx));
    if (c.accepted) {
      ASSERT_TRUE(r);
      EXPECT_EQ((*r)->to_string(), "Flight 3");
      // The cookie is taken from the request, and the receive sequence moves past it, to 1.
      EXPECT_EQ(f.state.cookie, (std::vector<uint8_t>{9, 9, 9}));
      EXPECT_EQ(f.state.handshake_recv_sequence, 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().alert->alert_description, AlertDescription::ProtocolVersion);
      EXPECT_EQ(*r.error().error, Error::Kind::ErrUnsupportedProtocolVersion);
    }
  }
}

// The server's answer is read from the sequence expected next: a HelloVerifyRequest there is the
// answer, whatever follows it (a ServerHello numbered next is for flight 3 to read, if at all).
TEST(ClientFlight1, AHelloVerifyRequestAtTheExpectedSequenceIsTheAnswer) {
  Fixture f;
  ASSERT_TRUE(f.run(make_flight1()->generate(f.ctx)));
  f.push(HandshakeMessageHelloVerifyRequest{kProtocolVersion1_2, {4, 4}}, 0, false);
  HandshakeMessageServerHello sh;
  sh.cipher_suite = CipherSuiteId::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256;
  f.push(sh, 1, false);
  auto r = f.run(make_flight1()->parse(f.ctx));
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->to_string(), "Flight 3");
  EXPECT_EQ(f.state.cookie, (std::vector<uint8_t>{4, 4}));
  // The receive sequence stops at 1, so the ServerHello at sequence 1 stays in the cache unread.
  EXPECT_EQ(f.state.handshake_recv_sequence, 1);
}

TEST(ClientFlight1, TheClientHelloOffersP256AndTheConfiguredExtensions) {
  Fixture f;
  f.cfg.local_srtp_protection_profiles = {SrtpProtectionProfile::Srtp_Aead_Aes_128_Gcm};
  f.cfg.server_name = "example.org";
  auto pkts = f.run(make_flight1()->generate(f.ctx));
  ASSERT_TRUE(pkts);
  ASSERT_EQ(pkts->size(), 1u);
  // The single packet is a handshake record holding the ClientHello.
  const auto& hs = std::get<Handshake>((*pkts)[0].record.content);
  const auto* ch = hs.handshake_message.get<HandshakeMessageClientHello>();
  ASSERT_TRUE(ch);
  std::vector<ExtensionType> kinds;
  for (const auto& e : ch->extensions) kinds.push_back(e.extension_type());
  // The extension order is fixed: signature algorithms, renegotiation info, curves, point formats,
  // then use_srtp, extended master secret and server_name, in that order.
  EXPECT_EQ(kinds, (std::vector<ExtensionType>{ExtensionType::SupportedSignatureAlgorithms,
                                               ExtensionType::RenegotiationInfo,
                                               ExtensionType::SupportedEllipticCurves,
                                               ExtensionType::SupportedPointFormats, ExtensionType::UseSrtp,
                                               ExtensionType::UseExtendedMasterSecret, ExtensionType::ServerName}));
  // P256 is also first in the fixture's local_elliptic_curves.
  EXPECT_EQ(ch->extensions[2].get<ExtensionSupportedEllipticCurves>()->elliptic_curves.front(), NamedCurve::P256);
}

// A peer address stands in for the name when checking the certificate, but is never sent as SNI.
TEST(ClientFlight1, AnAddressIsNeverSentAsServerName) {
  // One IPv4 and one IPv6 literal; neither may produce a ServerName extension.
  for (const char* name : {"127.0.0.1", "2001:db8::1"}) {
    Fixture f;
    f.cfg.server_name = name;
    auto pkts = f.run(make_flight1()->generate(f.ctx));
    ASSERT_TRUE(pkts);
    const auto* ch = std::get<Handshake>((*pkts)[0].record.content).handshake_message.get<HandshakeMessageClientHello>();
    ASSERT_TRUE(ch);
    for (const auto& e : ch->extensions) EXPECT_NE(e.extension_type(), ExtensionType::ServerName) << name;
  }
}

}  // namespace
}  // namespace dtls
