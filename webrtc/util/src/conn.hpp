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
  // Sends without waiting, when the implementation can do so right now: the result is what
  // `send` would have given. None means "not now" (a full socket buffer, a relay or a route not
  // ready yet): nothing was sent; the caller keeps the datagram and tries again once `writable`
  // completes. This is how every layer hands its output down.
  virtual std::optional<Result<size_t>> try_send(std::span<const uint8_t> data) { return std::nullopt; }
  virtual std::optional<Result<size_t>> try_send_to(std::span<const uint8_t> data, SocketAddr target) {
    return std::nullopt;
  }
  // Completes once `try_send` may take a datagram again: at once when it may now, else when the
  // connection has room (a socket's buffer, a link's capacity, a relay's permission); it may
  // complete and `try_send` still give none, so the caller loops. Fails once the connection is
  // closed or cannot tell (the default: an implementation whose `try_send` never waits).
  virtual awaitable<Result<void>> writable();
  // One datagram, waiting while the connection cannot take it: `try_send`, then `writable`
  // whenever it gives none. For a user at the top of the stack (a test, an application writing
  // a connection directly); the layers inside the stack use `try_send` and `writable`. An edge
  // whose sends are awaited anyway (a socket's, a relay's control path) overrides them.
  virtual awaitable<Result<size_t>> send(std::span<const uint8_t> data);
  virtual awaitable<Result<size_t>> send_to(std::span<const uint8_t> data, SocketAddr target);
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
