#include <algorithm>
#include <deque>
#include <optional>
#include <random>
#include <vector>

#include "util/src/runtime.hpp"
#include "util/src/sync/notify.hpp"
#include "util/testkit/core/pipe.hpp"

namespace testkit {

namespace asio = boost::asio;
using util::awaitable;

namespace {

struct Queue {
  std::deque<std::vector<uint8_t>> items;
  util::sync::Notify notify;
  bool closed = false;         // the sending end closed
  bool reader_closed = false;  // the receiving end closed
  // With a sink bound on the receiving end, queued datagrams are handed to it from one posted
  // handler per batch (as a socket's readiness callback would), never inside the sender's call.
  util::Executor executor;
  std::shared_ptr<util::Clock> clock;
  util::SocketAddr from;  // the sending end's address, told to the sinks
  util::PacketSink* sink = nullptr;     // bound with set_sink: gets the datagrams and the close
  std::vector<util::PacketSink*> sinks;  // added: the first gets the datagrams while none is bound
  bool drain_posted = false;
  bool close_told = false;
  // Datagrams sent and not yet taken by the receiving end (on their way or queued), and the
  // senders waiting for room under the sending end's capacity.
  size_t held = 0;
  util::sync::Notify room;

  bool ended() const { return closed || reader_closed; }
  util::PacketSink* receiver() const { return sink ? sink : sinks.empty() ? nullptr : sinks.front(); }
  void taken() {
    if (held > 0) --held;
    room.notify_waiters();
  }
};

// Hands every queued datagram to the queue's sink, in order, then tells it of the end of the
// link once nothing more can come.
void drain(const std::shared_ptr<Queue>& q) {
  q->drain_posted = false;
  // One batch, one time: as a socket's readiness callback reads its datagrams.
  const auto now = q->clock->now();
  std::vector<uint8_t> item;
  while (q->receiver() && !q->items.empty() && !q->close_told) {
    item = std::move(q->items.front());
    q->items.pop_front();
    q->taken();
    q->receiver()->on_packet(now, item, util::PacketAddrs{&q->from});
  }
  auto* receiver = q->receiver();
  if (!receiver) return;
  receiver->flush(now);
  if (q->sink && q->ended() && q->items.empty() && !q->close_told) {
    q->close_told = true;
    q->sink->on_close();
  }
}

void schedule_drain(const std::shared_ptr<Queue>& q) {
  if (!q->receiver() || q->drain_posted) return;
  if (q->items.empty() && !(q->sink && q->ended() && !q->close_told)) return;
  q->drain_posted = true;
  asio::post(q->executor, [q] { drain(q); });
}

class PipeEnd final : public util::Conn, public std::enable_shared_from_this<PipeEnd> {
 public:
  PipeEnd(std::shared_ptr<util::Clock> clock, std::shared_ptr<Queue> in, std::shared_ptr<Queue> out,
          LinkProfile profile, util::SocketAddr local, util::SocketAddr remote)
      : clock_(std::move(clock)),
        in_(std::move(in)),
        out_(std::move(out)),
        profile_(std::move(profile)),
        rng_(profile_.seed),
        jitter_rng_(profile_.seed ^ 0x9E3779B97F4A7C15ull),
        local_(local),
        remote_(remote) {}

  awaitable<util::Result<void>> connect(util::SocketAddr) override { co_return util::Result<void>{}; }

  bool set_sink(util::PacketSink* upper) override {
    in_->sink = upper;
    schedule_drain(in_);
    return true;
  }
  bool add_sink(util::PacketSink* sink) override {
    in_->sinks.push_back(sink);
    schedule_drain(in_);
    return true;
  }
  void remove_sink(util::PacketSink* sink) override { std::erase(in_->sinks, sink); }

  awaitable<util::Result<size_t>> recv(std::span<uint8_t> buf) override {
    while (in_->items.empty()) {
      if (in_->closed || closed_) co_return std::unexpected(util::Error(util::Error::Kind::ErrUseClosedNetworkConn));
      co_await in_->notify.notified();
    }
    auto item = std::move(in_->items.front());
    in_->items.pop_front();
    in_->taken();
    size_t n = std::min(item.size(), buf.size());
    std::copy_n(item.begin(), n, buf.begin());
    co_return n;
  }

  awaitable<util::Result<std::pair<size_t, util::SocketAddr>>> recv_from(std::span<uint8_t> buf) override {
    auto r = co_await recv(buf);
    if (!r) co_return std::unexpected(r.error());
    co_return std::pair{*r, remote_};
  }

