// The transports of a peer connection end to end: two whole stacks (ICE over loopback UDP,
// multiplexer, DTLS, SCTP, one reliable ordered data channel) move messages one way; beside
// them, in the same run, two SCTP associations over the in-memory link and two bare UDP
// sockets on loopback.
//
//   cmake --build build/rel --target webrtc_transport_bench
//   build/rel/bench/webrtc_transport_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "util/testkit/core/pipe.hpp"
#include "util/testkit/core/run.hpp"
#include "webrtc/tests/transport_stacks.hpp"

namespace {

namespace asio = boost::asio;
using namespace webrtc;
using util::awaitable;

using transport_test::Side;
using transport_test::connect_ice;

// Port 0 makes the kernel pick a free port for each bind.
const util::SocketAddr kLoopback(asio::ip::make_address("127.0.0.1"), 0);

// Two stacks with one open channel from A to B; null channel when a step failed.
struct Stacks {
  // A single io_context drives both stacks, so every step below progresses only inside
  // testkit::run or run_until on it.
  asio::io_context io;
  Side a, b;
  std::shared_ptr<RTCDataChannel> channel;
  uint64_t received = 0;
  uint64_t received_bytes = 0;

  // Each failed step returns early and leaves channel null, which the benchmarks check before
  // running.
  Stacks() {
    for (Side* s : {&a, &b})
      if (!s->build_on_loopback(io)) return;
    // A non-empty result from connect_ice ends construction.
    if (!connect_ice(io, a, b).empty()) return;
    // Each side starts DTLS with the other side's parameters.
    const auto for_a = b.dtls_parameters_for_peer();
    const auto for_b = a.dtls_parameters_for_peer();
    // Both handshakes are spawned before the loop is run, since neither can finish without the
    // other's messages.
    auto da = testkit::spawn(io, a.dtls->start(for_a));
    auto db = testkit::spawn(io, b.dtls->start(for_b));
    testkit::run_until(io, [&] { return da->done && db->done; });
    if (!*da->value || !*db->value) return;
    // SCTP starts only after both DTLS handshakes have succeeded, and again on both sides at once.
    auto sa = testkit::spawn(io, a.sctp->start());
    auto sb = testkit::spawn(io, b.sctp->start());
    testkit::run_until(io, [&] { return sa->done && sb->done; });
    if (!*sa->value || !*sb->value) return;
    auto ch = std::make_shared<RTCDataChannel>(RTCDataChannelParameters{"data", "raw", {}, 0, 0, true}, a.se);
    a.sctp->add_data_channel(ch);
    if (!testkit::run(io, ch->open(a.sctp))) return;
    // Waits until B has accepted the one channel that A opened.
    testkit::run_until(io, [&] { return b.accepted.size() == 1; });
    // The handler counts messages and bytes; the benchmark loops wait on received.
    b.accepted[0]->on_message([this](DataChannelMessage m) -> awaitable<void> {
      ++received;
      received_bytes += m.data.size();
      co_return;
    });
    channel = ch;
  }
  // Stops both sides. restart() lets the loop run again after earlier runs returned, and poll()
  // runs the handlers the stops queued without blocking.
  ~Stacks() {
    for (Side* s : {&a, &b}) s->stop(io);
    io.restart();
    io.poll();
  }
};

awaitable<void> send_all(std::shared_ptr<RTCDataChannel> ch, util::Bytes payload, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // Stops at the first failed send, so received then falls short of the target and the caller's
    // wait runs to its limit.
    if (!co_await ch->send(payload)) co_return;
  }
}

// About 16 MiB per iteration, never fewer than 2,000 messages: 167,772 at 100 bytes, 13,981 at
// 1,200 and 8,224 at 2,040.
size_t count_for(size_t size) { return std::max<size_t>((16u << 20) / size, 2000); }

