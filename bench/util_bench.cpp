// Packet buffer and replay detector throughput.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstring>
#include <numeric>
#include <random>
#include <vector>

#include "util/src/buffer.hpp"
#include "util/src/replay_detector.hpp"
#include "util/testkit/core/count_allocations.hpp"

namespace {

namespace asio = boost::asio;
constexpr size_t kPacket = 1200;

// ns per packet for copying the same bytes in and out with memcpy.
double memcpy_ns_per_packet() {
  std::vector<uint8_t> src(kPacket, 1), ring(1 << 20), dst(1500);
  constexpr int kRounds = 200000;
  size_t off = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    std::memcpy(ring.data() + off, src.data(), kPacket);
    // Makes the first copy count as written memory before the second reads it back, so the
    // compiler cannot merge or drop the two copies.
    benchmark::ClobberMemory();
    std::memcpy(dst.data(), ring.data() + off, kPacket);
    benchmark::DoNotOptimize(dst.data());
    // Each step is 1,202 bytes, so each copy starts 2 bytes off the previous one's 4-byte
    // alignment. The modulus is the ring size less two packets, which keeps off + kPacket inside
    // the 1,048,576-byte ring: the largest offset, 1,046,175, ends at 1,047,375.
    off = (off + kPacket + 2) % (ring.size() - 2 * kPacket);
  }
  const auto t1 = std::chrono::steady_clock::now();
  // The average over all 200,000 rounds, each round being one copy in and one copy out.
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / kRounds;
}

util::awaitable<void> write_read_loop(benchmark::State& state, util::Buffer buffer) {
  std::vector<uint8_t> packet(kPacket, 0x5a), out(1500);
  for (int i = 0; i < 1000; ++i) {  // warm-up: the ring has grown, coroutine frames are cached
    (void)co_await buffer.write(packet);
    (void)co_await buffer.read(out);
  }
  // Counting starts after the warm-up, so the ring's growth and the first coroutine frames are not
  // charged to the timed loop.
  const uint64_t before = testkit::allocations();
  for (auto _ : state) {
    auto w = co_await buffer.write(packet);
    auto r = co_await buffer.read(out);
    benchmark::DoNotOptimize(w);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  const uint64_t allocations = testkit::allocations() - before;
  // Allocations per write-and-read pair; 0 means the timed loop allocated nothing.
  state.counters["allocs_per_packet"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

void BM_BufferWriteRead1200(benchmark::State& state) {
  asio::io_context io;
  util::Buffer buffer(0, 1000000);
  // The coroutine runs the whole benchmark loop inside io, so io.run() below returns only when
  // that loop and its writes and reads are done.
  asio::co_spawn(io, write_read_loop(state, buffer), asio::detached);
  const auto t0 = std::chrono::steady_clock::now();
  io.run();
  const auto t1 = std::chrono::steady_clock::now();
  // The clock spans the whole io.run(), the 1,000 warm-up rounds included, divided by the timed
  // iterations only.
  const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(state.iterations());
  state.counters["ns_per_packet"] = ns;
  // Each report reruns the 200,000 memcpy rounds outside the timed loop, so the ratio compares
  // both figures from the same run.
  state.counters["ratio_to_memcpy"] = ns / memcpy_ns_per_packet();
  // Bytes counted one way: one packet per write-and-read pair.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_BufferWriteRead1200);

// The same bytes moved in and out with memcpy, the baseline of the buffer.
void BM_Memcpy1200InAndOut(benchmark::State& state) {
  // The same copies as memcpy_ns_per_packet, with the iteration count set by the benchmark
  // library.
  std::vector<uint8_t> src(kPacket, 1), ring(1 << 20), dst(1500);
  size_t off = 0;
  for (auto _ : state) {
    std::memcpy(ring.data() + off, src.data(), kPacket);
    benchmark::ClobberMemory();
    std::memcpy(dst.data(), ring.data() + off, kPacket);
    benchmark::DoNotOptimize(dst.data());
    off = (off + kPacket + 2) % (ring.size() - 2 * kPacket);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_Memcpy1200InAndOut);

// Sequence numbers in order, or shuffled within blocks of 16 (always inside the window).
std::vector<uint64_t> offsets(bool reordered) {
  std::vector<uint64_t> v(4096);
  std::iota(v.begin(), v.end(), 0);
  if (reordered) {
    std::mt19937 rng(1);
    // 4096 is a multiple of 16, so the last block ends exactly at v.end(). The fixed seed gives
    // the same order on every run.
    for (size_t i = 0; i < v.size(); i += 16) std::shuffle(v.begin() + i, v.begin() + i + 16, rng);
  }
  return v;
}

template <class Detector>
void replay_bench(benchmark::State& state, uint64_t max_seq) {
  const size_t window = static_cast<size_t>(state.range(0));
  const bool reordered = state.range(1) != 0;
  const auto offs = offsets(reordered);
  Detector d(window, max_seq);
  uint64_t base = 0;
  size_t i = 0;
  uint64_t accepted = 0;
  for (auto _ : state) {
    // The sequence wraps at max_seq + 1. For the 16-bit detector, a base of 65,536 yields 0 to
    // 4,095 again, because 65,536 is 16 × 4,096.
    const uint64_t seq = (base + offs[i]) % (max_seq + 1);
    // accept() is called only after check() has passed for that same sequence number.
    if (d.check(seq)) {
      d.accept();
      ++accepted;
    }
    // After all 4,096 offsets, the base moves on by 4,096, so each pass uses sequence numbers
    // later than the last pass.
    if (++i == offs.size()) {
      i = 0;
      base += offs.size();
    }
  }
  // The share of iterations whose check passed.
  state.counters["accepted_ratio"] = static_cast<double>(accepted) / static_cast<double>(state.iterations());
}

void BM_SlidingWindowCheckAccept(benchmark::State& state) {
  replay_bench<util::SlidingWindowDetector>(state, (uint64_t{1} << 48) - 1);
}
void BM_WrappedSlidingWindowCheckAccept(benchmark::State& state) {
  replay_bench<util::WrappedSlidingWindowDetector>(state, 65535);
}
// Arguments: window, reordered.
BENCHMARK(BM_SlidingWindowCheckAccept)->ArgNames({"window", "reordered"})->ArgsProduct({{64, 1024}, {0, 1}});
// ArgsProduct gives four runs per detector: each window with each order.
BENCHMARK(BM_WrappedSlidingWindowCheckAccept)->ArgNames({"window", "reordered"})->ArgsProduct({{64, 1024}, {0, 1}});

}  // namespace

BENCHMARK_MAIN();
