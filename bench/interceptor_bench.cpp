// The default interceptor chain (NACK responder and generator, receiver and sender reports,
// transport-wide feedback, statistics) on the send and receive paths: ns per RTP packet through
// every interceptor beside the bare write or read in the same run, and the two likely limits
// alone: the per-packet statistics update and the transport-wide feedback channel.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "interceptor/src/chain.hpp"
#include "interceptor/src/defaults.hpp"
#include "interceptor/src/stats/stats.hpp"
#include "interceptor/src/twcc/receiver.hpp"
#include "interceptor/src/twcc/recorder.hpp"
#include "util/testkit/core/run.hpp"

namespace {

using interceptor::Attributes;
using interceptor::Result;
using util::awaitable;

// Each timed iteration of the send and receive benchmarks moves kBatch packets, and per_packet
// divides by iterations times kBatch to report the cost of one packet.
constexpr int kBatch = 1000;
constexpr uint32_t kSsrc = 0x1234;
constexpr uint8_t kTwccId = 5;

rtp::Packet media_packet(uint16_t seq, const util::Bytes& payload) {
  rtp::Packet p;
  p.header.payload_type = 96;
  p.header.sequence_number = seq;
  // The timestamp advances 3000 per packet; the largest one, 65535 * 3000 = 196,605,000, still
  // fits in 32 bits.
  p.header.timestamp = seq * 3000u;
  p.header.ssrc = kSsrc;
  p.header.extension = true;
  p.header.extension_profile = rtp::kOneByteProfile;
  // Two bytes big-endian, so the transport-wide number equals the RTP sequence number; for
  // example, seq 0x1234 gives {0x12, 0x34}.
  p.header.extensions = {{kTwccId, util::Bytes(std::vector<uint8_t>{static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)})}};
  p.payload = payload;
  return p;
}

interceptor::StreamInfo stream_info() {
  interceptor::StreamInfo info;
  info.ssrc = kSsrc;
  info.payload_type = 96;
  info.mime_type = "video/VP8";
  info.clock_rate = 90000;
  info.header_extensions = {{std::string(interceptor::kTransportCcUri), kTwccId}};
  info.rtcp_feedback = {{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}};
  return info;
}

struct NullWriter final : interceptor::RTPWriter {
  awaitable<Result<size_t>> write(const rtp::Packet& p, const Attributes&) override { co_return p.payload.size(); }
};
struct NullRtcpWriter final : interceptor::RTCPWriter {
  awaitable<Result<size_t>> write(const rtcp::Packets& p, const Attributes&) override { co_return p.size(); }
};
// Hands out prepared packets, one per read, without waiting.
struct ListReader final : interceptor::RTPReader {
  std::vector<rtp::Packet> packets;
  size_t next = 0;
  // Cycles through the prepared packets: after 65,536 reads it starts again at sequence 0. The
  // caller's attributes are passed back and the buffer is ignored. It needs a non-empty list,
  // which Setup always fills.
  awaitable<Result<std::pair<rtp::Packet, Attributes>>> read(std::span<uint8_t>, const Attributes& a) override {
    co_return std::pair{packets[next++ % packets.size()], a};
  }
};

// Bare skips every interceptor: it writes to a NullWriter or reads the ListReader directly.
enum class Chain { Bare, Default, StatsOnly, TwccOnly };

struct Setup {
  boost::asio::io_context io;
  // Starts empty. Default replaces it with the registry's chain, TwccOnly adds the receiver,
  // StatsOnly gets only the statistics interceptor, and Bare leaves it empty.
  std::shared_ptr<interceptor::Chain> chain = std::make_shared<interceptor::Chain>();
  std::shared_ptr<ListReader> source = std::make_shared<ListReader>();
  std::shared_ptr<interceptor::RTPWriter> writer;
  std::shared_ptr<interceptor::RTPReader> reader;

