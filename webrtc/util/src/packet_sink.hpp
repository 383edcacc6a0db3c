// A layer driven synchronously by the layer below it: the lower layer hands each datagram up in
// one call, on the runtime thread, instead of the upper layer reading it through `Conn::recv`.
#pragma once

#include <cstdint>
#include <span>

#include "util/src/clock.hpp"

namespace util {

class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // One datagram. The sink may rewrite `bytes` in place; they are valid only during the call.
  virtual void on_packet(Instant now, std::span<uint8_t> bytes) = 0;
  // Emits output the sink has pending (through the lower layer's `try_send`).
  virtual void flush(Instant now) {}
  // The lower layer has closed: no datagram follows.
  virtual void on_close() {}
};

}  // namespace util
