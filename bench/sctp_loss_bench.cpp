// Loss recovery of the SCTP pair in memory on virtual time, beside libusrsctp under the same link.
//
// One ordered reliable stream carries 1,200-byte messages one way, at most 64 messages written
// and not yet read at any time (as a data channel's application keeps a bounded backlog). The
// link delays every packet by 10 ms each way and drops (and, for the reordering cases, holds a
// packet back behind the next one) at random, from one seeded draw per packet and direction; the
// same model with the same seeds sits in libusrsctp's output hook (AF_CONN, no threads, its time
// the same virtual milliseconds). Both stacks use the same retransmission time-out bounds
// (initial 3 s, floor 400 ms, ceiling 60 s) and the same path MTU, 1,228 bytes (libusrsctp would
// take 1,268 on AF_CONN). Loss applies from the established association on. FL_SEED=<n> in the
// environment starts the seeds elsewhere (default 1000), to see how much a figure owes to them.
//
// A third pair sets libusrsctp sending to our association (BM_UsrsctpToOurs): the same sender as
// libusrsctp's own pair, so that the receivers compare by what they draw from it.
//
// Per case: messages delivered per second of virtual time (`msg_per_s`), the 50th and 99th
// percentile of the delay from write to read (`p50_ms`, `p99_ms`), packets the link dropped, the
// DATA chunks the receiving end was handed per message and how many of them it had been handed
// before (`rx_chunks_per_msg`, `rx_dups`), and for our stack its fast retransmissions and
// retransmission time-outs; every iteration uses another seed (the figures pool the iterations).
// A table at the end sets our pair and libusrsctp's side by side. FL_LINK=relay models the relay
// benchmark's link instead (see relay_link).
// FL_TRACE=1 adds, per stack and case, what the link saw and how the sender's window moved (see
// LinkTrace); FL_TRACE=series prints each event instead.
//
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFERRYLINK_BENCH=ON
//   cmake --build build/rel --target sctp_loss_bench && build/rel/bench/sctp_loss_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sctp/src/association/association.hpp"
#include "sctp/src/detail/test_access.hpp"
#include "support/sctp_pairs.hpp"
#include "util/src/byteorder.hpp"
#include "util/src/clock.hpp"
#include "util/src/sync/notify.hpp"
#include "util/testkit/core/pipe.hpp"
#include "util/testkit/core/run.hpp"

#ifdef FL_HAVE_USRSCTP
#include <arpa/inet.h>
#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>
#include <usrsctp.h>

// libusrsctp reads the system clock for its round-trip samples; while it runs here, the clock it
// reads is the benchmark's virtual one, so that its time-outs follow the same milliseconds as the
// link's delay and its timer ticks. Everyone else reads the real clock.
namespace {
thread_local bool t_virtual = false;
thread_local uint64_t t_virtual_ms = 0;
constexpr time_t kVirtualEpoch = 1'700'000'000;
}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) {
  if (t_virtual) {
    ts->tv_sec = kVirtualEpoch + static_cast<time_t>(t_virtual_ms / 1000);
    ts->tv_nsec = static_cast<long>(t_virtual_ms % 1000) * 1'000'000;
    return 0;
  }
  using Fn = int (*)(clockid_t, struct timespec*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "clock_gettime"));
  return real(id, ts);
}

extern "C" int gettimeofday(struct timeval* tv, void* tz) {
  if (t_virtual) {
    tv->tv_sec = kVirtualEpoch + static_cast<time_t>(t_virtual_ms / 1000);
    tv->tv_usec = static_cast<suseconds_t>(t_virtual_ms % 1000) * 1000;
    return 0;
  }
  using Fn = int (*)(struct timeval*, void*);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "gettimeofday"));
  return real(tv, tz);
}
#endif

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using util::awaitable;

// FL_LINK=relay in the environment models the relay benchmark's link instead: 1,000-byte
// messages, 1 ms each way, and only packets over 500 bytes dropped (SACKs pass unless bundled).
bool relay_link() {
  static const bool on = std::getenv("FL_LINK") && std::string(std::getenv("FL_LINK")) == "relay";
  return on;
}
const size_t kMessageSize = relay_link() ? 1000 : 1200;
// Whether the link may drop a packet of this size.
bool droppable(size_t n) { return !relay_link() || n > 500; }
constexpr uint64_t kMessages = 4000;  // per iteration
constexpr uint64_t kWindow = 64;      // messages written and not yet read
// FL_ONE_WAY_MS and FL_JITTER_MS set our pair's one-way delay (default 10 ms) and the spread of
// each packet's delay around it (default none; packets then overtake one another).
util::Duration env_ms(const char* name, util::Duration otherwise) {
  const char* v = std::getenv(name);
  return v ? util::Duration(std::chrono::milliseconds(std::strtoll(v, nullptr, 10))) : otherwise;
}
const util::Duration kOneWay = relay_link() ? util::Duration(1ms) : env_ms("FL_ONE_WAY_MS", 10ms);
const util::Duration kJitter = env_ms("FL_JITTER_MS", 0ms);
constexpr int kIterations = 10;