  explicit Setup(Chain kind) {
    if (kind == Chain::Default) {
      interceptor::Registry registry;
      interceptor::add_default_builders(registry);
      chain = registry.build("").value();
    } else if (kind == Chain::TwccOnly) {
      chain->add(interceptor::TwccReceiverBuilder().build("").value());
    }
    if (kind == Chain::Default || kind == Chain::StatsOnly)
      chain->add(interceptor::StatsInterceptor::create(io.get_executor()));
    // A whole cycle of sequence numbers, so that the receive side sees new numbers throughout.
    const util::Bytes payload(std::vector<uint8_t>(1200, 0x5A));
    // The loop counter is 32-bit because a 16-bit one could never reach 65536 and the loop would
    // never end.
    for (uint32_t s = 0; s < 65536; ++s) source->packets.push_back(media_packet(static_cast<uint16_t>(s), payload));
    const auto info = stream_info();
    // Each bind is driven to completion on io. The RTCP writer is bound before the streams, and
    // the returned writer and reader run through the chain down to NullWriter and source.
    testkit::run(io, chain->bind_rtcp_writer(std::make_shared<NullRtcpWriter>()));
    writer = testkit::run(io, chain->bind_local_stream(info, std::make_shared<NullWriter>()));
    reader = testkit::run(io, chain->bind_remote_stream(info, source));
  }
  // Runs before the members are destroyed, so io still exists to drive close(); io is declared
  // first and is destroyed last.
  ~Setup() { testkit::run(io, chain->close()); }
};

awaitable<void> write_batch(std::shared_ptr<interceptor::RTPWriter> w, const std::vector<rtp::Packet>* packets,
                            size_t* next) {
  const Attributes none;
  // The packet list and the cursor come in by pointer, so the position carries across timed
  // iterations and sequence numbers keep advancing instead of restarting each batch.
  for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(co_await w->write((*packets)[(*next)++ % packets->size()], none));
}

awaitable<void> read_batch(std::shared_ptr<interceptor::RTPReader> r) {
  const Attributes none;
  std::vector<uint8_t> buf(1500);
  for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(co_await r->read(buf, none));
}

void per_packet(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["ns/packet"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBatch, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Send(benchmark::State& state, Chain kind) {
  Setup s(kind);
  // A fresh NullWriter with no chain gives the floor figure that the chain results are compared
  // against.
  auto bottom = kind == Chain::Bare ? std::shared_ptr<interceptor::RTPWriter>(std::make_shared<NullWriter>()) : s.writer;
  size_t next = 0;
  for (auto _ : state) testkit::run(s.io, write_batch(bottom, &s.source->packets, &next));
  per_packet(state);
}

void BM_Receive(benchmark::State& state, Chain kind) {
  Setup s(kind);
  // Bare reads straight from the ListReader, which keeps its own cursor across batches.
  auto top = kind == Chain::Bare ? std::shared_ptr<interceptor::RTPReader>(s.source) : s.reader;
  for (auto _ : state) testkit::run(s.io, read_batch(top));
  per_packet(state);
}

// The transport-wide feedback recorder alone: one tick's packets (100, as at 1,000 packets a
// second) recorded and turned into feedback, numbers in a row or leaping by `step` (a peer's
// leaps of half the number space).
void BM_TwccRecorderTick(benchmark::State& state, uint16_t step) {
  interceptor::TwccRecorder r(1);
  constexpr int kTick = 100;
  uint16_t seq = 0;
  int64_t arrival = 0;
  for (auto _ : state) {
    for (int i = 0; i < kTick; ++i) {
      // Sequence numbers wrap through the uint16 cast. With a step of 32767 they run 0, 32767,
      // 65534, 32765, and so on, each one half the number space away from the last.
      r.record(kSsrc, seq, arrival);
      seq = static_cast<uint16_t>(seq + step);
      arrival += 1000;
    }
    // Feedback is built once per hundred records, so each packet's figure includes a hundredth of
    // one build.
    benchmark::DoNotOptimize(r.build_feedback_packets());
  }
  state.SetItemsProcessed(state.iterations() * kTick);
  state.counters["ns/packet"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kTick, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(BM_TwccRecorderTick, in_a_row, uint16_t{1});
BENCHMARK_CAPTURE(BM_TwccRecorderTick, leaps_of_32767, uint16_t{32767});
BENCHMARK_CAPTURE(BM_Send, bare_write, Chain::Bare);
BENCHMARK_CAPTURE(BM_Send, default_chain, Chain::Default);
BENCHMARK_CAPTURE(BM_Send, statistics_only, Chain::StatsOnly);
BENCHMARK_CAPTURE(BM_Receive, bare_read, Chain::Bare);
BENCHMARK_CAPTURE(BM_Receive, default_chain, Chain::Default);
BENCHMARK_CAPTURE(BM_Receive, statistics_only, Chain::StatsOnly);
BENCHMARK_CAPTURE(BM_Receive, twcc_only, Chain::TwccOnly);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
