#include "bin/ferrylink/workers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "bin/ferrylink/fatal.hpp"
#include "bin/ferrylink/startup.hpp"
#include "bin/ferrylink/threads.hpp"
#include "util/src/log.hpp"

namespace ferrylink {

namespace {

const std::shared_ptr<spdlog::logger>& workers_log() {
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

util::awaitable<util::Result<void>> close_on(std::shared_ptr<DataChannelPort> ch) { co_return co_await ch->close(); }

// The writer's hand-off to the channel's runtime: the writer appends the datagrams it takes and
// goes on taking the next ones while one task on the runtime sends them, in order. The writer
// waits only when kPipeLimit messages are still waiting for the runtime; the task is started
// when there is work and it is not running, so steady traffic costs one wake of the runtime per
// burst and none of the writer. Every message it is handed is sent or, once a send has failed
// (the channel closed) or the runtime went away, counted in the queue's drops (`lost`); so is
// every message sent that the channel, closing, reports it never delivered (what the association
// still held when it ended under the channel).
class SendPipe : public std::enable_shared_from_this<SendPipe> {
 public:
  static constexpr size_t kPipeLimit = 256;

  SendPipe(std::shared_ptr<DataChannelPort> ch, QueueSender<Datagram> lost) : ch_(std::move(ch)), lost_(std::move(lost)) {}

  // Appends the messages of `batch` (left empty) behind those handed over before. False, and
  // nothing appended (the messages counted as dropped), once a send has failed.
  bool push(std::vector<util::Bytes>& batch) {
    bool start = false;
    {
      std::unique_lock lock(mu_);
      if (waiting_.size() >= kPipeLimit && !failed_) {
        writer_waits_ = true;
        room_.wait(lock, [&] { return waiting_.size() < kPipeLimit || failed_; });
        writer_waits_ = false;
      }
      if (failed_) {
        lost_.add_dropped(batch.size());
        batch.clear();
        return false;
      }
      for (auto& b : batch) waiting_.push_back(std::move(b));
      batch.clear();
      has_work_.store(true, std::memory_order_release);
      if (!running_) running_ = start = true;
    }
    if (start) boost::asio::co_spawn(ch_->executor(), run(shared_from_this(), Guard(shared_from_this())), boost::asio::detached);
    return true;
  }

  // The failure that ended the sends, once there is one.
  std::optional<util::Error> failure() {
    if (!has_failed_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(mu_);
    return failed_;
  }

  // Waits at most `limit` until what was handed over is sent or given up (and counted).
  void settle(std::chrono::nanoseconds limit) {
    std::unique_lock lock(mu_);
    room_.wait_for(lock, limit, [&] { return !running_; });
  }

 private:
  // Ends the task's turn: a task dropped by its runtime before it finished (the runtime was torn
  // down) fails the pipe, so the writer never waits for ever.
  class Guard {
   public:
    explicit Guard(std::shared_ptr<SendPipe> p) : p_(std::move(p)) {}
    Guard(Guard&& o) noexcept : p_(std::move(o.p_)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (p_) p_->fail(util::Error::other("the runtime ended before the operation completed"));
    }
    void finished() { p_.reset(); }

   private:
    std::shared_ptr<SendPipe> p_;
  };

  // Ends the sends: what waits, and what the task took and did not send, is counted as dropped.
  // Called by the task itself, or when its frame is destroyed unfinished: never while it runs.
  void fail(util::Error e) {
    std::lock_guard lock(mu_);
    if (!failed_) failed_ = std::move(e);
    has_failed_.store(true, std::memory_order_release);
    lost_.add_dropped(waiting_.size() + (sending_.size() - next_));
    waiting_.clear();
    sending_.clear();
    next_ = 0;
    has_work_.store(false, std::memory_order_relaxed);
    running_ = false;
    room_.notify_all();
  }

  // Sends what waits, in order, until nothing does. Where spinning pays, it looks again a short
  // while before it ends, so a batch that follows closely finds it running; those looks read a
  // flag and leave the lock to the writer.
  static util::awaitable<void> run(std::shared_ptr<SendPipe> self, Guard guard) {
    auto& sending = self->sending_;
    auto ex = co_await boost::asio::this_coro::executor;
    if (!self->watching_close_) {
      // Before the first send: what the channel took and loses at its close is counted too.
      self->watching_close_ = true;
      self->ch_->on_closed([lost = self->lost_, label = self->ch_->label()](uint64_t n) {
        if (n == 0) return;
        lost.add_dropped(n);
        workers_log()->info("Data channel {}: {} messages it had taken were not delivered when it closed.", label, n);
      });
    }
    std::optional<std::chrono::steady_clock::time_point> idle_since;
    while (true) {
      if (!self->has_work_.load(std::memory_order_acquire)) {
        const auto now = std::chrono::steady_clock::now();
        if (!idle_since) idle_since = now;
        if (!detail::spinning_pays() || now - *idle_since >= detail::look_budget()) {
          std::lock_guard lock(self->mu_);
          if (self->waiting_.empty()) {
            detail::note_look(false, now - *idle_since);
            self->running_ = false;
            self->room_.notify_all();
            guard.finished();
            co_return;
          }
        }
      } else {
        if (idle_since) detail::note_look(true, std::chrono::steady_clock::now() - *idle_since);
        idle_since.reset();
        std::lock_guard lock(self->mu_);
        sending.swap(self->waiting_);
        self->has_work_.store(false, std::memory_order_relaxed);
        if (self->writer_waits_) self->room_.notify_one();
      }
      if (sending.empty()) {
        co_await boost::asio::post(ex, boost::asio::use_awaitable);
        continue;
      }
      for (auto& next = self->next_; next < sending.size(); ++next) {
        util::Result<size_t> r = std::unexpected(util::Error::other("unknown exception"));
        try {
          r = co_await self->ch_->send(std::move(sending[next]));
        } catch (const std::exception& x) {
          r = std::unexpected(util::Error::other(x.what()));
        } catch (...) {
        }
        if (!r) {
          // The message that failed and those behind it are counted.
          guard.finished();
          self->fail(std::move(r.error()));
          co_return;
        }
      }
      sending.clear();
      self->next_ = 0;
    }
  }

  std::shared_ptr<DataChannelPort> ch_;
  QueueSender<Datagram> lost_;
  std::mutex mu_;
  // Wakes the writer waiting for room, or for the task's end (`settle`).
  std::condition_variable room_;
  std::vector<util::Bytes> waiting_;
  // The batch the task is sending and the index of the message in hand: the task's own, read by
  // `fail` only when the task cannot run.
  std::vector<util::Bytes> sending_;
  size_t next_ = 0;
  bool running_ = false;
  bool writer_waits_ = false;
  // The channel's close is watched (on the runtime only).
  bool watching_close_ = false;
  std::optional<util::Error> failed_;
  // Read without the lock: whether `waiting_` holds messages, whether `failed_` is set.
  std::atomic<bool> has_work_{false};
  std::atomic<bool> has_failed_{false};
};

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
// How long the ending writer waits for the runtime to send, or give up, what it handed over.
constexpr std::chrono::seconds kPipeSettleLimit{1};

}  // namespace

util::Result<void> close_and_wait(const std::shared_ptr<DataChannelPort>& ch) {
  return wait_for(boost::asio::co_spawn(ch->executor(), close_on(ch), boost::asio::use_future));
}

void udp_to_wrtc_sq(UdpReaderContext ctx) {
  pin_to_entry(ctx.pinned_cores, 2);
  auto& log = workers_log();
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
      std::expected<size_t, std::error_code> n;
      if (detail::spin_until([&] {
            n = ctx.socket->recv_many(bufs, lens, false);
            return n || !is_timeout(n.error());
          }))
        return n;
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
          ctx.wrtc_sq_tx.add_dropped(1);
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
  auto& log = workers_log();
  log->info("Spawned the thread: WRTC SQ (read) => DataChannel (write)");
  // Each send runs on the channel's own runtime; this thread waits for it there.
  log->info("WRTC SQ -> WRTC");
  // What waits on the queue goes to the runtime as one batch, without waiting for its sends: the
  // runtime sends in order while this thread takes the next datagrams. A failed send is seen at
  // the next batch or the next time-out of the queue. What is not sent is counted in the queue's
  // drops: by the pipe once a send failed, by the queue for what waits there when this thread
  // (its only receiver) ends.
  std::vector<util::Bytes> batch;
  batch.reserve(kWriterBatch);
  auto pipe = std::make_shared<SendPipe>(ctx.target, ctx.wrtc_sq_rx.sender());
  while (true) {
    const size_t got = ctx.wrtc_sq_rx.drain(kWriterBatch, ctx.recv_timeout, [&](std::span<const std::span<const uint8_t>> ds) {
      for (auto d : ds) batch.push_back(util::Bytes::copy_from(d));
    });
    if (got > 0) (void)pipe->push(batch);
    if (auto failed = pipe->failure()) {
      log->info("DataConnection {}: unable to send: {}.", ctx.own_channel->label(), failed->debug());
      log->info("Breaking the loop due to previous error: OtherSocket (read) => DataChannel (write)");
      break;
    }
    if (ctx.stop_rx.poll()) break;
    if (got == 0 && ctx.wrtc_sq_rx.ended()) break;  // closed at the session's end, all taken
  }
  // The counts are whole when this thread is: what the runtime still holds is sent or given up.
  pipe->settle(kPipeSettleLimit);
  log->info("[WRTC SQ -> WRTC] Exiting thread (gracefully)...");
}

void udp_sq_to_udp(UdpSenderContext ctx) {
  auto& log = workers_log();
  log->info("UDP SQ -> UDP started.");
  pin_to_entry(ctx.pinned_cores, 3);
  const uint64_t limit = ctx.timeout_count_max.value_or(kDefaultTimeoutCountMax);
  uint64_t misses = 0;
  while (true) {
    const size_t got = ctx.udp_sq_rx.drain(kUdpSenderBatch, ctx.recv_timeout, [&](std::span<const std::span<const uint8_t>> ds) {
      // The batch goes in as few calls as the socket allows; a datagram it refuses is handled
      // alone (given up and counted in the queue's drops), and the rest follows.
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
          ctx.udp_sq_rx.add_dropped(1);
          continue;
        }
        if (is_transient_recv_error(sent.error())) {
          // The error of an earlier datagram (the local service is away for a moment) is
          // reported on this send; the datagram is dropped and the session goes on.
          log->warn("Send to the local service failed, going on: {}", sent.error().message());
          ctx.udp_sq_rx.add_dropped(1);
          continue;
        }
        log->warn("OtherSocket: Unable to write data.");
        ctx.udp_sq_rx.add_dropped(1);
        ctx.stop_tx.offer(StopSignal{});
        ctx.done_tx.offer();
        (void)close_and_wait(ctx.own_channel);
      }
    });
    if (got > 0) {
      misses = 0;
      continue;
    }
    if (ctx.udp_sq_rx.ended()) break;  // closed at the session's end, all taken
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

void finish_forwarding(const QueueMonitorContext& queues, std::span<const JoinHandle> workers, std::chrono::nanoseconds limit) {
  queues.wrtc_sq.close();
  queues.udp_sq.close();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline &&
         !std::all_of(workers.begin(), workers.end(), [](const JoinHandle& h) { return h.is_finished(); })) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Whatever a worker did not take in time (or no worker was there to take) is lost with the process.
  queues.wrtc_sq.drop_waiting();
  queues.udp_sq.drop_waiting();
  auto& log = workers_log();
  for (const auto& line : queue_monitor_report(queues)) log->info("{}", line);
}

void queue_monitor(QueueMonitorContext ctx) {
  auto& log = workers_log();
  while (true) {
    if (log->should_log(spdlog::level::info)) {
      for (const auto& line : queue_monitor_report(ctx)) log->info("{}", line);
    }
    std::this_thread::sleep_for(ctx.period);
  }
}

void watchdog_loop(std::chrono::nanoseconds period, WallClock clock) {
  auto& log = workers_log();
  while (true) {
    check_wall_clock(clock);
    for (const auto& line : ThreadRegistry::instance().report()) log->info("{}", line);
    std::this_thread::sleep_for(period);
  }
}

void handle_data_channel_message(const QueueSender<Datagram>& udp_sq, const DataChannelMessage& msg) {
  udp_sq.offer_bytes(msg.data);
}

}  // namespace ferrylink
