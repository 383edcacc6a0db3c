// DTLS record protection: AES-128-GCM seal and open through the cipher suite, against a bare
// EVP AES-128-GCM loop over the same sizes (the ratio of the two is the cost of the record
// layer around the primitive). Allocations are counted per record. Handshake reassembly: a
// 3,000-byte message in three records pushed and taken from the fragment buffer, and forged
// 26-byte records (a one-byte fragment at the end of a later message that claims close to 2 MB,
// each another length), 2,000 to a buffer as one burst would bring them.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

#include "dtls/src/cipher_suite/cipher_suite.hpp"
#include "dtls/src/fragment_buffer/fragment_buffer.hpp"
#include "dtls/src/handshake/handshake_header.hpp"
#include "util/testkit/core/count_allocations.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

struct Suites {
  std::unique_ptr<dtls::CipherSuite> client;
  std::unique_ptr<dtls::CipherSuite> server;
};

Suites make_suites() {
  Bytes master(48, 0x42), cr(32, 1), sr(32, 2);
  Suites s{dtls::cipher_suite_for_id(dtls::CipherSuiteId::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256).value(),
           dtls::cipher_suite_for_id(dtls::CipherSuiteId::Tls_Ecdhe_Ecdsa_With_Aes_128_Gcm_Sha256).value()};
  (void)s.client->init(master, cr, sr, true);
  (void)s.server->init(master, cr, sr, false);
  return s;
}

Bytes plain_record(const dtls::RecordLayerHeader& h, size_t n) {
  Bytes raw;
  dtls::RecordLayerHeader hh = h;
  hh.length = static_cast<uint16_t>(n);
  (void)hh.marshal(raw);
  raw.resize(raw.size() + n, 0x5a);
  return raw;
}

