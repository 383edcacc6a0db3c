// The forwarding path (local UDP service → reader → "WRTC SQ" → writer → data channel →
// message handler → "UDP SQ" → UDP sender → local UDP service) with a stand-in channel that
// completes each send at once and hands it straight back as a peer message, against a plain
// UDP echo loop on loopback. Reports round-trip p50/p99, datagrams per second with 16 and with 32
// in flight, the process's CPU time and context switches per datagram of the first run, and its
// CPU time per datagram under sparse traffic (one round trip every 200 µs).
//
// The forwarding's figure is its dgram_per_s_w32 against the echo's at the same size, both under
// a real-time policy on the whole machine:
//   unshare -n sh -c 'ip link set lo up && chrt -f 10 build/rel/bench/tool_bench
//     --benchmark_filter="(Echo|Forwarding)/" --benchmark_counters_tabular=true'  (one line)
// There every thread of either side gets a core of its own and other load cannot preempt it: the
// echo's two threads stay awake (no wake per datagram, its best case), and the forwarding threads
// look before they sleep. Under normal scheduling the placement the scheduler picks on a busy
// machine decides both figures, a core list shorter than the forwarding's five threads (four
// workers and this driver) makes two of them share a core, and one core favours the forwarding
// (every wake is a switch on that core). A wake that crosses cores costs 40-90 µs on a virtual
// machine, so compare medians of several runs of both, in turn.
#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <future>
#include <atomic>
#include <thread>

#include "bin/ferrylink/threads.hpp"
#include "bin/ferrylink/workers.hpp"
#include "tests/stand_in_channel.hpp"

