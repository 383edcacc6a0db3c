/*
 * Checks the dtls PRF helpers against OpenSSL's TLS1-PRF KDF with SHA-256, which serves as the
 * reference implementation. Each test builds the seed by hand, as label bytes followed by the
 * random or hash parts, and compares the byte output. It covers raw P_hash at many lengths, the
 * master secret and extended master secret, the key block split, Finished verify data, and the PSK
 * pre-master layout.
 */
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "dtls/src/prf/prf.hpp"

namespace {

using namespace dtls;
using Bytes = std::vector<uint8_t>;

// OpenSSL's own TLS 1.2 PRF (the TLS1-PRF KDF) on the same secret and seed.
Bytes openssl_tls1_prf(const Bytes& secret, const Bytes& seed, size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<uint8_t*>(seed.data()), seed.size()),
      OSSL_PARAM_construct_end(),
  };
  // The requested length `n` alone sets how many bytes derive produces, and the test fails unless
  // derive returns 1.
  Bytes out(n);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), n, params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// Makes `n` bytes counting up from `start`, wrapping at 256, so every input is distinct and can be
// reproduced.
Bytes seq(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}

// The seed is the label's text bytes with no terminator, followed by each part in the order given.
Bytes label_seed(std::string_view label, std::initializer_list<Bytes> parts) {
  Bytes out(label.begin(), label.end());
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Prf, PHashEqualsOpensslTls1PrfAtEveryLength) {
  const Bytes secret = seq(48, 1);
  const Bytes seed = label_seed("key expansion", {seq(32, 0x40), seq(32, 0x80)});
  // The lengths fall on both sides of the 32-byte SHA-256 block (32 and 33, 64 and 100), and 136
  // equals the largest key block below.
  for (size_t n : {1, 12, 32, 33, 40, 48, 64, 100, 136}) {
    EXPECT_EQ(prf_p_hash(secret, seed, n).value(), openssl_tls1_prf(secret, seed, n)) << n;
  }
  EXPECT_TRUE(prf_p_hash(secret, seed, 0)->empty());
  // Prefix property; an empty secret is served too (HMAC takes keys of any length).
  auto long_out = prf_p_hash(secret, seed, 48).value();
  EXPECT_EQ(Bytes(long_out.begin(), long_out.begin() + 32), prf_p_hash(secret, seed, 32).value());
  EXPECT_EQ(prf_p_hash({}, seed, 20)->size(), 20u);
}

TEST(Prf, DerivationsUseTheirLabelsAndRandomOrder) {
  const Bytes pre = seq(32, 7), cr = seq(32, 0x10), sr = seq(32, 0x90);
  auto ms = prf_master_secret(pre, cr, sr).value();
  EXPECT_EQ(ms, openssl_tls1_prf(pre, label_seed("master secret", {cr, sr}), 48));
  // Swapping the client and server randoms must change the result, so their order inside the seed
  // matters.
  EXPECT_NE(ms, prf_master_secret(pre, sr, cr).value());
  const Bytes session_hash = seq(32, 0x33);
  EXPECT_EQ(prf_extended_master_secret(pre, session_hash).value(),
            openssl_tls1_prf(pre, label_seed("extended master secret", {session_hash}), 48));

  struct Case {
    size_t mac, key, iv;
  };
  for (auto c : {Case{0, 16, 4}, Case{20, 32, 16}}) {
    auto k = prf_encryption_keys(ms, cr, sr, c.mac, c.key, c.iv).value();
    // Key expansion puts the server random first. The block holds both sides' MAC key, write key
    // and IV, so Case{20,32,16} needs 2*(20+32+16) = 136 bytes and Case{0,16,4} needs 40.
    auto block = openssl_tls1_prf(ms, label_seed("key expansion", {sr, cr}), 2 * (c.mac + c.key + c.iv));
    size_t off = 0;
    // The parts are cut from the block one after another in this order, and together they must use
    // up the whole block.
    for (const Bytes* part : {&k.client_mac_key, &k.server_mac_key, &k.client_write_key, &k.server_write_key,
                              &k.client_write_iv, &k.server_write_iv}) {
      size_t n = part->size();
      EXPECT_EQ(*part, Bytes(block.begin() + off, block.begin() + off + n));
      off += n;
    }
    EXPECT_EQ(off, block.size());
    EXPECT_EQ(k.master_secret, ms);
    EXPECT_EQ(k.client_mac_key.size(), c.mac);
    EXPECT_EQ(k.client_write_iv.size(), c.iv);
  }

  const Bytes transcript = seq(200, 3);
  auto client = prf_verify_data(ms, transcript, kPrfVerifyDataClientLabel).value();
  auto server = prf_verify_data(ms, transcript, kPrfVerifyDataServerLabel).value();
  EXPECT_EQ(client.size(), 12u);
  EXPECT_NE(client, server);
  // The verify data is 12 bytes of PRF over the SHA-256 hash of the transcript, not over the
  // transcript itself.
  EXPECT_EQ(client, openssl_tls1_prf(ms, label_seed("client finished", {sha256(transcript)}), 12));
}

TEST(Prf, PskPreMasterSecretLayout) {
  // The layout is a 2-byte length N, then N zero bytes, then a 2-byte length and the PSK. An empty
  // PSK therefore gives four zero bytes, and a 3-byte PSK gives 0,3 | 0,0,0 | 0,3 | aa,bb,cc.
  EXPECT_EQ(prf_psk_pre_master_secret({}).value(), Bytes({0, 0, 0, 0}));
  EXPECT_EQ(prf_psk_pre_master_secret(Bytes{0xaa, 0xbb, 0xcc}).value(),
            Bytes({0, 3, 0, 0, 0, 0, 3, 0xaa, 0xbb, 0xcc}));
  // 65536 bytes do not fit in the 2-byte length, so the call must fail.
  EXPECT_FALSE(prf_psk_pre_master_secret(Bytes(65536, 1)));
}

}  // namespace
