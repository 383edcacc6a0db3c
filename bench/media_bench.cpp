// The media receive path for one incoming SSRC: a protected RTP datagram arrives on the SRTP
// session's connection, the session's read task unprotects it and queues it on the SSRC's
// stream, and the application reads it from the remote track through the interceptor chain
// (the chain a peer connection builds: the default interceptors and the statistics one, or a
// chain that does nothing). Beside it, in the same run: the bare unprotect of the same packets
// through an SRTP context. Both profiles, 1,200-byte packets, one packet per iteration.
//
// Packets are protected ahead in batches of 4,096 (the timer paused), with sequence numbers
// running on as a real sender's do.
#include <benchmark/benchmark.h>

#include "interceptor/src/stats/stats.hpp"
#include "srtp/src/context/context.hpp"
#include "srtp/src/session/session.hpp"
#include "util/src/byteorder.hpp"
#include "util/src/clock.hpp"
#include "util/testkit/core/pipe.hpp"
#include "util/testkit/core/run.hpp"
#include "webrtc/src/api/interceptor_registry.hpp"
#include "webrtc/src/dtls_transport/dtls_transport.hpp"
#include "webrtc/testkit/dtls_transport_access.hpp"
#include "webrtc/src/rtp_transceiver/rtp_receiver.hpp"

namespace {

namespace asio = util::asio;
using util::awaitable;
using Bytes = std::vector<uint8_t>;
using srtp::ProtectionProfile;

constexpr uint32_t kSsrc = 0xCAFEBABE;
constexpr size_t kBatch = 4096;

Bytes key() { return Bytes(16, 0x11); }
Bytes salt(ProtectionProfile p) { return Bytes(srtp::salt_len(p), 0x22); }

Bytes rtp_packet(size_t total, uint16_t seq) {
  Bytes p(total, 0x5a);
  p[0] = 0x80;
  p[1] = 96;  // VP8
  util::store_be16(p.data() + 2, seq);
  util::store_be32(p.data() + 4, uint32_t{seq} * 3000);
  util::store_be32(p.data() + 8, kSsrc);
  return p;
}

// Protected packets of one sender, made a batch at a time.
class Source {
 public:
  Source(ProtectionProfile profile, size_t size)
      : tx_(std::move(srtp::Context::create(key(), salt(profile), profile).value())), size_(size) {}
  // Refills the batch when it is used up (the caller pauses the timer around it).
  bool exhausted() const { return next_ == batch_.size(); }
  void refill() {
    batch_.resize(kBatch);
    for (auto& p : batch_) {
      if (!tx_.encrypt_rtp_into(rtp_packet(size_, seq_++), p)) std::abort();
    }
    next_ = 0;
  }
  const Bytes& next() { return batch_[next_++]; }

