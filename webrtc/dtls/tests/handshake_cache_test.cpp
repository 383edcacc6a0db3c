#include "dtls/src/handshake_cache/handshake_cache.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace dtls {
namespace {

std::vector<uint8_t> msg(HandshakeMessage m, uint16_t seq) {
  Handshake h(std::move(m));
  h.handshake_header.message_sequence = seq;
  std::vector<uint8_t> out;
  EXPECT_TRUE(h.marshal(out));
  return out;
}

HandshakeMessageClientHello hello(uint8_t cookie_byte) {
  HandshakeMessageClientHello ch;
  if (cookie_byte) ch.cookie = {cookie_byte, cookie_byte};
  ch.cipher_suites = {CipherSuiteId::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256};
  ch.compression_methods = {CompressionMethod::Null};
  return ch;
}

void push(HandshakeCache& c, HandshakeMessage m, uint16_t seq, bool is_client, uint16_t epoch = 0) {
  auto t = m.handshake_type();
  c.push(msg(std::move(m), seq), epoch, seq, t, is_client);
}

TEST(HandshakeCache, PushRefusesTheSameSequenceFromTheSameSenderOnly) {
  HandshakeCache c;
  EXPECT_TRUE(c.push(msg(HandshakeMessageServerHelloDone{}, 0), 0, 0, HandshakeType::ServerHelloDone, false));
  // Another type, same sequence and sender: refused.
  EXPECT_FALSE(c.push(msg(HandshakeMessageFinished{{1}}, 0), 0, 0, HandshakeType::Finished, false));
  // The other side numbers its messages independently.
  EXPECT_TRUE(c.push(msg(hello(0), 0), 0, 0, HandshakeType::ClientHello, true));
  EXPECT_EQ(c.len(), 2u);
}

// Of the messages this side sent (or a flight took), the transcripts hold the one of the highest
// sequence of a kind: the ClientHello with the cookie.
TEST(HandshakeCache, SelectionTakesTheHighestSequenceOfAKind) {
  HandshakeCache c;
  push(c, hello(0), 0, true);
  push(c, hello(7), 1, true);
  const HandshakeCacheRule rules[] = {{HandshakeType::ClientHello, 0, true, false}};
  auto got = c.pull(rules);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message_sequence, 1);
  EXPECT_EQ(c.pull_merged(rules), msg(hello(7), 1));

  auto m = c.pull_map(1, rules);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->first, 2);
  ASSERT_TRUE(m->second.at(HandshakeType::ClientHello).get<HandshakeMessageClientHello>());
  EXPECT_EQ(m->second.at(HandshakeType::ClientHello).get<HandshakeMessageClientHello>()->cookie,
            (std::vector<uint8_t>{7, 7}));
}

TEST(HandshakeCache, PullMapChecksPresenceAndContiguity) {
  const HandshakeCacheRule hello_rule[] = {{HandshakeType::ClientHello, 0, true, false}};
  const HandshakeCacheRule optional_only[] = {{HandshakeType::ClientHello, 0, true, true}};
  const HandshakeCacheRule flight5[] = {{HandshakeType::Certificate, 0, true, true},
                                        {HandshakeType::ClientKeyExchange, 0, true, false},
                                        {HandshakeType::CertificateVerify, 0, true, true}};
  HandshakeCache empty;
  EXPECT_EQ(empty.pull_map(0, hello_rule).error(), Error::other("Missing mandatory message"));
  auto none = empty.pull_map(4, optional_only);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->first, 4);
  EXPECT_TRUE(none->second.empty());

  HandshakeCache c;
  push(c, hello(0), 0, true);
  EXPECT_EQ(c.pull_map(1, hello_rule).error(), Error::other("There is a gap. Some messages are not arrived."));
  ASSERT_TRUE(c.pull_map(0, hello_rule));
  // The comparison uses the low 16 bits of the expected sequence.
  ASSERT_TRUE(c.pull_map(65536, hello_rule));

  HandshakeMessageClientKeyExchange cke;
  cke.public_key = {1, 2, 3};
  push(c, cke, 2, true);
  auto r = c.pull_map(2, flight5);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, 3);
  EXPECT_EQ(c.pull_map(3, flight5).error(), Error::other("There is a gap. Some messages are not arrived."));
}

