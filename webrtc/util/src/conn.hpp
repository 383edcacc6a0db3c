// The datagram connection interface through which each layer talks to the layer below it.
#pragma once

#include <any>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "util/src/error.hpp"
#include "util/src/packet_sink.hpp"
#include "util/src/runtime.hpp"

namespace util {

// A shared datagram connection. Held through std::shared_ptr by every layer that uses it; all
// operations run on the runtime thread. One recv delivers at most one datagram; one send sends
// its bytes as one datagram. The caller's buffers must stay valid until the operation completes.
// An operation that means nothing for an implementation fails with a "Not applicable" error.
class Conn {
 public:
  virtual ~Conn() = default;

  virtual awaitable<Result<void>> connect(SocketAddr addr) = 0;
  virtual awaitable<Result<size_t>> recv(std::span<uint8_t> buf) = 0;
  virtual awaitable<Result<std::pair<size_t, SocketAddr>>> recv_from(std::span<uint8_t> buf) = 0;
  virtual awaitable<Result<size_t>> send(std::span<const uint8_t> data) = 0;
  virtual awaitable<Result<size_t>> send_to(std::span<const uint8_t> data, SocketAddr target) = 0;
  // Sends without waiting, when the implementation can do so right now: the result is what
  // `send` would have given. None means "not now" (the implementation cannot send without
  // waiting, or the send would block): nothing was sent, and the caller awaits `send`.
  virtual std::optional<Result<size_t>> try_send(std::span<const uint8_t> data) { return std::nullopt; }
  virtual std::optional<Result<size_t>> try_send_to(std::span<const uint8_t> data, SocketAddr target) {
    return std::nullopt;
  }
  // Binds the layer above as a sink: from now on each received datagram is handed to
  // `upper->on_packet` in the call that received it, and `recv` no longer sees it. False when
  // the implementation cannot (the caller keeps reading with `recv`). Null unbinds.
  virtual bool set_sink(PacketSink* upper) { return false; }
  // Adds a sink that gets every received datagram with its sender (`recv_from` then no longer
  // sees them). With several, the earliest added that is still there gets them. False when the
  // implementation cannot (the caller keeps reading with `recv_from`).
  virtual bool add_sink(PacketSink* sink) { return false; }
  virtual void remove_sink(PacketSink* sink) {}
  virtual Result<SocketAddr> local_addr() const = 0;
  virtual std::optional<SocketAddr> remote_addr() const = 0;
  virtual awaitable<Result<void>> close() = 0;
  // The object itself, for a holder that needs the concrete type back:
  // `dynamic_cast<HostUdpConn*>(conn.as_any())`.
  virtual Conn* as_any() { return this; }
};

}  // namespace util
