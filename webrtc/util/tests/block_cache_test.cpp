#include "util/src/block_cache.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

// A cache of four 64-byte blocks, kept on even under the sanitizers so that its list is checked.
using Small = util::BlockCache<64, 4 * 64, true>;

TEST(BlockCache, ReusesFreedBlocksUpToItsBoundAndReleasesTheRest) {
  ASSERT_EQ(Small::kKeepBlocks, 4u);
  ASSERT_EQ(Small::cached(), 0u);
  std::vector<void*> live;
  for (int i = 0; i < 10; ++i) {
    void* p = Small::allocate(i % 2 ? 64 : 1);
    std::memset(p, 0xA5, 64);  // the whole block is the caller's
    live.push_back(p);
  }
  for (void* p : live) Small::deallocate(p, 64);
  EXPECT_EQ(Small::cached(), 4u);  // the first four freed are kept, six went back to the allocator
  const std::set<void*> kept(live.begin(), live.begin() + 4);

  std::set<void*> again;
  for (int i = 0; i < 4; ++i) again.insert(Small::allocate(48));
  EXPECT_EQ(again, kept);  // each handed out once
  EXPECT_EQ(Small::cached(), 0u);
  void* fresh = Small::allocate(64);
  EXPECT_EQ(again.count(fresh), 0u);

  // Larger requests pass by the cache both ways.
  void* big = Small::allocate(65);
  std::memset(big, 0, 65);
  Small::deallocate(big, 65);
  EXPECT_EQ(Small::cached(), 0u);
  Small::deallocate(nullptr, 64);
  EXPECT_EQ(Small::cached(), 0u);

  for (void* p : again) Small::deallocate(p, 64);
  Small::deallocate(fresh, 64);
  EXPECT_EQ(Small::cached(), 4u);
}

TEST(BlockCache, BlocksGoToTheFreeingThreadsCacheWhichEndsWithTheThread) {
  std::vector<void*> made;
  for (int i = 0; i < 3; ++i) made.push_back(Small::allocate(64));
  const size_t here = Small::cached();
  std::thread t([&] {
    for (void* p : made) Small::deallocate(p, 64);
    EXPECT_EQ(Small::cached(), 3u);
    void* p = Small::allocate(64);
    EXPECT_EQ(p, made.back());
    Small::deallocate(p, 64);
    // The thread ends with three blocks cached: they are released (the leak checker would
    // see them otherwise).
  });
  t.join();
  EXPECT_EQ(Small::cached(), here);
}

}  // namespace