// The kernel's count of UDP datagrams dropped for a full receive buffer (all sockets).
uint64_t udp_rcvbuf_errors() {
  FILE* f = std::fopen("/proc/net/snmp", "r");
  // An unreadable file gives 0, so the reported drops read 0.
  if (!f) return 0;
  char line[1024];
  bool header = false;
  uint64_t out = 0;
  int col = -1;
  while (std::fgets(line, sizeof line, f)) {
    // The "Udp:" lines come as a pair: the first names the columns and the second holds the
    // values.
    if (std::strncmp(line, "Udp:", 4) != 0) continue;
    std::vector<std::string> fields;
    // Tokens start after the "Udp:" prefix and split on spaces and the newline.
    for (char* t = std::strtok(line + 4, " \n"); t; t = std::strtok(nullptr, " \n")) fields.emplace_back(t);
    if (!header) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == "RcvbufErrors") col = static_cast<int>(i);
      }
      header = true;
    } else if (col >= 0 && static_cast<size_t>(col) < fields.size()) {
      // Takes the value from the same column on the second "Udp:" line, then stops reading.
      out = std::stoull(fields[static_cast<size_t>(col)]);
      break;
    }
  }
  std::fclose(f);
  return out;
}

void BM_FullStackUdp(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Stacks s;
  if (!s.channel) {
    state.SkipWithError("stacks did not connect");
    return;
  }
  const size_t count = count_for(size);
  const util::Bytes payload(std::vector<uint8_t>(size, 0x5A));
  uint64_t msgs = 0, bytes = 0;
  // The counter covers every socket on the machine, so drops from other traffic during the run
  // count too.
  const uint64_t drops_before = udp_rcvbuf_errors();
  for (auto _ : state) {
    // The target is relative to what has arrived so far, since received keeps growing across
    // iterations.
    const uint64_t want = s.received + count;
    asio::co_spawn(s.io, send_all(s.channel, payload, count), asio::detached);
    testkit::run_until(s.io, [&] { return s.received >= want; }, std::chrono::seconds(120));
    msgs += count;
    bytes += count * size;
  }
  state.SetItemsProcessed(static_cast<int64_t>(msgs));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["kernel_drops"] = static_cast<double>(udp_rcvbuf_errors() - drops_before);
  // Statistics come from A's association, the sending side, where timeouts and retransmissions
  // occur.
  const auto& st = s.a.sctp->association()->stats();
  state.counters["t3_timeouts"] = static_cast<double>(st.n_t3_timeouts);
  state.counters["fast_retrans"] = static_cast<double>(st.n_fast_retrans);
}

// Two associations over the in-memory link on the system clock: the SCTP layer alone.
void BM_SctpPairInMemory(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  asio::io_context io;
  // The in-memory link runs on the system clock, so SCTP timers fire in real time.
  auto link = testkit::pipe(io.get_executor(), util::system_clock());
  std::shared_ptr<sctp::Association> a, b;
  // Each end of the link gets an association, both started in client mode.
  for (auto [conn, out] : {std::pair{link.a, &a}, std::pair{link.b, &b}}) {
    sctp::Config cfg;
    cfg.net_conn = conn;
    // Only a successful start stores the association; otherwise the pointer stays null and the
    // wait below does not end.
    asio::co_spawn(io, sctp::Association::client(cfg), [out](std::exception_ptr, auto r) {
      if (r) *out = *r;
    });
  }
  testkit::run_until(io, [&] { return a && b; });
  auto tx = *a->open_stream(1, sctp::PayloadProtocolIdentifier::Binary);
  std::shared_ptr<sctp::Stream> rx;
  // rx is set when B's accept completes.
  asio::co_spawn(io, b->accept_stream(), [&rx](std::exception_ptr, std::shared_ptr<sctp::Stream> s) { rx = s; });
  const size_t count = count_for(size);
  const util::Bytes payload(std::vector<uint8_t>(size, 0x5A));
  uint64_t received = 0, msgs = 0, bytes = 0;
  bool reader_started = false;
  for (auto _ : state) {
    const uint64_t want = received + count;
    // A fresh writer coroutine sends this iteration's count messages on stream 1.
    asio::co_spawn(
        io,
        [](std::shared_ptr<sctp::Stream> s, util::Bytes p, size_t n) -> awaitable<void> {
          for (size_t i = 0; i < n; ++i) {
            if (!co_await s->write_message(p, sctp::PayloadProtocolIdentifier::Binary)) co_return;
          }
        }(tx, payload, count),
        asio::detached);
    // The reader starts once, on the first iteration, after the writer of that iteration has been
    // spawned and rx is known. It then counts messages across all later iterations.
    if (!reader_started) {
      testkit::run_until(io, [&] { return rx != nullptr; });
      reader_started = true;
      asio::co_spawn(
          io,
          [](std::shared_ptr<sctp::Stream> s, uint64_t* got) -> awaitable<void> {
            std::vector<uint8_t> buf(65536);
            while (true) {
              auto r = co_await s->read_message(buf);
              // The reader ends on a read error or a zero-length read.
              if (!r || r->first == 0) co_return;
              ++*got;
            }
          }(rx, &received),
          asio::detached);
    }
    testkit::run_until(io, [&] { return received >= want; }, std::chrono::seconds(120));
    msgs += count;
    bytes += count * size;
  }
  state.SetItemsProcessed(static_cast<int64_t>(msgs));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  // Closes both associations, then restarts and polls to run the handlers the closes left queued.
  testkit::run(io, [a, b]() -> awaitable<bool> {
    (void)co_await a->close();
    (void)co_await b->close();
    co_return true;
  });
  io.restart();
  io.poll();
}

