/*
 * Rebuilds one stream's inbound messages from their fragments. Ordered fragments gather in a
 * ChunkSet per message, keyed by unwrapped stream sequence number. Unordered fragments wait one by
 * one, keyed by unwrapped TSN, until find_complete_unordered finds a run from a beginning to an
 * ending fragment and moves it into unordered_ as a ChunkSet. read takes unordered messages first,
 * then the lowest ordered set once it is complete and its SSN is not past next_ssn_. n_bytes_ and
 * held_ rise through add or push and fall through release as chunks are read or dropped.
 */
#include "sctp/src/queue/reassembly_queue.hpp"

#include <algorithm>
#include <cstring>

namespace sctp {

bool ChunkSet::push(ChunkPayloadData c) {
  if (chunks.empty()) base_ = c.tsn;
  const int64_t key = Tsn::distance(base_, c.tsn);
  // A duplicate TSN returns false even if the set is complete, so completion is reported only
  // once.
  return chunks.try_emplace(key, std::move(c)).second && is_complete();
}

bool ChunkSet::is_complete() const {
  if (chunks.empty()) return false;
  const auto& [first_key, first] = *chunks.begin();
  const auto& [last_key, last] = *chunks.rbegin();
  // No TSN is held twice, so the fragments are contiguous exactly when they fill the span.
  return first.beginning_fragment && last.ending_fragment &&
         last_key - first_key + 1 == static_cast<int64_t>(chunks.size());
}

bool ReassemblyQueue::push(ChunkPayloadData c) {
  if (c.stream_identifier != si_) return false;
  if (c.unordered) {
    // Adjacent TSNs get adjacent keys, which the neighbour checks in find_complete_unordered rely
    // on.
    const int64_t key = tsn_index_.unwrap(c.tsn);
    auto [it, added] = unordered_chunks_.try_emplace(key, std::move(c));
    if (!added) return false;
    add(it->second);
    return find_complete_unordered(key);
  }
  // An ordered fragment below next_ssn_ belongs to a message already read or skipped, so it is
  // dropped.
  if (c.stream_sequence_number < next_ssn_) return false;
  const int64_t key = ssn_index_.unwrap(c.stream_sequence_number);
  const size_t len = c.user_data.size();
  const uint32_t held = c.held_footprint;
  auto [it, created] = ordered_.try_emplace(key);
  if (created) {
    it->second.ssn = c.stream_sequence_number;
    it->second.ppi = c.payload_type;
  }
  // The length and footprint were taken before the move, and they are counted only when the set
  // grew, so a duplicate fragment adds nothing.
  const size_t before = it->second.chunks.size();
  const bool complete = it->second.push(std::move(c));
  if (it->second.chunks.size() != before) {
    n_bytes_ += len;
    held_ += held;
  }
  return complete;
}

// The fragment at `key` completes a message when its contiguous run reaches a beginning
// fragment backwards and an ending one forwards. Both sides are walked a step at a time in turn,
// so a side that ends in a gap stops the search after as many steps as it took: however the
// fragments arrive, the work stays near linear in their number.
bool ReassemblyQueue::find_complete_unordered(int64_t key) {
  auto lo = unordered_chunks_.find(key);
  auto hi = lo;
  bool lo_done = lo->second.beginning_fragment;
  bool hi_done = hi->second.ending_fragment;
  while (!lo_done || !hi_done) {
    if (!lo_done) {
      if (lo == unordered_chunks_.begin()) return false;
      auto prev = std::prev(lo);
      if (prev->first != lo->first - 1) return false;
      lo = prev;
      lo_done = lo->second.beginning_fragment;
    }
    if (!hi_done) {
      auto next = std::next(hi);
      if (next == unordered_chunks_.end() || next->first != hi->first + 1) return false;
      hi = next;
      hi_done = hi->second.ending_fragment;
    }
  }
  // The run keeps its unwrapped TSN keys and takes the ppi of its beginning fragment. Its bytes
  // stay counted until read releases them.
  ChunkSet set;
  set.ppi = lo->second.payload_type;
  auto end = std::next(hi);
  for (auto it = lo; it != end; ++it) set.chunks.emplace(it->first, std::move(it->second));
  unordered_chunks_.erase(lo, end);
  unordered_.push_back(std::move(set));
  return true;
}

bool ReassemblyQueue::is_readable() const {
  if (!unordered_.empty()) return true;
  if (ordered_.empty()) return false;
  const auto& f = ordered_.begin()->second;
  return f.is_complete() && f.ssn <= next_ssn_;
}

Result<std::pair<size_t, PayloadProtocolIdentifier>> ReassemblyQueue::read(std::span<uint8_t> buf) {
  ChunkSet set;
  if (!unordered_.empty()) {
    set = std::move(unordered_.front());
    unordered_.pop_front();
  } else {
    if (ordered_.empty()) return std::unexpected(Error::Kind::ErrTryAgain);
    auto first = ordered_.begin();
    auto& f = first->second;
    if (!f.is_complete() || !(f.ssn <= next_ssn_)) return std::unexpected(Error::Kind::ErrTryAgain);
    // A complete set below next_ssn_ can remain after forward_tsn_for_ordered moved next_ssn_ past
    // it. Such a set is read without advancing next_ssn_.
    if (f.ssn == next_ssn_) ++next_ssn_;
    set = std::move(f);
    ordered_.erase(first);
  }
  size_t copied = 0;
  bool short_buffer = false;
  for (auto& [k, c] : set.chunks) {
    // Every chunk is released even after the buffer runs out, since the message is consumed either
    // way.
    release(c);
    if (short_buffer) continue;
    if (copied + c.user_data.size() > buf.size()) {
      // Example: with a 100-byte buffer, 80 bytes copied and a 50-byte chunk, 20 bytes fill the
      // buffer, the rest is discarded, and ErrShortBuffer reports 100.
      size_t n = buf.size() - copied;
      std::memcpy(buf.data() + copied, c.user_data.data(), n);
      copied += n;
      short_buffer = true;
      continue;
    }
    if (!c.user_data.empty()) std::memcpy(buf.data() + copied, c.user_data.data(), c.user_data.size());
    copied += c.user_data.size();
  }
  if (short_buffer) return std::unexpected(Error::short_buffer(buf.size()));
  return std::pair{copied, set.ppi};
}

void ReassemblyQueue::drop_undeliverable() {
  for (const auto& [k, c] : unordered_chunks_) release(c);
  unordered_chunks_.clear();
  // Ordered messages are read while each is whole and next in turn (as read() takes them).
  Ssn expected = next_ssn_;
  auto it = ordered_.begin();
  for (; it != ordered_.end(); ++it) {
    const auto& set = it->second;
    // Example: with next_ssn_ 5 and sets 5 (complete), 6 (incomplete) and 7 (complete), set 5 is
    // kept and sets 6 and 7 are dropped. Whole unordered messages already in unordered_ stay
    // readable.
    if (!set.is_complete() || expected < set.ssn) break;
    if (set.ssn == expected) ++expected;
  }
  for (auto drop = it; drop != ordered_.end(); ++drop) {
    for (const auto& [k, c] : drop->second.chunks) release(c);
  }
  ordered_.erase(it, ordered_.end());
}

void ReassemblyQueue::clear() {
  ordered_.clear();
  unordered_.clear();
  unordered_chunks_.clear();
  n_bytes_ = 0;
  held_ = 0;
}

void ReassemblyQueue::forward_tsn_for_ordered(Ssn last_ssn) {
  for (auto it = ordered_.begin(); it != ordered_.end();) {
    auto& s = it->second;
    // Complete messages up to last_ssn stay readable, and only incomplete ones are dropped.
    // Example: with next_ssn_ 3 and last_ssn 5, next_ssn_ becomes 6.
    if (s.ssn <= last_ssn && !s.is_complete()) {
      for (const auto& [k, c] : s.chunks) release(c);
      it = ordered_.erase(it);
    } else {
      ++it;
    }
  }
  if (next_ssn_ <= last_ssn) next_ssn_ = last_ssn + 1;
}

void ReassemblyQueue::forward_tsn_for_unordered(Tsn new_cumulative_tsn) {
  auto it = unordered_chunks_.begin();
  // The map follows unwrapped TSN order, so the walk stops at the first fragment after the new
  // cumulative TSN.
  while (it != unordered_chunks_.end() && it->second.tsn <= new_cumulative_tsn) {
    release(it->second);
    it = unordered_chunks_.erase(it);
  }
}

}  // namespace sctp
