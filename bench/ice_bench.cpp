// Datagrams through two connected ICE agents (each behind its own UDP multiplexer on
// 127.0.0.1) against a bare pair of UDP sockets, in the same run: datagrams per second and
// heap allocations per datagram, for 64- and 1,200-byte datagrams.
#include <benchmark/benchmark.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstdio>
#include <map>

#include "ice/src/agent/agent.hpp"
#include "ice/src/udp_mux/udp_mux.hpp"
#include "util/src/host_udp_conn.hpp"
#include "util/src/log.hpp"
#include "util/testkit/core/count_allocations.hpp"
#include "util/testkit/core/run.hpp"

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using util::awaitable;

using testkit::run;

// One path under test: round_trip_batch uses send_to when b_addr is set and send otherwise, so the
// agent link must leave b_addr empty.
struct Link {
  std::shared_ptr<util::Conn> a, b;  // a sends to b with send(), or send_to(peer)
  std::optional<util::SocketAddr> b_addr;  // set for the bare pair
};

// Both paths run on one io_context. The io_context is driven only by run() calls, so nothing
// progresses between benchmark iterations. ok stays false when the agents fail to connect.
struct World {
  asio::io_context io;
  std::shared_ptr<ice::UdpMuxSocket> mux_a, mux_b;
  std::shared_ptr<ice::Agent> agent_a, agent_b;
  Link agents, bare;
  bool ok = false;

  // Port 0 lets the OS choose each port. The bare sockets are bound even when agent setup fails,
  // but bench_path skips both paths if ok is false.
  World() {
    auto lo = util::SocketAddr(asio::ip::make_address("127.0.0.1"), 0);
    mux_a = ice::UdpMuxSocket::create(*util::HostUdpConn::bind(io.get_executor(), lo));
    mux_b = ice::UdpMuxSocket::create(*util::HostUdpConn::bind(io.get_executor(), lo));
    ok = run(io, setup());
    bare.a = *util::HostUdpConn::bind(io.get_executor(), lo);
    bare.b = *util::HostUdpConn::bind(io.get_executor(), lo);
    bare.b_addr = *bare.b->local_addr();
  }

  awaitable<bool> setup() {
    // Builds an agent limited to host UDP4 candidates on the given multiplexer. It does not return
    // until gathering has finished, polling every millisecond.
    auto make = [&](std::shared_ptr<ice::UdpMuxSocket> mux) -> awaitable<std::shared_ptr<ice::Agent>> {
      ice::AgentConfig c;
      c.multicast_dns_mode = ice::MulticastDnsMode::Disabled;
      c.candidate_types = {ice::CandidateType::Host};
      c.network_types = {ice::NetworkType::Udp4};
      c.udp_network = std::shared_ptr<ice::UdpMux>(mux);
      auto a = *co_await ice::Agent::create(c);
      auto done = std::make_shared<bool>(false);
      a->set_candidate_handler([done](std::shared_ptr<ice::Candidate> cand) -> awaitable<void> {
        // A null candidate marks the end of gathering.
        if (!cand) *done = true;
        co_return;
      });
      (void)a->gather_candidates();
      while (!*done) co_await util::system_clock()->sleep(1ms);
      co_return a;
    };
    agent_a = co_await make(mux_a);
    agent_b = co_await make(mux_b);
    // Each agent's gathered candidates are handed to the other agent directly as component-1 host
    // candidates. This takes the place of a signalling exchange.
    for (auto [from, to] : {std::pair{agent_a, agent_b}, std::pair{agent_b, agent_a}}) {
      for (const auto& c : from->local_candidates()) {
        ice::HostCandidateConfig cfg;
        cfg.base.network = "udp";
        cfg.base.address = c->address();
        cfg.base.port = c->port();
        cfg.base.component = 1;
        (void)co_await to->add_remote_candidate(*ice::new_host_candidate(std::move(cfg)));
      }
    }
    auto [ctx_a, crx_a] = util::sync::channel<ice::Unit>(1);
    auto [ctx_b, crx_b] = util::sync::channel<ice::Unit>(1);
    auto [ua, pa] = agent_a->local_credentials();
    auto [ub, pb] = agent_b->local_credentials();
    // Dial and accept run concurrently, since each side's connectivity checks need the other side
    // answering. Each side uses the other's credentials. If either result is empty, setup reports
    // failure.
    auto [ra, rb] = co_await (agent_a->dial(std::move(crx_a), ub, pb) && agent_b->accept(std::move(crx_b), ua, pa));
    if (!ra || !rb) co_return false;
    agents.a = *ra;
    agents.b = *rb;
    co_return true;
  }
};

