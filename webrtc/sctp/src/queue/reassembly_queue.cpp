#include "sctp/src/queue/reassembly_queue.hpp"

#include <algorithm>

namespace sctp {

namespace {
bool by_tsn(const ChunkPayloadData& a, const ChunkPayloadData& b) { return a.tsn < b.tsn; }
}  // namespace

bool ChunkSet::push(ChunkPayloadData c) {
  for (auto& h : chunks) {
    if (h.tsn == c.tsn) return false;
  }
  auto pos = std::upper_bound(chunks.begin(), chunks.end(), c, by_tsn);
  chunks.insert(pos, std::move(c));
  return is_complete();
}

bool ChunkSet::is_complete() const {
  if (chunks.empty() || !chunks.front().beginning_fragment || !chunks.back().ending_fragment) return false;
  for (size_t i = 1; i < chunks.size(); ++i) {
    if (chunks[i].tsn != chunks[i - 1].tsn + 1) return false;
  }
  return true;
}

bool ReassemblyQueue::push(ChunkPayloadData c) {
  if (c.stream_identifier != si_) return false;
  if (c.unordered) {
    n_bytes_ += c.user_data.size();
    auto pos = std::upper_bound(unordered_chunks_.begin(), unordered_chunks_.end(), c, by_tsn);
    unordered_chunks_.insert(pos, std::move(c));
    return find_complete_unordered();
  }
  if (c.stream_sequence_number < next_ssn_) return false;
  const Ssn ssn = c.stream_sequence_number;
  size_t len = c.user_data.size();
  auto it = ordered_.begin();
  // Usually the message is newer than every set held: skip the search. (Here and below, a
  // number half the space away counts as newer.)
  if (!ordered_.empty() && !(ssn <= ordered_.back().ssn)) it = ordered_.end();
  for (; it != ordered_.end(); ++it) {
    if (it->ssn == ssn) {
      size_t before = it->chunks.size();
      bool complete = it->push(std::move(c));
      if (it->chunks.size() != before) n_bytes_ += len;
      return complete;
    }
    if (ssn < it->ssn) break;
  }
  ChunkSet set;
  set.ssn = ssn;
  set.ppi = c.payload_type;
  bool complete = set.push(std::move(c));
  n_bytes_ += len;
  ordered_.insert(it, std::move(set));
  return complete;
}

bool ReassemblyQueue::find_complete_unordered() {
  size_t start = 0;
  bool in_run = false;
  for (size_t i = 0; i < unordered_chunks_.size(); ++i) {
    auto& c = unordered_chunks_[i];
    if (c.beginning_fragment) {
      start = i;
      in_run = true;
    } else if (in_run && c.tsn != unordered_chunks_[i - 1].tsn + 1) {
      in_run = false;
      continue;
    }
    if (in_run && c.ending_fragment) {
      ChunkSet set;
      set.ppi = unordered_chunks_[start].payload_type;
      set.chunks.assign(std::make_move_iterator(unordered_chunks_.begin() + start),
                        std::make_move_iterator(unordered_chunks_.begin() + i + 1));
      unordered_chunks_.erase(unordered_chunks_.begin() + start, unordered_chunks_.begin() + i + 1);
      unordered_.push_back(std::move(set));
      return true;
    }
  }
  return false;
}

bool ReassemblyQueue::is_readable() const {
  if (!unordered_.empty()) return true;
  if (ordered_.empty()) return false;
  auto& f = ordered_.front();
  return f.is_complete() && f.ssn <= next_ssn_;
}

std::optional<size_t> ReassemblyQueue::next_message_size() const {
  const ChunkSet* set = nullptr;
  if (!unordered_.empty()) {
    set = &unordered_.front();
  } else if (is_readable()) {
    set = &ordered_.front();
  }
  if (!set) return std::nullopt;
  size_t n = 0;
  for (auto& c : set->chunks) n += c.user_data.size();
  return n;
}

Result<std::pair<size_t, PayloadProtocolIdentifier>> ReassemblyQueue::read(std::span<uint8_t> buf) {
  ChunkSet set;
  if (!unordered_.empty()) {
    set = std::move(unordered_.front());
    unordered_.pop_front();
  } else {
    if (ordered_.empty()) return std::unexpected(Error::Kind::ErrTryAgain);
    auto& f = ordered_.front();
    if (!f.is_complete() || !(f.ssn <= next_ssn_)) return std::unexpected(Error::Kind::ErrTryAgain);
    if (f.ssn == next_ssn_) ++next_ssn_;
    set = std::move(f);
    ordered_.pop_front();
  }
  size_t copied = 0;
  bool short_buffer = false;
  for (auto& c : set.chunks) {
    sub_bytes(c.user_data.size());
    if (short_buffer) continue;
    if (copied + c.user_data.size() > buf.size()) {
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

void ReassemblyQueue::forward_tsn_for_ordered(Ssn last_ssn) {
  std::deque<ChunkSet> kept;
  for (auto& s : ordered_) {
    bool covered = s.ssn <= last_ssn;
    if (covered && !s.is_complete()) {
      for (auto& c : s.chunks) sub_bytes(c.user_data.size());
      continue;
    }
    kept.push_back(std::move(s));
  }
  ordered_ = std::move(kept);
  if (next_ssn_ <= last_ssn) next_ssn_ = last_ssn + 1;
}

void ReassemblyQueue::forward_tsn_for_unordered(Tsn new_cumulative_tsn) {
  size_t n = 0;
  while (n < unordered_chunks_.size() && unordered_chunks_[n].tsn <= new_cumulative_tsn) {
    sub_bytes(unordered_chunks_[n].user_data.size());
    ++n;
  }
  unordered_chunks_.erase(unordered_chunks_.begin(), unordered_chunks_.begin() + n);
}

}  // namespace sctp
