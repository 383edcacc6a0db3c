// SDP: reading and writing Chromium's captured offers (data-only and audio/video), per
// description. A session reads one offer and writes one answer.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "sdp/src/description/session.hpp"

namespace {

std::string fixture(const char* name) {
  std::string path = FL_SOURCE_DIR;
  path += "/webrtc/sdp/tests/fixtures/";
  path += name;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void read_write(benchmark::State& state, const char* name) {
  const std::string text = fixture(name);
  if (text.empty()) {
    state.SkipWithError("fixture missing");
    return;
  }
  std::string out;
  for (auto _ : state) {
    auto d = sdp::SessionDescription::unmarshal(text);
    out.clear();
    d->marshal_to(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void read_only(benchmark::State& state, const char* name) {
  const std::string text = fixture(name);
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
