// Our peer connection answering headless Chromium's data-channel offer inside a network
// namespace, 20 sessions: offer applied → answer with candidates published (ours), and
// answer applied → data channel open (as Chromium sees it), p50 and p95 in milliseconds; with
// Chromium's raw host addresses and with its multicast DNS names.
// Needs root, /usr/bin/chromium and playwright-core on NODE_PATH; reports an error otherwise.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "webrtc/tests/chromium_peer.hpp"

namespace {

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

// Arg 0: Chromium shows raw host addresses (media permission); 1: it hides them behind
// multicast DNS names, which our stack resolves in the namespace.
void BM_ChromiumOfferToOpenChannel(benchmark::State& state) {
  const auto addresses = state.range(0) == 0 ? chromium_peer::Addresses::Raw : chromium_peer::Addresses::Hidden;
  state.SetLabel(state.range(0) == 0 ? "raw host addresses" : "mDNS names");
  for (auto _ : state) {
    chromium_peer::Session session("flpcb", addresses);
    if (!session.skip_reason.empty()) {
      state.SkipWithError(session.skip_reason.c_str());
      return;
    }
    auto results = session.run("data", 20);
    std::vector<double> to_answer, to_open;
    for (const auto& r : results) {
      if (!r.result.starts_with("ok stable")) continue;
      to_answer.push_back(r.ms_offer_to_answer);
      to_open.push_back(r.ms_to_open);
    }
    if (to_open.size() != 20) {
      state.SkipWithError(("sessions failed: " + session.error).c_str());
      return;
    }
    state.counters["offer_to_answer_p50_ms"] = percentile(to_answer, 0.5);
    state.counters["offer_to_answer_p95_ms"] = percentile(to_answer, 0.95);
    state.counters["answer_to_open_p50_ms"] = percentile(to_open, 0.5);
    state.counters["answer_to_open_p95_ms"] = percentile(to_open, 0.95);
  }
}
BENCHMARK(BM_ChromiumOfferToOpenChannel)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
