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

// The TSNs received beyond the cumulative TSN, and the duplicates seen since the last SACK.
class ReceivedTsns {
 public:
  // Records a received TSN after `cumulative`. False (and counted as duplicate) when it was
  // held already or is not after `cumulative`.
  bool push(Tsn tsn, Tsn cumulative);
  bool has(Tsn tsn) const;
  // Forgets the lowest TSN when it is this one.
  bool pop(Tsn tsn);
  // Forgets every TSN up to and including `tsn`.
  void drop_through(Tsn tsn);
  bool empty() const { return count_ == 0; }
  size_t len() const { return count_; }
  Tsn highest() const { return base_ + static_cast<uint32_t>(slots_.size() - 1); }
  Tsn lowest() const { return base_; }
  std::vector<Tsn>& dup_tsn() { return dup_tsn_; }

  // Visits the TSNs held in order.
  template <class F>
  void for_each(F&& f) const {
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i]) f(base_ + static_cast<uint32_t>(i));
    }
  }

 private:
  void trim_front();
  Tsn base_;
  std::deque<bool> slots_;
  size_t count_ = 0;
  std::vector<Tsn> dup_tsn_;
};

}  // namespace sctp
