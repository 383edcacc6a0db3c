// Two associations in memory: throughput of the SCTP layer alone on one core.
//
// The link is an in-memory datagram pair with optional seeded loss; time is virtual (the
// clock jumps to the next timer when nothing is ready), so the figures are the CPU cost of
// the association's work, not waits on retransmission timers. Every operator new is counted:
// allocs_per_msg is what the transfer allocates per message delivered, set-up excluded.
#include <benchmark/benchmark.h>


#include "sctp/src/association/association.hpp"
#include "sctp/src/association/detail/association_internal.hpp"
#include "sctp/src/detail/test_access.hpp"
#include "support/sctp_pairs.hpp"
#include "util/src/clock.hpp"
#include "util/src/crc32c.hpp"
#include "util/testkit/core/count_allocations.hpp"
#include "util/testkit/core/pipe.hpp"
#include "util/testkit/core/run.hpp"

namespace {

namespace asio = boost::asio;
using util::awaitable;

struct Setup {
  asio::io_context io;
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>(io);
  bench::SctpPair pair;
  std::shared_ptr<sctp::Association>& a = pair.first;
  std::shared_ptr<sctp::Association>& b = pair.second;

  explicit Setup(double loss) {
    testkit::LinkProfile ab, ba;
    ab.loss = ba.loss = loss;
    ba.seed = 2;
    pair = bench::start_sctp_pair(io, clock, testkit::pipe(io.get_executor(), clock, ab, ba));
  }
  ~Setup() { bench::close_sctp_pair(io, *clock, pair); }
};

// Arguments: message size, unreliable unordered (0/1), loss in per mille.
void BM_Transfer(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const bool unreliable = state.range(1) != 0;
  const double loss = static_cast<double>(state.range(2)) / 1000.0;
  const size_t total_bytes = size >= 65536 ? (64u << 20) : (32u << 20);
  const size_t count = std::max<size_t>(total_bytes / size, 1000);
  uint64_t delivered_bytes = 0, delivered_msgs = 0, allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Setup s(loss);
    if (!s.a || !s.b) {
      state.SkipWithError("handshake failed");
      return;
    }
    auto stream = *s.a->open_stream(1, sctp::PayloadProtocolIdentifier::Binary);
    if (unreliable) stream->set_reliability_params(true, sctp::ReliabilityType::Rexmit, 0);
    util::Bytes payload(std::vector<uint8_t>(size, 0x5A));
    size_t written = 0, read_msgs = 0, read_bytes = 0;
    bool writer_done = false;
    asio::co_spawn(
        s.io,
        [&]() -> awaitable<void> {
          for (size_t i = 0; i < count; ++i) {
            if (!co_await stream->write_message(payload, sctp::PayloadProtocolIdentifier::Binary)) break;
            ++written;
          }
          writer_done = true;
        },
        asio::detached);
    asio::co_spawn(
        s.io,
        [&]() -> awaitable<void> {
          auto in = co_await s.b->accept_stream();
          std::vector<uint8_t> buf(70000);
          while (in) {
            auto r = co_await in->read_message(buf);
            if (!r || r->first == 0) break;
            ++read_msgs;
            read_bytes += r->first;
          }
        },
        asio::detached);
    state.ResumeTiming();
    const uint64_t allocs0 = testkit::allocations();
    auto& ai = sctp::detail::TestAccess::internal(*s.a);
    testkit::drive(*s.clock, [&] {
      if (!unreliable) return read_msgs == count;
      return writer_done && ai.shared->pending_queue.empty() && ai.inflight_queue.is_empty();
    });
    state.PauseTiming();
    allocs += testkit::allocations() - allocs0;
    delivered_bytes += read_bytes;
    delivered_msgs += read_msgs;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(delivered_bytes));
  state.SetItemsProcessed(static_cast<int64_t>(delivered_msgs));
  state.counters["allocs_per_msg"] =
      delivered_msgs > 0 ? static_cast<double>(allocs) / static_cast<double>(delivered_msgs) : 0.0;
}

void Args(benchmark::internal::Benchmark* b) {
  for (int loss : {0, 10}) {
    for (int unreliable : {0, 1}) {
      for (int size : {100, 1200, 2040, 65536}) b->Args({size, unreliable, loss});
    }
  }
  b->ArgNames({"size", "unreliable", "loss_permille"})->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_Transfer)->Apply(Args);

