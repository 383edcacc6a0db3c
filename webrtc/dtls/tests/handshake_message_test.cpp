/*
 * Tests the handshake and record-layer codecs. Each handshake body kind from one_of_each is
 * marshalled, checked so that its size() equals the bytes the writer emits, and read back to an
 * equal Handshake. Fixed header and record byte layouts are compared exactly, and readers given
 * short, oversized or malformed bodies must return the exact error expected. The same messages,
 * wrapped in records, also seed a mutation loop that feeds both the record reader and the
 * handshake reader.
 */
#include <gtest/gtest.h>

#include "dtls/src/handshake/handshake_message.hpp"
#include "dtls/src/record_layer/record_layer.hpp"
#include "dtls/tests/xorshift.hpp"

namespace {

using namespace dtls;
using Bytes = std::vector<uint8_t>;

// Joins byte vectors in order, so cat({{1}, {2, 3}}) gives {1, 2, 3}; tests use it to put a header
// in front of a body.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A fixed time and fixed bytes make every hello built from this value deterministic, so the
// message read back can be compared with the one written.
HandshakeRandom fixed_random() {
  HandshakeRandom r;
  r.gmt_unix_time = std::chrono::system_clock::time_point(std::chrono::seconds(0x01020304));
  r.random_bytes.fill(0x5a);
  return r;
}

// Every message kind, with the size rule checked against the writer and a round trip.
std::vector<HandshakeMessage> one_of_each() {
  HandshakeMessageClientHello ch;
  ch.random = fixed_random();
  ch.cookie = Bytes(20, 7);
  ch.cipher_suites = {CipherSuiteId::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256, CipherSuiteId::Tls_Psk_With_Aes_128_Ccm};
  ch.compression_methods = {CompressionMethod::Null};
  ch.extensions = {ExtensionServerName{"localhost"},
                   ExtensionSupportedEllipticCurves{{NamedCurve::X25519, NamedCurve::P256}},
                   ExtensionSupportedPointFormats{{0}},
                   ExtensionSupportedSignatureAlgorithms{default_signature_schemes()},
                   ExtensionUseSrtp{{SrtpProtectionProfile::Srtp_Aead_Aes_128_Gcm}},
                   ExtensionUseExtendedMasterSecret{true},
                   ExtensionRenegotiationInfo{0}};
  HandshakeMessageServerHello sh;
  sh.random = fixed_random();
  sh.cipher_suite = CipherSuiteId::Tls_Ecdhe_Ecdsa_With_Aes_128_Ccm_8;
  sh.extensions = {ExtensionUseExtendedMasterSecret{true}};
  HandshakeMessageServerKeyExchange ske;
  ske.elliptic_curve_type = EllipticCurveType::NamedCurve;
  ske.named_curve = NamedCurve::P256;
  ske.public_key = Bytes(65, 4);
  ske.algorithm = {HashAlgorithm::Sha256, SignatureAlgorithm::Ecdsa};
  ske.signature = Bytes(71, 9);
  // Only the identity hint is set, which exercises the PSK form of ServerKeyExchange (the form
  // read back at the PSK reader case further down) alongside the curve form above.
  HandshakeMessageServerKeyExchange ske_psk;
  ske_psk.identity_hint = {'h', 'i'};
  return {
      ch,
      sh,
      HandshakeMessageHelloVerifyRequest{kProtocolVersion1_0, Bytes(20, 3)},
      HandshakeMessageCertificate{{Bytes(300, 1), Bytes(500, 2)}},
      ske,
      ske_psk,
      HandshakeMessageCertificateRequest{{ClientCertificateType::RsaSign, ClientCertificateType::EcdsaSign},
                                         default_signature_schemes()},
      HandshakeMessageServerHelloDone{},
      HandshakeMessageCertificateVerify{{HashAlgorithm::Ed25519, SignatureAlgorithm::Ed25519}, Bytes(64, 8)},
      HandshakeMessageClientKeyExchange{{}, Bytes(32, 5)},
      HandshakeMessageClientKeyExchange{{'i', 'd'}, {}},
      HandshakeMessageFinished{Bytes(12, 0xf)},
  };
}

// The header's length field must equal the body's size(), and the output must be header plus body;
// the last check compares the whole Handshake, header included.
TEST(HandshakeMessage, SizeMatchesWriterAndRoundTrips) {
  for (const auto& m : one_of_each()) {
    Handshake h(m);
    Bytes out;
    ASSERT_TRUE(h.marshal(out));
    EXPECT_EQ(out.size(), kHandshakeHeaderLength + m.size()) << to_string(m.handshake_type());
    EXPECT_EQ(h.handshake_header.length, m.size());
    auto back = Handshake::unmarshal(out);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, h) << to_string(m.handshake_type());
  }
}

