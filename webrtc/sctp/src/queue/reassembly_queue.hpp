// Puts the fragments of one stream's inbound messages back together.
#pragma once

#include <cstdint>
#include <algorithm>
#include <deque>
#include <map>

#include "sctp/src/chunk/chunk.hpp"
#include "util/src/block_cache.hpp"
#include "util/src/serial.hpp"

namespace sctp {

// Fragments and messages come and go with every packet: their map nodes take blocks from the
// chunks' per-thread cache.
template <class V>
using ChunkMap = std::map<int64_t, V, std::less<int64_t>, util::CachedAllocator<std::pair<const int64_t, V>, HotChunkBlocks::kBlockSize>>;

// The fragments of one message in TSN order, each under its distance from the first fragment
// that arrived: adding one costs a logarithmic step, and completeness is known at once.
struct ChunkSet {
  Ssn ssn;  // 0 for unordered messages
  PayloadProtocolIdentifier ppi = PayloadProtocolIdentifier::Unknown;
  ChunkMap<ChunkPayloadData> chunks;

  // Adds a fragment (a TSN already held is dropped); true when the set is then complete.
  bool push(ChunkPayloadData c);
  bool is_complete() const;

 private:
  Tsn base_;
};

class ReassemblyQueue {
 public:
  explicit ReassemblyQueue(uint16_t si) : si_(si) {}

  // True when the chunk completed a message.
  bool push(ChunkPayloadData c);
  bool is_readable() const;
  // Copies the next whole message into buf: its length and protocol identifier, ErrTryAgain
  // when none is ready, ErrShortBuffer (the message is consumed) when buf is too short.
  Result<std::pair<size_t, PayloadProtocolIdentifier>> read(std::span<uint8_t> buf);
  // Forgets what can never be read once no chunk arrives any more: fragments of messages not
  // whole, and ordered messages behind a missing one.
  void drop_undeliverable();
  // Forgets everything it holds (nothing will be read any more).
  void clear();
  void forward_tsn_for_ordered(Ssn last_ssn);
  void forward_tsn_for_unordered(Tsn new_cumulative_tsn);
  // The sequence number of the next ordered message to be read.
  Ssn next_ssn() const { return next_ssn_; }

  size_t n_bytes() const { return n_bytes_; }
  // The memory the chunks held cost (their held_footprint).
  size_t held_bytes() const { return held_; }

 private:
  void add(const ChunkPayloadData& c) {
    n_bytes_ += c.user_data.size();
    held_ += c.held_footprint;
  }
  void release(const ChunkPayloadData& c) {
    n_bytes_ -= std::min(n_bytes_, c.user_data.size());
    held_ -= std::min<size_t>(held_, c.held_footprint);
  }
  // Moves out the unordered message that the fragment at `key` completed, if it did.
  bool find_complete_unordered(int64_t key);

  uint16_t si_;
  Ssn next_ssn_;
  // Ordered messages by their unwrapped stream sequence number; unordered fragments by their
  // unwrapped TSN, until a whole message moves to unordered_.
  util::SerialUnwrapper<16> ssn_index_;
  util::SerialUnwrapper<32> tsn_index_;
  ChunkMap<ChunkSet> ordered_;
  std::deque<ChunkSet> unordered_;
  ChunkMap<ChunkPayloadData> unordered_chunks_;
  size_t n_bytes_ = 0;
  size_t held_ = 0;
};

}  // namespace sctp
