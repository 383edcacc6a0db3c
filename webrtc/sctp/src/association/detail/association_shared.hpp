// What an association shares with its streams.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sctp/src/queue/pending_queue.hpp"
#include "sctp/src/stream/stream.hpp"
#include "util/src/clock.hpp"
#include "util/src/sync/notify.hpp"

namespace sctp::detail {

// What an association shares with its streams: its state, limits, pending queue and the
// write loop's wake-up. Streams never reach the association's record itself.
struct AssociationShared {
  std::string name;
  AssociationState state = AssociationState::Closed;
  uint32_t max_message_size = 65536;
  uint32_t max_payload_size = 1200;
  std::shared_ptr<util::Clock> clock;
  PendingQueue pending_queue;
  util::sync::Notify write_wake;
  // What every stream's reassembly queue holds (the receive window's use): the user-data bytes,
  // and the memory keeping them costs (their records and the datagrams they keep alive).
  size_t reassembly_bytes = 0;
  size_t reassembly_held = 0;
  // Called after a reader freed reassembly space, so the association can advertise it.
  std::function<void()> on_receive_space_freed;
  // Why the association ended, when it ended by a failure.
  std::optional<Error> close_error;

  // Set while the association is driven by the connection below (bound as its sink): output is
  // then flushed by the association itself instead of by the write loop.
  std::function<void()> request_flush;

  // Moves the window's use by the change of one reassembly queue, `before` its push, read or
  // forgetting and now.
  struct QueueUse {
    size_t bytes = 0;
    size_t held = 0;
    explicit QueueUse(const ReassemblyQueue& q) : bytes(q.n_bytes()), held(q.held_bytes()) {}
  };
  void track_reassembly(QueueUse before, const ReassemblyQueue& now) {
    auto move = [](size_t& total, size_t was, size_t is) {
      total = is >= was ? total + (is - was) : total - std::min(total, was - is);
    };
    move(reassembly_bytes, before.bytes, now.n_bytes());
    move(reassembly_held, before.held, now.held_bytes());
  }

  void awake_write_loop() {
    if (request_flush) {
      request_flush();
    } else {
      write_wake.notify_one();
    }
  }
};

}  // namespace sctp::detail