  // The datagram is queued (or its delay started) at once, unless the direction is at its
  // capacity: then none, and `writable` waits for the receiving end to take some.
  std::optional<util::Result<size_t>> try_send(std::span<const uint8_t> data) override {
    if (full() && !closed_ && !out_->ended()) return std::nullopt;
    return send_now(data);
  }
  std::optional<util::Result<size_t>> try_send_to(std::span<const uint8_t> data, util::SocketAddr) override {
    return try_send(data);
  }
  awaitable<util::Result<void>> writable() override {
    auto self = shared_from_this();
    while (full() && !closed_ && !out_->ended()) co_await out_->room.notified();
    if (closed_ || out_->ended()) co_return std::unexpected(util::Error(util::Error::Kind::ErrUseClosedNetworkConn));
    co_return util::Result<void>{};
  }
  util::Result<util::SocketAddr> local_addr() const override { return local_; }
  std::optional<util::SocketAddr> remote_addr() const override { return remote_; }
  awaitable<util::Result<void>> close() override {
    closed_ = true;
    in_->reader_closed = true;
    schedule_drain(in_);
    out_->closed = true;
    schedule_drain(out_);
    out_->notify.notify_waiters();
    out_->notify.notify_one();
    out_->room.notify_waiters();
    in_->room.notify_waiters();
    in_->notify.notify_waiters();
    in_->notify.notify_one();
    co_return util::Result<void>{};
  }

 private:
  bool full() const { return profile_.capacity != 0 && out_->held >= profile_.capacity; }

  util::Result<size_t> send_now(std::span<const uint8_t> data) {
    if (closed_ || out_->closed) return std::unexpected(util::Error(util::Error::Kind::ErrUseClosedNetworkConn));
    std::vector<uint8_t> item(data.begin(), data.end());
    if (profile_.filter && !profile_.filter(item)) return data.size();
    // A clean link draws nothing (a seeded impaired link draws as it always has).
    if (profile_.loss == 0 && profile_.duplicate == 0 && profile_.reorder == 0) {
      deliver(std::move(item), false);
      return data.size();
    }
    std::uniform_real_distribution<double> u(0, 1);
    if (u(rng_) < profile_.loss) return data.size();
    int copies = u(rng_) < profile_.duplicate ? 2 : 1;
    bool hold = u(rng_) < profile_.reorder;
    for (int i = 0; i < copies; ++i) deliver(item, hold && i == 0);
    return data.size();
  }

  void deliver(std::vector<uint8_t> item, bool hold) {
    if (hold) {
      held_ = std::move(item);
      return;
    }
    ++out_->held;
    auto push = [q = out_](std::vector<uint8_t> v) {
      if (q->closed) {
        q->taken();
        return;
      }
      q->items.push_back(std::move(v));
      if (q->receiver()) {
        schedule_drain(q);
      } else {
        q->notify.notify_one();
      }
    };
    if (profile_.delay.count() > 0 || profile_.jitter.count() > 0) {
      auto clock = clock_;
      auto delay = profile_.delay;
      if (profile_.jitter.count() > 0) {
        const auto j = profile_.jitter.count();
        delay += util::Duration(std::uniform_int_distribution<int64_t>(-j, j)(jitter_rng_));
        if (delay.count() < 0) delay = util::Duration(0);
      }
      asio::co_spawn(
          out_->executor, [clock, delay, push, item = std::move(item)]() mutable -> awaitable<void> {
            co_await clock->sleep(delay);
            push(std::move(item));
          },
          asio::detached);
    } else {
      push(std::move(item));
    }
    if (held_) {
      auto h = std::move(*held_);
      held_.reset();
      deliver(std::move(h), false);
    }
  }

  std::shared_ptr<util::Clock> clock_;
  std::shared_ptr<Queue> in_, out_;
  LinkProfile profile_;
  std::mt19937_64 rng_;
  std::mt19937_64 jitter_rng_;
  util::SocketAddr local_, remote_;
  std::optional<std::vector<uint8_t>> held_;
  bool closed_ = false;
};

}  // namespace

PipePair pipe(util::Executor ex, std::shared_ptr<util::Clock> clock, LinkProfile a_to_b, LinkProfile b_to_a) {
  util::SocketAddr addr_a(asio::ip::make_address("10.0.0.1"), 5000);
  util::SocketAddr addr_b(asio::ip::make_address("10.0.0.2"), 5000);
  auto q1 = std::make_shared<Queue>();  // a to b
  auto q2 = std::make_shared<Queue>();  // b to a
  for (auto* q : {q1.get(), q2.get()}) {
    q->executor = ex;
    q->clock = clock;
  }
  q1->from = addr_a;
  q2->from = addr_b;
  auto a = std::make_shared<PipeEnd>(clock, q2, q1, std::move(a_to_b), addr_a, addr_b);
  auto b = std::make_shared<PipeEnd>(clock, q1, q2, std::move(b_to_a), addr_b, addr_a);
  return {a, b};
}

}  // namespace testkit
