/*
 * Tests FixedBigInt, a fixed-width bit set, and the two replay detectors built on sliding windows.
 * FixedBigInt is checked against a vector of bools under random shifts and bit sets. Each detector
 * is checked on hand-written edge cases through run_steps and on long random sequences against a
 * model that remembers every accepted number; check answers whether a number is valid, new and
 * within the window, and only a following accept records it. WrappedSlidingWindowDetector treats
 * numbers as circular, modulo max_seq + 1.
 */
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "util/src/fixed_big_int.hpp"
#include "util/src/replay_detector.hpp"

using util::FixedBigInt;
using util::SlidingWindowDetector;
using util::WrappedSlidingWindowDetector;

namespace {

// Largest numbers for DTLS records (48 bits), SRTP sequence numbers (16 bits) and the SRTCP index
// (31 bits).
constexpr uint64_t kDtlsMax = (uint64_t{1} << 48) - 1;
constexpr uint64_t kSrtpMax = 65535;
constexpr uint64_t kSrtcpMax = 2147483647;

TEST(FixedBigInt, MatchesABitVectorUnderShifts) {
  std::mt19937 rng(3);
  // Widths around the 64-bit word boundary, plus one and a thousand bits.
  for (size_t width : {1u, 63u, 64u, 65u, 128u, 1000u}) {
    SCOPED_TRACE(width);
    FixedBigInt f(width);
    std::vector<bool> model(width);
    for (int step = 0; step < 2000; ++step) {
      if (rng() % 3 == 0) {
        // Shifts are mostly below 70, but one in four may reach 2 * width + 1, past the width,
        // which clears every bit.
        const size_t k = rng() % 4 == 0 ? rng() % (2 * width + 2) : rng() % 70;
        f.shift_up(k);
        std::vector<bool> next(width);
        // Bit i moves to i + k; bits pushed past the width are lost, and a shift of the whole
        // width or more leaves all zeros.
        for (size_t i = 0; i + k < width && k < width; ++i) next[i + k] = model[i];
        model = next;
      } else {
        const size_t i = rng() % (width + 3);  // beyond the width is ignored
        f.set_bit(i);
        if (i < width) model[i] = true;
      }
      // Reading bits at width and width + 1 must give 0.
      for (size_t i = 0; i < width + 2; ++i) ASSERT_EQ(f.bit(i), i < width && model[i] ? 1u : 0u) << i;
    }
  }
  FixedBigInt f(10);
  f.set_bit(3);
  f.shift_up(0);
  EXPECT_EQ(f.bit(3), 1u);
  // Only bit 3 is set, value 8, printed as 16 hexadecimal digits.
  EXPECT_EQ(f.to_string(), "0000000000000008");
}

// Operations on a detector: check (c), check then accept (a), and what check must answer.
struct Step {
  char op;
  uint64_t seq;
  bool want;
};

// Checks every step against want, and calls accept on 'a' whatever check answered.
template <class D>
void run_steps(D& d, std::initializer_list<Step> steps) {
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << "step " << i++ << " " << s.op << " " << s.seq);
    EXPECT_EQ(d.check(s.seq), s.want);
    if (s.op == 'a') d.accept();
  }
}

TEST(SlidingWindowDetector, EdgeCases) {
  {
    SlidingWindowDetector d(64, kDtlsMax);
    // 0 is taken once, a number beyond the maximum is refused, and the maximum itself is valid.
    run_steps(d, {{'a', 0, true}, {'c', 0, false}, {'c', kDtlsMax + 1, false}, {'c', kDtlsMax, true}});
  }
  {
    SlidingWindowDetector d(64, kDtlsMax);
    // With latest 100 and a window of 64, 37 is 63 behind and valid while 36 is 64 behind and
    // refused.
    run_steps(d, {{'a', 100, true}, {'c', 37, true}, {'c', 36, false}});
  }
  {
    // check without accept leaves the window as it was
    SlidingWindowDetector d(64, kDtlsMax);
    run_steps(d, {{'c', 7, true}, {'c', 7, true}});
  }
  {
    SlidingWindowDetector d(64, kDtlsMax);
    run_steps(d, {{'a', 5, true}});
    EXPECT_EQ(d.latest_seq(), 5u);
    // Each number below the latest and within the window is taken once, in any order.
    for (uint64_t s = 0; s < 5; ++s) run_steps(d, {{'a', s, true}, {'c', s, false}});
  }
  {
    // accept after a refused check does nothing; a repeated accept changes nothing further
    SlidingWindowDetector d(64, kDtlsMax);
    // The second check of 10 is refused, so its accept and the stray accept after it record
    // nothing; 9 is then taken, 8 is still free, and latest stays 10.
    run_steps(d, {{'a', 10, true}, {'a', 10, false}});
    d.accept();
    run_steps(d, {{'a', 9, true}});
    d.accept();
    EXPECT_EQ(d.latest_seq(), 10u);
    run_steps(d, {{'c', 9, false}, {'c', 8, true}});
  }
}

