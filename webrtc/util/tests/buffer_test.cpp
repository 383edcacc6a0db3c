#include <deque>
#include <random>

#include "util/src/buffer.hpp"
#include "util/testkit/testkit.hpp"

using namespace std::chrono_literals;
using util::awaitable;
using util::Buffer;
using util::Error;
using Kind = util::Error::Kind;
namespace asio = boost::asio;

namespace {

struct BufferTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<util::VirtualClock> clock = std::make_shared<util::VirtualClock>(io);

  Buffer make(size_t packet_limit, size_t byte_limit) { return Buffer(packet_limit, byte_limit, clock); }

  util::Result<size_t> write(Buffer& b, std::span<const uint8_t> p) {
    auto t = testkit::spawn(io, b.write(p));
    clock->settle();
    EXPECT_TRUE(t->done);
    return *t->value;
  }
  util::Result<size_t> write(Buffer& b, size_t n, uint8_t fill = 0xab) {
    std::vector<uint8_t> p(n, fill);
    return write(b, p);
  }
  util::Result<size_t> read(Buffer& b, std::span<uint8_t> dest) {
    auto t = testkit::spawn(io, b.read(dest));
    clock->settle();
    EXPECT_TRUE(t->done) << "read did not complete";
    if (!t->done) throw std::runtime_error("read blocked");
    return *t->value;
  }
  void close(Buffer& b) {
    testkit::spawn(io, [b]() mutable -> awaitable<bool> {
      co_await b.close();
      co_return true;
    });
    clock->settle();
  }
};

TEST_F(BufferTest, GrowsOnFirstWriteAndWhilePacketDoesNotFit) {
  struct Case {
    size_t byte_limit;
    size_t packet;
    size_t capacity;
  };
  const Case cases[] = {
      {0, 10, 2048},         // at least 2,048
      {1000, 10, 1001},      // at most byte_limit + 1
      {0, 2046, 4096},       // 2,048 bytes in use would leave no free byte
      {0, 5000, 8192},       // doubles until the packet fits
      {0, 65535, 131072},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.packet);
    auto b = make(0, c.byte_limit);
    EXPECT_EQ(b.capacity(), 0u);
    ASSERT_EQ(write(b, c.packet), c.packet);
    EXPECT_EQ(b.capacity(), c.capacity);
    EXPECT_EQ(b.size(), c.packet + 2);
  }
}

TEST_F(BufferTest, ByteLimitCountsLengthHeaders) {
  auto b = make(0, 100);
  EXPECT_EQ(write(b, 90), 90u);
  EXPECT_EQ(b.capacity(), 101u);
  EXPECT_EQ(b.size(), 92u);
  EXPECT_EQ(write(b, 6), 6u);
  EXPECT_EQ(b.size(), 100u);
  EXPECT_EQ(write(b, 0).error(), Kind::ErrBufferFull);
  EXPECT_EQ(b.count(), 2u);
  // Room again once the reader took a packet.
  std::array<uint8_t, 100> dest{};
  EXPECT_EQ(read(b, dest), 90u);
  EXPECT_EQ(write(b, 0), 0u);
}

TEST_F(BufferTest, PacketLimit) {
  auto b = make(2, 0);
  EXPECT_TRUE(write(b, 1));
  EXPECT_TRUE(write(b, 1));
  EXPECT_EQ(write(b, 1).error(), Kind::ErrBufferFull);
  std::array<uint8_t, 4> dest{};
  EXPECT_EQ(read(b, dest), 1u);
  EXPECT_TRUE(write(b, 1));
}

TEST_F(BufferTest, WithoutByteLimitStorageStopsGrowingAtFourMebibytes) {
  auto b = make(0, 0);
  size_t stored = 0;
  util::Result<size_t> r;
  while ((r = write(b, Buffer::kMaxPacketSize))) ++stored;
  EXPECT_EQ(r.error(), Kind::ErrBufferFull);
  EXPECT_EQ(b.capacity(), 4194304u);
  EXPECT_EQ(stored, (4194304u - 1) / (Buffer::kMaxPacketSize + 2));
  EXPECT_EQ(b.count(), stored);
  // Smaller packets still fit into what is left.
  EXPECT_TRUE(write(b, 100));
}

