// DTLS connection: application data through a connected client/server pair in memory, against
// bare AES-128-GCM sealing of the same sizes, and whole handshakes per second by curve.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "dtls/src/conn/conn.hpp"
#include "dtls/src/crypto/certificate.hpp"
#include "util/testkit/core/pipe.hpp"
#include "util/testkit/core/run.hpp"

namespace {

using util::awaitable;
namespace asio = boost::asio;

// Generates a fresh P-256 key and a self-signed certificate valid from one hour before now to one
// hour after. The certificate is DER-encoded and the key PKCS#8-encoded into a dtls::Certificate,
// and the OpenSSL objects are freed once encoded.
dtls::Certificate make_certificate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_set_issuer_name(x, X509_get_subject_name(x));
  X509_sign(x, key, EVP_sha256());
  // The first i2d call only sizes the buffer; the second writes into it and advances p.
  std::vector<uint8_t> der(static_cast<size_t>(i2d_X509(x, nullptr)));
  unsigned char* p = der.data();
  i2d_X509(x, &p);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  std::vector<uint8_t> pk(static_cast<size_t>(i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr)));
  p = pk.data();
  i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
  PKCS8_PRIV_KEY_INFO_free(p8);
  X509_free(x);
  EVP_PKEY_free(key);
  return dtls::Certificate{{der}, std::move(*dtls::CertificateKey::from_pkcs8(pk))};
}

struct Pair {
  std::shared_ptr<dtls::DTLSConn> client, server;
};

// Runs both handshakes to their end on `io`.
Pair connect(asio::io_context& io, dtls::NamedCurve curve) {
  auto link = testkit::pipe(io.get_executor(), util::system_clock());
  // Built once per process and shared by every connection and both ends.
  static const dtls::Certificate cert = make_certificate();
  dtls::Config sc;
  sc.certificates = {cert};
  // The client copies the server's certificate configuration, then skips peer verification because
  // the certificate is self-signed, and restricts the curve.
  dtls::Config cc = sc;
  cc.skip_peer_verification = true;
  cc.elliptic_curves = {curve};
  auto server = testkit::spawn(io, dtls::DTLSConn::create(link.b, sc, false));
  auto client = testkit::spawn(io, dtls::DTLSConn::create(link.a, cc, true));
  // Drives `io` until both spawned create tasks have finished, whichever side finishes first.
  testkit::run_until(io, [&] { return server->done && client->done; });
  return Pair{**client->value, **server->value};
}

// A single connection serves the whole benchmark; each iteration does one client write and one
// server read, driving `io` until the read returns. The 2048-byte buffer holds either message
// size.
void BM_ApplicationData(benchmark::State& st) {
  asio::io_context io;
  auto p = connect(io, dtls::NamedCurve::X25519);
  std::vector<uint8_t> msg(static_cast<size_t>(st.range(0)), 0x5a);
  std::vector<uint8_t> buf(2048);
  for (auto _ : st) {
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          (void)co_await p.client->write(msg);
          (void)co_await p.server->read(buf);
          done = true;
        },
        asio::detached);
    testkit::run_until(io, [&] { return done; });
  }
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed(st.iterations() * st.range(0));
  // Dropping the connections and then polling lets handlers left pending by their shutdown run
  // before `io` is destroyed.
  p = Pair{};
  io.restart();
  io.poll();
}
BENCHMARK(BM_ApplicationData)->Arg(64)->Arg(1200);

// The same sizes sealed with bare EVP AES-128-GCM: the floor the record path is measured against.
void BM_BareAes128Gcm(benchmark::State& st) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t key[16] = {1}, iv[12] = {2}, tag[16];
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nullptr);
  std::vector<uint8_t> in(static_cast<size_t>(st.range(0)), 0x5a), out(in.size() + 16);
  uint64_t seq = 0;
  for (auto _ : st) {
    // The counter is copied before it is incremented, so the first nonce carries 0.
    std::memcpy(iv + 4, &seq, 8);
    ++seq;
    int n = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    // The 13 bytes of additional data are the first bytes of `in`, which needs at least 13 bytes;
    // both registered sizes satisfy that.
    EVP_EncryptUpdate(ctx, nullptr, &n, in.data(), 13);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    // Open it again, as the receiving side would.
    EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, iv);
    EVP_DecryptUpdate(ctx, in.data(), &n, out.data(), static_cast<int>(in.size()));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
    EVP_DecryptFinal_ex(ctx, in.data() + n, &n);
    EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nullptr);
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_BareAes128Gcm)->Arg(64)->Arg(1200);

// Each iteration builds a new io_context and runs one complete handshake. The argument is cast
// straight to a NamedCurve value.
void BM_Handshake(benchmark::State& st) {
  for (auto _ : st) {
    asio::io_context io;
    auto p = connect(io, static_cast<dtls::NamedCurve>(st.range(0)));
    benchmark::DoNotOptimize(p.client.get());
    // Dropping the connections stops their read loops; let them end.
    p = Pair{};
    io.restart();
    io.poll();
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_Handshake)->Arg(23)->Arg(29)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