 private:
  srtp::Context tx_;
  size_t size_;
  uint16_t seq_ = 0;
  std::vector<Bytes> batch_;
  size_t next_ = 0;
};

void BM_BareUnprotect(benchmark::State& state) {
  const auto profile = static_cast<ProtectionProfile>(state.range(0));
  const size_t n = static_cast<size_t>(state.range(1));
  Source source(profile, n);
  auto rx = std::move(srtp::Context::create(key(), salt(profile), profile).value());
  Bytes out;
  out.reserve(n + 16);
  source.refill();
  for (auto _ : state) {
    if (source.exhausted()) {
      state.PauseTiming();
      source.refill();
      state.ResumeTiming();
    }
    if (!rx.decrypt_rtp_into(source.next(), out)) state.SkipWithError("unprotect failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// RTCP the interceptors send goes nowhere.
struct DropRtcp final : interceptor::RTCPWriter {
  awaitable<interceptor::Result<size_t>> write(const rtcp::Packets&, const interceptor::Attributes&) override {
    co_return size_t{0};
  }
};

// What one receive-path run sets up: sessions, transport, chain, receiver and track.
struct ReceivePath {
  testkit::PipePair rtp_link, rtcp_link;
  std::shared_ptr<srtp::Session> srtp, srtcp;
  std::shared_ptr<interceptor::Chain> chain;
  std::shared_ptr<interceptor::RTCPWriter> rtcp_writer;
  std::shared_ptr<webrtc::RTCRtpReceiver> receiver;
  std::shared_ptr<webrtc::TrackRemote> track;
};

srtp::Config our_config(ProtectionProfile profile) {
  srtp::Config config;
  config.profile = profile;
  config.keys = {Bytes(16, 0x44), Bytes(srtp::salt_len(profile), 0x55), key(), salt(profile)};
  return config;
}

awaitable<void> build(ReceivePath& p, ProtectionProfile profile, bool default_chain) {
  auto ex = co_await asio::this_coro::executor;
  auto engine = std::make_shared<webrtc::MediaEngine>();
  (void)engine->register_default_codecs();
  if (default_chain) {
    interceptor::Registry registry;
    (void)webrtc::add_default_interceptors(registry, *engine);
    p.chain = registry.build("bench").value();
    p.chain->add(interceptor::StatsInterceptor::create(ex));
  } else {
    p.chain = std::make_shared<interceptor::Chain>();
  }
  engine->push_codecs(engine->codecs_by_kind(webrtc::RTPCodecType::Video), webrtc::RTPCodecType::Video);
  std::shared_ptr<interceptor::RTCPWriter> drop = std::make_shared<DropRtcp>();
  p.rtcp_writer = co_await p.chain->bind_rtcp_writer(std::move(drop));

  p.rtp_link = testkit::pipe(ex, util::system_clock());
  p.rtcp_link = testkit::pipe(ex, util::system_clock());
  auto rtp_config = our_config(profile), rtcp_config = our_config(profile);
  auto made = co_await srtp::Session::create(p.rtp_link.a, std::move(rtp_config), true);
  p.srtp = made.value();
  made = co_await srtp::Session::create(p.rtcp_link.a, std::move(rtcp_config), false);
  p.srtcp = made.value();
  auto transport = webrtc::RTCDtlsTransport::create_default();
  webrtc::detail::DtlsTransportTestAccess::install(*transport, p.srtp, p.srtcp);

  p.receiver = std::make_shared<webrtc::RTCRtpReceiver>(1460, webrtc::RTPCodecType::Video, transport, engine, p.chain);
  const std::vector<webrtc::RTCRtpDecodingParameters> encodings{{"", kSsrc, 0}};
  auto received = co_await p.receiver->receive(encodings);
  if (!received) std::abort();
  p.track = p.receiver->tracks().at(0);
}

awaitable<void> teardown(ReceivePath& p) {
  (void)co_await p.receiver->stop();
  (void)co_await p.chain->close();
  p.srtp->close();
  p.srtcp->close();
}

// Sends each packet into the session's connection and reads it back from the track.
awaitable<void> run_receive(benchmark::State& state, ReceivePath& p, Source& source) {
  std::vector<uint8_t> storage(1460);
  const std::span<uint8_t> buf(storage);
  for (auto _ : state) {
    if (source.exhausted()) {
      state.PauseTiming();
      source.refill();
      state.ResumeTiming();
    }
    const std::span<const uint8_t> datagram(source.next());
    auto sent = co_await p.rtp_link.b->send(datagram);
    if (!sent) state.SkipWithError("send failed");
    auto got = co_await p.track->read(buf);
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(got->first.payload.data());
  }
}

void BM_ReceivePath(benchmark::State& state) {
  const auto profile = static_cast<ProtectionProfile>(state.range(0));
  const size_t n = static_cast<size_t>(state.range(1));
  const bool default_chain = state.range(2) != 0;
  asio::io_context io;
  ReceivePath p;
  testkit::run(io, build(p, profile, default_chain));
  Source source(profile, n);
  source.refill();
  // Driven by one io.run() (stopped when the loop ends), as the runtime thread drives it: a
  // run_one_for per handler would add a clock read and an epoll_wait to every hop.
  asio::co_spawn(io, run_receive(state, p, source), [&io](std::exception_ptr) { io.stop(); });
  io.run();
  io.restart();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
  testkit::run(io, teardown(p));
  io.poll();
}

void bare_args(benchmark::internal::Benchmark* b) {
  for (int profile : {1, 7}) b->Args({profile, 1200});
  b->ArgNames({"profile", "bytes"});
}
void path_args(benchmark::internal::Benchmark* b) {
  for (int profile : {1, 7})
    for (int chain : {0, 1}) b->Args({profile, 1200, chain});
  b->ArgNames({"profile", "bytes", "default_chain"});
}

BENCHMARK(BM_BareUnprotect)->Apply(bare_args);
BENCHMARK(BM_ReceivePath)->Apply(path_args)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
