// A forged handshake message that reads well, complete in one plaintext record, numbered where
// the peer sends no message of its type: past the last message of the peer's flight, or at the
// sequence of its Finished (which comes protected). A flight takes each message at the sequence
// it expects, in order, and the transcripts hold exactly the messages the flights took, so such a
// message neither ends the handshake, nor stalls it, nor enters a Finished, a CertificateVerify or
// the extended master secret.
#include <gtest/gtest.h>

#include <functional>

#include "dtls/src/cipher_suite/cipher_suite.hpp"
#include "dtls/tests/stray_fixture.hpp"

using namespace std::chrono_literals;

namespace dtls::stray::forged_sequence {
namespace {

// Well-formed messages of each type the peer sends in its flights, none of them the peer's own.
HandshakeMessage forged_of(HandshakeType t) {
  const std::vector<uint8_t> key(32, 0x42);
  const SignatureScheme ecdsa{HashAlgorithm::Sha256, SignatureAlgorithm::Ecdsa};
  switch (t) {
    case HandshakeType::HelloVerifyRequest:
      return HandshakeMessageHelloVerifyRequest{kProtocolVersion1_2, std::vector<uint8_t>(20, 0x66)};
    case HandshakeType::ServerHello: {
      HandshakeMessageServerHello sh;
      sh.cipher_suite = CipherSuiteId::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256;
      sh.extensions.emplace_back(ExtensionUseSrtp{{SrtpProtectionProfile::Srtp_Aead_Aes_128_Gcm}});
      return sh;
    }
    case HandshakeType::Certificate:
      return HandshakeMessageCertificate{{fixture::make_identity().certificate}};
    case HandshakeType::ServerKeyExchange: {
      HandshakeMessageServerKeyExchange ske;
      ske.elliptic_curve_type = EllipticCurveType::NamedCurve;
      ske.named_curve = NamedCurve::X25519;
      ske.public_key = key;
      ske.algorithm = ecdsa;
      ske.signature = std::vector<uint8_t>(70, 0x30);
      return ske;
    }
    case HandshakeType::CertificateRequest:
      return HandshakeMessageCertificateRequest{{ClientCertificateType::EcdsaSign}, {ecdsa}};
    case HandshakeType::ServerHelloDone:
      return HandshakeMessageServerHelloDone{};
    case HandshakeType::ClientHello: {
      HandshakeMessageClientHello ch;
      ch.cookie = std::vector<uint8_t>(20, 0x66);
      ch.cipher_suites = {CipherSuiteId::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256};
      ch.compression_methods = {CompressionMethod::Null};
      return ch;
    }
    case HandshakeType::ClientKeyExchange: {
      HandshakeMessageClientKeyExchange cke;
      cke.public_key = key;
      return cke;
    }
    case HandshakeType::CertificateVerify:
      return HandshakeMessageCertificateVerify{ecdsa, std::vector<uint8_t>(70, 0x30)};
    default:
      return HandshakeMessageFinished{std::vector<uint8_t>(12, 0xa5)};
  }
}

// One plaintext record holding the whole of `m`, numbered `message_sequence`.
Datagram complete_plaintext(HandshakeMessage m, uint16_t message_sequence) {
  Handshake h(std::move(m));
  h.handshake_header.message_sequence = message_sequence;
  Datagram body;
  EXPECT_TRUE(h.marshal(body));
  return record(22, body, 1000);
}

// The message sequences in these handshakes. With a CertificateRequest the server sends its
// HelloVerifyRequest (0), ServerHello, Certificate, ServerKeyExchange, CertificateRequest,
// ServerHelloDone (1 .. 5) and its Finished (6); the client its two ClientHellos (0, 1),
// Certificate, ClientKeyExchange, CertificateVerify (2 .. 4) and its Finished (5). Without one,
// the server's Finished is 5, the client sends neither Certificate nor CertificateVerify, and
// its Finished is 3.
constexpr uint16_t server_finished(bool request) { return request ? 6 : 5; }
constexpr uint16_t client_finished(bool request) { return request ? 5 : 3; }

struct Row {
  const char* what;
  bool target_is_server;
  bool request_certificate;  // the server asks the client for its certificate
  HandshakeType type;
  uint16_t message_sequence;
};

std::string trace(const Row& row) {
  return std::string(row.what) + (row.target_is_server ? ", aimed at the server" : ", aimed at the client") +
         (row.request_certificate ? "" : ", no CertificateRequest");
}

struct ForgedSequence : StrayFixture {
  // Slips the row's forged message (when `forge`) in right after the first datagram of the
  // target's peer, and runs both handshakes on the virtual clock in steps of 10 ms until both
  // have ended (or 200 s have passed); gives the time each took, server first.
  std::pair<util::Duration, util::Duration> run_slipped(const Row& row, bool forge) {
    const Slip slip{"right after the peer's first flight", [](std::span<const uint8_t>) { return true; }, false};
    auto injected = std::make_shared<int>(0);
    const bool to_server = row.target_is_server;
    auto send = [this, to_server](const Datagram& d) { (void)from_peer_of(to_server)->try_send(d); };
    auto forged = [forge, row] {
      return forge ? complete_plaintext(forged_of(row.type), row.message_sequence) : Datagram{};
    };
    auto to_target = slipping(slip, forged, io, send, injected);
    auto server_config = [&row](Config& c) {
      if (!row.request_certificate) c.client_auth_policy = ClientAuthType::NoClientCert;
    };
    auto took = to_server ? run_timed(to_target, {}, 0, server_config) : run_timed({}, to_target, 0, server_config);
    EXPECT_EQ(*injected, forge ? 1 : 0);
    return took;
  }
};

// For each type of message of the target's peer, one numbered just past the last message of the
// peer's flight that carries it, and one at the sequence of the peer's Finished, slipped in right
// after the peer's first flight: both handshakes complete, carry data, and take the time they
// take without it. The server's Finished comes right after its hello flight, so for its types one
// row stands for both numbers; the client's flight 5 ends with its Finished.
TEST_F(ForgedSequence, AMessageNumberedPastTheFlightNeitherEndsNorDelaysTheHandshake) {
  using T = HandshakeType;
  const Row rows[] = {
      {"HelloVerifyRequest at the Finished's sequence", false, true, T::HelloVerifyRequest, server_finished(true)},
      {"ServerHello past the hello flight", false, true, T::ServerHello, server_finished(true)},
      {"Certificate past the hello flight", false, true, T::Certificate, server_finished(true)},
      {"ServerKeyExchange past the hello flight", false, true, T::ServerKeyExchange, server_finished(true)},
      {"CertificateRequest past the hello flight", false, true, T::CertificateRequest, server_finished(true)},
      // The case: a ServerHelloDone numbered 6, sent after the HelloVerifyRequest.
      {"ServerHelloDone past the hello flight", false, true, T::ServerHelloDone, server_finished(true)},
      // Numbered as the client's Certificate, while the server's flight 2 reads no message
      // numbered 2: it waits in the fragment buffer, and no flight reads a ClientHello there.
      {"ClientHello past the ClientHello with the cookie", true, true, T::ClientHello, 2},
      {"ClientHello at the Finished's sequence", true, true, T::ClientHello, client_finished(true)},
      {"Certificate at the Finished's sequence", true, true, T::Certificate, client_finished(true)},
      {"Certificate past the Finished", true, true, T::Certificate, client_finished(true) + 1},
      {"ClientKeyExchange at the Finished's sequence", true, true, T::ClientKeyExchange, client_finished(true)},
      {"ClientKeyExchange past the Finished", true, true, T::ClientKeyExchange, client_finished(true) + 1},
      {"CertificateVerify at the Finished's sequence", true, true, T::CertificateVerify, client_finished(true)},
      {"CertificateVerify past the Finished", true, true, T::CertificateVerify, client_finished(true) + 1},
      // Without a CertificateRequest the server's Finished is numbered where the client's flight
      // 3 could still read a CertificateRequest: messages the flight reads, at a sequence it
      // does not take them from.
      {"HelloVerifyRequest at the Finished's sequence", false, false, T::HelloVerifyRequest, server_finished(false)},
      {"ServerHello past the hello flight", false, false, T::ServerHello, server_finished(false)},
      {"Certificate past the hello flight", false, false, T::Certificate, server_finished(false)},
      {"ServerKeyExchange past the hello flight", false, false, T::ServerKeyExchange, server_finished(false)},
      {"CertificateRequest past the hello flight", false, false, T::CertificateRequest, server_finished(false)},
      {"ServerHelloDone past the hello flight", false, false, T::ServerHelloDone, server_finished(false)},
      {"ClientHello at the Finished's sequence", true, false, T::ClientHello, client_finished(false)},
      {"Certificate at the Finished's sequence", true, false, T::Certificate, client_finished(false)},
      {"Certificate past the Finished", true, false, T::Certificate, client_finished(false) + 1},
      {"ClientKeyExchange at the Finished's sequence", true, false, T::ClientKeyExchange, client_finished(false)},
      {"ClientKeyExchange past the Finished", true, false, T::ClientKeyExchange, client_finished(false) + 1},
      {"CertificateVerify past the Finished", true, false, T::CertificateVerify, client_finished(false) + 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(trace(row));
    expect_unaffected([&](bool forge) { return run_slipped(row, forge); });
  }
}

// Where a forgery is taken: the handshakes end with an error at once, or both time out.
//
// What no reading of epoch 0 can mend: a complete forgery of a message the flight reads, at the
// very sequence it reads it from, that arrives before the peer's. The first complete version of a
// message is the one delivered, and the peer's, which comes second, is dropped as a repeat.
TEST_F(ForgedSequence, WhereAForgeryIsTakenTheHandshakeEndsOrTimesOut) {
  struct Case {
    Row row;
    bool ended;  // the handshakes end with an error at once; otherwise both time out
    std::optional<Error::Kind> server_error, client_error;
  };
  using T = HandshakeType;
  const Case cases[] = {
      // Another cookie exchange, as a server may ask for: the client sends its ClientHello again
      // with the forged cookie, which the server, now in its flight 4, does not read; the
      // server's ServerHello, numbered 1 as the forgery, is dropped.
      {{"HelloVerifyRequest numbered 1", false, true, T::HelloVerifyRequest, 1}, false, std::nullopt, std::nullopt},
      // The second ClientHello with a cookie that is not the server's: refused at once.
      {{"ClientHello numbered 1", true, true, T::ClientHello, 1},
       true,
       Error::Kind::ErrCookieMismatch,
       Error::Kind::ErrAlertFatalOrClose},
      // A CertificateVerify where a client without a certificate sends its Finished: a
      // CertificateVerify without a Certificate ends the handshake.
      {{"CertificateVerify at the Finished's sequence", true, false, T::CertificateVerify, client_finished(false)},
       true,
       Error::Kind::ErrCertificateVerifyNoCertificate,
       Error::Kind::ErrAlertFatalOrClose},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(trace(k.row));
    auto [took_s, took_c] = run_slipped(k.row, true);
    ASSERT_FALSE(server_result);
    ASSERT_FALSE(client_result);
    if (k.ended) {
      EXPECT_LT(took_s, 1s);
      EXPECT_LT(took_c, 1s);
      EXPECT_EQ(server_result.error(), *k.server_error) << server_result.error();
      EXPECT_EQ(client_result.error(), *k.client_error) << client_result.error();
    } else {
      // Retransmission backs off up to 60 s; an interval that long without an answer ends it.
      EXPECT_GT(took_s, 100s);
      EXPECT_GT(took_c, 100s);
      EXPECT_EQ(server_result.error(), Error::Kind::ErrDeadlineExceeded) << server_result.error();
      EXPECT_EQ(client_result.error(), Error::Kind::ErrDeadlineExceeded) << client_result.error();
    }
    TearDown();
  }
}

}  // namespace
}  // namespace dtls::stray::forged_sequence