struct Case {
  double loss;
  double reorder;
};
Case case_of(const benchmark::State& state) {
  return {static_cast<double>(state.range(0)) / 1000.0, static_cast<double>(state.range(1)) / 1000.0};
}
uint64_t seed_of(int iteration, bool back) {
  static const uint64_t base = std::getenv("FL_SEED") ? std::strtoull(std::getenv("FL_SEED"), nullptr, 10) : 1000;
  return base + 2 * static_cast<uint64_t>(iteration) + (back ? 1 : 0);
}

double ms_of(util::Instant t) { return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count(); }

struct Tally {
  uint64_t delivered = 0;
  double seconds = 0;  // virtual
  std::vector<double> delays_ms;
  uint64_t dropped = 0;
  void report(benchmark::State& state) {
    std::sort(delays_ms.begin(), delays_ms.end());
    auto pct = [&](double p) {
      if (delays_ms.empty()) return 0.0;
      return delays_ms[std::min(delays_ms.size() - 1, static_cast<size_t>(p * static_cast<double>(delays_ms.size())))];
    };
    state.counters["msg_per_s"] = seconds > 0 ? static_cast<double>(delivered) / seconds : 0;
    state.counters["p50_ms"] = pct(0.50);
    state.counters["p99_ms"] = pct(0.99);
    state.counters["dropped"] = static_cast<double>(dropped);
    state.SetItemsProcessed(static_cast<int64_t>(delivered));
  }
};

// FL_TRACE=1 in the environment prints, per stack and case, what the link saw (pooled over the
// iterations): DATA packets and the lost ones, retransmissions (within 300 ms of the chunk's
// previous sending counts as fast, later as the timer's), SACKs and the lost ones, stalls (no new
// TSN for over 30 ms), the sender's congestion window (sampled every millisecond of virtual
// time: its mean, how often it was cut and from what to what on average, growth steps over one
// MTU), and fast retransmissions that new data left ahead of within the same millisecond.
// FL_TRACE=series prints every event with its time instead (new, lost, rtx, sack-lost, cwnd).
int trace_mode() {  // 0 off, 1 summary, 2 series
  static const int mode = [] {
    const char* v = std::getenv("FL_TRACE");
    if (!v) return 0;
    return std::string(v) == "series" ? 2 : 1;
  }();
  return mode;
}
struct LinkTrace {
  const char* who = "";
  // Per iteration.
  std::unordered_map<uint32_t, double> sent_at;  // TSN -> its last sending, ms
  double last_new_ms = -1, start_ms = 0;
  uint32_t last_cwnd = 0;
  // Pooled.
  uint64_t data_packets = 0, data_lost = 0, rtx_fast = 0, rtx_timer = 0, rtx_after_new = 0, sacks = 0, sacks_lost = 0,
           stalls = 0, cuts = 0, big_steps = 0;
  double stall_ms = 0, cwnd_sum = 0, samples = 0, cut_from = 0, cut_to = 0;