// Each iteration seals the same plaintext under the next sequence number, so no two sealed records
// share one. The allocation counter divides the allocations made inside the loop by the number of
// iterations, so a sealing path that reuses `out` reports zero per record.
void BM_RecordSeal(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto s = make_suites();
  dtls::RecordLayerHeader h{dtls::ContentType::ApplicationData, dtls::kProtocolVersion1_2, 1, 0, 0};
  Bytes raw = plain_record(h, n);
  Bytes out;
  // Reserved before the allocation snapshot so that `out` already has room for the sealed record,
  // and its first growth is not counted against the seal path.
  out.reserve(n + 64);
  // Taken after the suites, the header and the buffers exist, so only the timed loop's allocations
  // are counted.
  uint64_t allocs = testkit::allocations();
  for (auto _ : state) {
    h.sequence_number++;
    if (!s.client->encrypt_into(h, raw, out)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocs_per_record"] =
      benchmark::Counter(static_cast<double>(testkit::allocations() - allocs) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetItemsProcessed(state.iterations());
}

// A single record, sealed once with sequence number 7 before the loop, is opened by the server
// suite on every iteration. Opening identical bytes each time leaves only decryption and tag
// checking in the loop.
void BM_RecordOpen(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto s = make_suites();
  dtls::RecordLayerHeader h{dtls::ContentType::ApplicationData, dtls::kProtocolVersion1_2, 1, 7, 0};
  Bytes sealed = s.client->encrypt(h, plain_record(h, n)).value();
  Bytes out;
  out.reserve(n + 64);
  uint64_t allocs = testkit::allocations();
  for (auto _ : state) {
    if (!s.server->decrypt_into(sealed, out)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["allocs_per_record"] =
      benchmark::Counter(static_cast<double>(testkit::allocations() - allocs) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetItemsProcessed(state.iterations());
}

// The primitive alone: one keyed EVP context, a fresh nonce, 13 bytes of additional data.
void BM_BareGcmSeal(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  // An initializer like `{1}` sets only the first byte and zeroes the rest of the array.
  uint8_t key[16] = {1}, nonce[12] = {2}, ad[13] = {3}, tag[16];
  Bytes in(n, 0x5a), out(n + 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // The cipher and key are set once here; inside the loop only the nonce is replaced, keeping the
  // key schedule out of the per-record cost.
  EVP_EncryptInit_ex2(c, EVP_aes_128_gcm(), key, nullptr, nullptr);
  uint64_t seq = 0;
  for (auto _ : state) {
    ++seq;
    // Eight bytes of the counter overwrite nonce bytes 4 to 11 in host byte order; the first four
    // bytes stay as initialised. For example, with seq=1 on a little-endian machine, nonce[4]
    // becomes 1.
    std::memcpy(nonce + 4, &seq, 8);
    int len = 0;
    EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce, nullptr);
    // A null output pointer makes this update additional data: 13 bytes, taken alongside the
    // record-layer seal.
    EVP_EncryptUpdate(c, nullptr, &len, ad, sizeof ad);
    EVP_EncryptUpdate(c, out.data(), &len, in.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(c, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(c);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetItemsProcessed(state.iterations());
}

// The ciphertext and tag are produced once with a fixed nonce, and every iteration decrypts that
// same ciphertext with the same nonce, additional data and tag.
void BM_BareGcmOpen(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  uint8_t key[16] = {1}, nonce[12] = {2}, ad[13] = {3}, tag[16];
  Bytes in(n, 0x5a), ct(n), out(n);
  EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex2(e, EVP_aes_128_gcm(), key, nonce, nullptr);
  EVP_EncryptUpdate(e, nullptr, &len, ad, sizeof ad);
  EVP_EncryptUpdate(e, ct.data(), &len, in.data(), static_cast<int>(n));
  EVP_EncryptFinal_ex(e, ct.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_AEAD_GET_TAG, 16, tag);
  EVP_CIPHER_CTX_free(e);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex2(c, EVP_aes_128_gcm(), key, nullptr, nullptr);
  for (auto _ : state) {
    EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce, nullptr);
    EVP_DecryptUpdate(c, nullptr, &len, ad, sizeof ad);
    EVP_DecryptUpdate(c, out.data(), &len, ct.data(), static_cast<int>(n));
    // The expected tag must be set before the final call, because that call performs the check; a
    // result other than 1 means the tag did not match.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, tag);
    if (EVP_DecryptFinal_ex(c, out.data() + len, &len) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(c);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  state.SetItemsProcessed(state.iterations());
}

// One plaintext handshake record holding one fragment.
Bytes handshake_record(uint16_t seq, uint32_t length, uint32_t offset, uint32_t n, uint8_t type = 11) {
  Bytes body;
  // The fields are the handshake type, the whole message length, the message sequence, the
  // fragment offset and the fragment length.
  dtls::HandshakeHeader hh{dtls::handshake_type_from(type), length, seq, offset, n};
  hh.marshal(body);
  body.resize(body.size() + n, 0x5a);
  dtls::RecordLayerHeader h{dtls::ContentType::Handshake, dtls::kProtocolVersion1_2, 0, 0, 0};
  // The record is built with filler of body size, and the body is then copied over that filler, so
  // the record length field equals the body size.
  Bytes raw = plain_record(h, body.size());
  std::copy(body.begin(), body.end(), raw.end() - static_cast<long>(body.size()));
  return raw;
}

// A 3,000-byte message with sequence 0 is split into fragments at offsets 0, 1000 and 2000, each
// 1000 bytes long. A new buffer is used per iteration, so each message is reassembled from empty
// and then taken out with pop.
void BM_FragmentBufferMessage(benchmark::State& state) {
  std::vector<Bytes> recs;
  for (uint32_t off = 0; off < 3000; off += 1000) recs.push_back(handshake_record(0, 3000, off, 1000));
  uint64_t allocs = testkit::allocations();
  for (auto _ : state) {
    dtls::FragmentBuffer fb;
    for (auto& r : recs) (void)fb.push(r);
    auto m = fb.pop();
    if (!m) state.SkipWithError("not reassembled");
    benchmark::DoNotOptimize(m->first.data());
  }
  state.counters["allocs_per_message"] =
      benchmark::Counter(static_cast<double>(testkit::allocations() - allocs) / static_cast<double>(state.iterations()));
}

void BM_FragmentBufferForgedFarFragment(benchmark::State& state) {
  constexpr uint32_t kBurst = 2000;
  std::vector<Bytes> recs;
  // Record i claims a message of 1,990,000 − i bytes and carries only its last byte. For i=0 that
  // is length 1,990,000 at offset 1,989,999; for i=1999 it is length 1,988,001 at offset
  // 1,988,000.
  for (uint32_t i = 0; i < kBurst; ++i) recs.push_back(handshake_record(3, 1'990'000 - i, 1'990'000 - i - 1, 1));
  auto fb = std::make_unique<dtls::FragmentBuffer>();
  uint32_t i = 0;
  uint64_t allocs = testkit::allocations();
  for (auto _ : state) {
    (void)fb->push(recs[i]);
    // After every 2,000 pushes the buffer is replaced, so each buffer receives at most one burst.
    // The replacement's allocation falls inside the count.
    if (++i == kBurst) {
      i = 0;
      fb = std::make_unique<dtls::FragmentBuffer>();
    }
  }
  benchmark::DoNotOptimize(fb->size());
  state.counters["allocs_per_datagram"] =
      benchmark::Counter(static_cast<double>(testkit::allocations() - allocs) / static_cast<double>(state.iterations()));
}

}  // namespace

// Each argument is the plaintext size in bytes; every record benchmark is registered beside its
// bare EVP counterpart at the same sizes.
BENCHMARK(BM_RecordSeal)->Arg(64)->Arg(256)->Arg(1200);
BENCHMARK(BM_BareGcmSeal)->Arg(64)->Arg(256)->Arg(1200);
BENCHMARK(BM_RecordOpen)->Arg(64)->Arg(256)->Arg(1200);
BENCHMARK(BM_BareGcmOpen)->Arg(64)->Arg(256)->Arg(1200);
BENCHMARK(BM_FragmentBufferMessage);
BENCHMARK(BM_FragmentBufferForgedFarFragment);
BENCHMARK_MAIN();
