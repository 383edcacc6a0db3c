/*
 * Implements the virtual UDP connection. Inbound chunks enter through `deliver` onto a bounded
 * channel whose only sender the connection owns. They leave either through `recv_from`, which
 * waits on the channel under `rx_mutex_`, or through `drain`, which is posted on the executor once
 * a sink is added. Sends build a `ChunkUdp` and hand it to the observer under the shared observer
 * mutex, which is tried without waiting; `writable` waits for that mutex instead. `close` drops
 * the sender first and then tells the observer under the same mutex.
 */
#include "util/src/vnet/conn.hpp"

#include <cerrno>
#include <cstring>

#include <boost/asio/post.hpp>

namespace util::vnet {

UDPConn::UDPConn(SocketAddr local, std::shared_ptr<ConnObserver> observer, std::shared_ptr<sync::Mutex> observer_mutex,
                 Executor ex)
    : local_(local), observer_(std::move(observer)), observer_mutex_(std::move(observer_mutex)), ex_(std::move(ex)) {
  // The channel's capacity bounds how many chunks wait; `deliver` refuses beyond it rather than
  // blocking the network's write.
  auto [tx, rx] = sync::channel<std::unique_ptr<Chunk>>(kMaxReadQueueSize);
  inbound_tx_.emplace(std::move(tx));
  inbound_rx_ = std::move(rx);
}

awaitable<Result<void>> UDPConn::connect(SocketAddr addr) {
  remote_ = addr;
  co_return Result<void>{};
}

awaitable<Result<size_t>> UDPConn::recv(std::span<uint8_t> buf) {
  auto r = co_await recv_from(buf);
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return r->first;
}

awaitable<Result<std::pair<size_t, SocketAddr>>> UDPConn::recv_from(std::span<uint8_t> buf) {
  // Keeps the connection alive across the suspensions below, even if the caller drops its last
  // reference while waiting.
  auto self = shared_from_this();
  auto guard = co_await rx_mutex_.lock();
  // Read once, before waiting, so a `connect` during the wait does not change this receive's
  // filter.
  const auto remote = remote_;
  while (true) {
    auto chunk = co_await inbound_rx_.recv();
    // An empty result is taken as the queue's end, reached after `close` reset the sender and the
    // queue emptied.
    if (!chunk) co_return std::unexpected(Error::io(IoKind::ConnectionAborted, "Connection Aborted"));
    const auto source = (*chunk)->source_addr();
    if (remote && source != *remote) continue;  // not from the connected peer
    const auto* udp = dynamic_cast<const ChunkUdp*>(chunk->get());
    // Only a non-UDP chunk needs its `user_data` copied; a `ChunkUdp` payload is referenced in
    // place and `copy` stays empty.
    const std::vector<uint8_t> copy = udp ? std::vector<uint8_t>() : (*chunk)->user_data();
    const std::vector<uint8_t>& data = udp ? udp->payload() : copy;
    // Example: a 1500-byte datagram into a 1200-byte buffer copies 1200 bytes and then returns
    // EMSGSIZE.
    const size_t n = std::min(buf.size(), data.size());
    if (n) std::memcpy(buf.data(), data.data(), n);
    if (data.size() > buf.size()) {
      // The datagram is consumed; its head alone would pass for a whole, different datagram.
      co_return std::unexpected(Error::io(std::error_code(EMSGSIZE, std::system_category())));
    }
    co_return std::pair{n, source};
  }
}

std::optional<Result<size_t>> UDPConn::try_send(std::span<const uint8_t> data) {
  // Without `connect` there is no default target.
  if (!remote_) return std::unexpected(Error(Error::Kind::ErrNoRemAddr));
  return try_send_to(data, *remote_);
}

std::optional<Result<size_t>> UDPConn::try_send_to(std::span<const uint8_t> data, SocketAddr target) {
  // `try_lock` keeps sending from ever suspending; a nullopt tells the caller to await `writable`
  // and retry.
  auto guard = observer_mutex_->try_lock();
  if (!guard) return std::nullopt;  // another task holds it (a name lookup waits holding it)
  const auto source_ip = observer_->determine_source_ip(local_.address(), target.address());
  if (!source_ip) return std::unexpected(Error(Error::Kind::ErrLocAddr));
  auto chunk = std::make_unique<ChunkUdp>(SocketAddr(*source_ip, local_.port()), target);
  chunk->set_user_data(std::vector<uint8_t>(data.begin(), data.end()));
  if (auto r = observer_->write(std::move(chunk)); !r) return std::unexpected(std::move(r.error()));
  // The whole length is reported even when the network later drops the chunk, as a loopback send
  // to a full queue does.
  return data.size();
}

awaitable<Result<void>> UDPConn::writable() {
  auto mutex = observer_mutex_;  // the connection may go while this waits
  auto guard = co_await mutex->lock();
  guard.unlock();  // at once: the holder and the waiters before us are done
  co_return Result<void>{};
}

awaitable<Result<void>> UDPConn::close() {
  auto self = shared_from_this();
  // A second `close` fails without touching the observer again.
  if (closed_) co_return std::unexpected(Error(Error::Kind::ErrAlreadyClosed));
  closed_ = true;
  // The queue closes with its only sending end; what is queued can still be read.
  inbound_tx_.reset();
  // The map entry goes under the network's mutex, after which no loopback write finds this
  // connection.
  auto guard = co_await observer_mutex_->lock();
  co_await observer_->on_closed(local_);
  co_return Result<void>{};
}

bool UDPConn::deliver(std::unique_ptr<Chunk> chunk) {
  if (!inbound_tx_) return false;
  // Refused by the queue (full or closed): false. Otherwise a drain is scheduled; that does
  // nothing while no sink is added.
  if (inbound_tx_->try_send(std::move(chunk)).has_value()) return false;
  schedule_drain();
  return true;
}

bool UDPConn::add_sink(PacketSink* sink) {
  if (!sink || !ex_) return false;
  sinks_.push_back(sink);
  // Chunks queued before the sink came are handed over too.
  schedule_drain();
  return true;
}

void UDPConn::remove_sink(PacketSink* sink) { std::erase(sinks_, sink); }

void UDPConn::schedule_drain() {
  // `drain_posted_` keeps at most one handler outstanding; chunks delivered meanwhile join its
  // batch.
  if (sinks_.empty() || drain_posted_ || inbound_rx_.len() == 0) return;
  drain_posted_ = true;
  // A weak pointer lets the connection be destroyed before the handler runs, which then does
  // nothing.
  asio::post(ex_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->drain();
  });
}

void UDPConn::drain() {
  // Cleared first, so a `deliver` made from inside a sink's callback can post the next batch.
  drain_posted_ = false;
  if (sinks_.empty()) return;
  const auto now = system_clock()->now();
  std::vector<uint8_t> bytes;
  // Re-checked each pass: a sink that removes itself inside `on_packet` stops the batch, and the
  // rest stays queued.
  while (!sinks_.empty()) {
    auto chunk = inbound_rx_.try_recv();
    if (!chunk) break;
    const auto source = (*chunk)->source_addr();
    // Unlike `recv_from`, this reads the current `remote_`, and a foreign chunk is dropped rather
    // than skipped over.
    if (remote_ && source != *remote_) continue;  // not from the connected peer
    const auto* udp = dynamic_cast<const ChunkUdp*>(chunk->get());
    // `bytes` is reused across the batch, so its buffer's capacity carries from one datagram to
    // the next.
    bytes = udp ? udp->payload() : (*chunk)->user_data();
    sinks_.front()->on_packet(now, bytes, PacketAddrs{&source});
  }
  // One flush per batch, after every `on_packet`, and only while a sink remains.
  if (!sinks_.empty()) sinks_.front()->flush(now);
}

}  // namespace util::vnet
