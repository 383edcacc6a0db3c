// The first-byte demultiplexer (not the ICE UDP multiplexer below it): each datagram of the ICE
// connection goes to the first endpoint whose match function accepts its first bytes (DTLS,
// SRTP, SRTCP; RFC 7983). Each endpoint is a
// connection of its own for the layer above; sends go straight down. Bound as the connection's
// sink, the demultiplexer routes in the call that received the datagram and hands it to the
// endpoint's own sink, or to the endpoint's queue for a reader of the endpoint.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>

#include "ice/src/util.hpp"
#include "util/src/conn.hpp"
#include "util/src/sink_queue.hpp"
#include "util/src/sync/notify.hpp"

namespace webrtc {

using MatchFunc = std::function<bool(std::span<const uint8_t>)>;

// First byte 20..63.
bool match_dtls(std::span<const uint8_t> b);
// First byte 128..191 and not RTCP (fewer than 4 bytes, or second byte outside 192..223).
bool match_srtp(std::span<const uint8_t> b);
// At least 4 bytes, first byte 128..191, second byte 192..223.
bool match_srtcp(std::span<const uint8_t> b);

// Bytes an endpoint queues (each datagram counts its length plus 2) before it drops.
inline constexpr size_t kEndpointBufferBytes = 1'000'000;

class Demux;

class Endpoint final : public util::Conn {
 public:
  Endpoint(util::Executor ex, size_t id, MatchFunc match, std::shared_ptr<util::Conn> next_conn);

  size_t id() const { return id_; }
  bool matches(std::span<const uint8_t> b) const { return match_(b); }
  util::Buffer& buffer() { return queue_.buffer(); }

  util::awaitable<util::Result<void>> connect(util::SocketAddr addr) override;
  util::awaitable<util::Result<size_t>> recv(std::span<uint8_t> buf) override;
  util::awaitable<util::Result<std::pair<size_t, util::SocketAddr>>> recv_from(std::span<uint8_t> buf) override;
  util::awaitable<util::Result<size_t>> send_to(std::span<const uint8_t> data, util::SocketAddr target) override;
  // Straight down, without waiting; none when the connection below cannot take it now.
  std::optional<util::Result<size_t>> try_send(std::span<const uint8_t> data) override {
    return next_conn_->try_send(data);
  }
  util::awaitable<util::Result<void>> writable() override;
  // Binds the layer above: its datagrams go to `upper` in the call that demultiplexed them
  // (null unbinds); without a sink they queue for `recv` (bounded, dropped when full). What
  // queued before the binding goes to `upper` first, in order, from a handler of its own; so
  // does the end (`on_close`) when the demultiplexer has ended already.
  bool set_sink(util::PacketSink* upper) override;
  util::Result<util::SocketAddr> local_addr() const override;
  std::optional<util::SocketAddr> remote_addr() const override;
  // Closes the connection under the demultiplexer (the endpoint's own queue stays open).
  util::awaitable<util::Result<void>> close() override;

 private:
  friend class Demux;
  // The demultiplexer hands datagrams to the sink in the call (not while a hand-over is due).
  bool direct() const { return queue_.direct(); }

  size_t id_;
  MatchFunc match_;
  std::shared_ptr<util::Conn> next_conn_;
  util::SinkQueue queue_;  // the sink, and the queue without one (ended with the demultiplexer)
};

// What the demultiplexer dropped, by reason.
struct DemuxStats {
  uint64_t delivered = 0;
  uint64_t no_endpoint = 0;   // no endpoint matched (or an empty datagram)
  uint64_t buffer_full = 0;   // the endpoint's queue was full
  uint64_t oversize = 0;      // larger than a queue can hold
};

class Demux final : public util::PacketSink {
 public:
  // Binds the demultiplexer as `conn`'s sink. It ends when it is closed, when the connection
  // ends, or when an endpoint's queue has been closed.
  static std::shared_ptr<Demux> create(const util::Executor& ex, std::shared_ptr<util::Conn> conn);
  ~Demux();

  // A new endpoint for the datagrams `match` accepts; identifiers count from 0. Made after the
  // end, it is ended (its reader fails, a sink it binds hears of the end).
  std::shared_ptr<Endpoint> new_endpoint(MatchFunc match);
  // Unbinds from the connection (which stays open); the endpoints end.
  void close();

  // The connection's sink: one datagram, demultiplexed in the call.
  void on_packet(util::Instant now, std::span<uint8_t> datagram, util::PacketAddrs addrs) override;
  // After a batch of datagrams: the endpoints' sinks emit what the batch made due.
  void flush(util::Instant now) override;
  void on_close() override;

  const DemuxStats& stats() const { return stats_; }
  const std::shared_ptr<util::Conn>& next_conn() const { return next_conn_; }

 private:
  Demux(util::Executor ex, std::shared_ptr<util::Conn> conn) : ex_(std::move(ex)), next_conn_(std::move(conn)) {}
  Endpoint* find(std::span<const uint8_t> datagram);
  // Counts a datagram that matched no endpoint and logs it, a few lines a second at most (a
  // peer can send any number of them).
  void no_endpoint(util::Instant now, std::span<const uint8_t> datagram);
  // Counts a refused write into an endpoint's queue; false when the queue is closed (the end).
  bool refused(const util::Error& e, size_t size);
  // No datagram follows: endpoints' sinks hear of it, their queues close.
  void end();
  // One endpoint's part of the end: its sink hears of it (at once, or when it binds), its queue
  // closes.
  void end_endpoint(Endpoint& e);

  util::Executor ex_;
  std::shared_ptr<util::Conn> next_conn_;
  size_t next_id_ = 0;
  std::map<size_t, std::shared_ptr<Endpoint>> endpoints_;
  DemuxStats stats_;
  ice::LogLimiter no_endpoint_log_;
  bool ended_ = false;
  bool bound_ = false;  // the demultiplexer is the connection's sink
};

}  // namespace webrtc
