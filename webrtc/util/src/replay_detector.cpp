/*
 * Implements two sliding-window replay detectors over a bitmap whose bit k marks the number k
 * steps below the latest accepted one. `check` rejects a number above max_seq, one too far behind
 * the window or one already marked, and remembers a passing number as pending. `accept` then
 * slides the window up for a newer number and marks the pending one. The wrapped variant measures
 * distance modulo max_seq + 1, taking the shorter way round.
 */
#include "util/src/replay_detector.hpp"

#include <cassert>

namespace util {

SlidingWindowDetector::SlidingWindowDetector(size_t window_size, uint64_t max_seq)
    : window_(window_size), window_size_(window_size), max_seq_(max_seq) {}

bool SlidingWindowDetector::check(uint64_t seq) {
  accepted_ = false;
  if (seq > max_seq_) return false;
  if (seq <= latest_seq_) {
    const uint64_t back = latest_seq_ - seq;
    if (back >= window_size_) return false;  // too old
    if (window_.bit(back)) return false;     // seen before
  }
  accepted_ = true;
  pending_seq_ = seq;
  return true;
}

void SlidingWindowDetector::accept() {
  if (!accepted_) return;
  if (pending_seq_ > latest_seq_) {
    const uint64_t k = pending_seq_ - latest_seq_;
    // The shift is capped at the window size: a jump at least that far clears every bit.
    window_.shift_up(k >= window_size_ ? window_size_ : static_cast<size_t>(k));
    latest_seq_ = pending_seq_;
  }
  window_.set_bit(latest_seq_ - pending_seq_);
}

WrappedSlidingWindowDetector::WrappedSlidingWindowDetector(size_t window_size, uint64_t max_seq)
    : window_(window_size), window_size_(window_size), max_seq_(max_seq) {}

int64_t WrappedSlidingWindowDetector::distance(uint64_t seq) const {
  // With max_seq 65535, latest 5 and seq 65534, the unsigned difference cast to signed is -65529;
  // that is at most -32767, so adding 65536 gives 7, and seq counts as 7 steps behind.
  int64_t d = static_cast<int64_t>(latest_seq_ - seq);
  const int64_t h = static_cast<int64_t>(max_seq_ / 2);
  const int64_t space = static_cast<int64_t>(max_seq_) + 1;
  if (d > h) {
    d -= space;
  } else if (d <= -h) {
    d += space;
  }
  return d;
}

bool WrappedSlidingWindowDetector::check(uint64_t seq) {
  accepted_ = false;
  if (seq > max_seq_) return false;
  if (!initialised_) {
    // Seeding one below puts the first number at distance -1, so it is taken as newer: for seq 0,
    // latest becomes max_seq and 65535 - 65536 gives -1.
    latest_seq_ = seq == 0 ? max_seq_ : seq - 1;
    initialised_ = true;
  }
  const int64_t d = distance(seq);
  if (d >= static_cast<int64_t>(window_size_)) return false;  // too old
  if (d >= 0 && window_.bit(static_cast<size_t>(d))) return false;  // seen before
  accepted_ = true;
  pending_seq_ = seq;
  return true;
}

void WrappedSlidingWindowDetector::accept() {
  if (!accepted_) return;
  int64_t d = distance(pending_seq_);
  assert(d < static_cast<int64_t>(window_size_));
  if (d < 0) {
    const uint64_t k = static_cast<uint64_t>(-d);
    window_.shift_up(k >= window_size_ ? window_size_ : static_cast<size_t>(k));
    latest_seq_ = pending_seq_;
    d = 0;
  }
  window_.set_bit(static_cast<size_t>(d));
}

}  // namespace util
