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
