// RTP and RTCP packet handling on the media path: RTP parse and write with three header
// extensions, compound RTCP parse, and transport-wide feedback for 1,000 packets.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "interceptor/src/twcc/recorder.hpp"
#include "rtcp/src/compound.hpp"
#include "rtp/src/packet.hpp"

namespace {

// 12-byte header, a one-byte extension block with audio level (1 byte), transport-wide
// sequence number (2 bytes) and absolute send time (3 bytes), and a 1,000-byte payload.
util::Bytes rtp_with_three_extensions() {
  std::vector<uint8_t> b = {0x90, 0x6F, 0x12, 0x34, 0x00, 0x01, 0x02, 0x03, 0xDE, 0xAD, 0xBE, 0xEF,
                            0xBE, 0xDE, 0x00, 0x03, 0x10, 0x7F, 0x21, 0x01, 0x02, 0x32, 0xAA,
                            0xBB, 0xCC, 0x00, 0x00, 0x00};
  b.resize(b.size() + 1000, 0x5A);
  return util::Bytes(std::move(b));
}

void BM_RtpParse(benchmark::State& state) {
  const auto wire = rtp_with_three_extensions();
  for (auto _ : state) {
    auto p = rtp::Packet::unmarshal(wire);
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RtpParse);

void BM_RtpParseAndMarshal(benchmark::State& state) {
  const auto wire = rtp_with_three_extensions();
  std::vector<uint8_t> out(1500);
  for (auto _ : state) {
    auto p = rtp::Packet::unmarshal(wire);
    // The payload is a view of the input, not a copy.
    if (!p || p->payload.data() != wire.data() + 28) state.SkipWithError("payload copied or parse failed");
    auto n = p->marshal_to(out);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RtpParseAndMarshal);

void BM_RtpHeaderParse(benchmark::State& state) {
  const auto wire = rtp_with_three_extensions();
  for (auto _ : state) {
    size_t off = 0;
    auto h = rtp::Header::unmarshal(wire, off);
    benchmark::DoNotOptimize(h);
    benchmark::DoNotOptimize(off);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RtpHeaderParse);

// A browser's regular report: SR with one block, SDES with a 16-byte CNAME, and a REMB.
util::Bytes sr_sdes_remb() {
  return util::Bytes(std::vector<uint8_t>{
      0x81, 0xC8, 0x00, 0x0C, 0x90, 0x2F, 0x9E, 0x2E, 0xDA, 0x8B, 0xD1, 0xFC, 0xDD, 0xDD, 0xA0, 0x5A, 0xAA, 0xF4,
      0xED, 0xD5, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0xBC, 0x5E, 0x9A, 0x40, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x46, 0xE1, 0x00, 0x00, 0x01, 0x11, 0x09, 0xF3, 0x64, 0x32, 0x00, 0x02, 0x4A, 0x79,
      0x81, 0xCA, 0x00, 0x06, 0x90, 0x2F, 0x9E, 0x2E, 0x01, 0x10, '{', '9', 'c', '0', '0', 'e', 'b', '9', '2', '-',
      '1', 'a', 'f', 'b', '-', '9', 0x00, 0x01,
      0x8F, 0xCE, 0x00, 0x05, 0x90, 0x2F, 0x9E, 0x2E, 0x00, 0x00, 0x00, 0x00, 'R', 'E', 'M', 'B', 0x01, 0x0B, 0xD0,
      0x90, 0x4B, 0xC4, 0xFC, 0xB4});
}

void BM_RtcpCompoundParse(benchmark::State& state) {
  const auto wire = sr_sdes_remb();
  for (auto _ : state) {
    auto packets = rtcp::unmarshal(wire);
    if (!packets || packets->size() != 3) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(packets);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_RtcpCompoundParse);

// 1,000 packets 1 ms apart, every 50th lost and every 200th late by a few numbers: the
// feedback built, then written.
void BM_TwccFeedback1000(benchmark::State& state) {
  interceptor::TwccRecorder rec(1);
  size_t bytes = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      if (i % 50 == 49) continue;
      const int seq = i % 200 == 100 ? i - 3 : i;
      rec.record(2, static_cast<uint16_t>(seq + 65000), 1'000'000 + i * 1000);
    }
    auto fbs = rec.build_feedback_packets();
    for (const auto& fb : fbs) {
      auto b = fb.marshal();
      if (!b) state.SkipWithError("marshal failed");
      bytes += b->size();
    }
  }
  state.counters["feedback_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_TwccFeedback1000);

}  // namespace

BENCHMARK_MAIN();
