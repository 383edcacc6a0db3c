/*
 * Tests the cipher suite registry: the number and name mapping with each suite's properties, how
 * the configuration filters the suite list, and that a client and a server keyed from one master
 * secret open each other's records. The capture test reassembles the epoch-0 handshake fragments
 * into a transcript and takes the randoms, the suite, the server chain and the key exchange from
 * it. It then decrypts every later record with the suite for the opposite side and checks the
 * Finished messages against the transcript.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "dtls/src/cipher_suite/cipher_suite.hpp"
#include "dtls/src/crypto/signature.hpp"
#include "dtls/src/record_layer/record_layer.hpp"
#include "dtls/tests/record_capture_fixture.hpp"

namespace {

using namespace dtls;
using Bytes = std::vector<uint8_t>;
using C = CipherSuiteId;

// The nine suites with their names. Every test here iterates this table, and the capture test
// expects each of them to appear.
const std::vector<std::pair<uint16_t, std::string>> kNames = {
    {0xc02b, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256"}, {0xc02f, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
    {0xc00a, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA"},    {0xc014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA"},
    {0x00a8, "TLS_PSK_WITH_AES_128_GCM_SHA256"},         {0xc0a4, "TLS_PSK_WITH_AES_128_CCM"},
    {0xc0a8, "TLS_PSK_WITH_AES_128_CCM_8"},              {0xc0ac, "TLS_ECDHE_ECDSA_WITH_AES_128_CCM"},
    {0xc0ae, "TLS_ECDHE_ECDSA_WITH_AES_128_CCM_8"},
};

TEST(CipherSuite, NumbersNamesAndProperties) {
  for (const auto& [number, name] : kNames) {
    auto id = cipher_suite_id_from(number);
    EXPECT_EQ(static_cast<uint16_t>(id), number);
    EXPECT_EQ(to_string(id), name);
    auto s = cipher_suite_for_id(id).value();
    EXPECT_EQ(s->id(), id);
    EXPECT_EQ(s->to_string(), name);
    EXPECT_FALSE(s->is_initialized());
    bool psk = name.starts_with("TLS_PSK");
    EXPECT_EQ(s->is_psk(), psk);
    // The expected certificate type is 65 for PSK names, 1 for names containing _RSA_, and 64
    // otherwise. For example, TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 gives 1.
    auto type = psk ? 65 : name.find("_RSA_") != std::string::npos ? 1 : 64;
    EXPECT_EQ(static_cast<int>(s->certificate_type()), type) << name;
    // Every suite in the table reports Sha256, including the two AES_256_CBC_SHA ones.
    EXPECT_EQ(s->hash_func(), CipherSuiteHash::Sha256);
  }
  // Codes outside the table, including 0x00a9 right next to the listed 0x00a8, map to Unsupported.
  for (uint16_t n : {0x00a9, 0x1301, 0x0000, 0xffff}) {
    EXPECT_EQ(cipher_suite_id_from(n), C::Unsupported);
  }
  EXPECT_STREQ(to_string(C::Unsupported), "Unsupported CipherSuiteID");
  EXPECT_EQ(cipher_suite_for_id(C::Unsupported).error(), Error::Kind::ErrInvalidCipherSuite);
}

std::vector<C> ids_of(const std::vector<std::unique_ptr<CipherSuite>>& v) {
  std::vector<C> out;
  for (const auto& s : v) out.push_back(s->id());
  return out;
}

TEST(CipherSuite, ConnectionListFromConfiguration) {
  // As the cases show, the first flag drops PSK suites and the second drops certificate suites. An
  // empty id list gives the four ECDHE suites in this order, and since that default list holds no
  // PSK suite, dropping certificate suites leaves nothing.
  EXPECT_EQ(ids_of(cipher_suites_from_ids({}, true, false).value()),
            (std::vector<C>{C::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256, C::Tls_Ecdhe_Ecdsa_With_Aes_256_Cbc_Sha,
                            C::Tls_Ecdhe_Rsa_With_Aes_128_Gcm_Sha256, C::Tls_Ecdhe_Rsa_With_Aes_256_Cbc_Sha}));
  EXPECT_EQ(cipher_suites_from_ids({}, false, true).error(), Error::Kind::ErrNoAvailableCipherSuites);
  std::vector<C> mixed{C::Tls_Psk_With_Aes_128_Ccm, C::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256};
  EXPECT_EQ(ids_of(cipher_suites_from_ids(mixed, false, true).value()), std::vector<C>{C::Tls_Psk_With_Aes_128_Ccm});
  EXPECT_EQ(ids_of(cipher_suites_from_ids(mixed, true, false).value()),
            std::vector<C>{C::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256});
  // With neither flag set, the list passes through unchanged and in order.
  EXPECT_EQ(ids_of(cipher_suites_from_ids(mixed, false, false).value()), mixed);
  EXPECT_EQ(cipher_suites_from_ids(mixed, true, true).error(), Error::Kind::ErrNoAvailableCipherSuites);
  std::vector<C> with_bad{C::Tls_Psk_With_Aes_128_Ccm, C::Unsupported};
  // One unsupported id fails the whole list, even when it sits next to a valid one.
  EXPECT_EQ(cipher_suites_from_ids(with_bad, false, false).error(), Error::Kind::ErrInvalidCipherSuite);
}

TEST(CipherSuite, ClientAndServerFromOneMasterSecretTalk) {
  Bytes master(48, 0x3c), cr(32, 1), sr(32, 2);
  RecordLayerHeader h{ContentType::ApplicationData, kProtocolVersion1_2, 1, 7, 0};
  // The same header as h written out by hand: 0x17 is content type 23, then fe fd, epoch 0x0001, a
  // 48-bit sequence number of 7 and a length of 5, followed by the five bytes of "hello".
  Bytes raw{0x17, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 7, 0, 5, 'h', 'e', 'l', 'l', 'o'};
  for (const auto& [number, name] : kNames) {
    auto client = cipher_suite_for_id(cipher_suite_id_from(number)).value();
    auto server = cipher_suite_for_id(cipher_suite_id_from(number)).value();
    // Before init, both directions fail with fixed messages.
    EXPECT_EQ(client->encrypt(h, raw).error(), Error::other("CipherSuite has not been initialized, unable to encrypt"));
    EXPECT_EQ(client->decrypt(raw).error(), Error::other("CipherSuite has not been initialized, unable to decrypt"));
    ASSERT_TRUE(client->init(master, cr, sr, true));
    ASSERT_TRUE(server->init(master, cr, sr, false));
    EXPECT_TRUE(client->is_initialized());
    auto to_server = client->encrypt(h, raw).value();
    auto opened = server->decrypt(to_server).value();
    // decrypt returns the header together with the plaintext, so only the bytes from offset 13 on
    // are compared.
    EXPECT_EQ(Bytes(opened.begin() + 13, opened.end()), Bytes(raw.begin() + 13, raw.end())) << name;
    auto to_client = server->encrypt(h, raw).value();
    EXPECT_TRUE(client->decrypt(to_client)) << name;
    // A side cannot open its own records: the directions have different keys.
    EXPECT_FALSE(client->decrypt(to_server)) << name;
  }
}

// Records of a real openssl exchange for every suite decrypt with the keys derived from the
// exchange's master secret, and both Finished messages verify over the transcript.
TEST(CipherSuite, OpensslCapturesDecryptAndFinishedVerifies) {
  auto files = capture::fixture_files();
  ASSERT_GE(files.size(), 9u);
  std::set<C> seen;
  for (const auto& path : files) {
    auto cap = capture::load(path);
    ASSERT_EQ(cap.master_secret.size(), 48u) << path;
    Bytes client_random, server_random;
    std::optional<C> suite_id;
    Bytes transcript;
    std::vector<Bytes> server_chain;
    std::optional<HandshakeMessageServerKeyExchange> ske;
    bool first_client_hello = true;
    // Fragments are keyed by direction and message_sequence. Each one is copied at its offset into
    // a body sized to the full message length.
    std::map<std::pair<bool, uint16_t>, Bytes> partial;
    for (const auto& rec : cap.records) {
      auto hdr = RecordLayerHeader::unmarshal(rec.bytes).value();
      if (hdr.epoch != 0 || hdr.content_type != ContentType::Handshake) continue;
      auto hh = HandshakeHeader::unmarshal(std::span<const uint8_t>(rec.bytes).subspan(13)).value();
      auto& body = partial[{rec.from_client, hh.message_sequence}];
      body.resize(hh.length);
      // Offset 25 is the 13-byte record header plus the 12-byte handshake header, which treats
      // each record as holding a single fragment.
      std::copy(rec.bytes.begin() + 25, rec.bytes.end(), body.begin() + hh.fragment_offset);
      if (hh.fragment_offset + hh.fragment_length != hh.length) continue;
      // The completed message is re-marshalled as one unfragmented message, the form that goes
      // into the transcript.
      hh.fragment_offset = 0;
      hh.fragment_length = hh.length;
      Bytes msg;
      hh.marshal(msg);
      msg.insert(msg.end(), body.begin(), body.end());
      auto hs = Handshake::unmarshal(msg).value();
      if (auto* ch = hs.handshake_message.get<HandshakeMessageClientHello>()) {
        auto r = ch->random.marshal_fixed();
        client_random.assign(r.begin(), r.end());
        // The first ClientHello and the HelloVerifyRequest stay out of the transcript. The random
        // is still recorded and is overwritten by the second ClientHello's.
        if (first_client_hello) {
          first_client_hello = false;
          continue;
        }
      }
      if (hs.handshake_message.get<HandshakeMessageHelloVerifyRequest>()) continue;
      if (auto* c = hs.handshake_message.get<HandshakeMessageCertificate>(); c && !rec.from_client) {
        server_chain = c->certificate;
      }
      if (auto* k = hs.handshake_message.get<HandshakeMessageServerKeyExchange>()) ske = *k;
      if (auto* sh = hs.handshake_message.get<HandshakeMessageServerHello>()) {
        auto r = sh->random.marshal_fixed();
        server_random.assign(r.begin(), r.end());
        suite_id = sh->cipher_suite;
      }
      transcript.insert(transcript.end(), msg.begin(), msg.end());
    }
    ASSERT_TRUE(suite_id) << path;
    // The server's signature over its key-exchange parameters verifies against its leaf.
    ASSERT_TRUE(ske) << path;
    // The signature is checked only when the key exchange carries no identity hint.
    if (ske->identity_hint.empty()) {
      auto params = ecdhe_signed_params(client_random, server_random, ske->public_key, ske->named_curve);
      auto v = verify_signature_with_certificate(params, ske->algorithm.signature, ske->algorithm.hash, ske->signature,
                                                 server_chain, false);
      EXPECT_TRUE(v) << path << ": " << v.error();
      // Flipping one bit of the signed parameters must make the same signature fail.
      params[70] ^= 1;
      EXPECT_FALSE(verify_signature_with_certificate(params, ske->algorithm.signature, ske->algorithm.hash,
                                                     ske->signature, server_chain, false));
    }
    EXPECT_EQ(client_random, cap.client_random) << path;
    seen.insert(*suite_id);
    auto as_client = cipher_suite_for_id(*suite_id).value();
    auto as_server = cipher_suite_for_id(*suite_id).value();
    ASSERT_TRUE(as_client->init(cap.master_secret, client_random, server_random, true));
    ASSERT_TRUE(as_server->init(cap.master_secret, client_random, server_random, false));

    int finished = 0, app = 0;
    for (const auto& rec : cap.records) {
      auto hdr = RecordLayerHeader::unmarshal(rec.bytes).value();
      if (hdr.epoch == 0) continue;
      // Client records are opened with the server-side suite and server records with the
      // client-side one.
      const auto& suite = rec.from_client ? as_server : as_client;
      auto plain = suite->decrypt(rec.bytes);
      ASSERT_TRUE(plain) << path << ": " << plain.error();
      auto r = RecordLayer::unmarshal(*plain);
      ASSERT_TRUE(r) << path << ": " << r.error();
      if (auto* hs = std::get_if<Handshake>(&r->content)) {
        auto* fin = hs->handshake_message.get<HandshakeMessageFinished>();
        ASSERT_NE(fin, nullptr);
        auto label = rec.from_client ? kPrfVerifyDataClientLabel : kPrfVerifyDataServerLabel;
        // Each Finished is checked against the transcript so far and then appended, so the second
        // Finished covers the first.
        EXPECT_EQ(fin->verify_data, prf_verify_data(cap.master_secret, transcript, label).value()) << path;
        Bytes msg;
        ASSERT_TRUE(hs->marshal(msg));
        transcript.insert(transcript.end(), msg.begin(), msg.end());
        ++finished;
      } else if (auto* data = std::get_if<ApplicationData>(&r->content)) {
        std::string text(data->data.begin(), data->data.end());
        EXPECT_EQ(text, rec.from_client ? "hello from client\n" : "hello from server\n") << path;
        ++app;
      }
    }
    // Each capture must hold exactly two Finished messages and two application data records.
    EXPECT_EQ(finished, 2) << path;
    EXPECT_EQ(app, 2) << path;
  }
  // Across all the files, all nine suites must have been negotiated.
  EXPECT_EQ(seen.size(), 9u);
}

}  // namespace
