#include "pg/pg_ranges.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pg/pg_fixture.h"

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

// The server reads the SQL for spans of any int64 blocks, compared with columns
// of any width, as touches() decides them, and its negation as the opposite.
TEST(TouchesTest, TheServerDecidesTheSqlAsTouchesDoes) {
  struct column_case {
    pg_columns columns;
    std::int64_t lowest, highest;  // The column type's range.
  };
  static const column_case columns[] = {
      {pg_columns::smallint, INT16_MIN, INT16_MAX},
      {pg_columns::integer, INT32_MIN, INT32_MAX},
      {pg_columns::bigint, INT64_MIN, INT64_MAX},
  };
  constexpr std::int64_t reach_min = INT64_MIN / 16, reach_max = INT64_MAX / 16;
  const std::vector<std::vector<block_range>> box_sets = {
      {block_range_of({INT64_MIN, INT64_MIN, INT64_MIN, INT64_MAX, INT64_MAX, INT64_MAX})},
      {block_range_of({32768, INT64_MIN, -16, INT64_MAX, -1, 15})},
      {block_range_of({INT64_MIN, 0, INT64_MIN, -32769, INT64_MAX, -1}),
       block_range_of({16 * 32767, 16 * 32767, 0, 16 * 32767 + 15, INT64_MAX, 0})},
      {block_range_of({16 * std::int64_t{INT32_MAX}, INT64_MIN, INT64_MIN, INT64_MAX, 15, 15}),
       block_range_of({INT64_MIN, -15, INT64_MIN, 16 * std::int64_t{INT32_MIN} + 15, 15, 15})},
      {block_range_of({INT64_MAX - 15, INT64_MIN, INT64_MIN, INT64_MAX, INT64_MAX, INT64_MAX}),
       block_range_of({INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN + 15, INT64_MAX, INT64_MAX})},
      {block_range_of({40, 0, 0, 5, 0, 0})},  // No block: "false".
  };
  for (const column_case& c : columns) {
    SCOPED_TRACE(pg_columns_name(c.columns));
    // Every axis holds the type's ends, the packed range's and the reach of a
    // box's world coordinates, as far as the type holds them.
    std::vector<std::int64_t> values;
    for (const std::int64_t v :
         {INT64_MIN, reach_min - 1, reach_min, std::int64_t{INT32_MIN}, std::int64_t{INT16_MIN},
          std::int64_t{-2049}, std::int64_t{-1}, std::int64_t{0}, std::int64_t{2048},
          std::int64_t{INT16_MAX}, std::int64_t{INT32_MAX}, reach_max, reach_max + 1, INT64_MAX}) {
      if (v >= c.lowest && v <= c.highest) values.push_back(v);
    }
    std::vector<pg_row> rows;
    for (const std::int64_t x : values) {
      for (const std::int64_t y : values) {
        for (const std::int64_t z : {values.front(), std::int64_t{0}, values.back()}) {
          rows.push_back({{x, y, z}, 0});
        }
      }
    }
    pg_database db;
    make_pg_map(db, rows, c.columns);
    const pg_conn_handle conn = db.connect();
    int touching = 0;
    for (const std::vector<block_range>& boxes : box_sets) {
      const std::string sql = touches_sql(boxes);
      SCOPED_TRACE(sql);
      const pg_result_handle r(
          PQexec(conn.get(),
                 ("SELECT posx, posy, posz, " + sql + ", NOT " + sql + " FROM blocks").c_str()));
      ASSERT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn.get());
      ASSERT_EQ(PQntuples(r.get()), static_cast<int>(rows.size()));
      for (int i = 0; i < PQntuples(r.get()); ++i) {
        const block_coords b{std::stoll(PQgetvalue(r.get(), i, 0)),
                             std::stoll(PQgetvalue(r.get(), i, 1)),
                             std::stoll(PQgetvalue(r.get(), i, 2))};
        const bool want = touches(boxes, b);
        EXPECT_EQ(PQgetvalue(r.get(), i, 3), std::string(want ? "t" : "f"))
            << b.x << ", " << b.y << ", " << b.z;
        EXPECT_EQ(PQgetvalue(r.get(), i, 4), std::string(want ? "f" : "t"))
            << b.x << ", " << b.y << ", " << b.z;
        touching += want ? 1 : 0;
      }
    }
    // Neither answer alone would show that the server reads the spans right.
    EXPECT_GT(touching, 0);
    EXPECT_LT(touching, static_cast<int>(box_sets.size() * rows.size()));
  }
}

}  // namespace
