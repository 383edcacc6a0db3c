#include "bin/ferrylink/workers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "bin/ferrylink/fatal.hpp"
#include "bin/ferrylink/threads.hpp"
#include "util/src/log.hpp"

namespace ferrylink {

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static auto log = util::log::get("ferrylink");
  return log;
}

// Four times in a row: one stop signal, then one done signal.
void signal_inactivity(const QueueSender<StopSignal>& stop_tx, const DoneSender& done_tx) {
  for (int i = 0; i < 4; ++i) {
    stop_tx.offer(StopSignal{});
    done_tx.offer();
  }
}

util::awaitable<util::Result<size_t>> send_on(std::shared_ptr<DataChannelPort> ch, util::Bytes data) {
  co_return co_await ch->send(std::move(data));
}

// Sends every message of the batch in order; stops at the first failure and returns it.
util::awaitable<util::Result<size_t>> send_all_on(std::shared_ptr<DataChannelPort> ch, std::vector<util::Bytes>* batch) {
  size_t total = 0;
  for (auto& b : *batch) {
    auto r = co_await ch->send(std::move(b));
    if (!r) co_return r;
    total += *r;
  }
  co_return total;
}

util::awaitable<util::Result<void>> close_on(std::shared_ptr<DataChannelPort> ch) { co_return co_await ch->close(); }

// A result handed from the runtime to the plain thread that waits for it. The waiter checks for
// it briefly before it sleeps, so a batch that the runtime finishes at once costs no wake.
template <class T>
class Handoff {
 public:
  void set(util::Result<T> r) {
    value_.emplace(std::move(r));
    ready_.store(true, std::memory_order_seq_cst);
    // Pairs with the waiter's announcement: one of the two sees the other.
    if (parked_.load(std::memory_order_seq_cst)) {
      std::lock_guard lock(mu_);
      cv_.notify_one();
    }
  }
  util::Result<T> wait() {
    if (!detail::spin_until([this] { return ready_.load(std::memory_order_acquire); })) {
      std::unique_lock lock(mu_);
      parked_.store(true, std::memory_order_seq_cst);
      cv_.wait(lock, [this] { return ready_.load(std::memory_order_seq_cst); });
    }
    return std::move(*value_);
  }

 private:
  std::optional<util::Result<T>> value_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> parked_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

// The runtime's end of a Handoff: delivers the task's result once. Destroyed without one (the
// runtime was torn down before the task ran to its end) it delivers that failure, so the waiter
// never waits for ever.
template <class T>
class HandoffSetter {
 public:
  explicit HandoffSetter(std::shared_ptr<Handoff<T>> h) : h_(std::move(h)) {}
  HandoffSetter(HandoffSetter&& o) noexcept : h_(std::move(o.h_)) {}
  HandoffSetter& operator=(HandoffSetter&&) = delete;
  ~HandoffSetter() {
    if (h_) h_->set(std::unexpected(util::Error::other("the runtime ended before the operation completed")));
  }
  void set(util::Result<T> r) { std::exchange(h_, nullptr)->set(std::move(r)); }

 private:
  std::shared_ptr<Handoff<T>> h_;
};

// After a batch the runtime stays awake for the writer's next one a short while: it yields to
// every other handler (and polls its sockets) in between, so a hand-off that follows closely
// finds it running instead of costing a wake. Ends when a newer batch starts.
util::awaitable<void> linger(std::shared_ptr<std::atomic<uint64_t>> batches, uint64_t mine) {
  if (!detail::spinning_pays()) co_return;
  auto ex = co_await boost::asio::this_coro::executor;
  const auto end = std::chrono::steady_clock::now() + kSpinBeforePark;
  while (batches->load(std::memory_order_relaxed) == mine && std::chrono::steady_clock::now() < end) {
    co_await boost::asio::post(ex, boost::asio::use_awaitable);
  }
}

// Runs `task` on `ex` and waits on this thread for its result; an escaped exception becomes an
// error. With `batches` (the caller's count of hand-offs), the runtime lingers after the task.
template <class T>
util::Result<T> run_and_wait(const util::Executor& ex, util::awaitable<util::Result<T>> task,
                             std::shared_ptr<std::atomic<uint64_t>> batches = nullptr) {
  // Shared with the runtime's side, which may still be notifying when the waiter has its result.
  auto handoff = std::make_shared<Handoff<T>>();
  const uint64_t mine = batches ? batches->fetch_add(1, std::memory_order_relaxed) + 1 : 0;
  HandoffSetter<T> setter(handoff);  // a named value, not a temporary, into the coroutine's parameter
  boost::asio::co_spawn(
      ex,
      [](util::awaitable<util::Result<T>> task, HandoffSetter<T> handoff, std::shared_ptr<std::atomic<uint64_t>> batches,
         uint64_t mine) -> util::awaitable<void> {
        std::optional<util::Result<T>> r;
        try {
          r.emplace(co_await std::move(task));
        } catch (const std::exception& x) {
          r.emplace(std::unexpected(util::Error::other(x.what())));
        } catch (...) {
          r.emplace(std::unexpected(util::Error::other("unknown exception")));
        }
        handoff.set(std::move(*r));
        if (batches) co_await linger(std::move(batches), mine);
      }(std::move(task), std::move(setter), std::move(batches), mine),
      boost::asio::detached);
  return handoff->wait();
}

template <class T>
util::Result<T> wait_for(std::future<util::Result<T>> f) {
  try {
    return f.get();
  } catch (const std::exception& e) {
    return std::unexpected(util::Error::other(e.what()));
  }
}

// Datagrams the writer takes off "WRTC SQ" and sends with one hand-off to the runtime.
constexpr size_t kWriterBatch = 32;
// Messages the UDP sender takes off "UDP SQ" at once.
constexpr size_t kUdpSenderBatch = 32;
// Datagrams the UDP reader takes from the socket in one call.
constexpr size_t kReaderBatch = 16;

}  // namespace