  void begin(double now_ms) {
    sent_at.clear();
    last_new_ms = -1;
    last_cwnd = 0;
    start_ms = now_ms;
  }
  void on_packet(std::span<const uint8_t> p, double now_ms, bool dropped) {
    const double t = now_ms - start_ms;
    bool has_data = false;
    for (size_t at = 12; at + 4 <= p.size();) {
      const uint8_t type = p[at];
      const size_t len = static_cast<size_t>(p[at + 2] << 8 | p[at + 3]);
      if (len < 4) break;
      if (type == 0 && at + 8 <= p.size()) {
        has_data = true;
        const uint32_t tsn = util::load_be32(p.data() + at + 4);
        auto [it, fresh] = sent_at.try_emplace(tsn, now_ms);
        if (trace_mode() == 2) std::printf("SERIES %s %.0f %s %u\n", who, t, fresh ? (dropped ? "lost" : "new") : "rtx", tsn);
        if (fresh) {
          if (last_new_ms >= 0 && now_ms - last_new_ms > 30) {
            stall_ms += now_ms - last_new_ms;
            ++stalls;
          }
          last_new_ms = now_ms;
          if (dropped) ++data_lost;
        } else {
          if (now_ms - it->second < 300) {
            ++rtx_fast;
            if (last_new_ms == now_ms) ++rtx_after_new;
          } else {
            ++rtx_timer;
          }
          it->second = now_ms;
        }
      } else if (type == 3) {
        ++sacks;
        if (dropped) ++sacks_lost;
        if (trace_mode() == 2 && at + 16 <= p.size()) {
          const uint16_t gaps = static_cast<uint16_t>(p[at + 12] << 8 | p[at + 13]);
          const uint16_t dups = static_cast<uint16_t>(p[at + 14] << 8 | p[at + 15]);
          std::printf("SERIES %s %.0f %s %u rwnd %u gaps %u dups %u", who, t, dropped ? "sack-lost" : "sack",
                      util::load_be32(p.data() + at + 4), util::load_be32(p.data() + at + 8), gaps, dups);
          for (size_t g = 0; g < gaps && g < 4 && at + 20 + 4 * g <= p.size(); ++g) {
            std::printf(" %u-%u", static_cast<unsigned>(p[at + 16 + 4 * g] << 8 | p[at + 17 + 4 * g]),
                        static_cast<unsigned>(p[at + 18 + 4 * g] << 8 | p[at + 19 + 4 * g]));
          }
          std::printf("\n");
        }
      }
      at += (len + 3) & ~size_t{3};
    }
    if (has_data) ++data_packets;
  }
  void sample(double now_ms, uint32_t cwnd) {
    if (trace_mode() == 2 && cwnd != last_cwnd) std::printf("SERIES %s %.0f cwnd %u\n", who, now_ms - start_ms, cwnd);
    if (last_cwnd && cwnd < last_cwnd) {
      ++cuts;
      cut_from += last_cwnd;
      cut_to += cwnd;
    } else if (last_cwnd && cwnd > last_cwnd + 1300) {
      ++big_steps;
    }
    last_cwnd = cwnd;
    cwnd_sum += cwnd;
    samples += 1;
  }
  void print(const benchmark::State& state, double seconds) const {
    const double n = std::max<double>(1, static_cast<double>(cuts));
    std::printf(
        "TRACE %s loss %lld reorder %lld: %.2f s; DATA packets %llu, lost %llu; retransmissions fast %llu (%llu behind new "
        "data), timer %llu; SACKs %llu, lost %llu; stalls %llu (%.0f ms); cwnd mean %.0f, cut %llu times (%.0f -> %.0f), "
        "steps over an MTU %llu\n",
        who, static_cast<long long>(state.range(0)), static_cast<long long>(state.range(1)), seconds,
        static_cast<unsigned long long>(data_packets), static_cast<unsigned long long>(data_lost),
        static_cast<unsigned long long>(rtx_fast), static_cast<unsigned long long>(rtx_after_new),
        static_cast<unsigned long long>(rtx_timer), static_cast<unsigned long long>(sacks),
        static_cast<unsigned long long>(sacks_lost), static_cast<unsigned long long>(stalls), stall_ms,
        samples > 0 ? cwnd_sum / samples : 0, static_cast<unsigned long long>(cuts), cut_from / n, cut_to / n,
        static_cast<unsigned long long>(big_steps));
  }
};

// What the receiving end was handed (every case, on the wire, after the link's draws): DATA
// chunks, and those whose TSN it had been handed before (duplicates), so that receivers can be
// compared by how many resends they drew from the same sender.
struct RxCount {
  std::unordered_set<uint32_t> seen;        // per iteration
  uint64_t chunks = 0, dups = 0, sent = 0;   // pooled; `sent`: DATA chunks the sender sent
  void begin() { seen.clear(); }
  void on_packet(std::span<const uint8_t> p, bool dropped) {
    for (size_t at = 12; at + 4 <= p.size();) {
      const uint8_t type = p[at];
      const size_t len = static_cast<size_t>(p[at + 2] << 8 | p[at + 3]);
      if (len < 4) break;
      if (type == 0 && at + 8 <= p.size()) {
        ++sent;
        if (!dropped) {
          ++chunks;
          if (!seen.insert(util::load_be32(p.data() + at + 4)).second) ++dups;
        }
      }
      at += (len + 3) & ~size_t{3};
    }
  }
  void report(benchmark::State& state, uint64_t delivered) const {
    state.counters["rx_chunks_per_msg"] = delivered ? static_cast<double>(chunks) / static_cast<double>(delivered) : 0;
    state.counters["rx_dups"] = static_cast<double>(dups);
    state.counters["tx_chunks"] = static_cast<double>(sent);
    // Every message is one chunk: what was sent beyond one chunk per message is copies.
    state.counters["tx_copies_per_msg"] =
        delivered ? static_cast<double>(sent > delivered ? sent - delivered : 0) / static_cast<double>(delivered) : 0;
  }
};

// ------------------------------------------------------------------ our association pair