// Two bare UDP sockets on loopback, one datagram per message; what arrives is counted.
void BM_BareUdp(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  asio::io_context io;
  auto tx = *util::HostUdpConn::bind(io.get_executor(), kLoopback);
  auto rx = *util::HostUdpConn::bind(io.get_executor(), kLoopback);
  const auto to = *rx->local_addr();
  const size_t count = count_for(size);
  const std::vector<uint8_t> payload(size, 0x5A);
  uint64_t received = 0, msgs = 0, bytes = 0, lost = 0;
  asio::co_spawn(
      io,
      [](std::shared_ptr<util::HostUdpConn> c, uint64_t* got) -> awaitable<void> {
        std::vector<uint8_t> buf(65536);
        while (true) {
          auto r = co_await c->recv_from(buf);
          if (!r) co_return;
          ++*got;
        }
      }(rx, &received),
      asio::detached);
  for (auto _ : state) {
    const uint64_t before = received;
    // Sends in bursts the receiver keeps up with, so the kernel drops nothing.
    for (size_t sent = 0; sent < count;) {
      // At most 64 datagrams per burst; the last burst takes whatever remains of count.
      const size_t burst = std::min<size_t>(64, count - sent);
      for (size_t i = 0; i < burst; ++i) {
        auto r = tx->try_send_to(payload, to);
        // When the non-blocking send fails or reports nothing sent, an awaited send_to still sends
        // the datagram.
        if (!r || !*r) {
          asio::co_spawn(io, [](std::shared_ptr<util::HostUdpConn> c, std::vector<uint8_t> p,
                                util::SocketAddr t) -> awaitable<void> { (void)co_await c->send_to(p, t); }(tx, payload, to),
                         asio::detached);
        }
      }
      sent += burst;
      try {
        // Waits up to 200 ms for everything sent so far to arrive before the next burst.
        testkit::run_until(io, [&] { return received >= before + sent; }, std::chrono::milliseconds(200));
      } catch (const std::runtime_error&) {
        // The kernel dropped some: only what arrived counts.
      }
    }
    msgs += received - before;
    bytes += (received - before) * size;
    // Whatever did not arrive within the waits counts as lost for this iteration.
    lost += count - (received - before);
  }
  state.SetItemsProcessed(static_cast<int64_t>(msgs));
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["lost"] = static_cast<double>(lost);
  // Closes both sockets, which ends the receiver at its next receive.
  testkit::run(io, [tx, rx]() -> awaitable<bool> {
    (void)co_await tx->close();
    (void)co_await rx->close();
    co_return true;
  });
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : {100, 1200, 2040}) b->Arg(size);
  // Wall-clock time, reported in milliseconds. The work runs in io handlers on this thread, where
  // the runs of several milliseconds are best read in real time.
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_FullStackUdp)->Apply(Sizes);
BENCHMARK(BM_SctpPairInMemory)->Apply(Sizes);
BENCHMARK(BM_BareUdp)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
