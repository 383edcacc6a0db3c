// STUN: building a signed Binding request and decoding+checking it, against a bare HMAC-SHA1
// over the same bytes (with a kept keyed context, and with a fetch per call).
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "stun/src/stun.hpp"

namespace {

const stun::TextAttribute kUser(stun::kAttrUsername, "abcd:efgh");
const auto kIntegrity = stun::MessageIntegrity::new_short_term("0123456789abcdefghijklmn");

class Priority final : public stun::Setter {
 public:
  stun::Result<void> add_to(stun::Message& m) const override {
    const uint8_t v[4] = {0x6e, 0x00, 0x01, 0xff};
    m.add(stun::kAttrPriority, v);
    return {};
  }
};
const Priority kPriority;

stun::Message signed_request() {
  stun::Message m;
  const auto id = stun::TransactionId::random();
  (void)m.build({&id, &stun::kBindingRequest, &kUser, &kPriority, &kIntegrity, &stun::kFingerprint});
  return m;
}

void BM_BuildSignedBindingRequest(benchmark::State& state) {
  stun::Message m;
  const auto id = stun::TransactionId::random();
  for (auto _ : state) {
    auto r = m.build({&id, &stun::kBindingRequest, &kUser, &kPriority, &kIntegrity, &stun::kFingerprint});
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(m.raw.data());
  }
}
BENCHMARK(BM_BuildSignedBindingRequest);

void BM_DecodeAndCheck(benchmark::State& state) {
  const auto wire = signed_request().raw;
  stun::Message m;
  for (auto _ : state) {
    auto d = m.decode_from(wire);
    auto c = kIntegrity.check(m);
    benchmark::DoNotOptimize(d);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_DecodeAndCheck);

// HMAC-SHA1 over the bytes the integrity covers, with one keyed context kept across calls.
void BM_BareHmacSha1KeptContext(benchmark::State& state) {
  const auto wire = signed_request().raw;
  const size_t covered = wire.size() - 8 - 24;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  const auto& key = kIntegrity.key();
  EVP_MAC_init(ctx, key.data(), key.size(), params);
  uint8_t out[20];
  for (auto _ : state) {
    size_t n = 0;
    EVP_MAC_init(ctx, nullptr, 0, nullptr);
    EVP_MAC_update(ctx, wire.data(), covered);
    EVP_MAC_final(ctx, out, &n, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
}
BENCHMARK(BM_BareHmacSha1KeptContext);

// The same, fetching the algorithm on every call (what a per-message HMAC object costs).
void BM_BareHmacSha1FetchPerCall(benchmark::State& state) {
  const auto wire = signed_request().raw;
  const size_t covered = wire.size() - 8 - 24;
  const auto& key = kIntegrity.key();
  uint8_t out[20];
  for (auto _ : state) {
    size_t n = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(), wire.data(), covered, out,
              sizeof out, &n);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BareHmacSha1FetchPerCall);

}  // namespace

BENCHMARK_MAIN();
