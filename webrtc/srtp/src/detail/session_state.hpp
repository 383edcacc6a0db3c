// What a session shares with its streams, and the sink the connection below hands each datagram
// to. Everything runs on the runtime thread; nothing here is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "srtp/src/context/context.hpp"
#include "srtp/src/session/stream.hpp"
#include "util/src/conn.hpp"
#include "util/src/sync/channel.hpp"

namespace srtp::detail {

struct SessionState final : util::PacketSink, std::enable_shared_from_this<SessionState> {
  std::shared_ptr<util::Conn> conn;
  util::Executor executor;
  bool is_rtp = true;
  Context local;
  Context remote;
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams;
  util::sync::Sender<std::shared_ptr<Stream>> new_streams_tx;
  util::sync::Receiver<std::shared_ptr<Stream>> new_streams_rx;
  // What the streams' queues hold together (see Session::kRtpQueueLimit).
  std::shared_ptr<QueueBudget> budget = std::make_shared<QueueBudget>();
  bool bound = false;  // the sink of `conn`
  bool ended = false;
  // The unprotected packet of the datagram being handled, reused.
  std::vector<uint8_t> plain;
  // Output buffers of writes in flight, kept for the next ones.
  std::vector<std::vector<uint8_t>> spare;

  SessionState(Context l, Context r) : local(std::move(l)), remote(std::move(r)) {}
  ~SessionState() override;

  std::shared_ptr<Stream> make_stream(uint32_t ssrc);
  void forget(uint32_t ssrc, const Stream* stream);
  std::vector<uint8_t> take_spare();
  void give_back(std::vector<uint8_t> v);

  // The connection's sink: one datagram, unprotected and queued on its streams in the call.
  void on_packet(util::Instant now, std::span<uint8_t> datagram, util::PacketAddrs addrs) override;
  // The connection below has ended: so do the streams.
  void on_close() override;
  // One datagram: unprotect, find its streams, queue it.
  Status incoming(std::span<const uint8_t> datagram);
  // Unbinds from the connection and closes every stream; announced streams can still be taken.
  void end();
};

}  // namespace srtp::detail
