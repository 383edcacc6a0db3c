// What a connection keeps for the one layer above it when that layer may bind after datagrams
// came (the agent connection, a demultiplexer endpoint): while a sink is bound, each datagram goes
// to it in the call that received it; without one, datagrams queue (bounded) for a reader's
// `recv`. A sink bound while datagrams wait is handed them first, in order, from a handler posted
// on the executor (never inside the binding call); datagrams arriving before that handler has run
// queue behind them. The end of the input reaches a sink bound later the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "util/src/buffer.hpp"
#include "util/src/packet_sink.hpp"

namespace util {

class SinkQueue {
 public:
  // `byte_limit` bounds the queue (0: no bound); `clock` gives the time handed-over datagrams
  // carry.
  SinkQueue(Executor ex, size_t byte_limit, std::shared_ptr<Clock> clock = system_clock());
  SinkQueue(const SinkQueue&) = delete;
  SinkQueue& operator=(const SinkQueue&) = delete;

  // Binds the layer above (null unbinds); what queued before goes to it first, from a posted
  // handler, followed by the end when the input has ended. A sink bound while that handler
  // runs (from the sink's own handler) gets the rest from it: each binding hears of the end
  // once, after the datagrams handed to it.
  void bind(PacketSink* upper);
  PacketSink* sink() const { return sink_; }
  // A datagram may go to the sink in the call that received it: one is bound and nothing
  // queued waits to be handed over first. Otherwise it goes into `buffer()`.
  bool direct() const { return sink_ && !handing_over_; }
  // The queue: written while `direct()` is false, read by `recv` or handed over.
  Buffer& buffer() { return buffer_; }

  // After a batch of datagrams: a sink they went to directly emits what the batch made due.
  void flush(Instant now) {
    if (direct()) sink_->flush(now);
  }
  // No datagram follows: a sink bound now hears of it at once (or after the hand-over due), one
  // bound later when it binds. Closing the queue is the owner's.
  void end();
  // Bytes of the datagrams handed over from the queue to a sink.
  uint64_t handed_over_bytes() const { return handed_over_bytes_; }

 private:
  void hand_over();

  Executor ex_;
  std::shared_ptr<Clock> clock_;
  Buffer buffer_;
  PacketSink* sink_ = nullptr;
  bool handing_over_ = false;  // a hand-over is posted: datagrams queue behind it
  bool ended_ = false;
  uint64_t handed_over_bytes_ = 0;
  // The posted hand-over finds the queue through this; it runs only while the queue lives.
  std::shared_ptr<SinkQueue*> self_ = std::make_shared<SinkQueue*>(this);
};

}  // namespace util
