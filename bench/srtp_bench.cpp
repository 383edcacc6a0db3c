// SRTP protection and unprotection of RTP packets through a context, both profiles, against a
// bare EVP loop of the same primitives over the same bytes in the same run (AES-128-CTR plus
// HMAC-SHA1 through EVP_MAC; AES-128-GCM). The ratio of the two is the cost of the SRTP layer
// around the primitives. Allocations (operator new and OpenSSL's own) are counted per packet.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "srtp/src/context/context.hpp"
#include "util/src/byteorder.hpp"
#include "util/testkit/core/count_allocations.hpp"

namespace {

void* counted_malloc(size_t n, const char*, int) {
  testkit::allocation_count.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* counted_realloc(void* p, size_t n, const char*, int) {
  testkit::allocation_count.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void plain_free(void* p, const char*, int) { std::free(p); }
// Before any OpenSSL allocation, so that OpenSSL's allocations are counted too.
const bool g_crypto_counted = CRYPTO_set_mem_functions(counted_malloc, counted_realloc, plain_free) == 1;
}  // namespace

namespace {

using Bytes = std::vector<uint8_t>;
using srtp::ProtectionProfile;

Bytes key() { return Bytes(16, 0x11); }
Bytes salt(ProtectionProfile p) { return Bytes(srtp::salt_len(p), 0x22); }

Bytes rtp_packet(size_t total, uint16_t seq) {
  Bytes p(total, 0x5a);
  p[0] = 0x80;
  p[1] = 96;
  util::store_be16(p.data() + 2, seq);
  util::store_be32(p.data() + 4, 1234);
  util::store_be32(p.data() + 8, 0xCAFEBABE);
  return p;
}

void report(benchmark::State& state, uint64_t allocs, size_t n) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.counters["allocs_per_packet"] = benchmark::Counter(
      static_cast<double>(testkit::allocations() - allocs) / static_cast<double>(state.iterations()));
  state.counters["crypto_allocs_counted"] = g_crypto_counted ? 1 : 0;
}

void BM_Protect(benchmark::State& state) {
  const auto profile = static_cast<ProtectionProfile>(state.range(0));
  const size_t n = static_cast<size_t>(state.range(1));
  auto ctx = std::move(srtp::Context::create(key(), salt(profile), profile).value());
  Bytes plain = rtp_packet(n, 0);
  Bytes out;
  out.reserve(n + 16);
  uint16_t seq = 0;
  uint64_t allocs = testkit::allocations();
  for (auto _ : state) {
    util::store_be16(plain.data() + 2, seq++);
    if (!ctx.encrypt_rtp_into(plain, out)) state.SkipWithError("protect failed");
    benchmark::DoNotOptimize(out.data());
  }
  report(state, allocs, n);
}

// The same protected packet over and over into a context without replay protection: the whole
// receive path (header, state, rollover estimate, tag, decryption) runs each time.
void BM_Unprotect(benchmark::State& state) {
  const auto profile = static_cast<ProtectionProfile>(state.range(0));
  const size_t n = static_cast<size_t>(state.range(1));
  auto tx = std::move(srtp::Context::create(key(), salt(profile), profile).value());
  auto rx = std::move(srtp::Context::create(key(), salt(profile), profile).value());
  Bytes prot, out;
  (void)tx.encrypt_rtp_into(rtp_packet(n, 7), prot);
  out.reserve(n + 16);
  (void)rx.decrypt_rtp_into(prot, out);
  uint64_t allocs = testkit::allocations();
  for (auto _ : state) {
    if (!rx.decrypt_rtp_into(prot, out)) state.SkipWithError("unprotect failed");
    benchmark::DoNotOptimize(out.data());
  }
  report(state, allocs, n);
}

// Bare EVP: AES-128-CTR over the payload and HMAC-SHA1 over the packet and a counter word, or
// AES-128-GCM over the payload with the header as additional data; keyed contexts reused.
void BM_BareEvp(benchmark::State& state) {
  const auto profile = static_cast<ProtectionProfile>(state.range(0));
  const size_t n = static_cast<size_t>(state.range(1));
  Bytes buf = rtp_packet(n, 0);
  buf.resize(n + 16);
  uint8_t iv[16] = {1, 2, 3};
  const Bytes k = key();
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, profile == ProtectionProfile::AeadAesGcm128 ? "AES-128-GCM" : "AES-128-CTR",
                                        nullptr);
  EVP_EncryptInit_ex2(c, cipher, k.data(), nullptr, nullptr);
  if (profile == ProtectionProfile::AeadAesGcm128) EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* m = EVP_MAC_CTX_new(mac);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA1"), 0),
                         OSSL_PARAM_construct_end()};
  const Bytes auth_key(20, 0x33);
  EVP_MAC_init(m, auth_key.data(), auth_key.size(), params);
  uint8_t roc[4] = {};
  uint64_t allocs = testkit::allocations();
  for (auto _ : state) {
    int len = 0;
    if (profile == ProtectionProfile::AeadAesGcm128) {
      EVP_EncryptInit_ex2(c, nullptr, nullptr, iv, nullptr);
      EVP_EncryptUpdate(c, nullptr, &len, buf.data(), 12);
      EVP_EncryptUpdate(c, buf.data() + 12, &len, buf.data() + 12, static_cast<int>(n - 12));
      EVP_EncryptFinal_ex(c, buf.data() + n, &len);
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + n);
    } else {
      EVP_EncryptInit_ex2(c, nullptr, nullptr, iv, nullptr);
      EVP_EncryptUpdate(c, buf.data() + 12, &len, buf.data() + 12, static_cast<int>(n - 12));
      uint8_t tag[20];
      size_t tag_len = 0;
      EVP_MAC_init(m, nullptr, 0, nullptr);
      EVP_MAC_update(m, buf.data(), n);
      EVP_MAC_update(m, roc, sizeof roc);
      EVP_MAC_final(m, tag, &tag_len, sizeof tag);
      std::copy(tag, tag + 10, buf.data() + n);
    }
    benchmark::DoNotOptimize(buf.data());
  }
  report(state, allocs, n);
  EVP_MAC_CTX_free(m);
  EVP_MAC_free(mac);
  EVP_CIPHER_CTX_free(c);
  EVP_CIPHER_free(cipher);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int profile : {1, 7}) {
    for (int n : {160, 1200, 1400}) b->Args({profile, n});
  }
  b->ArgNames({"profile", "bytes"});
}

BENCHMARK(BM_Protect)->Apply(sizes);
BENCHMARK(BM_Unprotect)->Apply(sizes);
BENCHMARK(BM_BareEvp)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