// The server's hello flight as the client receives it (ServerHello 1 .. ServerHelloDone, with or
// without a CertificateRequest), and a forged message numbered right after it.
struct ReceivedFlight {
  HandshakeCache c;
  std::vector<uint8_t> real;  // the flight's messages in order, as the transcripts hold them
  static constexpr HandshakeType kAll[] = {HandshakeType::ServerHello, HandshakeType::Certificate,
                                           HandshakeType::ServerKeyExchange, HandshakeType::CertificateRequest,
                                           HandshakeType::ServerHelloDone};

  void receive(HandshakeMessage m, uint16_t seq, bool keep) {
    auto t = m.handshake_type();
    auto bytes = msg(std::move(m), seq);
    if (keep) real.insert(real.end(), bytes.begin(), bytes.end());
    ASSERT_TRUE(c.push_received(std::move(bytes), 0, seq, t, false, kAll));
  }

  ReceivedFlight(bool with_request, HandshakeMessage forged) {
    HandshakeMessageServerHello sh;
    sh.cipher_suite = CipherSuiteId::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256;
    HandshakeMessageServerKeyExchange ske;
    ske.elliptic_curve_type = EllipticCurveType::NamedCurve;
    ske.named_curve = NamedCurve::X25519;
    ske.public_key = std::vector<uint8_t>(32, 1);
    ske.signature = {2, 2};
    uint16_t seq = 1;
    receive(sh, seq++, true);
    receive(HandshakeMessageCertificate{{{3, 3, 3}}}, seq++, true);
    receive(ske, seq++, true);
    if (with_request) receive(HandshakeMessageCertificateRequest{{ClientCertificateType::EcdsaSign}, {}}, seq++, true);
    receive(HandshakeMessageServerHelloDone{}, seq++, true);
    receive(std::move(forged), seq, false);
  }
};

const HandshakeCacheRule kHelloFlight[] = {{HandshakeType::ServerHello, 0, false, false},
                                           {HandshakeType::Certificate, 0, false, true},
                                           {HandshakeType::ServerKeyExchange, 0, false, false},
                                           {HandshakeType::CertificateRequest, 0, false, true},
                                           {HandshakeType::ServerHelloDone, 0, false, false}};

