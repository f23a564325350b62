#include "pg/pg_ranges.h"

#include <cstdint>
#include <vector>

#include "gtest/gtest.h"

namespace {

struct range_case {
  std::int64_t min, max;
  std::int64_t lo, hi;  // lo > hi: no block.
};

TEST(BlockRangesTest, GivesTheBlocksTheOverlapRuleTouches) {
  static const range_case cases[] = {
      {-1000, 1000, -63, 62},
      {0, 15, 0, 0},
      {15, 16, 0, 1},
      {-1, -1, -1, -1},
      {-16, -1, -1, -1},
      {-17, -16, -2, -1},
      {10, 5, 0, 0},  // Corners within one block, the wrong way round.
      {40, 5, 2, 0},  // The wrong way round across blocks: nothing.
      // Nothing is cut to the packed range: a server's columns may hold more.
      {INT64_MIN, INT64_MAX, INT64_MIN / 16, INT64_MAX / 16},
      {32767, INT64_MAX, 2047, INT64_MAX / 16},
      {32768, INT64_MAX, 2048, INT64_MAX / 16},
      {INT64_MIN, -32769, INT64_MIN / 16, -2049},
  };
  for (const range_case& c : cases) {
    const block_range b = block_range_of({c.min, 0, 0, c.max, 0, 0});
    EXPECT_EQ(b.x.empty(), c.lo > c.hi) << c.min << ".." << c.max;
    if (!b.x.empty()) {
      EXPECT_EQ(b.x.lo, c.lo) << c.min << ".." << c.max;
      EXPECT_EQ(b.x.hi, c.hi) << c.min << ".." << c.max;
    }
    EXPECT_EQ(b.y.lo, 0);
    EXPECT_EQ(b.y.hi, 0);
  }
}

TEST(TouchesTest, TheSqlAndTheLocalTestSayTheSame) {
  const std::vector<block_range> boxes = {
      block_range_of({-1000, -16, 0, 1000, 15, 31}),
      block_range_of({100000, 0, 0, 100100, 10, 10}),  // Beyond the packed range.
      block_range_of({17, 0, 0, 15, 0, 0}),            // No block at all.
  };
  EXPECT_EQ(touches_sql(boxes),
            "((posx BETWEEN -63 AND 62 AND posy BETWEEN -1 AND 0 AND posz BETWEEN 0 AND 1) OR "
            "(posx BETWEEN 6250 AND 6256 AND posy BETWEEN 0 AND 0 AND posz BETWEEN 0 AND 0))");
  EXPECT_TRUE(touches(boxes, {-63, 0, 1}));
  EXPECT_FALSE(touches(boxes, {-64, 0, 1}));
  EXPECT_FALSE(touches(boxes, {0, 1, 0}));
  EXPECT_TRUE(touches(boxes, {6256, 0, 0}));
  EXPECT_FALSE(touches(boxes, {6257, 0, 0}));
  EXPECT_EQ(touches_sql({boxes[2]}), "false");
  EXPECT_EQ(touches_sql({}), "false");
}

}  // namespace