util::Result<size_t> send_and_wait(const std::shared_ptr<DataChannelPort>& ch, util::Bytes data) {
  return wait_for(boost::asio::co_spawn(ch->executor(), send_on(ch, std::move(data)), boost::asio::use_future));
}

util::Result<size_t> send_all_and_wait(const std::shared_ptr<DataChannelPort>& ch, std::vector<util::Bytes>& batch,
                                       std::shared_ptr<std::atomic<uint64_t>> batches) {
  auto r = run_and_wait(ch->executor(), send_all_on(ch, &batch), std::move(batches));
  batch.clear();
  return r;
}

util::Result<void> close_and_wait(const std::shared_ptr<DataChannelPort>& ch) {
  return wait_for(boost::asio::co_spawn(ch->executor(), close_on(ch), boost::asio::use_future));
}

void udp_to_wrtc_sq(UdpReaderContext ctx) {
  pin_to_entry(ctx.pinned_cores, 2);
  auto& log = logger();
  log->info("Spawned thread: UDP -> WRTC SQ.");
  const uint64_t limit = ctx.timeout_count_max.value_or(kDefaultTimeoutCountMax);
  uint64_t misses = 0;
  // Receive buffers for the thread's life: one call takes what the socket holds, and only the
  // received bytes travel, copied into slots of the queue.
  std::vector<uint8_t> storage(kReaderBatch * kDatagramBufferSize);
  std::array<std::span<uint8_t>, kReaderBatch> bufs;
  for (size_t i = 0; i < kReaderBatch; ++i) bufs[i] = std::span(storage).subspan(i * kDatagramBufferSize, kDatagramBufferSize);
  std::array<size_t, kReaderBatch> lens{};
  // Under steady traffic the next datagram comes within a short spin: looking again without
  // waiting spares the sleep and the wake. Only the waiting receive counts a time-out.
  auto receive = [&](std::span<const std::span<uint8_t>> bufs, std::span<size_t> lens) {
    if (detail::spinning_pays()) {
      const auto end = std::chrono::steady_clock::now() + kSpinBeforePark;
      do {
        auto n = ctx.socket->recv_many(bufs, lens, false);
        if (n || !is_timeout(n.error())) return n;
        detail::cpu_relax();
      } while (std::chrono::steady_clock::now() < end);
    }
    return ctx.socket->recv_many(bufs, lens);
  };
  while (true) {
    if (ctx.stop_rx.poll()) break;
    auto n = receive(bufs, lens);
    if (n) {
      misses = 0;
      for (size_t i = 0; i < *n; ++i) {
        if (lens[i] > kDatagramBufferSize) {
          // Cut short by the buffer: forwarding the first bytes would hand the peer a corrupted datagram.
          log->warn("Dropping a datagram of {} bytes from the local service: larger than {} bytes.", lens[i],
                    kDatagramBufferSize);
          continue;
        }
        ctx.wrtc_sq_tx.offer_bytes(bufs[i].first(lens[i]));
      }
      continue;
    }
    if (is_timeout(n.error())) {
      if (++misses <= limit) continue;
      signal_inactivity(ctx.stop_tx, ctx.done_tx);
      log->info("Quitting due to inactivity... (No datagram has been received.)");
      break;
    }
    if (is_transient_recv_error(n.error())) {
      log->warn("Receive from the local service failed, going on: {}", util::IoError(n.error()).debug());
      continue;
    }
    log->warn("Unable to read or save to the buffer: {}", util::IoError(n.error()).debug());
    log->info("Ending the loop due to previous error: OtherSocket (read) => DataChannel (write)");
    break;
  }
  log->info("[UDP -> WRTC SQ] Exiting thread (gracefully)...");
}

