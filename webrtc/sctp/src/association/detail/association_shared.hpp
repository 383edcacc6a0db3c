// What an association shares with its streams.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "sctp/src/queue/pending_queue.hpp"
#include "sctp/src/stream/stream.hpp"
#include "util/src/asan.hpp"
#include "util/src/clock.hpp"
#include "util/src/sync/notify.hpp"

namespace sctp::detail {

// Whether the receive accounting is checked against the streams after every inbound packet
// (a mismatch aborts): in debug builds, in builds with AddressSanitizer (the sanitizer test build,
// whatever its optimisation, with GCC or clang) and in the fuzz build, which defines
// FERRYLINK_CHECK_INVARIANTS. A release build never walks the streams for it.
#if defined(FERRYLINK_CHECK_INVARIANTS) || !defined(NDEBUG) || FL_ASAN
inline constexpr bool kCheckAccounting = true;
#else
inline constexpr bool kCheckAccounting = false;
#endif

// What an association shares with its streams: its state, limits, pending queue and the
// request for a flush. Streams never reach the association's record itself.
struct AssociationShared {
  std::string name;
  AssociationState state = AssociationState::Closed;
  uint32_t max_message_size = 65536;
  uint32_t max_payload_size = 1200;
  std::shared_ptr<util::Clock> clock;
  PendingQueue pending_queue;
  // The uses of stream identifiers numbered so far (Stream::use).
  uint64_t stream_uses = 0;
  // What every live stream of the association holds (the receive window's use): the user-data
  // bytes of their reassembly queues, and the memory keeping them costs (the chunks' records, the
  // datagrams they keep alive, and the streams themselves while they count, Stream::held_cost).
  size_t reassembly_bytes = 0;
  size_t reassembly_held = 0;
  // Called after a reader freed reassembly space, so the association can advertise it.
  std::function<void()> on_receive_space_freed;
  // Called when the application closes a stream (both halves): the association resets our
  // direction of it once its queued messages have left.
  std::function<void(const Stream&)> on_stream_closed;
  // Why the association ended, when it ended by a failure.
  std::optional<Error> close_error;

  // Set while the connection below drives the association (bound as its sink).
  std::function<void()> on_flush_request;

  // Moves the window's use by the change of one stream's holdings, `before` its push, read or
  // forgetting and now. The totals never go below what the streams hold: a change that would
  // take more than is counted is a fault in the accounting, fatal where the checks are built in.
  struct QueueUse {
    size_t bytes = 0;
    size_t held = 0;
    explicit QueueUse(const Stream& s) : bytes(s.held_user_bytes()), held(s.held_cost()) {}
  };
  void track_reassembly(QueueUse before, const Stream& now) {
    auto move = [this](size_t& total, size_t was, size_t is, const char* what) {
      if (is >= was) {
        total += is - was;
      } else if (total >= was - is) {
        total -= was - is;
      } else {
        accounting_fault(fmt::format("{} would fall below 0: {} counted, {} released", what, total, was - is));
        total = 0;
      }
    };
    move(reassembly_bytes, before.bytes, now.held_user_bytes(), "reassembly_bytes");
    move(reassembly_held, before.held, now.held_cost(), "reassembly_held");
  }

  // Every stream alive that was made for this association, wherever it is held (the stream
  // table, the accept queue, the user's reference after a reset): what they hold is what the
  // totals above count. An intrusive list: a stream enrolls when it is made and leaves when it
  // goes.
  void enroll(Stream& s) {
    s.next_live_ = live_streams_;
    s.prev_live_ = nullptr;
    if (live_streams_) live_streams_->prev_live_ = &s;
    live_streams_ = &s;
  }
  void leave(Stream& s) {
    if (s.prev_live_) {
      s.prev_live_->next_live_ = s.next_live_;
    } else if (live_streams_ == &s) {
      live_streams_ = s.next_live_;
    }
    if (s.next_live_) s.next_live_->prev_live_ = s.prev_live_;
    s.prev_live_ = s.next_live_ = nullptr;
  }
  template <class F>
  void for_each_live_stream(F&& f) const {
    for (const Stream* s = live_streams_; s; s = s->next_live_) f(*s);
  }
  // The live stream of this use, if it is still alive (a walk over every stream).
  Stream* live_stream_of_use(uint64_t use) const {
    for (Stream* s = live_streams_; s; s = s->next_live_) {
      if (s->use_ == use) return s;
    }
    return nullptr;
  }

  // Checks that the totals are the sums over the live streams (the window's credit is derived
  // from the totals, so it is whole again once they are 0). Costs a walk over every stream: built
  // only into debug, sanitizer and fuzz builds (kCheckAccounting), where a mismatch aborts.
  void check_accounting() const {
    size_t bytes = 0;
    size_t held = 0;
    size_t n = 0;
    for_each_live_stream([&](const Stream& s) {
      bytes += s.held_user_bytes();
      held += s.held_cost();
      ++n;
    });
    if (bytes != reassembly_bytes || held != reassembly_held) {
      accounting_fault(fmt::format("the totals are {} user-data bytes costing {}, the {} live streams hold {} costing {}",
                                   reassembly_bytes, reassembly_held, n, bytes, held));
    }
  }
  void accounting_fault(const std::string& what) const {
    if constexpr (kCheckAccounting) {
      std::fprintf(stderr, "sctp [%s]: receive accounting out of balance: %s\n", name.c_str(), what.c_str());
      std::abort();
    }
  }

  // Output is due: the association flushes it to the connection below (at the end of the packet
  // being handled, or from one posted handler).
  void request_flush() {
    if (on_flush_request) on_flush_request();
  }

 private:
  Stream* live_streams_ = nullptr;
};

}  // namespace sctp::detail
