/*
 * Keeps outbound DATA chunks by TSN and records which inbound TSNs have arrived. PayloadQueue
 * stores chunks in a deque of optional slots: slot i holds TSN base_ + i, and gaps stay as empty
 * slots. push_no_check widens the window at either end, and pop removes only the front TSN.
 * length_ counts the chunks held, and n_bytes_ counts the user bytes of those not yet
 * acknowledged. ReceivedTsns keeps sorted, disjoint runs of consecutive TSNs, with count_ as their
 * total, and collects duplicates in dup_tsn_.
 */
#include "sctp/src/queue/payload_queue.hpp"

#include <algorithm>

namespace sctp {

// Gives the slot for tsn from its offset to base_, or null when the queue is empty or the offset
// lies past the last slot.
std::optional<ChunkPayloadData>* PayloadQueue::slot(Tsn tsn) {
  if (slots_.empty()) return nullptr;
  const uint32_t off = Tsn::forward_distance(base_, tsn);
  if (off >= slots_.size()) return nullptr;
  return &slots_[off];
}

// Drops leading empty slots and advances base_ with each one, so slot i still holds base_ + i and
// the front slot is occupied unless the deque is empty.
void PayloadQueue::trim_front() {
  while (!slots_.empty() && !slots_.front()) {
    slots_.pop_front();
    ++base_;
  }
}

// Example: with slots for TSNs 100..102, pushing 105 resizes to six slots, leaving 103 and 104
// empty. Pushing 98 then prepends two empty slots and moves base_ to 98.
void PayloadQueue::push_no_check(ChunkPayloadData c) {
  const Tsn tsn = c.tsn;
  if (slots_.empty()) {
    base_ = tsn;
    slots_.emplace_back();
  } else if (tsn < base_) {
    uint32_t gap = Tsn::forward_distance(tsn, base_);
    slots_.insert(slots_.begin(), gap, std::nullopt);
    base_ = tsn;
  } else {
    const uint32_t off = Tsn::forward_distance(base_, tsn);
    // The offset is widened before adding one, so an offset at the uint32 maximum does not wrap to
    // zero.
    if (off >= slots_.size()) slots_.resize(size_t{off} + 1);
  }
  // The offset is computed again because the prepend branch moved base_.
  auto& s = slots_[Tsn::forward_distance(base_, tsn)];
  if (s) {
    // An acknowledged chunk's bytes already left n_bytes_ in mark_as_acked, so only unacknowledged
    // bytes are subtracted here.
    if (!s->acked) n_bytes_ -= s->user_data.size();
    --length_;
  }
  n_bytes_ += c.user_data.size();
  ++length_;
  s.emplace(std::move(c));
}

// Example: with slots 10, empty, 12, pop(10) returns chunk 10, and trim_front moves base_ to 12.
std::optional<ChunkPayloadData> PayloadQueue::pop(Tsn tsn) {
  if (slots_.empty() || base_ != tsn || !slots_.front()) return std::nullopt;
  std::optional<ChunkPayloadData> out = std::move(slots_.front());
  slots_.pop_front();
  ++base_;
  trim_front();
  --length_;
  if (!out->acked) n_bytes_ -= out->user_data.size();
  return out;
}

ChunkPayloadData* PayloadQueue::get(Tsn tsn) {
  auto* s = slot(tsn);
  return s && *s ? &**s : nullptr;
}
const ChunkPayloadData* PayloadQueue::get(Tsn tsn) const { return const_cast<PayloadQueue*>(this)->get(tsn); }

size_t PayloadQueue::mark_as_acked(Tsn tsn) {
  auto* c = get(tsn);
  // Returns 0 for an unknown or already acknowledged TSN, so repeated gap blocks never subtract
  // the same bytes twice. The chunk stays in its slot until pop.
  if (!c || c->acked) return 0;
  size_t n = c->user_data.size();
  c->acked = true;
  c->retransmit = false;
  n_bytes_ -= n;
  c->user_data = util::Bytes();
  return n;
}

size_t ReceivedTsns::first_ending_from(Tsn tsn) const {
  // The runs are sorted and disjoint, so `r.last < tsn` holds for a prefix and partition_point
  // binary-searches it. Example: with runs [5-7] and [10-12], tsn 9 gives 1 and tsn 13 gives 2.
  auto it = std::partition_point(runs_.begin(), runs_.end(), [&](const Run& r) { return r.last < tsn; });
  return static_cast<size_t>(it - runs_.begin());
}

bool ReceivedTsns::has(Tsn tsn) const {
  const size_t i = first_ending_from(tsn);
  return i < runs_.size() && runs_[i].first <= tsn;
}

bool ReceivedTsns::push(Tsn tsn, Tsn cumulative) {
  if (tsn <= cumulative) {
    dup_tsn_.push_back(tsn);
    return false;
  }
  // Most TSNs extend the highest run.
  if (!runs_.empty() && runs_.back().last + 1 == tsn) {
    runs_.back().last = tsn;
    ++count_;
    return true;
  }
  // Found run i ends at or after tsn, so it holds tsn exactly when it also starts at or before it.
  const size_t i = first_ending_from(tsn);
  if (i < runs_.size() && runs_[i].first <= tsn) {
    dup_tsn_.push_back(tsn);
    return false;
  }
  // Between runs_[i - 1] (ends before tsn) and runs_[i] (starts after it).
  const bool joins_below = i > 0 && runs_[i - 1].last + 1 == tsn;
  const bool joins_above = i < runs_.size() && tsn + 1 == runs_[i].first;
  // Example: with runs [5-7] and [9-12], tsn 8 joins both, so they merge into [5-12] and count_
  // rises by one.
  if (joins_below && joins_above) {
    runs_[i - 1].last = runs_[i].last;
    runs_.erase(runs_.begin() + static_cast<ptrdiff_t>(i));
  } else if (joins_below) {
    runs_[i - 1].last = tsn;
  } else if (joins_above) {
    runs_[i].first = tsn;
  } else {
    runs_.insert(runs_.begin() + static_cast<ptrdiff_t>(i), Run{tsn, tsn});
  }
  ++count_;
  return true;
}

std::optional<Tsn> ReceivedTsns::pop_run(Tsn tsn) {
  // Only the lowest run can be popped, and only when it starts exactly at tsn. Its TSNs leave
  // count_.
  if (runs_.empty() || runs_.front().first != tsn) return std::nullopt;
  const Run r = runs_.front();
  count_ -= size_of(r);
  runs_.erase(runs_.begin());
  return r.last;
}

void ReceivedTsns::drop_through(Tsn tsn) {
  // Example: with runs [5-7] and [9-12], tsn 10 removes [5-7] (count_ drops by 3), then cuts 9..10
  // from the straddling run (by 2), leaving [11-12].
  const size_t whole = first_ending_from(tsn + 1);  // runs ending at or before tsn
  for (size_t i = 0; i < whole; ++i) count_ -= size_of(runs_[i]);
  runs_.erase(runs_.begin(), runs_.begin() + static_cast<ptrdiff_t>(whole));
  if (!runs_.empty() && runs_.front().first <= tsn) {
    count_ -= Tsn::forward_distance(runs_.front().first, tsn) + 1;
    runs_.front().first = tsn + 1;
  }
}

}  // namespace sctp
