// The sample-map generator behind the demo, the fault tests and the benchmark.
#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/block_geometry.h"
#include "gtest/gtest.h"
#include "support/test_support.h"

namespace {

const char* layout_arg(map_kind kind) { return kind == map_kind::packed ? "pos" : "split"; }

// The block's packed position, computed in SQL from either layout's columns.
const char* position_sql(map_kind kind) {
  return kind == map_kind::packed ? "pos" : "x + 4096 * y + 16777216 * z";
}

run_result generate(const std::string& path, map_kind kind, const std::string& blocks,
                    const std::string& seed, const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {"--blocks", blocks,     "--seed",
                                   seed,       "--layout", layout_arg(kind)};
  args.insert(args.end(), more.begin(), more.end());
  args.push_back(path);
  return run_program(GENMAP_PATH, args);
}

class GenmapLayoutTest : public ::testing::TestWithParam<map_kind> {};

TEST_P(GenmapLayoutTest, SameSeedGivesTheSameFile) {
  scratch_dir dir;
  ASSERT_EQ(generate(dir.file("a.sqlite"), GetParam(), "3000", "5").exit_status, 0);
  ASSERT_EQ(generate(dir.file("b.sqlite"), GetParam(), "3000", "5").exit_status, 0);
  ASSERT_EQ(generate(dir.file("c.sqlite"), GetParam(), "3000", "6").exit_status, 0);
  EXPECT_TRUE(read_file(dir.file("a.sqlite")) == read_file(dir.file("b.sqlite")));
  EXPECT_FALSE(read_file(dir.file("a.sqlite")) == read_file(dir.file("c.sqlite")));
}

TEST_P(GenmapLayoutTest, WritesTheServersSchemaAndNothingElse) {
  scratch_dir dir;
  const std::string map = dir.file("map.sqlite");
  ASSERT_EQ(generate(map, GetParam(), "100", "1").exit_status, 0);
  std::string schema = blocks_schema(GetParam());
  schema.pop_back();  // sqlite_master keeps the statement without its ";".
  EXPECT_EQ(
      query_ints(map, "SELECT sql = '" + schema + "' FROM sqlite_master WHERE type = 'table'"),
      std::vector<std::int64_t>{1});
}

TEST_P(GenmapLayoutTest, LooksLikeAnExploredWorld) {
  scratch_dir dir;
  const std::string map = dir.file("map.sqlite");
  const run_result r = generate(map, GetParam(), "20000", "1");
  ASSERT_EQ(r.exit_status, 0) << r.err;

  const std::vector<std::int64_t> in_row_order = query_ints(
      map, std::string("SELECT ") + position_sql(GetParam()) + " FROM blocks ORDER BY rowid");
  ASSERT_EQ(in_row_order.size(), 20000u);
  EXPECT_FALSE(std::is_sorted(in_row_order.begin(), in_row_order.end()))
      << "rows must not be stored in position order";
  for (const std::int64_t p : in_row_order) {
    const block_coords c = decode_pos(p);
    ASSERT_TRUE(c.x >= -200 && c.x < 200 && c.z >= -200 && c.z < 200 && c.y >= -32 && c.y < 32)
        << p;
  }
  const std::int64_t mean = query_ints(map, "SELECT avg(length(data)) FROM blocks").at(0);
  EXPECT_GT(mean, 650);
  EXPECT_LT(mean, 750);
  EXPECT_GE(query_ints(map, "SELECT min(length(data)) FROM blocks").at(0), 40);
  const std::int64_t over_a_page =
      query_ints(map, "SELECT count(*) FROM blocks WHERE length(data) > 4096").at(0);
  EXPECT_GT(over_a_page, 0);
  EXPECT_LT(over_a_page, 200);
}

INSTANTIATE_TEST_SUITE_P(Layouts, GenmapLayoutTest,
                         ::testing::Values(map_kind::packed, map_kind::split),
                         [](const ::testing::TestParamInfo<map_kind>& p) {
                           return std::string(map_kind_name(p.param));
                         });

TEST(GenmapTest, PosIsTheDefaultLayout) {
  scratch_dir dir;
  ASSERT_EQ(run_program(GENMAP_PATH, {"--blocks", "3000", "--seed", "5", dir.file("a.sqlite")})
                .exit_status,
            0);
  ASSERT_EQ(generate(dir.file("b.sqlite"), map_kind::packed, "3000", "5").exit_status, 0);
  EXPECT_TRUE(read_file(dir.file("a.sqlite")) == read_file(dir.file("b.sqlite")));
}

struct same_blocks_case {
  const char* name;
  std::vector<std::string> options;
};
void PrintTo(const same_blocks_case& c, std::ostream* os) { *os << c.name; }

class GenmapSameBlocksTest : public ::testing::TestWithParam<same_blocks_case> {};

// Row by row in insertion order: the pos map's key is the position the split
// map's coordinates pack to, and the blobs are equal.
TEST_P(GenmapSameBlocksTest, BothLayoutsHoldTheSameBlocksInTheSameOrder) {
  scratch_dir dir;
  const std::string packed = dir.file("packed.sqlite");
  const std::string split = dir.file("split.sqlite");
  ASSERT_EQ(generate(packed, map_kind::packed, "3000", "9", GetParam().options).exit_status, 0);
  ASSERT_EQ(generate(split, map_kind::split, "3000", "9", GetParam().options).exit_status, 0);
  run_sql(packed, "ATTACH '" + split +
                      "' AS s; CREATE TABLE split_rows AS"
                      " SELECT rowid AS r, x + 4096 * y + 16777216 * z AS p, data FROM s.blocks;");
  EXPECT_EQ(query_ints(packed, "SELECT count(*) FROM split_rows"), std::vector<std::int64_t>{3000});
  EXPECT_EQ(
      query_ints(packed,
                 "SELECT count(*) FROM blocks JOIN split_rows"
                 " ON blocks.rowid = split_rows.r AND pos = p AND blocks.data = split_rows.data"),
      std::vector<std::int64_t>{3000});
}

INSTANTIATE_TEST_SUITE_P(
    Regions, GenmapSameBlocksTest,
    ::testing::Values(same_blocks_case{"Default", {}},
                      // Coordinates out to -2048 and 2047, where negative ones borrow
                      // from the field above them in the packed key.
                      same_blocks_case{"WholeRange", {"--spread", "2048", "--height", "2048"}},
                      same_blocks_case{"Crowded", {"--spread", "8", "--height", "16"}}),
    [](const ::testing::TestParamInfo<same_blocks_case>& p) { return p.param.name; });

struct rejected_case {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};
void PrintTo(const rejected_case& c, std::ostream* os) { *os << c.name; }

class GenmapRejectsTest : public ::testing::TestWithParam<rejected_case> {};

TEST_P(GenmapRejectsTest, RefusesAndWritesNothing) {
  scratch_dir dir;
  std::vector<std::string> args = GetParam().args;
  args.push_back(dir.file("m.sqlite"));
  const run_result r = run_program(GENMAP_PATH, args);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  EXPECT_FALSE(file_exists(dir.file("m.sqlite")));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, GenmapRejectsTest,
    ::testing::Values(rejected_case{"MoreBlocksThanTheRegionHolds",
                                    {"--blocks", "100", "--spread", "2", "--height", "2"},
                                    "too many blocks"},
                      rejected_case{"UnknownLayout",
                                    {"--layout", "packed"},
                                    "unknown layout: packed (pos or split)"},
                      // The output file's name then stands where the layout belongs.
                      rejected_case{"LayoutWithoutValue", {"--layout"}, "unknown layout: /"}),
    [](const ::testing::TestParamInfo<rejected_case>& p) { return p.param.name; });

}  // namespace