TEST(HandshakeMessage, HeaderOfServerHelloDoneAndRecordLengths) {
  Handshake h(HandshakeMessageServerHelloDone{});
  Bytes out;
  ASSERT_TRUE(h.marshal(out));
  // ServerHelloDone has an empty body, so the 12 bytes are type 0x0e and then zeros for length,
  // message sequence, fragment offset and fragment length.
  EXPECT_EQ(out, Bytes({0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  RecordLayer alert(0, Alert{AlertLevel::Fatal, AlertDescription::InternalError});
  EXPECT_EQ(alert.record_layer_header.content_type, ContentType::Alert);
  // An alert body is two bytes: level and description.
  EXPECT_EQ(alert.record_layer_header.length, 2);
  RecordLayer fin(1, Handshake(HandshakeMessageFinished{Bytes(40, 1)}));
  EXPECT_EQ(fin.record_layer_header.content_type, ContentType::Handshake);
  // 40 bytes of verify data plus the 12-byte handshake header gives 52.
  EXPECT_EQ(fin.record_layer_header.length, 52);

  RecordLayer ccs(1, ChangeCipherSpec{});
  ccs.record_layer_header.sequence_number = 5;
  out.clear();
  ASSERT_TRUE(ccs.marshal(out));
  // A 13-byte header (type 0x14, version fe fd, epoch 1, 48-bit sequence 5, length 1), then the
  // one-byte body 1.
  EXPECT_EQ(out, Bytes({0x14, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 5, 0, 1, 1}));
}

TEST(RecordLayer, ReadsEachContentAndRefusesBadOnes) {
  const Bytes hdr_ccs{0x14, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const Bytes hdr_app{0x17, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 1, 0, 3};
  struct Case {
    Bytes in;
    std::optional<Error> error;
  };
  // Covers a ChangeCipherSpec body other than 1, a header with no body, unknown types 0x18 and
  // 0x13, an input one byte short of a header, an alert declaring 2 bytes with 1 present, and a
  // handshake of type 4, which has no reader.
  const std::vector<Case> cases = {
      {cat({hdr_ccs, {1}}), std::nullopt},
      {cat({hdr_ccs, {2}}), Error(Error::Kind::ErrInvalidCipherSpec)},
      {hdr_ccs, Error::unexpected_eof()},
      {{0x18, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}, Error::other("Invalid Content Type")},
      {{0x13, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Error::other("Invalid Content Type")},
      {{0x17, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Error::unexpected_eof()},
      {{0x15, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2}, Error::unexpected_eof()},
      {{0x16, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       Error(Error::Kind::ErrNotImplemented)},
  };
  for (const auto& c : cases) {
    auto r = RecordLayer::unmarshal(c.in);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error) << r.error();
    } else {
      EXPECT_TRUE(r) << r.error();
    }
  }
  // Application data: empty content reads as empty; content is bounded by the length field.
  Bytes empty_app{0x17, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0};
  EXPECT_TRUE(std::get<ApplicationData>(RecordLayer::unmarshal(empty_app)->content).data.empty());
  // The header declares 3 bytes but 5 follow, so only the first 3 become the data.
  auto app = RecordLayer::unmarshal(cat({hdr_app, {1, 2, 3, 4, 5}}));
  ASSERT_TRUE(app);
  EXPECT_EQ(std::get<ApplicationData>(app->content).data, Bytes({1, 2, 3}));
}

TEST(HandshakeMessage, HeaderTypesWithoutReaderAreNotImplemented) {
  // These header types have no body reader and are refused even when their declared length is
  // zero.
  for (uint8_t t : {0, 4, 17, 21}) {
    Bytes in{t, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(Handshake::unmarshal(in).error(), Error::Kind::ErrNotImplemented) << int(t);
  }
  // Eleven bytes is one short of the 12-byte handshake header.
  EXPECT_EQ(Handshake::unmarshal(Bytes(11, 20)).error(), Error::unexpected_eof());
}

TEST(HandshakeMessage, BodyIsTheDeclaredFragment) {
  // The Finished body is the 12 bytes the header declares, not the trailing ones.
  Bytes in = cat({{20, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 12}, Bytes(20, 0xab)});
  auto h = Handshake::unmarshal(in);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->handshake_message.get<HandshakeMessageFinished>()->verify_data, Bytes(12, 0xab));
  // A header declaring more than the input holds is cut short.
  Bytes short_in = cat({{20, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 12}, Bytes(5, 0xab)});
  EXPECT_EQ(Handshake::unmarshal(short_in).error(), Error::unexpected_eof());
}

// Calls the body reader for a given type directly, skipping the handshake header.
Result<HandshakeMessage> body(HandshakeType t, const Bytes& b) { return HandshakeMessage::unmarshal(t, b); }

TEST(HandshakeMessage, WritersRefuseWhatTheWireCannotCarry) {
  HandshakeMessageClientHello ch;
  // The cookie length is a single byte, so 256 is refused and 255 is the largest accepted.
  ch.cookie = Bytes(256, 1);
  Bytes out;
  EXPECT_EQ(HandshakeMessage(ch).marshal(out).error(), Error::Kind::ErrCookieTooLong);
  ch.cookie = Bytes(255, 1);
  out.clear();
  ASSERT_TRUE(HandshakeMessage(ch).marshal(out));
  // Version (2 bytes) and random (32) fill offsets 0 to 33, the empty session id's length is at
  // 34, and the cookie length is at 35.
  EXPECT_EQ(out[35], 0xff);
  EXPECT_EQ(Bytes(out.end() - 2, out.end()), Bytes({0, 0}));  // empty extension block
  EXPECT_EQ(HandshakeMessage(HandshakeMessageHelloVerifyRequest{kProtocolVersion1_2, Bytes(256, 0)}).marshal(out).error(),
            Error::Kind::ErrCookieTooLong);
  // A ClientKeyExchange needs exactly one of identity and public key: neither one and both are
  // refused alike.
  EXPECT_EQ(HandshakeMessage(HandshakeMessageClientKeyExchange{}).marshal(out).error(),
            Error::Kind::ErrInvalidClientKeyExchange);
  EXPECT_EQ(HandshakeMessage(HandshakeMessageClientKeyExchange{{1}, {2}}).marshal(out).error(),
            Error::Kind::ErrInvalidClientKeyExchange);
  out.clear();
  ASSERT_TRUE(HandshakeMessage(HandshakeMessageCertificate{{Bytes(300, 1), Bytes(500, 2)}}).marshal(out));
  // Each certificate carries a 3-byte length, so the list is 303 + 503 = 806 = 0x000326.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), Bytes({0, 3, 0x26}));
}

TEST(HandshakeMessage, ReadersOfEachKind) {
  using T = HandshakeType;
  const Bytes rnd(32, 0);
  // ClientHello with a 32-byte session id, suites 0xC02B and 0x1301, methods 1 and 0.
  Bytes ch = cat({{0xfe, 0xfd}, rnd, {32}, Bytes(32, 0xee), {2, 0xaa, 0xbb}, {0, 4, 0xc0, 0x2b, 0x13, 0x01},
                  {2, 1, 0}, {0, 4, 0, 23, 0, 0}});
  auto m = body(T::ClientHello, ch);
  ASSERT_TRUE(m) << m.error();
  auto* c = m->get<HandshakeMessageClientHello>();
  EXPECT_EQ(c->cookie, Bytes({0xaa, 0xbb}));
  EXPECT_EQ(c->cipher_suites,
            (std::vector<CipherSuiteId>{CipherSuiteId::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256, CipherSuiteId::Unsupported}));
  EXPECT_EQ(c->compression_methods, std::vector<CompressionMethod>{CompressionMethod::Null});
  ASSERT_EQ(c->extensions.size(), 1u);
  EXPECT_NE(c->extensions[0].get<ExtensionUseExtendedMasterSecret>(), nullptr);
  // Only method 1 offered: an empty list. Input ending after the methods: end of input.
  Bytes only1 = cat({{0xfe, 0xfd}, rnd, {0, 0}, {0, 2, 0xc0, 0x2b}, {1, 1}, {0, 0}});
  EXPECT_TRUE(body(T::ClientHello, only1)->get<HandshakeMessageClientHello>()->compression_methods.empty());
  // Dropping the two extension-length bytes leaves the input ending right after the methods.
  EXPECT_EQ(body(T::ClientHello, Bytes(only1.begin(), only1.end() - 2)).error(), Error::unexpected_eof());

  struct Case {
    T type;
    Bytes in;
    std::optional<Error> error;
  };
  // Each declares more than follows, such as a 20-byte cookie with 10 present, or 5 key bytes with
  // 2; some readers report ErrBufferTooSmall, others unexpected end of input.
  const std::vector<Case> errors = {
      {T::HelloVerifyRequest, cat({{0xfe, 0xff, 20}, Bytes(10, 1)}), Error(Error::Kind::ErrBufferTooSmall)},
      {T::ServerKeyExchange, {0x03, 0x00, 0x17}, Error(Error::Kind::ErrBufferTooSmall)},
      {T::ServerKeyExchange, {0x03}, Error(Error::Kind::ErrBufferTooSmall)},
      {T::ServerKeyExchange, {0x03, 0x00, 0x17, 2, 1, 2, 4, 3, 0}, Error(Error::Kind::ErrBufferTooSmall)},
      {T::ServerKeyExchange, {0x03, 0x00, 0x17, 2, 1, 2, 4, 3, 0, 3, 1}, Error(Error::Kind::ErrBufferTooSmall)},
      {T::ClientKeyExchange, {5, 1, 2}, Error(Error::Kind::ErrBufferTooSmall)},
      {T::ClientKeyExchange, {0}, Error(Error::Kind::ErrBufferTooSmall)},
      {T::CertificateVerify, {4, 3, 0, 5, 1}, Error::unexpected_eof()},
      // A certificate running past the declared list length.
      {T::Certificate, {0, 0, 4, 0, 0, 2, 1, 2, 0, 0, 1, 9}, Error::unexpected_eof()},
      {T::Certificate, {0, 0, 9, 0, 0, 2}, Error::unexpected_eof()},
      {T::CertificateRequest, {2, 1}, Error::unexpected_eof()},
  };
  for (const auto& e : errors) {
    auto r = body(e.type, e.in);
    ASSERT_FALSE(r) << to_string(e.type);
    EXPECT_EQ(r.error(), *e.error) << to_string(e.type) << " " << r.error();
  }

  // HelloVerifyRequest: the cookie is exactly the declared 20 bytes.
  auto hvr = body(T::HelloVerifyRequest, cat({{0xfe, 0xff, 20}, Bytes(25, 1)}));
  EXPECT_EQ(hvr->get<HandshakeMessageHelloVerifyRequest>()->cookie, Bytes(20, 1));
  // ServerKeyExchange: the PSK form, and an unknown curve type read as Unsupported.
  auto psk = body(T::ServerKeyExchange, {0, 3, 'a', 'b', 'c'});
  EXPECT_EQ(psk->get<HandshakeMessageServerKeyExchange>()->identity_hint, Bytes({'a', 'b', 'c'}));
  // Curve type 1 is read as Unsupported, yet the rest is parsed: curve 0x0017, a 1-byte key 9,
  // algorithm 4/3 and a 1-byte signature 7.
  auto ske = body(T::ServerKeyExchange, {1, 0, 0x17, 1, 9, 4, 3, 0, 1, 7});
  ASSERT_TRUE(ske) << ske.error();
  EXPECT_EQ(ske->get<HandshakeMessageServerKeyExchange>()->elliptic_curve_type, EllipticCurveType::Unsupported);
  EXPECT_EQ(ske->get<HandshakeMessageServerKeyExchange>()->signature, Bytes({7}));
  // CertificateRequest: pairs within the declared length; an odd byte is no pair.
  auto cr = body(T::CertificateRequest, {1, 64, 0, 3, 4, 3, 5, 0, 0});
  ASSERT_TRUE(cr) << cr.error();
  EXPECT_EQ(cr->get<HandshakeMessageCertificateRequest>()->signature_hash_algorithms.size(), 1u);
  EXPECT_EQ(cr->get<HandshakeMessageCertificateRequest>()->certificate_types,
            std::vector<ClientCertificateType>{ClientCertificateType::EcdsaSign});
  // Certificate with an empty list and with an empty certificate.
  EXPECT_TRUE(body(T::Certificate, {0, 0, 0})->get<HandshakeMessageCertificate>()->certificate.empty());
  // A list length of 3 holding one certificate of length 0.
  EXPECT_EQ(body(T::Certificate, {0, 0, 3, 0, 0, 0})->get<HandshakeMessageCertificate>()->certificate,
            std::vector<Bytes>{Bytes{}});
  // ClientKeyExchange forms.
  EXPECT_EQ(body(T::ClientKeyExchange, {0, 2, 0x41, 0x42})->get<HandshakeMessageClientKeyExchange>()->identity,
            Bytes({0x41, 0x42}));
  // The public-key form has a 1-byte length, while the identity form above has a 2-byte one.
  EXPECT_EQ(body(T::ClientKeyExchange, cat({{32}, Bytes(32, 1)}))->get<HandshakeMessageClientKeyExchange>()->public_key,
            Bytes(32, 1));
  EXPECT_EQ(body(T::Finished, Bytes(12, 3))->get<HandshakeMessageFinished>()->verify_data, Bytes(12, 3));
}

// Random bytes and mutations of valid messages must never crash a reader.
TEST(HandshakeMessage, ReadersSurviveArbitraryInput) {
  // A fixed seed makes the sequence of mutations the same on every run.
  dtls::fixture::XorShift next{0x9e3779b97f4a7c15ull};
  std::vector<Bytes> seeds;
  for (const auto& m : one_of_each()) {
    Bytes b;
    (void)Handshake(m).marshal(b);
    // Wraps the marshalled handshake in a 13-byte record header of type 22, with its big-endian
    // length taken from the handshake bytes.
    Bytes rec{0x16, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(b.size() >> 8), static_cast<uint8_t>(b.size())};
    rec.insert(rec.end(), b.begin(), b.end());
    seeds.push_back(rec);
  }
  for (int i = 0; i < 20000; ++i) {
    Bytes b = seeds[next() % seeds.size()];
    // Overwrites 1 to 4 random bytes; a quarter of the time the input is also cut to a random
    // length from 0 to its full size.
    int flips = 1 + next() % 4;
    for (int f = 0; f < flips; ++f) b[next() % b.size()] = static_cast<uint8_t>(next());
    if (next() % 4 == 0) b.resize(next() % (b.size() + 1));
    (void)RecordLayer::unmarshal(b);
    // The handshake reader is fed the bytes past the record header directly, so it runs even on
    // inputs the record reader rejects.
    if (b.size() > 13) (void)Handshake::unmarshal(std::span<const uint8_t>(b).subspan(13));
  }
}

}  // namespace
