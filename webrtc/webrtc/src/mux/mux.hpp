// The packet multiplexer: one read loop on the ICE connection hands each datagram to the first
// endpoint whose match function accepts its first bytes (DTLS, SRTP, SRTCP; RFC 7983). Each
// endpoint is a connection of its own for the layer above; sends go straight down.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>

#include "util/src/buffer.hpp"
#include "util/src/conn.hpp"
#include "util/src/sync/notify.hpp"

namespace webrtc {

using MatchFunc = std::function<bool(std::span<const uint8_t>)>;

// First byte 20..63.
bool match_dtls(std::span<const uint8_t> b);
// First byte 128..191 and not RTCP (fewer than 4 bytes, or second byte outside 192..223).
bool match_srtp(std::span<const uint8_t> b);
// At least 4 bytes, first byte 128..191, second byte 192..223.
bool match_srtcp(std::span<const uint8_t> b);

// Receive buffer of the read loop: every UDP payload fits, so nothing is ever truncated.
inline constexpr size_t kMuxBufferSize = 65536;
// Bytes an endpoint queues (each datagram counts its length plus 2) before it drops.
inline constexpr size_t kEndpointBufferBytes = 1'000'000;

class Endpoint final : public util::Conn {
 public:
  Endpoint(size_t id, MatchFunc match, std::shared_ptr<util::Conn> next_conn);

  size_t id() const { return id_; }
  bool matches(std::span<const uint8_t> b) const { return match_(b); }
  util::Buffer& buffer() { return buffer_; }

  util::awaitable<util::Result<void>> connect(util::SocketAddr addr) override;
  util::awaitable<util::Result<size_t>> recv(std::span<uint8_t> buf) override;
  util::awaitable<util::Result<std::pair<size_t, util::SocketAddr>>> recv_from(std::span<uint8_t> buf) override;
  util::awaitable<util::Result<size_t>> send(std::span<const uint8_t> data) override;
  util::awaitable<util::Result<size_t>> send_to(std::span<const uint8_t> data, util::SocketAddr target) override;
  // Straight down, without a task, when the connection below takes the datagram at once.
  std::optional<util::Result<size_t>> try_send(std::span<const uint8_t> data) override {
    return next_conn_->try_send(data);
  }
  util::Result<util::SocketAddr> local_addr() const override;
  std::optional<util::SocketAddr> remote_addr() const override;
  // Closes the connection under the multiplexer (the endpoint's own queue stays open).
  util::awaitable<util::Result<void>> close() override;

 private:
  size_t id_;
  MatchFunc match_;
  std::shared_ptr<util::Conn> next_conn_;
  util::Buffer buffer_;
};

// What the read loop dropped, by reason.
struct MuxStats {
  uint64_t delivered = 0;
  uint64_t no_endpoint = 0;   // no endpoint matched (or an empty datagram)
  uint64_t buffer_full = 0;   // the endpoint's queue was full
  uint64_t oversize = 0;      // larger than the receive buffer or than a queue can hold
};

class Mux : public std::enable_shared_from_this<Mux> {
 public:
  // Starts the read loop on `conn`. The loop ends when the mux is closed, when a receive fails
  // for good (the connection is closed), or when an endpoint's queue has been closed.
  static std::shared_ptr<Mux> create(const util::Executor& ex, std::shared_ptr<util::Conn> conn,
                                     size_t buffer_size = kMuxBufferSize);
  ~Mux();

  // A new endpoint for the datagrams `match` accepts; identifiers count from 0.
  std::shared_ptr<Endpoint> new_endpoint(MatchFunc match);
  // Hands one datagram to its endpoint. An error only when the endpoint's queue is closed.
  util::awaitable<util::Result<void>> dispatch(std::span<const uint8_t> datagram);
  // Stops the read loop (the connection below stays open).
  void close() { closed_.cancel(); }

  const MuxStats& stats() const { return stats_; }
  bool loop_ended() const { return loop_ended_; }
  const std::shared_ptr<util::Conn>& next_conn() const { return next_conn_; }

 private:
  Mux(std::shared_ptr<util::Conn> conn, size_t buffer_size)
      : next_conn_(std::move(conn)), buffer_size_(buffer_size) {}
  static util::awaitable<void> read_loop_body(std::weak_ptr<Mux> weak, std::shared_ptr<util::Conn> conn,
                                              size_t buffer_size, util::sync::CancellationToken closed);

  std::shared_ptr<util::Conn> next_conn_;
  size_t buffer_size_;
  size_t next_id_ = 0;
  std::map<size_t, std::shared_ptr<Endpoint>> endpoints_;
  MuxStats stats_;
  util::sync::CancellationToken closed_;
  bool loop_ended_ = false;
};

}  // namespace webrtc