TEST(WrappedSlidingWindowDetector, EdgeCases) {
  {
    WrappedSlidingWindowDetector d(64, kSrtpMax);
    EXPECT_TRUE(d.check(0));
    // Before any accept the latest is max_seq, one behind 0, so 0 counts as the next number.
    EXPECT_EQ(d.latest_seq(), kSrtpMax);  // seeded one step behind
    d.accept();
    EXPECT_EQ(d.latest_seq(), 0u);
  }
  {
    // across the wrap
    WrappedSlidingWindowDetector d(64, kSrtpMax);
    run_steps(d, {{'a', 65534, true}});
    EXPECT_EQ(d.latest_seq(), 65534u);
    // 1 is three steps past 65534 across the wrap, so it becomes the latest, and 65535 and 0 stay
    // within the window behind it.
    run_steps(d, {{'a', 1, true}});
    EXPECT_EQ(d.latest_seq(), 1u);
    run_steps(d, {{'a', 65535, true}, {'c', 65535, false}, {'c', 65534, false}, {'a', 0, true}});
  }
  {
    WrappedSlidingWindowDetector d(64, kSrtpMax);
    // After 10, 40000 is 25546 behind, out of the window; 65535 is 11 behind and valid; 32778 is
    // exactly half the space away and counts as behind, so it is refused.
    run_steps(d, {{'a', 10, true}, {'c', 40000, false}, {'c', 65535, true}, {'c', 10 + 65536 / 2, false}});
  }
  {
    WrappedSlidingWindowDetector d(64, kSrtcpMax);
    // For SRTCP, a number above the maximum is refused, and 0 follows the maximum across the wrap.
    run_steps(d, {{'c', kSrtcpMax + 1, false}, {'a', kSrtcpMax, true}, {'a', 0, true}, {'c', kSrtcpMax, false}});
  }
}

// Random sequences against a model that remembers every accepted number in full.
struct Trial {
  size_t window;
  uint64_t max_seq;
  uint64_t start;
};

std::vector<uint64_t> random_sequence(std::mt19937_64& rng, uint64_t start, uint64_t space, size_t n) {
  std::vector<uint64_t> seqs;
  uint64_t cur = start;
  for (size_t i = 0; i < n; ++i) {
    const auto r = rng() % 100;
    uint64_t s;
    if (r < 50) {
      cur = (cur + 1) % space;  // in order
      s = cur;
    } else if (r < 70) {
      // Up to 79 behind the current number, adding space first so it wraps below 0 instead of
      // underflowing.
      s = (cur + space - rng() % 80) % space;  // late, maybe beyond the window
    } else if (r < 80) {
      s = seqs.empty() ? cur : seqs[rng() % seqs.size()];  // replay of anything seen
    } else if (r < 95) {
      cur = (cur + 1 + rng() % 100) % space;  // a jump ahead (loss)
      s = cur;
    } else {
      // space + 2 lets s reach space and space + 1, both above max_seq when space is max_seq + 1.
      s = rng() % (space + 2);  // anywhere, also beyond max_seq
    }
    seqs.push_back(s);
  }
  return seqs;
}

