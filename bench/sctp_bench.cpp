// Two associations in memory: throughput of the SCTP layer alone on one core.
//
// The link is an in-memory datagram pair with optional seeded loss; time is virtual (the
// clock jumps to the next timer when nothing is ready), so the figures are the CPU cost of
// the association's work, not waits on retransmission timers.
#include <benchmark/benchmark.h>

#include <deque>
#include <random>

#include "sctp/src/association/association.hpp"
#include "sctp/src/detail/test_access.hpp"
#include "util/src/clock.hpp"
#include "util/src/sync/notify.hpp"

namespace {

namespace asio = boost::asio;
using util::awaitable;

struct Queue {
  std::deque<std::vector<uint8_t>> items;
  util::sync::Notify notify;
  bool closed = false;
};

class MemConn final : public util::Conn {
 public:
  MemConn(std::shared_ptr<Queue> in, std::shared_ptr<Queue> out, double loss, uint64_t seed)
      : in_(std::move(in)), out_(std::move(out)), loss_(loss), rng_(seed) {}
  awaitable<util::Result<void>> connect(util::SocketAddr) override { co_return util::Result<void>{}; }
  awaitable<util::Result<size_t>> recv(std::span<uint8_t> buf) override {
    while (in_->items.empty()) {
      if (in_->closed) co_return std::unexpected(util::Error(util::Error::Kind::ErrUseClosedNetworkConn));
      co_await in_->notify.notified();
    }
    auto& item = in_->items.front();
    size_t n = std::min(item.size(), buf.size());
    std::memcpy(buf.data(), item.data(), n);
    in_->items.pop_front();
    co_return n;
  }
  awaitable<util::Result<std::pair<size_t, util::SocketAddr>>> recv_from(std::span<uint8_t> buf) override {
    auto r = co_await recv(buf);
    if (!r) co_return std::unexpected(r.error());
    co_return std::pair{*r, util::SocketAddr{}};
  }
  awaitable<util::Result<size_t>> send(std::span<const uint8_t> data) override {
    if (out_->closed) co_return std::unexpected(util::Error(util::Error::Kind::ErrUseClosedNetworkConn));
    if (loss_ > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < loss_) co_return data.size();
    out_->items.emplace_back(data.begin(), data.end());
    out_->notify.notify_one();
    co_return data.size();
  }
  awaitable<util::Result<size_t>> send_to(std::span<const uint8_t> data, util::SocketAddr) override {
    co_return co_await send(data);
  }
  util::Result<util::SocketAddr> local_addr() const override { return util::SocketAddr{}; }
  std::optional<util::SocketAddr> remote_addr() const override { return std::nullopt; }
  awaitable<util::Result<void>> close() override {
    in_->closed = out_->closed = true;
    in_->notify.notify_waiters();
    out_->notify.notify_waiters();
    co_return util::Result<void>{};
  }

 private:
  std::shared_ptr<Queue> in_, out_;
  double loss_;
  std::mt19937_64 rng_;
};

struct Setup {
  asio::io_context io;
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>(io);
  std::shared_ptr<sctp::Association> a, b;

  // Runs ready work; when nothing is ready, jumps to the next timer.
  template <class P>
  void drive(P done) {
    while (!done()) {
      io.restart();
      if (io.poll() > 0) continue;
      auto next = clock->next_deadline();
      if (!next) break;
      clock->advance(std::max<util::Duration>(*next - clock->now(), util::Duration(0)));
    }
  }

  explicit Setup(double loss) {
    auto q1 = std::make_shared<Queue>(), q2 = std::make_shared<Queue>();
    auto ca = std::make_shared<MemConn>(q2, q1, loss, 1), cb = std::make_shared<MemConn>(q1, q2, loss, 2);
    auto start = [&](std::shared_ptr<util::Conn> c, std::shared_ptr<sctp::Association>& out) {
      sctp::Config cfg;
      cfg.net_conn = std::move(c);
      cfg.clock = clock;
      asio::co_spawn(io, sctp::Association::client(cfg), [&out](std::exception_ptr, auto r) {
        if (r) out = *r;
      });
    };
    start(ca, a);
    start(cb, b);
    drive([&] { return a && b; });
  }
  ~Setup() {
    for (auto& x : {a, b}) {
      if (!x) continue;
      asio::co_spawn(io, [](std::shared_ptr<sctp::Association> keep) -> awaitable<void> {
        co_await keep->close();
      }(x), asio::detached);
    }
    a.reset();
    b.reset();
    io.restart();
    io.poll();
    clock->advance(std::chrono::hours(24));
    io.restart();
    io.poll();
  }
};

// Arguments: message size, unreliable unordered (0/1), loss in per mille.
void BM_Transfer(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const bool unreliable = state.range(1) != 0;
  const double loss = static_cast<double>(state.range(2)) / 1000.0;
  const size_t total_bytes = size >= 65536 ? (64u << 20) : (32u << 20);
  const size_t count = std::max<size_t>(total_bytes / size, 1000);
  uint64_t delivered_bytes = 0, delivered_msgs = 0;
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
    auto& ai = sctp::detail::TestAccess::internal(*s.a);
    s.drive([&] {
      if (!unreliable) return read_msgs == count;
      return writer_done && ai.shared->pending_queue.empty() && ai.inflight_queue.is_empty();
    });
    state.PauseTiming();
    delivered_bytes += read_bytes;
    delivered_msgs += read_msgs;
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(delivered_bytes));
  state.SetItemsProcessed(static_cast<int64_t>(delivered_msgs));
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

}  // namespace

BENCHMARK_MAIN();