void BM_Ours(benchmark::State& state) {
  const Case c = case_of(state);
  Tally tally;
  uint64_t fast_rtx = 0, t3 = 0;
  LinkTrace trace;
  trace.who = "ours";
  RxCount rx;
  int iteration = 0;
  for (auto _ : state) {
    rx.begin();
    asio::io_context io;
    auto clock = std::make_shared<util::VirtualClock>(io);
    // Loss only once established: the handshake itself is not what is measured.
    auto lossy = std::make_shared<bool>(false);
    auto dropped = std::make_shared<uint64_t>(0);
    auto make_profile = [&](uint64_t seed, RxCount* count) {
      testkit::LinkProfile p{.delay = kOneWay, .seed = seed, .jitter = kJitter};
      // The pipe draws loss and reordering itself only when asked to; to start them late the
      // filter decides with a model of its own (the same one the usrsctp hook runs).
      auto rng = std::make_shared<std::mt19937_64>(seed);
      p.filter = [rng, lossy, dropped, loss = c.loss, clock, t = &trace, count](std::span<const uint8_t> bytes) {
        if (!*lossy) return true;
        const bool pass = std::uniform_real_distribution<double>(0, 1)(*rng) >= loss || !droppable(bytes.size());
        if (!pass) ++*dropped;
        if (count) count->on_packet(bytes, !pass);
        if (trace_mode()) t->on_packet(bytes, ms_of(clock->now()), !pass);
        return pass;
      };
      return p;
    };
    testkit::LinkProfile ab = make_profile(seed_of(iteration, false), &rx);
    testkit::LinkProfile ba = make_profile(seed_of(iteration, true), nullptr);
    ab.reorder = ba.reorder = c.reorder;  // drawn by the pipe, from the same seeds
    auto pair = bench::start_sctp_pair(io, clock, testkit::pipe(io.get_executor(), clock, ab, ba));
    auto& a = pair.first;
    auto& b = pair.second;
    if (!a || !b) {
      state.SkipWithError("handshake failed");
      return;
    }
    auto stream = *a->open_stream(1, sctp::PayloadProtocolIdentifier::Binary);
    *lossy = true;
    const auto t0 = clock->now();
    std::vector<util::Instant> written_at(kMessages);
    uint64_t written = 0, delivered = 0;
    if (trace_mode()) {
      trace.begin(ms_of(t0));
      asio::co_spawn(
          io,
          [&, clock, keep = a]() -> awaitable<void> {
            auto& in = sctp::detail::TestAccess::internal(*keep);
            while (delivered < kMessages) {
              co_await clock->sleep(1ms);
              trace.sample(ms_of(clock->now()), in.cwnd);
            }
          },
          asio::detached);
    }
    util::sync::Notify progress;
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          while (written < kMessages) {
            if (written - delivered >= kWindow) {
              co_await progress.notified();
              continue;
            }
            std::vector<uint8_t> m(kMessageSize, 0x5A);
            std::memcpy(m.data(), &written, sizeof written);
            written_at[written] = clock->now();
            ++written;
            if (!co_await stream->write_message(util::Bytes(std::move(m)), sctp::PayloadProtocolIdentifier::Binary)) break;
          }
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          auto in = co_await b->accept_stream();
          std::vector<uint8_t> buf(70000);
          while (in && delivered < kMessages) {
            auto r = co_await in->read_message(buf);
            if (!r || r->first < sizeof(uint64_t)) break;
            uint64_t idx = 0;
            std::memcpy(&idx, buf.data(), sizeof idx);
            if (idx < kMessages) {
              tally.delays_ms.push_back(std::chrono::duration<double, std::milli>(clock->now() - written_at[idx]).count());
            }
            ++delivered;
            progress.notify_one();
          }
        },
        asio::detached);
    if (!testkit::drive(*clock, [&] { return delivered == kMessages; }, std::chrono::hours(1))) {
      state.SkipWithError("transfer did not finish");
      return;
    }
    tally.delivered += delivered;
    tally.seconds += std::chrono::duration<double>(clock->now() - t0).count();
    tally.dropped += *dropped;
    fast_rtx += a->stats().n_fast_retrans;
    t3 += a->stats().n_t3_timeouts;
    *lossy = false;
    stream.reset();
    bench::close_sctp_pair(io, *clock, pair);
    ++iteration;
  }
  tally.report(state);
  rx.report(state, tally.delivered);
  if (trace_mode() == 1) trace.print(state, tally.seconds);
  state.counters["fast_rtx"] = static_cast<double>(fast_rtx);
  state.counters["t3"] = static_cast<double>(t3);
}

// ------------------------------------------------------------------ libusrsctp over AF_CONN

#ifdef FL_HAVE_USRSCTP

constexpr uint16_t kServerPort = 5000, kClientPort = 5001;

// One direction of the link: the same draws as the pipe (loss from the filter's generator, the
// hold-back from the profile's), then the delay.
struct Direction {
  std::mt19937_64 loss_rng;
  std::mt19937_64 reorder_rng;
  std::optional<std::vector<uint8_t>> held;
};

struct UsrLink {
  LinkTrace* trace = nullptr;
  RxCount* rx = nullptr;  // counts what reaches the receiving end (the server's port)
  struct Due {
    uint64_t at_ms;
    std::vector<uint8_t> bytes;
    bool to_server;
  };
  std::deque<Due> queue;  // one delay for all: arrival order is sending order
  Direction to_server, to_client;
  bool lossy = false;
  // libusrsctp's one socket sends to our association (the mixed pair): all it sends goes to the
  // server's end, where ours sits.
  bool mixed = false;
  double loss = 0, reorder = 0;
  uint64_t now_ms = 0;
  uint64_t dropped = 0;

