// DATA chunks by TSN: the chunks in flight (sent, not yet cumulatively acknowledged), and the
// TSNs received beyond the cumulative TSN.
#pragma once

#include <deque>
#include <optional>
#include <vector>

#include "sctp/src/chunk/chunk.hpp"
#include "util/src/block_cache.hpp"

namespace sctp {

// Chunks held in TSN order over a window of consecutive TSNs (slots may be empty).
class PayloadQueue {
 public:
  // Stores a chunk whose TSN is new. A TSN already held is replaced without double counting.
  void push_no_check(ChunkPayloadData c);
  // Removes the oldest chunk if it has this TSN.
  std::optional<ChunkPayloadData> pop(Tsn tsn);
  ChunkPayloadData* get(Tsn tsn);
  const ChunkPayloadData* get(Tsn tsn) const;
  // Marks a chunk acknowledged (by a gap block): its payload is released. Returns the bytes.
  size_t mark_as_acked(Tsn tsn);

  bool is_empty() const { return length_ == 0; }
  size_t len() const { return length_; }
  // User-data bytes of the chunks held and not yet acknowledged.
  size_t n_bytes() const { return n_bytes_; }
  // The lowest and highest TSN held (queue not empty).
  Tsn front_tsn() const { return base_; }
  Tsn back_tsn() const { return base_ + static_cast<uint32_t>(slots_.size() - 1); }

  // Visits the chunks in TSN order; f may change them (not add or remove).
  template <class F>
  void for_each(F&& f) {
    for (auto& s : slots_) {
      if (s) f(*s);
    }
  }

 private:
  std::optional<ChunkPayloadData>* slot(Tsn tsn);
  void trim_front();

  Tsn base_;
  // Every chunk sent passes through: the window's blocks come from a per-thread cache.
  std::deque<std::optional<ChunkPayloadData>, util::CachedAllocator<std::optional<ChunkPayloadData>, 512>> slots_;
  size_t length_ = 0;
  size_t n_bytes_ = 0;
};

// The TSNs received beyond the cumulative TSN, kept as runs of consecutive TSNs in TSN order (one
// run more than there are gaps between them, whatever the span they cover), and the duplicates
// seen since the last SACK. Every TSN held is within 2^31 of every other one.
class ReceivedTsns {
 public:
  struct Run {
    Tsn first;
    Tsn last;
    bool operator==(const Run&) const = default;
  };
  // Records a received TSN after `cumulative`. False (and counted as duplicate) when it was
  // held already or is not after `cumulative`.
  bool push(Tsn tsn, Tsn cumulative);
  bool has(Tsn tsn) const;
  // Forgets the lowest run when it starts at `tsn`, and gives its last TSN.
  std::optional<Tsn> pop_run(Tsn tsn);
  // Forgets every TSN up to and including `tsn`.
  void drop_through(Tsn tsn);
  bool empty() const { return runs_.empty(); }
  size_t len() const { return count_; }
  Tsn highest() const { return runs_.back().last; }
  Tsn lowest() const { return runs_.front().first; }
  // The runs in TSN order.
  const std::vector<Run>& runs() const { return runs_; }
  std::vector<Tsn>& dup_tsn() { return dup_tsn_; }

 private:
  // The first run that ends at or after `tsn` (runs_.size() when none does).
  size_t first_ending_from(Tsn tsn) const;
  static size_t size_of(const Run& r) { return size_t{Tsn::forward_distance(r.first, r.last)} + 1; }
  std::vector<Run> runs_;
  size_t count_ = 0;
  std::vector<Tsn> dup_tsn_;
};

}  // namespace sctp
