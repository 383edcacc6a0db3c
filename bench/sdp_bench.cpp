// SDP: reading and writing Chromium's captured offers (data-only and audio/video), per
// description. A session reads one offer and writes one answer.
#include <benchmark/benchmark.h>

#include "sdp/src/description/session.hpp"
#include "sdp/tests/fixtures.hpp"

namespace {

using sdp_fixtures::read;

// Each iteration parses the whole fixture and writes it back out. The byte rate counts input bytes
// only, so the size of the output never enters it.
void read_write(benchmark::State& state, const char* name) {
  const std::string text = read(name);
  // An empty read is treated as a missing fixture, and the benchmark is skipped instead of timing
  // an empty parse.
  if (text.empty()) {
    state.SkipWithError("fixture missing");
    return;
  }
  // Declared outside the loop and only cleared inside it, so the string keeps its grown capacity
  // across iterations.
  std::string out;
  for (auto _ : state) {
    auto d = sdp::SessionDescription::unmarshal(text);
    out.clear();
    d->marshal_to(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Times parsing alone and reports no byte rate.
void read_only(benchmark::State& state, const char* name) {
  const std::string text = read(name);
  for (auto _ : state) {
    auto d = sdp::SessionDescription::unmarshal(text);
    benchmark::DoNotOptimize(d);
  }
}

}  // namespace

BENCHMARK_CAPTURE(read_write, data_offer, "chromium_data_offer.sdp")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(read_write, av_offer, "chromium_av_offer.sdp")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(read_only, av_offer, "chromium_av_offer.sdp")->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
