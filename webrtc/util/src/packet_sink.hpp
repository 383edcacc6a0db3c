// A layer driven synchronously by the layer below it: the lower layer hands each datagram up in
// one call, on the runtime thread, instead of the upper layer reading it through `Conn::recv`.
#pragma once

#include <cstdint>
#include <span>

#include "util/src/clock.hpp"
#include "util/src/runtime.hpp"

namespace util {

// The addresses of one datagram, each as far as the layer handing it up has it (null when it
// does not): `from` is its sender, given by every connection that has one (a socket, a relay, a
// test link); `to` is the local address it came to, given only by a socket bound to the
// unspecified address. A layer that routes datagrams on (the demultiplexer) passes on what it
// got; one that makes new ones (DTLS's records) gives none. Both point into the caller's
// state: valid only during the call.
struct PacketAddrs {
  const SocketAddr* from = nullptr;
  const IpAddr* to = nullptr;
};

class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // One datagram. The sink may rewrite `bytes` in place; they are valid only during the call.
  virtual void on_packet(Instant now, std::span<uint8_t> bytes, PacketAddrs addrs) = 0;
  // After a batch of datagrams: emits what the batch made due (through the lower layer's
  // `try_send`).
  virtual void flush(Instant now) {}
  // The lower layer has closed: no datagram follows.
  virtual void on_close() {}
};

}  // namespace util
