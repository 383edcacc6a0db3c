// The virtual UDP connection.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "util/src/conn.hpp"
#include "util/src/sync/channel.hpp"
#include "util/src/sync/notify.hpp"
#include "util/src/vnet/chunk.hpp"

namespace util::vnet {

// How a connection reaches its network. Called with the network's internal mutex held.
class ConnObserver {
 public:
  virtual ~ConnObserver() = default;
  // Hands a chunk to the network, in the call.
  virtual Result<void> write(std::unique_ptr<Chunk> chunk) = 0;
  // Forgets a closed connection's address.
  virtual awaitable<void> on_closed(SocketAddr addr) = 0;
  // The source address for a datagram from `local_ip` to `dest_ip`, if one can be chosen.
  virtual std::optional<IpAddr> determine_source_ip(IpAddr local_ip, IpAddr dest_ip) = 0;
};

// A UDP connection of the virtual network. Datagrams arrive as chunks on a queue of 1,024; the
// network drops a chunk when the queue is full. `close` lets the queued chunks still be read,
// then receives fail; it does not stop sending. With a sink added, the queued chunks go
// to the sink instead, from one handler posted on the executor per batch (never inside the
// sender's call), followed by one `flush`, as a socket's driver hands them over.
// A send hands its chunk to the network in the call; it waits (`try_send_to` gives none, and
// `writable` completes once it may go) only while another task holds the network's mutex.
class UDPConn final : public Conn, public std::enable_shared_from_this<UDPConn> {
 public:
  static constexpr size_t kMaxReadQueueSize = 1024;

  UDPConn(SocketAddr local, std::shared_ptr<ConnObserver> observer, std::shared_ptr<sync::Mutex> observer_mutex,
          Executor ex = {});

  awaitable<Result<void>> connect(SocketAddr addr) override;
  awaitable<Result<size_t>> recv(std::span<uint8_t> buf) override;
  awaitable<Result<std::pair<size_t, SocketAddr>>> recv_from(std::span<uint8_t> buf) override;
  std::optional<Result<size_t>> try_send(std::span<const uint8_t> data) override;
  std::optional<Result<size_t>> try_send_to(std::span<const uint8_t> data, SocketAddr target) override;
  // Completes once the network's mutex is free; never fails (a closed connection still sends).
  awaitable<Result<void>> writable() override;
  Result<SocketAddr> local_addr() const override { return local_; }
  std::optional<SocketAddr> remote_addr() const override { return remote_; }
  awaitable<Result<void>> close() override;
  // With several sinks, the earliest added that is still there gets the datagrams. False without
  // an executor to hand them over from.
  bool add_sink(PacketSink* sink) override;
  void remove_sink(PacketSink* sink) override;

  // Offers an inbound chunk without waiting: false when the queue is full or closed (the chunk
  // is dropped).
  bool deliver(std::unique_ptr<Chunk> chunk);
  const SocketAddr& local() const { return local_; }
  bool is_closed() const { return closed_; }

 private:
  SocketAddr local_;
  std::optional<SocketAddr> remote_;
  std::optional<sync::Sender<std::unique_ptr<Chunk>>> inbound_tx_;  // emptied by close
  sync::Receiver<std::unique_ptr<Chunk>> inbound_rx_;
  sync::Mutex rx_mutex_;  // one receive at a time
  bool closed_ = false;
  std::shared_ptr<ConnObserver> observer_;
  std::shared_ptr<sync::Mutex> observer_mutex_;
  Executor ex_;
  std::vector<PacketSink*> sinks_;
  bool drain_posted_ = false;

  void schedule_drain();
  void drain();
};

}  // namespace util::vnet