  // A packet libusrsctp sent.
  void send(const uint8_t* p, size_t n) {
    const uint16_t dst = n >= 4 ? static_cast<uint16_t>(p[2] << 8 | p[3]) : 0;
    send_on(mixed || dst == kServerPort, p, n);
  }
  void send_on(bool towards_server, const uint8_t* p, size_t n) {
    Direction& d = towards_server ? to_server : to_client;
    std::vector<uint8_t> item(p, p + n);
    if (lossy) {
      const bool drop = std::uniform_real_distribution<double>(0, 1)(d.loss_rng) < loss && droppable(n);
      if (rx && towards_server) rx->on_packet(item, drop);
      if (trace && trace_mode()) trace->on_packet(item, static_cast<double>(now_ms), drop);
      if (drop) {
        ++dropped;
        return;
      }
      if (reorder > 0) {
        std::uniform_real_distribution<double> u(0, 1);
        // The pipe's order of draws: duplicate (never here), then hold.
        (void)u(d.reorder_rng);
        (void)u(d.reorder_rng);
        if (u(d.reorder_rng) < reorder) {
          d.held = std::move(item);
          return;
        }
      }
    }
    const uint64_t at = now_ms + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(kOneWay).count());
    queue.push_back({at, std::move(item), towards_server});
    if (d.held) {
      queue.push_back({at, std::move(*d.held), towards_server});
      d.held.reset();
    }
  }
};
UsrLink* g_link = nullptr;

int usr_output(void*, void* buffer, size_t length, uint8_t, uint8_t) {
  g_link->send(static_cast<const uint8_t*>(buffer), length);
  return 0;
}

// Sets an iteration's link up (the case's loss and reordering, the iteration's seeds) and gives
// it libusrsctp's output; close_link ends that.
void open_link(UsrLink& link, const Case& c, int iteration, LinkTrace& trace, RxCount& rx) {
  link.trace = &trace;
  link.rx = &rx;
  link.loss = c.loss;
  link.reorder = c.reorder;
  link.to_server.loss_rng.seed(seed_of(iteration, false));
  link.to_server.reorder_rng.seed(seed_of(iteration, false));
  link.to_client.loss_rng.seed(seed_of(iteration, true));
  link.to_client.reorder_rng.seed(seed_of(iteration, true));
  g_link = &link;
}
void close_link(UsrLink& link) {
  usrsctp_deregister_address(&link);
  g_link = nullptr;
}

// A millisecond on for the link and for the clock libusrsctp reads.
void advance_ms(UsrLink& link) {
  ++link.now_ms;
  t_virtual_ms = link.now_ms;
}

// Carries the handshake, a millisecond at a time, until `up()` (a virtual minute at the most):
// whether it came up.
template <class Deliver, class Tick, class Up>
bool wait_connected(Deliver&& deliver_due, Tick&& tick, Up&& up) {
  for (int i = 0; i < 60000; ++i) {
    deliver_due();
    if (up()) return true;
    tick();
  }
  return false;
}

// The same retransmission time-out bounds as ours.
void set_rto_bounds(struct socket* s) {
  sctp_rtoinfo rto{};
  rto.srto_initial = 3000;
  rto.srto_max = 60000;
  rto.srto_min = 400;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RTOINFO, &rto, sizeof rto);
}

// The same path MTU as ours, towards `peer`.
void set_path_mtu(struct socket* s, const sockaddr_conn& peer) {
  sctp_paddrparams pp{};
  std::memcpy(&pp.spp_address, &peer, sizeof peer);
  pp.spp_flags = SPP_PMTUD_DISABLE;
  pp.spp_pathmtu = 1228;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp);
}

// libusrsctp's sending end, the same in both pairs: kMessages messages of kMessageSize bytes on
// stream 1, each numbered in its first bytes, at most kWindow of them written and not yet read.
struct UsrSender {
  explicit UsrSender(struct socket* socket) : s(socket) {
    info.snd_sid = 1;
    info.snd_ppid = htonl(53);
  }
  struct socket* s;
  std::vector<uint64_t> written_at = std::vector<uint64_t>(kMessages);
  std::vector<uint8_t> msg = std::vector<uint8_t>(kMessageSize, 0x5A);
  sctp_sndinfo info{};
  uint64_t written = 0, delivered = 0;

  // Writes what the window lets through at `now_ms`: whether it wrote any.
  bool write(uint64_t now_ms) {
    bool any = false;
    while (written < kMessages && written - delivered < kWindow) {
      std::memcpy(msg.data(), &written, sizeof written);
      if (usrsctp_sendv(s, msg.data(), msg.size(), nullptr, 0, &info, sizeof info, SCTP_SENDV_SNDINFO, 0) < 0) break;
      written_at[written++] = now_ms;
      any = true;
    }
    return any;
  }
  // A whole message read at `now_ms`, its first bytes at `head`: its delay goes to `tally`.
  void on_read(const uint8_t* head, uint64_t now_ms, Tally& tally) {
    uint64_t idx = 0;
    std::memcpy(&idx, head, sizeof idx);
    if (idx < kMessages) tally.delays_ms.push_back(static_cast<double>(now_ms - written_at[idx]));
    ++delivered;
  }
  // The sender's congestion window into the link's trace, at the link's time.
  void sample_cwnd(const UsrLink& link) const {
    sctp_status st{};
    socklen_t len = sizeof st;
    if (usrsctp_getsockopt(s, IPPROTO_SCTP, SCTP_STATUS, &st, &len) == 0) {
      link.trace->sample(static_cast<double>(link.now_ms), st.sstat_primary.spinfo_cwnd);
    }
  }
  // The iteration's figures from `t0` on, into `tally`.
  void add_run(Tally& tally, const UsrLink& link, uint64_t t0) const {
    tally.delivered += delivered;
    tally.seconds += static_cast<double>(link.now_ms - t0) / 1000.0;
    tally.dropped += link.dropped;
  }
};

