// The sample-map generator behind the demo, the fault tests and the benchmark.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/block_geometry.h"
#include "gtest/gtest.h"
#include "support/test_support.h"

namespace {

run_result generate(const std::string& path, const std::string& blocks, const std::string& seed) {
  return run_program(GENMAP_PATH, {"--blocks", blocks, "--seed", seed, path});
}

TEST(GenmapTest, SameSeedGivesTheSameFile) {
  scratch_dir dir;
  ASSERT_EQ(generate(dir.file("a.sqlite"), "3000", "5").exit_status, 0);
  ASSERT_EQ(generate(dir.file("b.sqlite"), "3000", "5").exit_status, 0);
  ASSERT_EQ(generate(dir.file("c.sqlite"), "3000", "6").exit_status, 0);
  EXPECT_TRUE(read_file(dir.file("a.sqlite")) == read_file(dir.file("b.sqlite")));
  EXPECT_FALSE(read_file(dir.file("a.sqlite")) == read_file(dir.file("c.sqlite")));
}

TEST(GenmapTest, LooksLikeAnExploredWorld) {
  scratch_dir dir;
  const std::string map = dir.file("map.sqlite");
  const run_result r = generate(map, "20000", "1");
  ASSERT_EQ(r.exit_status, 0) << r.err;

  const std::vector<std::int64_t> in_row_order =
      query_ints(map, "SELECT pos FROM blocks ORDER BY rowid");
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

TEST(GenmapTest, RejectsMoreBlocksThanTheRegionHolds) {
  scratch_dir dir;
  const run_result r = run_program(
      GENMAP_PATH, {"--blocks", "100", "--spread", "2", "--height", "2", dir.file("m.sqlite")});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("too many blocks"), std::string::npos) << r.err;
}

}  // namespace