// The function-local static is built on first use, inside bench_path before the timed loop, so
// connection setup is never timed. It is shared by every benchmark and by main.
World& world() {
  static World w;
  return w;
}

// Sends `batch` datagrams, then receives them; returns how many arrived.
awaitable<int> round_trip_batch(Link& l, std::span<const uint8_t> payload, int batch, std::vector<uint8_t>& buf) {
  for (int i = 0; i < batch; ++i) {
    if (l.b_addr) {
      (void)co_await l.a->send_to(payload, *l.b_addr);
    } else {
      (void)co_await l.a->send(payload);
    }
  }
  int got = 0;
  for (int i = 0; i < batch; ++i) {
    // Each receive races a 200 ms sleep. Index 0 means the datagram arrived first. A timeout ends
    // the batch, and the remaining datagrams count as lost. Sending the whole batch first relies
    // on the socket buffers holding it, e.g. 32 × 1200 = 38,400 bytes.
    auto r = co_await (l.b->recv(buf) || util::system_clock()->sleep(200ms));
    if (r.index() != 0) break;
    ++got;
  }
  co_return got;
}

std::map<std::pair<int, size_t>, double> g_rates;  // (path, size) -> datagrams/s

void bench_path(benchmark::State& state, int path) {
  auto& w = world();
  if (!w.ok) {
    state.SkipWithError("agents did not connect");
    return;
  }
  // Path 0 is the bare pair and path 1 is the agent pair.
  Link& l = path == 0 ? w.bare : w.agents;
  const size_t size = static_cast<size_t>(state.range(0));
  // The 2048-byte receive buffer exceeds the largest payload of 1200 bytes.
  std::vector<uint8_t> payload(size, 0x17), buf(2048);
  constexpr int kBatch = 32;
  uint64_t sent = 0, received = 0;
  // Allocations are counted over the whole loop: sends, receives, coroutine frames and timers.
  // They are then divided per sent datagram.
  uint64_t allocs_before = testkit::allocations();
  for (auto _ : state) {
    int got = run(w.io, round_trip_batch(l, payload, kBatch, buf));
    sent += kBatch;
    received += static_cast<uint64_t>(got);
  }
  uint64_t allocs = testkit::allocations() - allocs_before;
  state.SetItemsProcessed(static_cast<int64_t>(received));
  state.SetBytesProcessed(static_cast<int64_t>(received * size));
  // kIsRate divides by elapsed time, which is wall-clock time under UseRealTime. For example,
  // 3,200 received in 0.5 s gives 6,400 per second.
  state.counters["dgram_per_s"] = benchmark::Counter(static_cast<double>(received), benchmark::Counter::kIsRate);
  state.counters["allocs_per_dgram"] = sent ? static_cast<double>(allocs) / static_cast<double>(sent) : 0;
  state.counters["lost"] = static_cast<double>(sent - received);
}

void BM_BareUdpPair(benchmark::State& s) { bench_path(s, 0); }
void BM_AgentPair(benchmark::State& s) { bench_path(s, 1); }

BENCHMARK(BM_BareUdpPair)->Arg(64)->Arg(1200)->UseRealTime();
BENCHMARK(BM_AgentPair)->Arg(64)->Arg(1200)->UseRealTime();

// Prints each run's line as usual and keeps the rates for the closing ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // With repetitions, the median stands for the benchmark.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find("dgram_per_s");
      if (it == r.counters.end()) continue;
      // Names are parsed as written. "BM_AgentPair/1200" maps to path 1 and size 1200, and any
      // name without "/1200" is taken as 64.
      int path = r.benchmark_name().find("Agent") != std::string::npos ? 1 : 0;
      size_t size = r.benchmark_name().find("/1200") != std::string::npos ? 1200 : 64;
      rates[{path, size}] = it->second.value;
    }
  }
  std::map<std::pair<int, size_t>, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (size_t size : {size_t{64}, size_t{1200}}) {
    auto bare = reporter.rates.find({0, size});
    auto agent = reporter.rates.find({1, size});
    // The ratio is printed only when both rates exist and the bare rate is positive. For example,
    // 40,000 for agents against 100,000 for bare prints 0.400.
    if (bare != reporter.rates.end() && agent != reporter.rates.end() && bare->second > 0) {
      std::printf("ratio agent/bare at %zu bytes: %.3f\n", size, agent->second / bare->second);
    }
  }
  // The agents are closed on the same io_context after all benchmarks have run. They are closed
  // only if setup created them.
  auto& w = world();
  if (w.agent_a) (void)run(w.io, w.agent_a->close());
  if (w.agent_b) (void)run(w.io, w.agent_b->close());
  benchmark::Shutdown();
  return 0;
}