void BM_Usrsctp(benchmark::State& state) {
  bench::usrsctp_start(usr_output);
  const Case c = case_of(state);
  Tally tally;
  LinkTrace trace;
  trace.who = "usrsctp";
  RxCount rx;
  int iteration = 0;
  for (auto _ : state) {
    t_virtual = true;  // until the end of the iteration
    t_virtual_ms = 0;
    rx.begin();
    UsrLink link;
    open_link(link, c, iteration, trace, rx);
    const auto sockets = bench::usrsctp_connect_pair(&link, kServerPort, kClientPort, set_rto_bounds);
    struct socket* listener = sockets.listener;
    UsrSender sender(sockets.client);
    // Delivers what is due, then moves time on by a millisecond when nothing else can happen.
    auto deliver_due = [&] {
      bool any = false;
      while (!link.queue.empty() && link.queue.front().at_ms <= link.now_ms) {
        auto item = std::move(link.queue.front().bytes);
        link.queue.pop_front();
        usrsctp_conninput(&link, item.data(), item.size(), 0);
        any = true;
      }
      return any;
    };
    bool sampling = false;
    auto tick = [&] {
      advance_ms(link);
      usrsctp_handle_timers(1);
      if (sampling) sender.sample_cwnd(link);
    };
    struct socket* server = nullptr;
    auto accepted = [&] { return (server = usrsctp_accept(listener, nullptr, nullptr)) != nullptr; };
    if (!wait_connected(deliver_due, tick, accepted)) {
      t_virtual = false;
      state.SkipWithError("usrsctp did not connect");
      break;
    }
    usrsctp_set_non_blocking(server, 1);
    set_path_mtu(sender.s, sockets.server_addr);
    set_path_mtu(server, sockets.client_addr);
    link.lossy = true;
    const uint64_t t0 = link.now_ms;
    sampling = trace_mode() != 0;
    if (sampling) trace.begin(static_cast<double>(t0));
    std::vector<uint8_t> buf(70000);
    while (sender.delivered < kMessages && link.now_ms - t0 < 3'600'000) {
      for (bool progress = true; progress;) {
        progress = sender.write(link.now_ms);
        progress = deliver_due() || progress;
        bench::usrsctp_receive(server, buf, [&](size_t n, bool ends_message) {
          progress = true;
          if (ends_message && n >= sizeof(uint64_t)) sender.on_read(buf.data(), link.now_ms, tally);
        });
      }
      if (sender.delivered < kMessages) tick();
    }
    sender.add_run(tally, link, t0);
    link.lossy = false;
    sampling = false;
    usrsctp_close(server);
    usrsctp_close(sender.s);
    usrsctp_close(listener);
    for (int i = 0; i < 100; ++i) {
      deliver_due();
      tick();
    }
    close_link(link);
    ++iteration;
    t_virtual = false;
  }
  tally.report(state);
  rx.report(state, tally.delivered);
  if (trace_mode() == 1) trace.print(state, tally.seconds);
}

// ------------------------------------------------------------------ libusrsctp sending to our association

// Our association's end of the mixed pair: what it sends goes onto the link towards libusrsctp;
// what libusrsctp sends is handed to it by the benchmark's loop (`deliver`), all that is due in
// one millisecond as one batch, as a socket read hands it.
class BridgeConn final : public util::Conn {
 public:
  explicit BridgeConn(UsrLink* link) : link_(link) {}
  bool closed = false;

  void deliver(util::Instant now, std::vector<uint8_t>& bytes) {
    if (sink_ && !closed) sink_->on_packet(now, bytes, {});
  }
  void flush(util::Instant now) {
    if (sink_ && !closed) sink_->flush(now);
  }

