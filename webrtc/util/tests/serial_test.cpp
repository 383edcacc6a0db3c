#include <gtest/gtest.h>

#include <vector>

#include "util/src/serial.hpp"

using util::Serial;
using util::SerialUnwrapper;

namespace {

// RFC 1982, section 5.1 (SERIAL_BITS = 8) and section 5.2 (SERIAL_BITS = 2): each pair is
// "a > b"; the reverse must then be "a < b" read the other way.
TEST(Serial, ComparesAsTheRfc1982Examples) {
  const std::vector<std::pair<uint16_t, uint16_t>> eight = {{1, 0},     {44, 0},  {100, 0}, {100, 44},
                                                            {200, 100}, {255, 200}, {0, 255}, {100, 255},
                                                            {0, 200},   {44, 200}};
  for (auto [a, b] : eight) {
    SCOPED_TRACE(testing::Message() << int(a) << " > " << int(b));
    const Serial<8> x(a), y(b);
    EXPECT_TRUE(x > y && y < x && x >= y && y <= x);
    EXPECT_FALSE(x < y || y > x || x <= y || y >= x || x == y);
  }
  EXPECT_TRUE(Serial<8>(255) == Serial<8>(255) && Serial<8>(255) <= Serial<8>(255));
  // Two bits: 0 + 1 = 1, 1 + 1 = 2, 2 + 1 = 3, 3 + 1 = 0, and each sum is greater.
  for (uint16_t v = 0; v < 4; ++v) {
    const Serial<2> s(v);
    EXPECT_EQ((s + 1).value(), (v + 1) % 4);
    EXPECT_TRUE(s + 1 > s);
  }
}

// Pairs exactly half the space apart are undefined: neither precedes the other, and they differ.
TEST(Serial, HalfTheSpaceApartIsNeitherBeforeNorAfter) {
  const auto check = [](auto a, auto b) {
    EXPECT_FALSE(a < b || b < a || a > b || b > a || a <= b || a >= b || a == b) << a.value() << " " << b.value();
  };
  check(Serial<2>(0), Serial<2>(2));
  check(Serial<16>(0), Serial<16>(32768));
  check(Serial<16>(65535), Serial<16>(32767));
  check(Serial<32>(0), Serial<32>(0x80000000u));
  check(Serial<32>(0xFFFFFFFFu), Serial<32>(0x7FFFFFFFu));
  // One step closer and the order is defined again.
  EXPECT_TRUE(Serial<16>(0) < Serial<16>(32767));
  EXPECT_TRUE(Serial<16>(0) > Serial<16>(32769));
  EXPECT_TRUE(Serial<32>(0) < Serial<32>(0x7FFFFFFFu));
  EXPECT_TRUE(Serial<32>(0) > Serial<32>(0x80000001u));
}

TEST(Serial, WrapsAndMeasuresDistances) {
  Serial<16> s(65535);
  EXPECT_EQ((s + 1).value(), 0);
  EXPECT_EQ((s++).value(), 65535);
  EXPECT_EQ(s.value(), 0);
  EXPECT_EQ((++s).value(), 1);
  EXPECT_EQ((Serial<16>(0) - 1).value(), 65535);
  EXPECT_TRUE(Serial<16>(0) > Serial<16>(65535) && Serial<16>(65535) < Serial<16>(2));
  EXPECT_TRUE(Serial<32>(0) > Serial<32>(0xFFFFFFFFu) && Serial<32>(0xFFFFFFFFu) < Serial<32>(0));
  EXPECT_EQ((Serial<32>(0xFFFFFFFFu) + 2).value(), 1u);
  EXPECT_EQ(Serial<31>(0xFFFFFFFFu).value(), 0x7FFFFFFFu);  // masked to its width
  EXPECT_EQ((Serial<31>(0x7FFFFFFFu) + 1).value(), 0u);

  struct Case {
    uint32_t from, to;
    int64_t distance;
    uint32_t forward;
  };
  for (auto c : std::vector<Case>{{65535, 0, 1, 1},
                                  {0, 65535, -1, 65535},
                                  {65535, 2, 3, 3},
                                  {0, 32767, 32767, 32767},
                                  {0, 32768, -32768, 32768},
                                  {5, 5, 0, 0}}) {
    const Serial<16> a(static_cast<uint16_t>(c.from)), b(static_cast<uint16_t>(c.to));
    EXPECT_EQ(Serial<16>::distance(a, b), c.distance) << c.from << "->" << c.to;
    EXPECT_EQ(Serial<16>::forward_distance(a, b), c.forward) << c.from << "->" << c.to;
    EXPECT_EQ(a + Serial<16>::forward_distance(a, b), b);
  }
  EXPECT_EQ(Serial<32>::distance(Serial<32>(0xFFFFFFF0u), Serial<32>(0x10)), 0x20);
  EXPECT_EQ(Serial<32>::distance(Serial<32>(0x10), Serial<32>(0xFFFFFFF0u)), -0x20);
  EXPECT_EQ(fmt::format("{} {:>4}", Serial<32>(4000000000u), Serial<16>(7)), "4000000000    7");
}

// Each number in turn goes to the index nearest the highest seen so far.
TEST(SerialUnwrapper, PlacesEachNumberNearestTheHighestSeen) {
  struct Step {
    uint16_t seq;
    int64_t index;
  };
  const std::vector<Step> steps = {
      {65534, 65534},
      {65535, 65535},
      {0, 65536},      // past the wrap: next cycle
      {65533, 65533},  // a straggler from before the wrap stays in the old cycle
      {2, 65538},
      {65535, 65535},  // another straggler
      {1, 65537},      // a straggler after the wrap
      {32770, 98306},  // exactly half ahead of the highest low part (2) stays in its cycle
      {1, 131073},     // now more than half behind 32770: the next cycle
      {32770, 98306},  // more than half ahead of 1: a straggler from before that wrap
      {0, 131072},
      {32769, 163841},  // exactly half ahead of 1 stays in the cycle of the highest
  };
  SerialUnwrapper<16> u;
  EXPECT_FALSE(u.highest());
  for (auto [seq, index] : steps) EXPECT_EQ(u.unwrap(Serial<16>(seq)), index) << seq;
  EXPECT_EQ(*u.highest(), 163841);
  EXPECT_EQ(*u.highest() >> 16, 2);  // the rollover counter

  // index_of only asks; commit records.
  SerialUnwrapper<16> v;
  v.commit(v.index_of(Serial<16>(10)));
  EXPECT_EQ(v.index_of(Serial<16>(9)), 9);
  EXPECT_EQ(v.index_of(Serial<16>(65535)), -1);  // before the start
  EXPECT_EQ(*v.highest(), 10);
  EXPECT_EQ(v.unwrap(Serial<16>(65535)), -1);
  EXPECT_EQ(v.unwrap(Serial<16>(11)), 11);
  EXPECT_EQ(*v.highest(), 11);

  // 32 bits: a TSN straggler across the wrap.
  SerialUnwrapper<32> t;
  EXPECT_EQ(t.unwrap(Serial<32>(0xFFFFFFFFu)), 0xFFFFFFFFll);
  EXPECT_EQ(t.unwrap(Serial<32>(3)), 0x100000003ll);
  EXPECT_EQ(t.unwrap(Serial<32>(0xFFFFFFFEu)), 0xFFFFFFFEll);
}

}  // namespace