namespace {

using namespace ferrylink;
using Clock = std::chrono::steady_clock;
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr int kWindow = 16;      // datagrams in flight in the throughput run
constexpr int kWideWindow = 32;  // and in the second one (more would overflow a default receive buffer at 2,040 bytes)

int udp_socket(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  timeval tv{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void connect_to(int fd, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Drives round trips from the "local service" socket: ping-pong for latency, then a window of
// datagrams in flight for throughput.
void drive(benchmark::State& state, int fd) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> out(size, 0x5a), in(4096);
  std::vector<double> rtts;
  for (auto _ : state) {
    auto t0 = Clock::now();
    ::send(fd, out.data(), out.size(), 0);
    if (::recv(fd, in.data(), in.size(), 0) < 0) {
      state.SkipWithError("a datagram was lost");
      return;
    }
    rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // Throughput: keep `window` datagrams in flight for a fixed count.
  struct Throughput {
    double rate = 0, cpu_us = 0, switches = 0;
    uint64_t echoed = 0;
  };
  const int total = 20000;
  auto throughput = [&](int window) {
    Throughput t;
    int sent = 0;
    rusage ru0{};
    ::getrusage(RUSAGE_SELF, &ru0);
    auto t0 = Clock::now();
    for (; sent < window; ++sent) ::send(fd, out.data(), out.size(), 0);
    while (t.echoed < static_cast<uint64_t>(total)) {
      if (::recv(fd, in.data(), in.size(), 0) < 0) break;  // a loss ends the run
      ++t.echoed;
      if (sent < total) {
        ::send(fd, out.data(), out.size(), 0);
        ++sent;
      }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    rusage ru1{};
    ::getrusage(RUSAGE_SELF, &ru1);
    while (::recv(fd, in.data(), in.size(), MSG_DONTWAIT) >= 0) {
    }
    auto us = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec); };
    t.rate = static_cast<double>(t.echoed) / secs;
    t.cpu_us = us(ru1.ru_utime) - us(ru0.ru_utime) + us(ru1.ru_stime) - us(ru0.ru_stime);
    t.switches = static_cast<double>((ru1.ru_nvcsw - ru0.ru_nvcsw) + (ru1.ru_nivcsw - ru0.ru_nivcsw));
    return t;
  };
  // Sparse traffic: one round trip every 200 µs. What the process spends per datagram when no
  // thread finds the next datagram waiting (waits that spin before they sleep show up here).
  auto paced_cpu_us = [&] {
    const int count = 3000;
    rusage ru0{};
    ::getrusage(RUSAGE_SELF, &ru0);
    int echoed = 0;
    for (int i = 0; i < count; ++i) {
      ::send(fd, out.data(), out.size(), 0);
      if (::recv(fd, in.data(), in.size(), 0) >= 0) ++echoed;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    rusage ru1{};
    ::getrusage(RUSAGE_SELF, &ru1);
    auto us = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec); };
    return (us(ru1.ru_utime) - us(ru0.ru_utime) + us(ru1.ru_stime) - us(ru0.ru_stime)) / std::max(echoed, 1);
  };
  const Throughput narrow = throughput(kWindow);
  const Throughput wide = throughput(kWideWindow);
  std::sort(rtts.begin(), rtts.end());
  auto pct = [&](double p) { return rtts.empty() ? 0.0 : rtts[static_cast<size_t>(p * (rtts.size() - 1))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  state.counters["dgram_per_s"] = narrow.rate;
  state.counters["lost"] = static_cast<double>(2 * total - narrow.echoed - wide.echoed);
  // With more in flight the rate is bound less by the round trip's latency than by the work
  // per datagram.
  state.counters["dgram_per_s_w32"] = wide.rate;
  // What the narrow run cost the whole process (every thread), per datagram echoed: a figure
  // that holds up better than the rate on a busy machine.
  const double echoed = static_cast<double>(std::max<uint64_t>(narrow.echoed, 1));
  state.counters["cpu_us_per_dgram"] = narrow.cpu_us / echoed;
  state.counters["csw_per_dgram"] = narrow.switches / echoed;
  state.counters["cpu_us_per_dgram_paced"] = paced_cpu_us();
}

void BM_PlainUdpEcho(benchmark::State& state) {
  uint16_t echo_port, client_port;
  int echo = udp_socket(&echo_port);
  int client = udp_socket(&client_port);
  connect_to(client, echo_port);
  connect_to(echo, client_port);
  std::atomic<bool> stop{false};
  std::thread t([&] {
    std::vector<uint8_t> buf(4096);
    while (!stop) {
      ssize_t n = ::recv(echo, buf.data(), buf.size(), 0);
      if (n >= 0) ::send(echo, buf.data(), static_cast<size_t>(n), 0);
    }
  });
  drive(state, client);
  stop = true;
  t.join();
  ::close(echo);
  ::close(client);
}

// With `pinned`, the runtime's thread, the writer, the reader and the UDP sender each run on a
// core of their own ("PinnedCores" 0 to 3, the writer taking entry 1 here), as a tuned
// deployment pins them.
void forwarding(benchmark::State& state, bool pinned) {
  fltest::Runtime rt;
  PinnedCores cores;
  if (pinned) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    std::array<uint64_t, 4> picked{};
    size_t n = 0;
    for (uint64_t c = 0; c < CPU_SETSIZE && n < 4; ++c) {
      if (CPU_ISSET(c, &allowed)) picked[n++] = c;
    }
    if (n < 4) {
      state.SkipWithError("fewer than four cores");
      return;
    }
    cores = picked;
    std::promise<void> done;
    boost::asio::post(rt.executor(), [&] {
      pin_to_entry(cores, 0);
      done.set_value();
    });
    done.get_future().wait();
  }
  uint16_t client_port;
  int client = udp_socket(&client_port);
  auto socket = *LocalSocket::connect("127.0.0.1", std::to_string(client_port), kTick);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(socket->fd(), reinterpret_cast<sockaddr*>(&a), &len);
  connect_to(client, ntohs(a.sin_port));

  auto [stop_tx, stop_rx] = bounded_queue<StopSignal>(kStopQueueCapacity);
  auto [wrtc_tx, wrtc_rx] = bounded_queue<Datagram>(kSendQueueCapacity);
  auto [udp_tx, udp_rx] = bounded_queue<Datagram>(kSendQueueCapacity);
  auto [done_tx, done_rx] = DoneChannel::create(rt.executor());
  auto channel = std::make_shared<fltest::StandInChannel>(rt.executor(), "data", 1);
  // The peer echoes every message: straight into the message handler's queue.
  channel->on_send = [q = udp_tx](const util::Bytes& b) { handle_data_channel_message(q, DataChannelMessage{false, b}); };

  const std::optional<uint64_t> patient = 1'000'000;
  std::vector<JoinHandle> threads;
  threads.push_back(*spawn_thread("UDP SQ -> UDP", kWorkerStackSize,
                                  [c = UdpSenderContext{cores, patient, stop_tx, udp_rx, stop_rx, socket, done_tx, channel, kTick}]() mutable {
                                    udp_sq_to_udp(std::move(c));
                                  }));
  threads.push_back(*spawn_thread("OS->DC", kWorkerStackSize,
                                  [c = UdpReaderContext{cores, patient, stop_tx, wrtc_tx, stop_rx, socket, done_tx}]() mutable {
                                    udp_to_wrtc_sq(std::move(c));
                                  }));
  threads.push_back(*spawn_thread("OS->DC", kWorkerStackSize,
                                  [c = WriterContext{cores, wrtc_rx, stop_rx, channel, channel, kTick}]() mutable {
                                    pin_to_entry(c.pinned_cores, 1);
                                    wrtc_sq_to_data_channel(std::move(c));
                                  }));
  drive(state, client);
  for (int i = 0; i < 3; ++i) stop_tx.offer(StopSignal{});
  for (auto& t : threads) t.join();
  boost::asio::post(rt.executor(), [r = std::make_shared<DoneReceiver>(std::move(done_rx))] {});
  ::close(client);
}

BENCHMARK(BM_PlainUdpEcho)->Arg(64)->Arg(1200)->Arg(2040)->Iterations(20000)->UseRealTime();
void BM_Forwarding(benchmark::State& state) { forwarding(state, false); }
void BM_ForwardingPinned(benchmark::State& state) { forwarding(state, true); }

BENCHMARK(BM_Forwarding)->Arg(64)->Arg(1200)->Arg(2040)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_ForwardingPinned)->Arg(1200)->Iterations(20000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