TEST(SlidingWindowDetector, MatchesASetModelOnRandomSequences) {
  for (const Trial t : {Trial{64, kDtlsMax, 0}, Trial{1024, kDtlsMax, 1000}, Trial{64, 5000, 0}, Trial{100, kDtlsMax, 0}}) {
    SCOPED_TRACE(::testing::Message() << "window " << t.window << " max " << t.max_seq);
    std::mt19937_64 rng(t.window * 31 + t.max_seq);
    SlidingWindowDetector d(t.window, t.max_seq);
    std::set<uint64_t> accepted;
    uint64_t latest = 0;
    // Numbers are drawn below 2^40, so for DTLS they stay far below the maximum and only the
    // limited Trial{64, 5000, 0} tests values above max_seq.
    auto seqs = random_sequence(rng, t.start, std::min<uint64_t>(t.max_seq + 1, uint64_t{1} << 40), 20000);
    for (size_t i = 0; i < seqs.size(); ++i) {
      const uint64_t s = seqs[i];
      bool want = s <= t.max_seq;
      // A valid number ahead of the latest is always new; at or behind it, it must lie within the
      // window and not have been accepted.
      if (want && s <= latest) want = latest - s < t.window && !accepted.contains(s);
      ASSERT_EQ(d.check(s), want) << "index " << i << " seq " << s << " latest " << latest;
      // About one valid number in eight is left unaccepted, as if it failed authentication, so a
      // later copy of it must still pass.
      if (want && rng() % 8 != 0) {  // sometimes the packet fails its authenticity check
        d.accept();
        accepted.insert(s);
        latest = std::max(latest, s);
      }
    }
  }
}

TEST(WrappedSlidingWindowDetector, MatchesASetModelOnRandomSequencesAcrossTheWrap) {
  for (const Trial t : {Trial{64, kSrtpMax, 65000}, Trial{1024, kSrtpMax, 60000}, Trial{64, 1023, 0},
                        Trial{128, kSrtcpMax, kSrtcpMax - 3000}}) {
    SCOPED_TRACE(::testing::Message() << "window " << t.window << " max " << t.max_seq);
    std::mt19937_64 rng(t.window * 17 + t.max_seq);
    WrappedSlidingWindowDetector d(t.window, t.max_seq);
    const int64_t space = static_cast<int64_t>(t.max_seq) + 1;
    const int64_t half = static_cast<int64_t>(t.max_seq / 2);
    // The model counts in absolute (unwrapped) positions.
    std::set<int64_t> accepted;
    std::optional<int64_t> latest_abs;
    uint64_t wraps_seen = 0, prev = t.start;
    auto seqs = random_sequence(rng, t.start, static_cast<uint64_t>(space), 30000);
    for (size_t i = 0; i < seqs.size(); ++i) {
      const uint64_t s = seqs[i];
      bool want = false;
      int64_t abs = 0;
      if (s <= t.max_seq) {
        // The first valid number seeds the model one behind it, as the detector seeds its own
        // latest.
        if (!latest_abs) latest_abs = static_cast<int64_t>(s) - 1;  // seeded by the first valid check
        const int64_t latest = ((*latest_abs % space) + space) % space;
        int64_t dist = latest - static_cast<int64_t>(s);
        // The distance from the latest is taken the short way round: latest 65534 and s = 1 give
        // 65533, then 65533 - 65536 = -3, so s is three ahead.
        if (dist > half) dist -= space;
        else if (dist <= -half) dist += space;
        abs = *latest_abs - dist;
        want = dist < static_cast<int64_t>(t.window) && !accepted.contains(abs);
      }
      ASSERT_EQ(d.check(s), want) << "index " << i << " seq " << s;
      if (want && rng() % 8 != 0) {
        d.accept();
        accepted.insert(abs);
        latest_abs = std::max(*latest_abs, abs);
        // The detector's latest equals the model's absolute latest reduced modulo space.
        ASSERT_EQ(d.latest_seq(), static_cast<uint64_t>(((*latest_abs % space) + space) % space));
      }
      // A drop by more than half the space counts as a wrap, so the final check proves the
      // sequence crossed from max_seq to 0.
      if (s < prev && prev - s > t.max_seq / 2) ++wraps_seen;
      prev = s;
    }
    EXPECT_GT(wraps_seen, 0u) << "the sequence never wrapped";
  }
}

}  // namespace
