// Replay detectors: may a received sequence number be processed?
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/src/fixed_big_int.hpp"

namespace util {

// Checking and committing are two steps: `check` a number, verify the packet, and `accept` only
// a good one. A detector belongs to one task; it takes no locks.
class ReplayDetector {
 public:
  virtual ~ReplayDetector() = default;
  // Whether the number may be processed; a yes makes it the pending number.
  virtual bool check(uint64_t seq) = 0;
  // Commits the pending number; does nothing unless the last check said yes.
  virtual void accept() = 0;
};

// Over a sequence space 0..max_seq that does not wrap (DTLS record numbers).
class SlidingWindowDetector final : public ReplayDetector {
 public:
  SlidingWindowDetector(size_t window_size, uint64_t max_seq);
  bool check(uint64_t seq) override;
  void accept() override;
  uint64_t latest_seq() const { return latest_seq_; }

 private:
  FixedBigInt window_;
  size_t window_size_;
  uint64_t max_seq_;
  uint64_t latest_seq_ = 0;
  uint64_t pending_seq_ = 0;
  bool accepted_ = false;
};

// Over a sequence space 0..max_seq that wraps back to 0 (SRTP, SRTCP indices). The first check
// seeds the window's head just below the number checked.
class WrappedSlidingWindowDetector final : public ReplayDetector {
 public:
  WrappedSlidingWindowDetector(size_t window_size, uint64_t max_seq);
  bool check(uint64_t seq) override;
  void accept() override;
  uint64_t latest_seq() const { return latest_seq_; }

 private:
  // Steps from latest_seq back to seq, modulo the space; negative when seq is newer.
  int64_t distance(uint64_t seq) const;

  FixedBigInt window_;
  size_t window_size_;
  uint64_t max_seq_;
  uint64_t latest_seq_ = 0;
  uint64_t pending_seq_ = 0;
  bool accepted_ = false;
  bool initialised_ = false;
};

}  // namespace util
