#include "util/src/bytes.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

namespace {

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// Sizes on both sides of each storage block boundary, and beyond the largest block.
constexpr size_t kSizes[] = {0, 1, 239, 240, 241, 2047, 2048, 2049, 70000};

TEST(Bytes, SlicesKeepTheirBytesAfterTheOriginalAndItsStorageAreReused) {
  for (size_t n : kSizes) {
    SCOPED_TRACE(n);
    auto want = pattern(n, 3);
    util::Bytes tail;
    util::Bytes whole_copy;
    {
      auto b = util::Bytes::copy_from(want);
      ASSERT_EQ(b, std::span<const uint8_t>(want));
      tail = b.slice(n / 2);
      whole_copy = b;
    }
    // Fresh buffers of every size, written over, freed again: none may land on live storage.
    for (int round = 0; round < 3; ++round) {
      for (size_t m : kSizes) {
        auto junk = pattern(m, 0xA5);
        auto other = util::Bytes::copy_from(junk);
        ASSERT_EQ(other, std::span<const uint8_t>(junk));
      }
    }
    EXPECT_EQ(tail, std::span<const uint8_t>(want).subspan(n / 2));
    EXPECT_EQ(whole_copy, std::span<const uint8_t>(want));
  }
}

TEST(Bytes, CopiesMovesAndAssignmentsCountOwnersExactly) {
  auto want = pattern(1000, 9);
  auto a = util::Bytes::copy_from(want);
  util::Bytes b = a;             // copy
  util::Bytes c = std::move(b);  // move: b empty
  EXPECT_TRUE(b.empty());        // NOLINT(bugprone-use-after-move): a moved-from Bytes is empty
  util::Bytes d;
  d = c;                         // copy-assign into empty
  d = d;                         // self-assignment keeps it
  util::Bytes e = util::Bytes::copy_from(pattern(10, 1));
  e = std::move(c);              // move-assign over an owner: its old storage goes
  a = util::Bytes();             // the first owner lets go
  EXPECT_EQ(d, std::span<const uint8_t>(want));
  EXPECT_EQ(e, std::span<const uint8_t>(want));
  EXPECT_EQ(d.data(), e.data());  // one storage, shared
  e = e.slice(10, 5);             // assigning a slice of itself
  EXPECT_EQ(e, std::span<const uint8_t>(want).subspan(10, 5));
}

TEST(Bytes, TakesAVectorsStorageWithoutACopy) {
  auto v = pattern(3000, 4);
  auto want = v;
  const uint8_t* p = v.data();
  util::Bytes b(std::move(v));
  EXPECT_EQ(b.data(), p);
  EXPECT_EQ(b, std::span<const uint8_t>(want));
  EXPECT_EQ(b.slice(2990, 100), std::span<const uint8_t>(want).subspan(2990));  // clamped
  EXPECT_TRUE(b.slice(5000).empty());
}

TEST(Bytes, StorageMadeOnOneThreadIsReleasedOnAnother) {
  std::vector<util::Bytes> made;
  for (size_t i = 0; i < 300; ++i) made.push_back(util::Bytes::copy_from(pattern(i % 2 ? 1200 : 20, static_cast<uint8_t>(i))));
  std::thread t([&] {
    made.clear();  // freed into the other thread's cache
    for (size_t i = 0; i < 300; ++i) {
      auto b = util::Bytes::copy_from(pattern(1200, static_cast<uint8_t>(i)));
      ASSERT_EQ(b, std::span<const uint8_t>(pattern(1200, static_cast<uint8_t>(i))));
    }
  });
  t.join();
  auto after = util::Bytes::copy_from(pattern(1200, 77));
  EXPECT_EQ(after, std::span<const uint8_t>(pattern(1200, 77)));
}

}  // namespace
