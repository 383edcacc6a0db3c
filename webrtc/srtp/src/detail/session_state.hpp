// What a session shares with its read task and its streams. Everything runs on the runtime
// thread; nothing here is locked.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "srtp/src/context/context.hpp"
#include "srtp/src/session/stream.hpp"
#include "util/src/conn.hpp"
#include "util/src/sync/channel.hpp"
#include "util/src/sync/notify.hpp"

namespace srtp::detail {

struct SessionState {
  std::shared_ptr<util::Conn> conn;
  bool is_rtp = true;
  Context local;
  Context remote;
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams;
  util::sync::Sender<std::shared_ptr<Stream>> new_streams_tx;
  util::sync::Receiver<std::shared_ptr<Stream>> new_streams_rx;
  util::sync::CancellationToken stop;
  // What the streams' queues hold together (see Session::kRtpQueueLimit).
  std::shared_ptr<QueueBudget> budget = std::make_shared<QueueBudget>();
  bool ended = false;
  // Output buffers of writes in flight, kept for the next ones.
  std::vector<std::vector<uint8_t>> spare;

  SessionState(Context l, Context r) : local(std::move(l)), remote(std::move(r)) {}

  std::shared_ptr<Stream> make_stream(uint32_t ssrc, const std::shared_ptr<SessionState>& self);
  void forget(uint32_t ssrc, const Stream* stream);
  std::vector<uint8_t> take_spare();
  void give_back(std::vector<uint8_t> v);

  static util::awaitable<void> read_loop(std::shared_ptr<SessionState> self);
  // One datagram: unprotect, find its streams, queue it. Never raced against anything.
  util::awaitable<Status> incoming(std::span<const uint8_t> datagram, std::vector<uint8_t>& plain,
                                   const std::shared_ptr<SessionState>& self);
  util::awaitable<void> end_streams();
};

}  // namespace srtp::detail