// A packet of 800 one-byte DATA chunks handled while the peer's reset requests wait for a chunk
// sent before them that is missing: none, or 32 requests of 8,000 streams each (what a peer may
// keep waiting). The chunks come after the requests, on a stream no request lists, and are let go
// at once (the stream's read half is shut), so the figure is what finding out that no waiting
// reset concerns them costs. Between packets the benchmark forgets the TSNs the packet brought, so
// that the same packet is new again behind the same gap: the requests keep waiting untouched, and
// nothing the benchmark does between packets stands in the caches' way.
void BM_DataWhileResetsWait(benchmark::State& state) {
  const size_t waiting = static_cast<size_t>(state.range(0));
  constexpr size_t kIdsPerRequest = 8000;
  constexpr size_t kChunks = 800;
  Setup s(0);
  if (!s.a || !s.b) {
    state.SkipWithError("handshake failed");
    return;
  }
  auto& b = sctp::detail::TestAccess::internal(*s.b);
  auto stream = *s.b->open_stream(0, sctp::PayloadProtocolIdentifier::Binary);
  testkit::run(s.io, stream->shutdown(sctp::Shutdown::Read));
  auto packet_of = [&](sctp::ChunkPtr c) {
    sctp::Packet p;
    p.source_port = p.destination_port = 5000;
    p.verification_tag = b.my_verification_tag;
    p.chunks.push_back(std::move(c));
    return p;
  };
  sctp::Tsn missing = b.peer_last_tsn + 1;
  for (size_t k = 0; k < waiting; ++k) {
    auto rc = std::make_unique<sctp::ChunkReconfig>();
    auto req = std::make_unique<sctp::ParamOutgoingResetRequest>();
    req->reconfig_request_sequence_number = b.lifecycle.peer_next_rsn();
    req->sender_last_tsn = missing;
    for (size_t i = 0; i < kIdsPerRequest; ++i) req->stream_identifiers.push_back(static_cast<uint16_t>(1 + (k * kIdsPerRequest + i) % 65535));
    rc->param_a = std::move(req);
    (void)b.handle_inbound(*packet_of(std::move(rc)).marshal());
  }
  if (b.lifecycle.deferred() != waiting) {
    state.SkipWithError("the requests do not wait");
    return;
  }
  sctp::Packet p = packet_of(nullptr);
  p.chunks.clear();
  for (size_t i = 0; i < kChunks; ++i) {
    auto d = std::make_unique<sctp::ChunkPayloadData>();
    d->tsn = missing + 1 + static_cast<uint32_t>(i);
    d->stream_identifier = 0;
    d->unordered = true;
    d->beginning_fragment = d->ending_fragment = true;
    d->payload_type = sctp::PayloadProtocolIdentifier::Binary;
    d->user_data = util::Bytes(std::vector<uint8_t>(1, 0x5A));
    p.chunks.push_back(std::move(d));
  }
  const auto raw = *p.marshal();
  uint64_t taken = 0;
  for (auto _ : state) {
    const uint64_t before = b.stats.n_datas - b.stats.n_refused_datas;
    benchmark::DoNotOptimize(b.handle_inbound(raw));
    state.PauseTiming();
    taken += b.stats.n_datas - b.stats.n_refused_datas - before;
    b.payload_queue = sctp::ReceivedTsns{};
    b.control_queue.clear();
    state.ResumeTiming();
  }
  if (taken != state.iterations() * kChunks || b.lifecycle.deferred() != waiting) {
    state.SkipWithError("the data was not taken, or the requests did not wait");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kChunks));
}
BENCHMARK(BM_DataWhileResetsWait)->Arg(0)->Arg(32)->ArgName("waiting_requests")->Unit(benchmark::kMicrosecond);

// One side opens `n` streams and closes them all at once; the other resets each back. The time
// from the closes until every identifier is free again on both sides, per identifier: the work
// of taking the resets, numbering them into requests that fit a packet and answering them, which
// should not grow with the number of identifiers that wait together.
void BM_ResetsOfManyStreams(benchmark::State& state) {
  const auto n = static_cast<uint16_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Setup s(0);
    if (!s.a || !s.b) {
      state.SkipWithError("handshake failed");
      return;
    }
    std::vector<std::shared_ptr<sctp::Stream>> streams;
    streams.reserve(n);
    for (uint16_t id = 0; id < n; ++id) streams.push_back(*s.a->open_stream(id, sctp::PayloadProtocolIdentifier::Binary));
    state.ResumeTiming();
    for (auto& st : streams) testkit::spawn(s.io, st->shutdown(sctp::Shutdown::Both));
    // Free identifiers stay free: the check goes on from the first one still in use.
    uint32_t free_below = 0;
    const bool done = testkit::drive(*s.clock, [&] {
      while (free_below < n && !s.a->has_stream(static_cast<uint16_t>(free_below)) &&
             !s.b->has_stream(static_cast<uint16_t>(free_below))) {
        ++free_below;
      }
      return free_below == n;
    }, std::chrono::minutes(10));
    state.PauseTiming();
    if (!done) state.SkipWithError("the streams were not all reset");
    streams.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}
BENCHMARK(BM_ResetsOfManyStreams)->Arg(1000)->Arg(8000)->Arg(64000)->ArgName("streams")->Unit(benchmark::kMillisecond);