TEST_F(BufferTest, PacketSizeBounds) {
  auto b = make(0, 0);
  EXPECT_EQ(write(b, 65535), 65535u);
  EXPECT_EQ(write(b, 65536).error(), Kind::ErrPacketTooBig);
  close(b);
  EXPECT_EQ(write(b, 65536).error(), Kind::ErrPacketTooBig);
  EXPECT_EQ(write(b, 1).error(), Kind::ErrBufferClosed);
}

TEST_F(BufferTest, EmptyPacketIsStoredAndReadAsEmpty) {
  auto b = make(0, 0);
  EXPECT_EQ(write(b, 0), 0u);
  EXPECT_EQ(b.size(), 2u);
  std::array<uint8_t, 4> dest{};
  EXPECT_EQ(read(b, dest), 0u);
  EXPECT_EQ(b.count(), 0u);
}

TEST_F(BufferTest, ReadIntoShortDestinationConsumesThePacket) {
  auto b = make(0, 0);
  const std::vector<uint8_t> p{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  write(b, p);
  write(b, std::vector<uint8_t>{42});
  std::array<uint8_t, 4> dest{};
  EXPECT_EQ(read(b, dest).error(), Kind::ErrBufferShort);
  EXPECT_EQ(dest, (std::array<uint8_t, 4>{0, 1, 2, 3}));
  EXPECT_EQ(read(b, dest), 1u);
  EXPECT_EQ(dest[0], 42);
}

// Random writes and reads on a small ring against a plain queue: headers and payloads cross the
// end of the ring at every offset, and the byte limit decides exactly as the model says. Reads
// take turns between the awaitable and the task-free form; the latter finds nothing when the
// model is empty.
TEST_F(BufferTest, WrapAroundMatchesAQueueModel) {
  for (size_t limit : {100u, 257u}) {
    SCOPED_TRACE(limit);
    auto b = make(0, limit);
    std::deque<std::vector<uint8_t>> model;
    size_t model_bytes = 0;
    std::mt19937 rng(7);
    uint8_t next = 0;
    for (int step = 0; step < 4000; ++step) {
      if (rng() % 2 == 0) {
        std::vector<uint8_t> p(rng() % 40);
        for (auto& x : p) x = next++;
        auto r = write(b, p);
        if (model_bytes + p.size() + 2 > limit) {
          EXPECT_EQ(r.error(), Kind::ErrBufferFull);
        } else {
          ASSERT_EQ(r, p.size());
          model_bytes += p.size() + 2;
          model.push_back(std::move(p));
        }
      } else if (model.empty()) {
        std::array<uint8_t, 64> dest{};
        ASSERT_FALSE(b.try_read(dest));
      } else {
        std::array<uint8_t, 64> dest{};
        auto r = rng() % 2 == 0 ? read(b, dest) : b.try_read(dest).value();
        ASSERT_EQ(r, model.front().size());
        EXPECT_TRUE(std::equal(model.front().begin(), model.front().end(), dest.begin()));
        model_bytes -= model.front().size() + 2;
        model.pop_front();
      }
      ASSERT_EQ(b.count(), model.size());
      ASSERT_EQ(b.size(), model_bytes);
    }
    EXPECT_EQ(b.capacity(), limit + 1);  // never grew beyond the limit
  }
}

TEST_F(BufferTest, GrowthKeepsWrappedPacketsInOrder) {
  auto b = make(0, 0);
  // Fill most of the 2,048-byte ring, read some so that the next writes wrap, then force growth.
  for (int i = 0; i < 3; ++i) write(b, 600, static_cast<uint8_t>(i));
  std::array<uint8_t, 2000> dest{};
  EXPECT_EQ(read(b, dest), 600u);
  EXPECT_EQ(read(b, dest), 600u);
  write(b, 900, 3);  // wraps
  write(b, 1500, 4);  // needs growth
  EXPECT_EQ(b.capacity(), 4096u);
  for (uint8_t want : {2, 3, 4}) {
    auto n = read(b, dest);
    ASSERT_TRUE(n);
    EXPECT_TRUE(std::all_of(dest.begin(), dest.begin() + *n, [&](uint8_t x) { return x == want; }));
  }
}

TEST_F(BufferTest, CloseLetsStoredPacketsBeReadThenFails) {
  auto b = make(0, 0);
  write(b, std::vector<uint8_t>{1});
  write(b, std::vector<uint8_t>{2});
  close(b);
  close(b);  // a second close does nothing
  std::array<uint8_t, 4> dest{};
  EXPECT_EQ(read(b, dest), 1u);
  EXPECT_EQ(dest[0], 1);
  EXPECT_EQ(read(b, dest), 1u);
  EXPECT_EQ(dest[0], 2);
  EXPECT_EQ(read(b, dest).error(), Kind::ErrBufferClosed);
}

TEST_F(BufferTest, WaitingReaderIsWokenByWriteAndByClose) {
  auto b = make(0, 0);
  std::array<uint8_t, 8> dest{};
  auto reader = testkit::spawn(io, b.read(dest));
  clock->settle();
  EXPECT_FALSE(reader->done);
  write(b, std::vector<uint8_t>{7, 7});
  ASSERT_TRUE(reader->done);
  EXPECT_EQ(*reader->value, 2u);

  auto second = testkit::spawn(io, b.read(dest));
  clock->settle();
  EXPECT_FALSE(second->done);
  close(b);
  ASSERT_TRUE(second->done);
  EXPECT_EQ(second->value->error(), Kind::ErrBufferClosed);
}

// The task-free forms, used by producers that run to completion: same limits and wakes as the
// awaitable ones.
TEST_F(BufferTest, TryWriteAndTryCloseKeepTheLimitsAndWakeTheReader) {
  auto b = make(0, 8);
  std::array<uint8_t, 8> dest{};
  auto reader = testkit::spawn(io, b.read(dest));
  clock->settle();
  EXPECT_FALSE(reader->done);
  const std::vector<uint8_t> three{1, 2, 3};
  auto w = b.try_write(three);
  ASSERT_TRUE(w);
  EXPECT_EQ(**w, 3u);
  clock->settle();
  ASSERT_TRUE(reader->done);
  EXPECT_EQ(*reader->value, 3u);

  EXPECT_EQ(b.try_write(three)->value(), 3u);  // 5 of 8 bytes
  EXPECT_EQ(b.try_write(three)->error(), Kind::ErrBufferFull);
  std::vector<uint8_t> huge(Buffer::kMaxPacketSize + 1);
  EXPECT_EQ(b.try_write(huge)->error(), Kind::ErrPacketTooBig);

  EXPECT_EQ(read(b, dest), 3u);
  auto second = testkit::spawn(io, b.read(dest));
  clock->settle();
  EXPECT_FALSE(second->done);
  EXPECT_TRUE(b.try_close());
  EXPECT_TRUE(b.try_close());
  clock->settle();
  ASSERT_TRUE(second->done);
  EXPECT_EQ(second->value->error(), Kind::ErrBufferClosed);
  EXPECT_EQ(b.try_write(three)->error(), Kind::ErrBufferClosed);
}

TEST_F(BufferTest, TryReadConsumesAShortReadAndReportsCloseOnlyOnceEmpty) {
  auto b = make(0, 0);
  std::array<uint8_t, 4> dest{};
  EXPECT_FALSE(b.try_read(dest));  // nothing yet: not an error
  write(b, std::vector<uint8_t>{0, 1, 2, 3, 4, 5});
  write(b, std::vector<uint8_t>{42});
  close(b);
  EXPECT_EQ(b.try_read(dest)->error(), Kind::ErrBufferShort);
  EXPECT_EQ(dest, (std::array<uint8_t, 4>{0, 1, 2, 3}));
  EXPECT_EQ(b.try_read(dest)->value(), 1u);
  EXPECT_EQ(dest[0], 42);
  EXPECT_EQ(b.try_read(dest)->error(), Kind::ErrBufferClosed);
  EXPECT_EQ(b.count(), 0u);
}

TEST_F(BufferTest, ReadTimesOutOnVirtualTime) {
  auto b = make(0, 0);
  std::array<uint8_t, 8> dest{};
  auto reader = testkit::spawn(io, b.read(dest, 100ms));
  clock->advance(99ms);
  EXPECT_FALSE(reader->done);
  clock->advance(1ms);
  ASSERT_TRUE(reader->done);
  EXPECT_EQ(reader->value->error(), Kind::ErrTimeout);

  // A packet that arrives in time is delivered.
  auto in_time = testkit::spawn(io, b.read(dest, 100ms));
  clock->advance(50ms);
  write(b, std::vector<uint8_t>{1, 2, 3});
  ASSERT_TRUE(in_time->done);
  EXPECT_EQ(*in_time->value, 3u);
}

// A packet stored in the turn the read's time-out ends is read, whichever the reader sees
// first. The clock wakes every sleep of one deadline in one turn, in the order the sleeps
// began: the writer's sleep, begun before or after the reader's, stores the packet just before
// or just after the reader's time-out is seen.
TEST_F(BufferTest, PacketStoredInTheTurnTheTimeOutEndsIsRead) {
  const std::pair<const char*, bool> cases[] = {
      {"stored just before the time-out is seen", true},
      {"stored just after the time-out is seen", false},
  };
  for (const auto& [what, before] : cases) {
    SCOPED_TRACE(what);
    auto b = make(0, 0);
    const auto due = clock->now() + 100ms;
    auto writer = [&] {
      testkit::spawn(io, [b, clock = clock, due]() mutable -> awaitable<void> {
        co_await clock->sleep_until(due);
        const std::vector<uint8_t> packet{4, 5, 6};
        EXPECT_EQ(b.try_write(packet)->value(), 3u);
      });
      clock->settle();
    };
    if (before) writer();
    std::array<uint8_t, 8> dest{};
    auto reader = testkit::spawn(io, b.read(dest, 100ms));
    clock->settle();
    if (!before) writer();
    clock->advance(100ms);
    ASSERT_TRUE(reader->done);
    const auto& got = *reader->value;
    EXPECT_TRUE(got) << got.error().message();
    EXPECT_EQ(got.value_or(0), 3u);
    EXPECT_EQ(dest[2], 6);
    EXPECT_EQ(b.count(), 0u);
  }
}

TEST_F(BufferTest, CloseRightAfterReaderLookedIsNotLost) {
  // The reader finds the queue empty and the close runs before its timed wait has begun: the
  // read must end with ErrBufferClosed at once, not time out.
  auto b = make(0, 0);
  std::array<uint8_t, 8> dest{};
  auto reader = testkit::spawn(io, b.read(dest, 1s));
  auto closer = testkit::spawn(io, [b]() mutable -> awaitable<bool> {
    co_await b.close();
    co_return true;
  });
  clock->settle();
  ASSERT_TRUE(reader->done);
  EXPECT_EQ(reader->value->error(), Kind::ErrBufferClosed);
}

TEST_F(BufferTest, CopiesShareOneQueue) {
  auto a = make(0, 0);
  Buffer copy = a;
  write(copy, std::vector<uint8_t>{9});
  std::array<uint8_t, 4> dest{};
  EXPECT_EQ(read(a, dest), 1u);
  EXPECT_EQ(dest[0], 9);
}

}  // namespace

namespace {
TEST(Testkit, SpawnsTasksWithoutAValue) {
  asio::io_context io;
  util::VirtualClock clock(io);
  auto b = Buffer(0, 0);
  auto closing = testkit::spawn(io, b.close());
  auto lambda = testkit::spawn(io, [b]() mutable -> awaitable<void> { co_await b.close(); });
  clock.settle();
  EXPECT_TRUE(closing->done && *closing->value);
  EXPECT_TRUE(lambda->done && *lambda->value);
}
}  // namespace
