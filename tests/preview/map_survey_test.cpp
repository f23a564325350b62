// The survey on a real map file: the removal decision and the row observer come
// from the caller and see each row exactly once, in the same reading.
#include "preview/map_survey.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "support/test_support.h"

namespace {

// The survey readies the library for the process (its file layer included), as
// a program does once, so this file surveys a map only once.
TEST(MapSurveyTest, AsksTheDecisionAndTheObserverOnceForEachRow) {
  scratch_dir dir;
  const std::string map = dir.file("map.sqlite");
  // Rows of many sizes, some overflowing a page, some with NULL or empty data.
  std::string sql = "BEGIN; CREATE TABLE blocks (pos INT PRIMARY KEY, data BLOB);";
  for (int i = 0; i < 1500; ++i) {
    const std::int64_t pos = std::int64_t{i % 50 - 25} + 4096 * (i / 50 % 30) + 16777216 * (i / 60);
    const std::string data =
        i % 97 == 0 ? "NULL"
        : i % 89 == 0
            ? "zeroblob(0)"
            : "zeroblob(" + std::to_string(i % 13 == 0 ? 5000 + i : 20 + (i * 37) % 900) + ")";
    sql += "INSERT INTO blocks VALUES (" + std::to_string(pos) + ", " + data + ");";
  }
  run_sql(map, sql + "COMMIT;");
  const std::vector<std::int64_t> positions =
      query_ints(map, "SELECT pos FROM blocks ORDER BY rowid");
  const std::vector<std::int64_t> sizes =
      query_ints(map, "SELECT coalesce(length(data), 0) FROM blocks ORDER BY rowid");
  ASSERT_EQ(positions.size(), 1500u);

  // A rule no box could express: the decision is the caller's alone.
  const auto pos_of = [](const block_coords& b) { return b.x + 4096 * b.y + 16777216 * b.z; };
  const auto rule = [](std::int64_t pos) { return (pos % 3 + 3) % 3 == 0; };
  std::map<std::int64_t, int> asked;
  int starts = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  const row_observer observer{
      [&] {
        ++starts;
        seen.clear();
      },
      [&](const block_coords& b, std::int64_t data_bytes) {
        seen.emplace_back(pos_of(b), data_bytes);
      }};
  const map_survey survey = survey_map(
      map,
      [&](const block_coords& b) {
        ++asked[pos_of(b)];
        return rule(pos_of(b));
      },
      observer);

  std::uint64_t removed = 0;
  std::int64_t data_removed = 0, data_kept = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> rows;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    rows.emplace_back(positions[i], sizes[i]);
    removed += rule(positions[i]) ? 1u : 0u;
    (rule(positions[i]) ? data_removed : data_kept) += sizes[i];
  }
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(seen, rows);
  ASSERT_EQ(asked.size(), positions.size());
  for (const auto& [pos, times] : asked) EXPECT_EQ(times, 1) << pos;
  EXPECT_EQ(survey.tally.total(), positions.size());
  EXPECT_EQ(survey.tally.removed(), removed);
  EXPECT_EQ(survey.tally.data_bytes_removed(), data_removed);
  EXPECT_EQ(survey.tally.data_bytes_kept(), data_kept);
  ASSERT_EQ(survey.tally.removed_rows().size(), positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) {
    EXPECT_EQ(survey.tally.removed_rows()[i], rule(pos_of(survey.tally.block_at(i)))) << i;
  }
}

}  // namespace
