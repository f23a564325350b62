#include "base/block_geometry.h"

#include <cstdint>
#include <limits>

#include "gtest/gtest.h"

namespace {

struct decode_case {
  std::int64_t pos;
  int x, y, z;
};

TEST(DecodePosTest, SplitsFieldsWithCarry) {
  static const decode_case cases[] = {
      {0, 0, 0, 0},
      {1, 1, 0, 0},
      {2047, 2047, 0, 0},
      {2048, -2048, 1, 0},
      {4095, -1, 1, 0},
      {4096, 0, 1, 0},
      {-1, -1, 0, 0},
      {-2048, -2048, 0, 0},
      {-2049, 2047, -1, 0},
      {-4096, 0, -1, 0},
      {16777216, 0, 0, 1},
      {-16777216, 0, 0, -1},
      {34351347711, 2047, 2047, 2047},
      {-34368129024, -2048, -2048, -2048},
      {34359738368, 0, 0, -2048},
      {123456789, -747, 1469, 7},
      {-123456789, 747, -1469, -7},
      {std::numeric_limits<std::int64_t>::max(), -1, 0, 0},
      {std::numeric_limits<std::int64_t>::min(), 0, 0, 0},
      {std::numeric_limits<std::int64_t>::min() + 1, 1, 0, 0},
      // Bits above the low 36 are ignored.
      {(std::int64_t{1} << 36) + 5, 5, 0, 0},
  };
  for (const auto& c : cases) {
    const block_coords b = decode_pos(c.pos);
    EXPECT_EQ(b.x, c.x) << c.pos;
    EXPECT_EQ(b.y, c.y) << c.pos;
    EXPECT_EQ(b.z, c.z) << c.pos;
  }
}

TEST(DecodePosTest, InvertsThePackingAtEveryFieldEdge) {
  static const int edges[] = {-2048, -2047, -1025, -1, 0, 1, 1024, 2046, 2047};
  for (const int x : edges) {
    for (const int y : edges) {
      for (const int z : edges) {
        const std::int64_t pos = x + std::int64_t{4096} * y + std::int64_t{16777216} * z;
        const block_coords b = decode_pos(pos);
        EXPECT_TRUE(b.x == x && b.y == y && b.z == z) << x << "," << y << "," << z;
      }
    }
  }
}

limit_box cube(std::int64_t min, std::int64_t max) { return {min, min, min, max, max, max}; }

struct axis_case {
  std::int64_t min, max;
  int block;
  bool passes;
};

TEST(BlockInLimitsTest, TouchingALimitAtOneUnitPasses) {
  static const axis_case cases[] = {
      {-100, 100, 6, true},   {-100, 100, -7, true},  {-100, 100, 7, false},
      {-100, 100, -8, false}, {-1, 1, -1, true},      {-1, 1, 0, true},
      {-1, 1, 1, false},      {-1, 1, -2, false},     {-16, 16, 1, true},
      {-16, 16, -1, true},    {-16, 16, 2, false},    {-16, 16, -2, false},
      {0, 0, 0, true},        {15, 15, 0, true},      {16, 16, 0, false},
      {-2, -2, -1, true},     {-17, -17, -1, false},
      // A minimum above its maximum: only a block whose span holds both passes.
      {40, 30, 2, false},     {40, 30, 1, false},     {5, 3, 0, true},
      {17, 15, 0, false},     {17, 15, 1, false},
  };
  for (const auto& c : cases) {
    const std::string where = std::to_string(c.min) + ".." + std::to_string(c.max) +
                              " block " + std::to_string(c.block);
    // The same answer must come from whichever axis carries the block.
    limit_box x_only = cube(-40000, 40000);
    x_only.min_x = c.min;
    x_only.max_x = c.max;
    EXPECT_EQ(block_in_limits(c.block, 0, 0, x_only), c.passes) << "x " << where;
    limit_box y_only = cube(-40000, 40000);
    y_only.min_y = c.min;
    y_only.max_y = c.max;
    EXPECT_EQ(block_in_limits(0, c.block, 0, y_only), c.passes) << "y " << where;
    limit_box z_only = cube(-40000, 40000);
    z_only.min_z = c.min;
    z_only.max_z = c.max;
    EXPECT_EQ(block_in_limits(0, 0, c.block, z_only), c.passes) << "z " << where;
  }
}

TEST(BlockInLimitsTest, ExtremeLimitsCompareWithoutOverflow) {
  constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  EXPECT_TRUE(block_in_limits(-2048, 2047, 0, cube(lo, hi)));
  EXPECT_TRUE(block_in_limits(2047, -2048, -2048, cube(-hi, hi)));
  EXPECT_FALSE(block_in_limits(0, 0, 0, cube(hi, hi)));
  EXPECT_FALSE(block_in_limits(0, 0, 0, cube(lo, lo)));
  EXPECT_FALSE(block_in_limits(2047, 2047, 2047, cube(hi, lo)));
}

// Blocks a split map may hold anywhere in the 64-bit range: 16 * x overflows for
// |x| > 2^59, so the rule must never form it. Run under UBSan, this also shows
// that nothing overflows.
TEST(BlockInLimitsTest, BlocksAnywhereInTheSixtyFourBitRangeAreJudgedExactly) {
  constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t top = hi / 16, bottom = lo / 16;  // The extreme blocks a world unit reaches.
  struct wide_case {
    std::int64_t block, min, max;
    bool passes;
  };
  static const wide_case cases[] = {
      {top, hi, hi, true},            // 16 * top .. 16 * top + 15 holds the largest unit.
      {top + 1, lo, hi, false},       // Starts past every world unit.
      {hi, lo, hi, false},
      {bottom, lo, lo, true},         // lo is a multiple of 16: the block starts there.
      {bottom - 1, lo, hi, false},    // Ends before every world unit.
      {lo, lo, hi, false},
      {2048, 32768, 32768, true},     // Just past the packed range.
      {-2049, -32769, -32769, true},
      {2048, -32768, 32767, false},
      {1000000000000, 16000000000000, 16000000000015, true},
      {1000000000000, 16000000000016, 16000000000031, false},
  };
  for (const wide_case& c : cases) {
    const std::string where = std::to_string(c.block) + " in " + std::to_string(c.min) + ".." +
                              std::to_string(c.max);
    limit_box box{lo, lo, lo, hi, hi, hi};
    box.min_x = c.min;
    box.max_x = c.max;
    EXPECT_EQ(block_in_limits(c.block, 0, 0, box), c.passes) << where;
    EXPECT_EQ(block_removed({c.block, 0, 0}, block_range_of(box)), !c.passes) << where;
    EXPECT_EQ(block_span_of(c.min, c.max).holds(c.block), c.passes) << where;
  }
}

struct removed_case {
  std::int64_t pos;
  limit_box limits;
  bool removed;
};

TEST(PositionRemovedTest, IsTheNegatedLimitTestOfTheDecodedBlock) {
  const limit_box box100{-100, -100, -100, 100, 100, 100};
  const limit_box everything{INT64_MIN, INT64_MIN, INT64_MIN, INT64_MAX, INT64_MAX, INT64_MAX};
  static const removed_case cases[] = {
      {6, box100, false},              // x block 6, world 96..111 holds 100
      {7, box100, true},               // x block 7 starts at 112
      {-7 * 16777216, box100, false},  // z block -7 ends at -97
      {-8 * 4096, box100, true},       // y block -8 ends at -113
      {34351347711, box100, true},     // (2047, 2047, 2047)
      {34351347711, everything, false},
      {INT64_MIN, box100, false},  // decodes to (0, 0, 0)
      {INT64_MAX, box100, false},  // decodes to (-1, 0, 0)
      {0, {5, 5, 5, 5, 5, 5}, false},
      {0, {17, 0, 0, 15, 0, 0}, true},  // inverted limits 16 apart keep nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(position_removed(c.pos, c.limits), c.removed) << c.pos;
  }
}

}  // namespace
