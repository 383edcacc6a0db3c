#include "sctp/src/queue/payload_queue.hpp"

namespace sctp {

std::optional<ChunkPayloadData>* PayloadQueue::slot(Tsn tsn) {
  if (slots_.empty()) return nullptr;
  const uint32_t off = Tsn::forward_distance(base_, tsn);
  if (off >= slots_.size()) return nullptr;
  return &slots_[off];
}

void PayloadQueue::trim_front() {
  while (!slots_.empty() && !slots_.front()) {
    slots_.pop_front();
    ++base_;
  }
}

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
    if (off >= slots_.size()) slots_.resize(size_t{off} + 1);
  }
  auto& s = slots_[Tsn::forward_distance(base_, tsn)];
  if (s) {
    if (!s->acked) n_bytes_ -= s->user_data.size();
    --length_;
  }
  n_bytes_ += c.user_data.size();
  ++length_;
  s.emplace(std::move(c));
}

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
  if (!c || c->acked) return 0;
  size_t n = c->user_data.size();
  c->acked = true;
  c->retransmit = false;
  n_bytes_ -= n;
  c->user_data = util::Bytes();
  return n;
}

bool ReceivedTsns::has(Tsn tsn) const {
  if (slots_.empty()) return false;
  const uint32_t off = Tsn::forward_distance(base_, tsn);
  return off < slots_.size() && slots_[off];
}

bool ReceivedTsns::push(Tsn tsn, Tsn cumulative) {
  if (tsn <= cumulative || has(tsn)) {
    dup_tsn_.push_back(tsn);
    return false;
  }
  if (slots_.empty()) {
    base_ = tsn;
    slots_.push_back(false);
  } else if (tsn < base_) {
    slots_.insert(slots_.begin(), Tsn::forward_distance(tsn, base_), false);
    base_ = tsn;
  } else {
    const uint32_t off = Tsn::forward_distance(base_, tsn);
    if (off >= slots_.size()) slots_.resize(size_t{off} + 1, false);
  }
  slots_[Tsn::forward_distance(base_, tsn)] = true;
  ++count_;
  return true;
}

void ReceivedTsns::trim_front() {
  while (!slots_.empty() && !slots_.front()) {
    slots_.pop_front();
    ++base_;
  }
}

bool ReceivedTsns::pop(Tsn tsn) {
  if (slots_.empty() || base_ != tsn) return false;
  slots_.pop_front();
  ++base_;
  --count_;
  trim_front();
  return true;
}

void ReceivedTsns::drop_through(Tsn tsn) {
  while (!slots_.empty() && base_ <= tsn) {
    if (slots_.front()) --count_;
    slots_.pop_front();
    ++base_;
  }
  trim_front();
}

}  // namespace sctp