// What a close costs in virtual time (the figures are milliseconds of the virtual clock, not CPU
// time) on a link of 20 ms each way: a's stream 0 carries `rate` messages of 100 B a second to b,
// and `closes` other streams of a's, each with one message read by b, close at once; b's reader of
// each closes it back once it sees its end. Counters: from the close until a's request leaves
// (request_ms), until the peer has performed every reset of a's (performed_ms), and until every
// identifier closed is free on both sides (free_ms); the longest gap between two messages of the
// busy stream read by b meanwhile (busy_gap_ms).
void BM_CloseBesideABusyStream(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const auto closes = static_cast<uint16_t>(state.range(1));
  for (auto _ : state) {
    asio::io_context io;
    auto clock = std::make_shared<util::VirtualClock>(io);
    testkit::LinkProfile one_way;
    one_way.delay = std::chrono::milliseconds(20);
    auto pair = bench::start_sctp_pair(io, clock, testkit::pipe(io.get_executor(), clock, one_way, one_way));
    if (!pair.first || !pair.second) {
      state.SkipWithError("handshake failed");
      return;
    }
    auto& a = pair.first;
    auto& b = pair.second;
    auto& ai = sctp::detail::TestAccess::internal(*a);
    // b reads every stream to its end, then closes it back; the busy stream's reads are timed.
    auto busy_reads = std::make_shared<std::vector<util::Instant>>();
    asio::co_spawn(
        io,
        [b, clock, busy_reads, &io]() -> awaitable<void> {
          while (auto in = co_await b->accept_stream()) {
            asio::co_spawn(
                io,
                [in, clock, busy_reads]() -> awaitable<void> {
                  std::vector<uint8_t> buf(2000);
                  while (true) {
                    auto r = co_await in->read_message(buf);
                    if (!r || r->first == 0) break;
                    if (in->stream_identifier() == 0) busy_reads->push_back(clock->now());
                  }
                  (void)co_await in->shutdown(sctp::Shutdown::Both);
                },
                asio::detached);
          }
        },
        asio::detached);
    std::vector<std::shared_ptr<sctp::Stream>> streams;
    for (uint16_t id = 1; id <= closes; ++id) {
      streams.push_back(*a->open_stream(id, sctp::PayloadProtocolIdentifier::Binary));
      asio::co_spawn(io, streams.back()->write_message(util::Bytes(std::vector<uint8_t>(100, 1)), sctp::PayloadProtocolIdentifier::Binary),
                     asio::detached);
    }
    auto stop = std::make_shared<bool>(false);
    if (rate > 0) {
      auto busy = *a->open_stream(0, sctp::PayloadProtocolIdentifier::Binary);
      asio::co_spawn(
          io,
          [busy, clock, stop, rate]() -> awaitable<void> {
            const auto every = std::chrono::microseconds(1000000 / rate);
            while (!*stop) {
              if (!co_await busy->write_message(util::Bytes(std::vector<uint8_t>(100, 2)), sctp::PayloadProtocolIdentifier::Binary)) break;
              co_await clock->sleep(every);
            }
          },
          asio::detached);
    }
    testkit::drive(*clock, [] { return false; }, std::chrono::seconds(1));  // under way
    const auto at = clock->now();
    for (auto& st : streams) asio::co_spawn(io, st->shutdown(sctp::Shutdown::Both), asio::detached);
    std::optional<util::Instant> requested, performed, freed;
    auto ms = [&](std::optional<util::Instant> t) {
      return t ? std::chrono::duration<double, std::milli>(*t - at).count() : -1.0;
    };
    testkit::drive(
        *clock,
        [&] {
          if (!requested && ai.lifecycle.outstanding()) requested = clock->now();
          auto ours_reset = [&](uint16_t id) {
            const auto* uses = ai.lifecycle.uses(id);
            return !uses || uses->front().out == sctp::detail::OutState::Reset;
          };
          bool all_reset = true, all_free = true;
          for (uint16_t id = 1; id <= closes; ++id) {
            all_reset = all_reset && ours_reset(id);
            all_free = all_free && !a->has_stream(id) && !b->has_stream(id);
          }
          if (!performed && all_reset) performed = clock->now();
          if (!freed && all_free) freed = clock->now();
          return freed.has_value();
        },
        std::chrono::minutes(2));
    if (!freed) state.SkipWithError("the streams were not all freed");
    double gap = 0;
    for (size_t i = 1; i < busy_reads->size(); ++i) {
      if ((*busy_reads)[i] < at) continue;
      if (freed && (*busy_reads)[i - 1] > *freed) break;
      gap = std::max(gap, std::chrono::duration<double, std::milli>((*busy_reads)[i] - (*busy_reads)[i - 1]).count());
    }
    state.counters["request_ms"] = ms(requested);
    state.counters["performed_ms"] = ms(performed);
    state.counters["free_ms"] = ms(freed);
    state.counters["busy_gap_ms"] = gap;
    *stop = true;
    streams.clear();
    bench::close_sctp_pair(io, *clock, pair);
  }
}
BENCHMARK(BM_CloseBesideABusyStream)
    ->Args({0, 1})
    ->Args({5000, 1})
    ->Args({0, 700})
    ->Args({5000, 700})
    ->ArgNames({"rate", "closes"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The packet checksum alone, computed once per packet on each side: a SACK, a full packet at
// the usual path MTU, a whole 2,048-byte datagram.
void BM_PacketChecksum(benchmark::State& state) {
  std::vector<uint8_t> packet(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 31 + 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(packet.data());
    benchmark::DoNotOptimize(util::crc32c(packet));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_PacketChecksum)->Arg(28)->Arg(1228)->Arg(2048);

}  // namespace

BENCHMARK_MAIN();
