/*
 * Holds prune_blocks to one result across table layouts, and the report line to its exact text.
 * Each map is filled with the same 40 rows in its own schema, so a single loop can build the rows
 * together with the positions that must stay and the blocks the check must be asked about. Both
 * lists are compared after the prune, along with the counts it returns.
 */
#include "prune/prune.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "support/late_check.h"
#include "support/test_support.h"

namespace {

TEST(ReportLineTest, ListsMinimaThenMaxima) {
  EXPECT_EQ(report_line(3, 10, {-100, -50, -100, 100, 50, 100}),
            "map.sqlite: removed 3 of 10 blocks (limits: [-100, -50, -100]-[100, 50, 100])\n");
  // Both ends of the 64-bit range must print in full, sign included.
  EXPECT_EQ(report_line(0, 0, {INT64_MIN, 0, 1, INT64_MAX, 0, 1}),
            "map.sqlite: removed 0 of 0 blocks (limits: [-9223372036854775808, 0, 1]-"
            "[9223372036854775807, 0, 1])\n");
}

struct check_case {
  const char* name;
  std::string schema;
  std::string insert;  // One row: %X %Y %Z %D replaced by its coordinates and data byte.
};

TEST(DataCheckTest, OnlyTheBlocksTheRuleRemovesAreAskedAndOnlyThoseTheCheckAgreesToGo) {
  const check_case cases[] = {
      {"packed", "CREATE TABLE blocks (pos INT PRIMARY KEY, data BLOB);",
       "INSERT INTO blocks VALUES (%X + 4096 * %Y + 16777216 * %Z, x'%D');"},
      {"split", blocks_schema(map_kind::split), "INSERT INTO blocks VALUES (%X, %Y, %Z, x'%D');"},
      {"split without rowid",
       "CREATE TABLE blocks (x INTEGER, y INTEGER, z INTEGER, data BLOB NOT NULL, "
       "PRIMARY KEY (x, z, y)) WITHOUT ROWID;",
       "INSERT INTO blocks VALUES (%X, %Y, %Z, x'%D');"},
  };
  for (const check_case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    const std::string map = dir.file("map.sqlite");
    // 40 blocks along x; the rule removes those with x >= 10, whose data bytes
    // alternate, so the check keeps every other one of them.
    std::string sql = c.schema + "BEGIN;";
    std::vector<std::int64_t> want;
    std::vector<late_check::asked_block> want_asked;
    for (int x = 0; x < 40; ++x) {
      // A single digit from 0 to 6, so a 0 before it makes one whole hex byte. At x = 10 it is 3,
      // odd, and the block stays; at x = 11 it is 4 and the block goes.
      const int byte = x % 7;
      std::string row = c.insert;
      for (const auto& [key, value] :
           {std::pair<std::string, std::string>{"%X", std::to_string(x)}, {"%Y", "0"}, {"%Z", "0"},
            {"%D", "0" + std::to_string(byte)}}) {
        // Replaces the first match only, so a row template must hold each key exactly once; with a
        // key missing, replace would throw.
        row.replace(row.find(key), key.size(), value);
      }
      sql += row;
      if (x >= 10) want_asked.push_back({std::string(1, static_cast<char>(byte)), true});
      if (x < 10 || byte % 2 != 0) want.push_back(x);
    }
    run_sql(map, sql + "COMMIT;");
    late_check check;
    const prune_outcome o = prune_blocks(
        map, [](const block_coords& b) { return b.x >= 10; }, &check);
    EXPECT_EQ(check.asked, want_asked);
    EXPECT_EQ(o.total, 40u);
    EXPECT_EQ(o.removed, 40u - want.size());
    EXPECT_EQ(stored_positions(map), want);
    EXPECT_EQ(query_ints(map, "SELECT count(*) FROM pragma_integrity_check WHERE integrity_check <> 'ok'"),
              std::vector<std::int64_t>{0});
  }
}

}  // namespace