  bool set_sink(util::PacketSink* upper) override {
    sink_ = upper;
    return true;
  }
  awaitable<util::Result<void>> connect(util::SocketAddr) override { co_return util::Result<void>{}; }
  awaitable<util::Result<size_t>> recv(std::span<uint8_t>) override {
    co_return std::unexpected(util::Error::not_applicable_io());
  }
  awaitable<util::Result<std::pair<size_t, util::SocketAddr>>> recv_from(std::span<uint8_t>) override {
    co_return std::unexpected(util::Error::not_applicable_io());
  }
  std::optional<util::Result<size_t>> try_send(std::span<const uint8_t> data) override {
    if (closed) return util::Result<size_t>(std::unexpected(util::Error(util::Error::Kind::ErrUseClosedNetworkConn)));
    link_->send_on(false, data.data(), data.size());
    return util::Result<size_t>(data.size());
  }
  util::Result<util::SocketAddr> local_addr() const override { return util::SocketAddr{}; }
  std::optional<util::SocketAddr> remote_addr() const override { return std::nullopt; }
  awaitable<util::Result<void>> close() override {
    closed = true;
    co_return util::Result<void>{};
  }

 private:
  UsrLink* link_;
  util::PacketSink* sink_ = nullptr;
};

// libusrsctp sends, our association receives: the same sender as BM_Usrsctp's on the same link
// model and seeds, so that what the receivers draw from it (rx_chunks_per_msg, rx_dups) compares.
void BM_UsrsctpToOurs(benchmark::State& state) {
  bench::usrsctp_start(usr_output);
  const Case c = case_of(state);
  Tally tally;
  LinkTrace trace;
  trace.who = "usrsctp->ours";
  RxCount rx;
  uint64_t datas_in = 0;
  int iteration = 0;
  for (auto _ : state) {
    t_virtual = true;  // until the end of the iteration
    t_virtual_ms = 0;
    rx.begin();
    asio::io_context io;
    auto clock = std::make_shared<util::VirtualClock>(io);
    UsrLink link;
    link.mixed = true;
    open_link(link, c, iteration, trace, rx);
    usrsctp_register_address(&link);
    auto conn = std::make_shared<BridgeConn>(&link);
    // Our association's port is 5000 at both ends; libusrsctp's socket takes it too.
    sockaddr_conn addr{};
    addr.sconn_family = AF_CONN;
    addr.sconn_port = htons(kServerPort);
    addr.sconn_addr = &link;
    UsrSender sender(usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr));
    usrsctp_set_non_blocking(sender.s, 1);
    set_rto_bounds(sender.s);
    usrsctp_bind(sender.s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    usrsctp_connect(sender.s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::shared_ptr<sctp::Association> ours;
    {
      sctp::Config cfg;
      cfg.net_conn = conn;
      cfg.clock = clock;
      asio::co_spawn(io, sctp::Association::client(cfg), [&ours](std::exception_ptr, auto r) {
        if (r) ours = *r;
      });
    }
    auto deliver_due = [&] {
      bool any = false, to_ours = false;
      while (!link.queue.empty() && link.queue.front().at_ms <= link.now_ms) {
        auto item = std::move(link.queue.front());
        link.queue.pop_front();
        if (item.to_server) {
          conn->deliver(clock->now(), item.bytes);
          to_ours = true;
        } else {
          usrsctp_conninput(&link, item.bytes.data(), item.bytes.size(), 0);
        }
        any = true;
      }
      if (to_ours) conn->flush(clock->now());
      clock->settle();
      return any;
    };
    bool sampling = false;
    auto tick = [&] {
      advance_ms(link);
      clock->advance(1ms);
      usrsctp_handle_timers(1);
      if (sampling) sender.sample_cwnd(link);
    };
    if (!wait_connected(deliver_due, tick, [&] { return ours != nullptr; })) {
      t_virtual = false;
      state.SkipWithError("the mixed pair did not connect");
      break;
    }
    set_path_mtu(sender.s, addr);
    link.lossy = true;
    const uint64_t t0 = link.now_ms;
    sampling = trace_mode() != 0;
    if (sampling) trace.begin(static_cast<double>(t0));
    asio::co_spawn(
        io,
        [&]() -> awaitable<void> {
          auto in = co_await ours->accept_stream();
          std::vector<uint8_t> buf(70000);
          while (in && sender.delivered < kMessages) {
            auto r = co_await in->read_message(buf);
            if (!r || r->first < sizeof(uint64_t)) break;
            sender.on_read(buf.data(), link.now_ms, tally);
          }
        },
        asio::detached);
    while (sender.delivered < kMessages && link.now_ms - t0 < 3'600'000) {
      for (bool progress = true; progress;) {
        progress = sender.write(link.now_ms);
        const uint64_t before = sender.delivered;
        progress = deliver_due() || progress || sender.delivered != before;
      }
      if (sender.delivered < kMessages) tick();
    }
    sender.add_run(tally, link, t0);
    datas_in += ours->stats().n_datas;
    link.lossy = false;
    sampling = false;
    usrsctp_close(sender.s);
    for (int i = 0; i < 200; ++i) {
      deliver_due();
      tick();
    }
    conn->closed = true;
    asio::co_spawn(
        io, [](std::shared_ptr<sctp::Association> keep) -> util::awaitable<void> { co_await keep->close(); }(ours),
        asio::detached);
    ours.reset();
    clock->settle();
    clock->advance(std::chrono::hours(24));
    clock->settle();
    for (int i = 0; i < 100; ++i) {
      link.queue.clear();
      tick();
    }
    close_link(link);
    ++iteration;
    t_virtual = false;
  }
  tally.report(state);
  rx.report(state, tally.delivered);
  state.counters["ours_datas_in"] = static_cast<double>(datas_in);
  if (trace_mode() == 1) trace.print(state, tally.seconds);
}

#endif

// ------------------------------------------------------------------ a SACK per packet with a gap held open

// What a peer that holds a gap open costs us per packet: while TSNs are missing every packet with
// DATA gets a SACK, so a peer that sent one TSN just after the cumulative TSN and one `span` TSNs
// further, then repeats the first (a duplicate, answered at once), makes us build a SACK per
// packet. Measured: handling such a packet and gathering what it made due, per packet.
void BM_SackWithGapHeldOpen(benchmark::State& state) {
  const uint32_t span = static_cast<uint32_t>(state.range(0));
  asio::io_context io;
  auto clock = std::make_shared<util::VirtualClock>(io);
  auto pair = bench::start_sctp_pair(io, clock, testkit::pipe(io.get_executor(), clock, {.delay = 1ms}, {.delay = 1ms}));
  if (!pair.first || !pair.second) {
    state.SkipWithError("handshake failed");
    return;
  }
  auto& in = sctp::detail::TestAccess::internal(*pair.second);
  auto packet_of = [&](uint32_t offset) {
    sctp::Packet p;
    p.source_port = in.destination_port;
    p.destination_port = in.source_port;
    p.verification_tag = in.my_verification_tag;
    auto d = std::make_unique<sctp::ChunkPayloadData>();
    d->tsn = in.peer_last_tsn + offset;
    d->stream_identifier = 1;
    d->stream_sequence_number = sctp::Ssn(static_cast<uint16_t>(offset));
    d->beginning_fragment = d->ending_fragment = true;
    d->payload_type = sctp::PayloadProtocolIdentifier::Binary;
    d->user_data = util::Bytes::copy_from(std::string_view("x"));
    p.chunks.push_back(std::move(d));
    return *p.marshal();
  };
  const util::Bytes near = packet_of(2), far = packet_of(span);
  (void)in.handle_inbound(near);
  (void)in.handle_inbound(far);
  std::vector<sctp::Packet> out;
  (void)in.collect_outbound_packets(out);
  uint64_t blocks = 0;
  for (auto _ : state) {
    (void)in.handle_inbound(near);  // a duplicate
    out.clear();
    (void)in.collect_outbound_packets(out);
    for (auto& p : out) {
      for (auto& c : p.chunks) {
        if (auto* sack = c->as<sctp::ChunkSelectiveAck>()) blocks += sack->gap_ack_blocks.size();
      }
    }
  }
  state.counters["gap_blocks_per_packet"] =
      benchmark::Counter(static_cast<double>(blocks) / static_cast<double>(std::max<int64_t>(1, state.iterations())));
  state.SetItemsProcessed(state.iterations());
  bench::close_sctp_pair(io, *clock, pair);
}
BENCHMARK(BM_SackWithGapHeldOpen)->Arg(4)->Arg(1000)->Arg(65535)->ArgName("span");

// Loss in per mille, reordering in per mille.
void Cases(benchmark::internal::Benchmark* b) {
  b->Args({0, 0})->Args({10, 0})->Args({50, 0})->Args({100, 0})->Args({200, 0})->Args({50, 50});
  b->ArgNames({"loss_permille", "reorder_permille"})->Iterations(kIterations)->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_Ours)->Apply(Cases);
#ifdef FL_HAVE_USRSCTP
BENCHMARK(BM_Usrsctp)->Apply(Cases);
BENCHMARK(BM_UsrsctpToOurs)->Apply(Cases);
#endif

// Prints each run as usual and keeps its figures for the table at the end.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      auto& row = rows[r.run_name.args][r.run_name.function_name];
      for (const char* k : {"msg_per_s", "p99_ms"}) {
        if (auto it = r.counters.find(k); it != r.counters.end()) row[k] = it->second.value;
      }
    }
  }
  std::map<std::string, std::map<std::string, std::map<std::string, double>>> rows;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::cout << "\ncase                                    ours msg/s  usrsctp msg/s  ratio   ours p99 ms  usrsctp p99 ms\n";
  for (auto& [args, by] : reporter.rows) {
    auto get = [&](const char* fn, const char* k) {
      auto f = by.find(fn);
      if (f == by.end()) return 0.0;
      auto v = f->second.find(k);
      return v == f->second.end() ? 0.0 : v->second;
    };
    const double ours = get("BM_Ours", "msg_per_s"), usr = get("BM_Usrsctp", "msg_per_s");
    std::printf("%-38s %11.0f  %13.0f  %5.2f  %12.0f  %14.0f\n", args.c_str(), ours, usr, usr > 0 ? ours / usr : 0.0,
                get("BM_Ours", "p99_ms"), get("BM_Usrsctp", "p99_ms"));
  }
  benchmark::Shutdown();
  return 0;
}
