// Chunks written by the streams and not yet sent: ordered and unordered lists with a byte budget.
#pragma once

#include <deque>
#include <optional>
#include <vector>

#include "sctp/src/chunk/chunk.hpp"
#include "util/src/block_cache.hpp"
#include "util/src/sync/notify.hpp"
#include "util/src/sync/waiters.hpp"

namespace sctp {

class PendingQueue {
 public:
  static constexpr size_t kDefaultBudget = 1048576;
  explicit PendingQueue(size_t budget = kDefaultBudget) : budget_(budget), available_(budget) {}

  // Queues one chunk (a reset marker, or a single chunk), waiting for budget. False when closed.
  util::awaitable<bool> push(ChunkPayloadData c);
  // The fragments of one message; a message of one or two fragments keeps them in a block from
  // the per-thread cache.
  using Fragments = std::vector<ChunkPayloadData, util::CachedAllocator<ChunkPayloadData, 512>>;
  // Queues the chunks of one message back to back, waiting for budget. False when closed.
  util::awaitable<bool> append(Fragments chunks);
  // Queues one chunk now, when no writer holds or waits for the queue and the budget takes it;
  // false (and `c` as it was) otherwise.
  bool try_push(ChunkPayloadData& c);
  // The chunk that pop() would return next.
  const ChunkPayloadData* peek() const;
  std::optional<ChunkPayloadData> pop(bool beginning_fragment, bool unordered);
  // Wakes and refuses every writer; queued chunks are dropped.
  void close();
  // Takes no new message any more (writers waiting to queue one are woken and refused); what is
  // queued stays to be sent, and a message partly queued is completed.
  void stop_taking();
  bool taking() const { return taking_ && !closed_; }

  size_t len() const { return ordered_.size() + unordered_.size(); }
  size_t n_bytes() const { return n_bytes_; }
  bool empty() const { return len() == 0; }
  size_t available_budget() const { return available_; }

 private:
  // Budget for `n` bytes; `begins` when they begin a message (refused once no new one is taken).
  util::awaitable<bool> acquire(size_t n, bool begins);
  void release(size_t n);
  // Every message passes through: the lists' blocks come from a per-thread cache.
  using List = std::deque<ChunkPayloadData, util::CachedAllocator<ChunkPayloadData, 512>>;
  List& list(bool unordered) { return unordered ? unordered_ : ordered_; }

  List unordered_;
  List ordered_;
  util::sync::Mutex append_lock_;
  util::sync::Waiters budget_waiters_;
  size_t budget_;
  size_t available_;
  size_t n_bytes_ = 0;
  bool selected_ = false;
  bool unordered_is_selected_ = false;
  bool closed_ = false;
  bool taking_ = true;
};

}  // namespace sctp
