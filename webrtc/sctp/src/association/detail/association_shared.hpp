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
// request for a flush. Streams never reach the association's record itself.
struct AssociationShared {
  std::string name;
  AssociationState state = AssociationState::Closed;
  uint32_t max_message_size = 65536;
  uint32_t max_payload_size = 1200;
  std::shared_ptr<util::Clock> clock;
  PendingQueue pending_queue;
  // What every stream's reassembly queue holds (the receive window's use): the user-data bytes,
  // and the memory keeping them costs (their records and the datagrams they keep alive).
  size_t reassembly_bytes = 0;
  size_t reassembly_held = 0;
  // Called after a reader freed reassembly space, so the association can advertise it.
  std::function<void()> on_receive_space_freed;
  // Why the association ended, when it ended by a failure.
  std::optional<Error> close_error;

  // Set while the connection below drives the association (bound as its sink).
  std::function<void()> on_flush_request;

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

  // Output is due: the association flushes it to the connection below (at the end of the packet
  // being handled, or from one posted handler).
  void request_flush() {
    if (on_flush_request) on_flush_request();
  }
};

}  // namespace sctp::detail