// A forged message of one of the flight's types, numbered past the flight's last message: the
// flight is read at its own sequences all the same, and the forged message, which no flight
// took, is in no transcript.
TEST(HandshakeCache, AFlightIsReadAtTheSequencesItExpectsAndOnlyWhatItTookIsInTheTranscripts) {
  struct Case {
    const char* what;
    bool with_request;
    HandshakeMessage forged;
  };
  HandshakeMessageServerKeyExchange other_key;
  other_key.elliptic_curve_type = EllipticCurveType::NamedCurve;
  other_key.named_curve = NamedCurve::X25519;
  other_key.public_key = std::vector<uint8_t>(32, 9);
  const Case cases[] = {
      {"a ServerHelloDone numbered 6", true, HandshakeMessageServerHelloDone{}},
      {"a Certificate numbered 6", true, HandshakeMessageCertificate{{{7}}}},
      {"a ServerKeyExchange numbered 5, no CertificateRequest", false, other_key},
      // An optional message the flight does not have, numbered past it: not read in its place.
      {"a CertificateRequest numbered 5, none in the flight", false,
       HandshakeMessageCertificateRequest{{ClientCertificateType::EcdsaSign}, {}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    ReceivedFlight f(k.with_request, k.forged);
    // Nothing of the peer's is in a transcript before a flight took it.
    EXPECT_TRUE(f.c.pull_merged(kHelloFlight).empty());
    auto m = f.c.pull_map(1, kHelloFlight);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->first, k.with_request ? 6 : 5);
    EXPECT_EQ(m->second.contains(HandshakeType::CertificateRequest), k.with_request);
    EXPECT_EQ(m->second.at(HandshakeType::Certificate).get<HandshakeMessageCertificate>()->certificate,
              (std::vector<std::vector<uint8_t>>{{3, 3, 3}}));
    EXPECT_EQ(m->second.at(HandshakeType::ServerKeyExchange).get<HandshakeMessageServerKeyExchange>()->public_key,
              std::vector<uint8_t>(32, 1));
    EXPECT_EQ(f.c.pull_merged(kHelloFlight), f.real);
    // The extended master secret's session hash covers the same messages.
    auto h = f.c.session_hash(0, {});
    ASSERT_TRUE(h);
    std::vector<uint8_t> want(32);
    unsigned len = 0;
    EVP_Digest(f.real.data(), f.real.size(), want.data(), &len, EVP_sha256(), nullptr);
    EXPECT_EQ(*h, want);
  }
}

// A read that fails takes nothing; the messages a read takes are those at its sequences, and a
// message held at the sequence expected next that is not of the rule's type is not read in its
// place.
TEST(HandshakeCache, AReadThatFailsTakesNothing) {
  HandshakeCache c;
  const HandshakeType types[] = {HandshakeType::ClientHello, HandshakeType::ClientKeyExchange,
                                 HandshakeType::Certificate, HandshakeType::CertificateVerify};
  HandshakeMessageClientKeyExchange cke;
  cke.public_key = {1, 2, 3};
  const HandshakeCacheRule hello_rule[] = {{HandshakeType::ClientHello, 0, true, false}};
  const HandshakeCacheRule flight5[] = {{HandshakeType::Certificate, 0, true, true},
                                        {HandshakeType::ClientKeyExchange, 0, true, false},
                                        {HandshakeType::CertificateVerify, 0, true, true}};
  ASSERT_TRUE(c.push_received(msg(hello(0), 0), 0, 0, HandshakeType::ClientHello, true, types));
  ASSERT_TRUE(c.push_received(msg(hello(5), 1), 0, 1, HandshakeType::ClientHello, true, types));
  ASSERT_TRUE(c.push_received(msg(cke, 3), 0, 3, HandshakeType::ClientKeyExchange, true, types));
  // Sequence 2 (the client's Certificate) is missing: the read fails and takes nothing.
  EXPECT_EQ(c.pull_map(2, flight5).error(), Error::other("There is a gap. Some messages are not arrived."));
  EXPECT_TRUE(c.pull_merged(flight5).empty());
  // A ClientHello at 2 is no Certificate: still a gap.
  ASSERT_TRUE(c.push_received(msg(hello(6), 2), 0, 2, HandshakeType::ClientHello, true, types));
  EXPECT_FALSE(c.pull_map(2, flight5));
  // The ClientHellos taken are the first and the one with the cookie; the later one is not.
  ASSERT_TRUE(c.pull_map(0, hello_rule));
  EXPECT_EQ(c.pull_merged(hello_rule), msg(hello(0), 0));
  auto second = c.pull_map(1, hello_rule);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->first, 2);
  EXPECT_EQ(c.pull_merged(hello_rule), msg(hello(5), 1));
}

TEST(HandshakeCache, SessionHashCoversOneEpochAndAppendsTheExtraBytes) {
  HandshakeCache c;
  push(c, hello(0), 0, true);
  push(c, hello(9), 1, true);
  push(c, HandshakeMessageServerHelloDone{}, 1, false);
  push(c, HandshakeMessageFinished{{1, 2, 3}}, 3, true, 1);  // other epoch: not hashed
  std::vector<uint8_t> extra = {0xAA, 0xBB};
  auto h = c.session_hash(0, extra);
  ASSERT_TRUE(h);
  std::vector<uint8_t> input = msg(hello(9), 1);
  auto done = msg(HandshakeMessageServerHelloDone{}, 1);
  input.insert(input.end(), done.begin(), done.end());
  input.insert(input.end(), extra.begin(), extra.end());
  std::vector<uint8_t> want(32);
  unsigned len = 0;
  EVP_Digest(input.data(), input.size(), want.data(), &len, EVP_sha256(), nullptr);
  EXPECT_EQ(*h, want);
}

}  // namespace
}  // namespace dtls