void wrtc_sq_to_data_channel(WriterContext ctx) {
  auto& log = logger();
  log->info("Spawned the thread: WRTC SQ (read) => DataChannel (write)");
  // Each send runs on the channel's own runtime; this thread waits for it there.
  log->info("WRTC SQ -> WRTC");
  // What waits on the queue goes to the runtime as one batch: one hand-off and one wait per
  // batch, not per datagram.
  std::vector<util::Bytes> batch;
  batch.reserve(kWriterBatch);
  auto batches = std::make_shared<std::atomic<uint64_t>>(0);
  while (true) {
    const size_t got = ctx.wrtc_sq_rx.drain(kWriterBatch, ctx.recv_timeout, [&](std::span<const std::span<const uint8_t>> ds) {
      for (auto d : ds) batch.push_back(util::Bytes::copy_from(d));
    });
    if (got > 0) {
      auto sent = send_all_and_wait(ctx.target, batch, batches);
      if (!sent) {
        log->info("DataConnection {}: unable to send: {}.", ctx.own_channel->label(), sent.error().debug());
        log->info("Breaking the loop due to previous error: OtherSocket (read) => DataChannel (write)");
        break;
      }
    }
    if (ctx.stop_rx.poll()) break;
  }
  log->info("[WRTC SQ -> WRTC] Exiting thread (gracefully)...");
}

void udp_sq_to_udp(UdpSenderContext ctx) {
  auto& log = logger();
  log->info("UDP SQ -> UDP started.");
  pin_to_entry(ctx.pinned_cores, 3);
  const uint64_t limit = ctx.timeout_count_max.value_or(kDefaultTimeoutCountMax);
  uint64_t misses = 0;
  while (true) {
    const size_t got = ctx.udp_sq_rx.drain(kUdpSenderBatch, ctx.recv_timeout, [&](std::span<const std::span<const uint8_t>> ds) {
      // The batch goes in as few calls as the socket allows; a datagram it refuses is handled
      // alone, and the rest follows.
      for (size_t i = 0; i < ds.size();) {
        auto sent = ctx.socket->send_many(ds.subspan(i));
        if (sent) {
          i += *sent;
          continue;
        }
        const auto d = ds[i++];
        if (sent.error() == std::errc::message_size) {
          // One message too large for a UDP datagram is dropped; the session goes on.
          log->warn("Dropping a data channel message of {} bytes: too large for a UDP datagram.", d.size());
          continue;
        }
        if (is_transient_recv_error(sent.error())) {
          // The error of an earlier datagram (the local service is away for a moment) is
          // reported on this send; the datagram is dropped and the session goes on.
          log->warn("Send to the local service failed, going on: {}", sent.error().message());
          continue;
        }
        log->warn("OtherSocket: Unable to write data.");
        ctx.stop_tx.offer(StopSignal{});
        ctx.done_tx.offer();
        (void)close_and_wait(ctx.own_channel);
      }
    });
    if (got > 0) {
      misses = 0;
      continue;
    }
    if (++misses <= limit) {
      if (ctx.stop_rx.poll()) break;
      continue;
    }
    signal_inactivity(ctx.stop_tx, ctx.done_tx);
    log->info("Quitting due to inactivity... (No data channel message has been received.)");
    break;
  }
  log->info("Exiting UDP SQ -> UDP concurrency unit (gracefully)");
}

std::vector<std::string> queue_monitor_report(const QueueMonitorContext& ctx) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("WebRTC SendQueue: {}, OtherSocketSendQueue: {}.", ctx.wrtc_sq.len(), ctx.udp_sq.len()));
  const uint64_t a = ctx.wrtc_sq.dropped();
  const uint64_t b = ctx.udp_sq.dropped();
  if (a || b) lines.push_back(fmt::format("Dropped so far: WebRTC SendQueue: {}, OtherSocketSendQueue: {}.", a, b));
  return lines;
}

void queue_monitor(QueueMonitorContext ctx) {
  auto& log = logger();
  while (true) {
    if (log->should_log(spdlog::level::info)) {
      for (const auto& line : queue_monitor_report(ctx)) log->info("{}", line);
    }
    std::this_thread::sleep_for(ctx.period);
  }
}

void watchdog_loop(std::chrono::nanoseconds period) {
  auto& log = logger();
  while (true) {
    if (std::chrono::system_clock::now().time_since_epoch().count() < 0) {
      fatal("This software is not supposed to be used before UNIX was invented.");
    }
    for (const auto& line : ThreadRegistry::instance().report()) log->info("{}", line);
    std::this_thread::sleep_for(period);
  }
}

void handle_data_channel_message(const QueueSender<Datagram>& udp_sq, const DataChannelMessage& msg) {
  udp_sq.offer_bytes(msg.data);
}

}  // namespace ferrylink
