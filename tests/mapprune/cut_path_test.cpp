// Both ways to cut (cut_plan.h), the rule between them, and what carrying the
// kept rows over must leave as it was: the map's other objects, and every value
// of a kept row with its type and bytes. The test-only MAPPRUNE_CUT_PATH forces a
// way, MAPPRUNE_CUT_PATH_LOG tells the one taken.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/block_geometry.h"
#include "gtest/gtest.h"
#include "map/cut_plan.h"
#include "map/map_db.h"
#include "prune/prune.h"
#include "support/test_support.h"

namespace {

// Every row of `sql` on the map at `path`, its columns quoted and joined.
std::vector<std::string> query_rows(const std::string& path, const std::string& sql) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  const db_handle db(raw);
  sqlite3_stmt* stmt_raw = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt_raw, nullptr), SQLITE_OK) << sql;
  const stmt_handle stmt(stmt_raw);
  std::vector<std::string> rows;
  while (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt.get()); ++i) {
      row += std::string(i ? "|" : "") + std::string(column_text(stmt.get(), i));
    }
    rows.push_back(row);
  }
  return rows;
}

bool intact(const std::string& path) {
  return query_ints(path, "SELECT integrity_check = 'ok' FROM pragma_integrity_check") ==
         std::vector<std::int64_t>{1};
}

// The smallest limit L whose box -L..L keeps the block.
std::int64_t limit_keeping(const block_coords& b) {
  std::int64_t need = 0;
  for (const std::int64_t c : {b.x, b.y, b.z}) need = std::max(need, c >= 0 ? 16 * c : -16 * c - 15);
  return need;
}

// A run of a program on a map with the given extra environment: its result and
// the way it cut.
struct cut_run {
  run_result result;
  std::string path;
};

cut_run run_cutting(const std::string& program, const std::vector<std::string>& args,
                    std::vector<std::string> env, const scratch_dir& dir) {
  const std::string log = dir.file("cut");
  std::remove(log.c_str());
  env.push_back("MAPPRUNE_CUT_PATH_LOG=" + log);
  cut_run r{run_program(program, args, {"", env, {}}), read_file(log)};
  if (!r.path.empty()) r.path.pop_back();  // The newline.
  return r;
}

const char* const no_force = "";

class CutPathTest : public testing::TestWithParam<std::tuple<bool, map_kind>> {};

// Boxes that remove about a tenth, just less and just more than the share from
// which the run carries, and nine tenths of a generated map; each cut by the
// rule's choice and by each way forced. Whatever the way, the blocks left and the
// report are those a brute force over the map's blocks gives.
TEST_P(CutPathTest, BothWaysKeepWhatABruteForceKeepsAndTheRuleSplitsThemAtItsShare) {
  const auto [areas, kind] = GetParam();
  scratch_dir dir;
  const std::string source = dir.file("source.sqlite"), map = dir.file("map.sqlite");
  generate_map(source, 3000, kind);
  const std::string bytes = read_file(source);
  const std::vector<std::int64_t> all = stored_positions(source);
  std::vector<std::int64_t> needs;
  for (const std::int64_t p : all) needs.push_back(limit_keeping(decode_pos(p)));
  std::sort(needs.begin(), needs.end());

  // The run changes the file in place: a second name of it, and its mode, stay.
  write_file(map, bytes);
  ASSERT_EQ(chmod(map.c_str(), 0604), 0);
  ASSERT_EQ(link(map.c_str(), dir.file("second name").c_str()), 0);
  struct stat was;
  ASSERT_EQ(stat(map.c_str(), &was), 0);

  const std::int64_t at = static_cast<std::int64_t>(carry_from_removed_percent);
  const struct {
    std::int64_t removed_percent;
    const char* ruled;  // The way the rule must pick.
  } shares[] = {{1, "by_row"}, {at - 3, "by_row"}, {at + 3, "carry"}, {90, "carry"}};
  for (const auto& share : shares) {
    const auto keep = static_cast<std::size_t>(
        std::llround(static_cast<double>(all.size()) * static_cast<double>(100 - share.removed_percent) / 100));
    const std::int64_t limit = needs.at(keep - 1);
    const limit_box box{-limit, -limit, -limit, limit, limit, limit};
    std::vector<std::int64_t> kept;
    for (const std::int64_t p : all) {
      const block_coords b = decode_pos(p);
      if (block_in_limits(b.x, b.y, b.z, box)) kept.push_back(p);
    }
    const std::uint64_t removed = all.size() - kept.size();
    // The box lies on the side of the rule's share it is meant to.
    ASSERT_EQ(removed * 100 >= all.size() * carry_from_removed_percent,
              std::string(share.ruled) == "carry")
        << removed << " of " << all.size();
    const std::string l = std::to_string(limit), m = std::to_string(-limit);
    const std::vector<std::string> args =
        areas ? std::vector<std::string>{map, m + "," + m + "," + m + "," + l + "," + l + "," + l}
              : std::vector<std::string>{map, l};
    const std::string report =
        areas ? map + ": removed " + std::to_string(removed) + " of " + std::to_string(all.size()) +
                    " blocks (kept what touches 1 area)\n"
              : report_line(removed, all.size(), box);
    for (const char* forced : {no_force, "by_row", "carry"}) {
      SCOPED_TRACE(std::to_string(share.removed_percent) + "% removed, forced: " + forced);
      write_file(map, bytes);
      const std::vector<std::string> env =
          *forced ? std::vector<std::string>{std::string("MAPPRUNE_CUT_PATH=") + forced}
                  : std::vector<std::string>{};
      const cut_run r = run_cutting(areas ? AREAS_PATH : TOOL_PATH, args, env, dir);
      EXPECT_EQ(r.result.exit_status, 0) << r.result.err;
      EXPECT_EQ(r.result.out, report);
      EXPECT_EQ(r.path, *forced ? forced : share.ruled);
      EXPECT_EQ(stored_positions(map), kept);
      EXPECT_TRUE(intact(map));
      EXPECT_EQ(query_ints(map, "PRAGMA freelist_count"), std::vector<std::int64_t>{0});
      struct stat now;
      ASSERT_EQ(stat(map.c_str(), &now), 0);
      EXPECT_EQ(now.st_ino, was.st_ino);
      EXPECT_EQ(now.st_mode, was.st_mode);
      EXPECT_EQ(now.st_nlink, 2u);
      EXPECT_EQ(now.st_uid, was.st_uid);
      EXPECT_TRUE(read_file(dir.file("second name")) == read_file(map));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, CutPathTest,
                         testing::Combine(testing::Bool(),
                                          testing::Values(map_kind::packed, map_kind::split)),
                         [](const testing::TestParamInfo<std::tuple<bool, map_kind>>& p) {
                           return std::string(std::get<0>(p.param) ? "areas_" : "mapprune_") +
                                  map_kind_name(std::get<1>(p.param));
                         });

// Everything of the map but the rows the box removes, as text.
std::vector<std::string> schema_of(const std::string& path) {
  return query_rows(path, "SELECT type, name, tbl_name, sql FROM sqlite_schema ORDER BY name");
}

struct beside_case {
  const char* what;
  std::string extra;  // SQL run on the map before the cut.
  const char* path;   // The way the run must take.
  std::string watched;  // A query whose rows must be as `expected` says.
  const char* expected;  // "same": as before the run; "removed": one row per removed block.
};

// A map with objects beside `blocks`: the run takes the way the table allows, and
// every object stays with its rows. A trigger would fire for the kept rows too if
// they were carried, so its map is cut row by row, the trigger firing once for
// each block removed, as it always has.
TEST(CutBesideTest, OtherObjectsStayAndDecideTheWay) {
  const beside_case cases[] = {
      {"another table, an index on data and a view",
       "CREATE TABLE players (name TEXT, x INT); INSERT INTO players VALUES ('a', 1), ('b', NULL);"
       " CREATE INDEX by_data ON blocks (data);"
       " CREATE VIEW counted AS SELECT count(*), sum(length(data)) FROM blocks;",
       "carry", "SELECT * FROM players ORDER BY rowid", "same"},
      {"a trigger on another table, a table without rowid and a view of both",
       "CREATE TABLE log (n INTEGER PRIMARY KEY, what); CREATE TABLE places (name TEXT PRIMARY KEY,"
       " x INT) WITHOUT ROWID; INSERT INTO places VALUES ('home', 3), ('mine', -7);"
       " CREATE TRIGGER noted AFTER INSERT ON places BEGIN INSERT INTO log (what) VALUES"
       " (new.name); END; INSERT INTO places VALUES ('farm', 12);"
       " CREATE VIEW seen AS SELECT * FROM places JOIN log ON what = name;",
       "carry", "SELECT * FROM seen ORDER BY n", "same"},
      {"the header's own settings",
       "PRAGMA user_version = 7; PRAGMA application_id = 1234; PRAGMA default_cache_size = 3000;",
       "carry",
       "SELECT * FROM pragma_user_version, pragma_application_id",
       "same"},
      // The library's own tables cannot be declared anew in a copy.
      {"a sequence table", "CREATE TABLE counters (n INTEGER PRIMARY KEY AUTOINCREMENT, what);"
       " INSERT INTO counters (what) VALUES ('a'), ('b');",
       "by_row", "SELECT * FROM sqlite_sequence", "same"},
      {"a statistics table", "CREATE INDEX by_data ON blocks (data); ANALYZE;",
       "by_row", "SELECT count(*) > 0 FROM sqlite_stat1", "same"},
      {"a trigger on deletions",
       "CREATE TABLE gone (pos); CREATE TRIGGER log AFTER DELETE ON blocks BEGIN"
       " INSERT INTO gone VALUES (old.pos); END;",
       "by_row", "SELECT count(*) FROM gone", "removed"},
      {"a table whose foreign key names blocks",
       "CREATE TABLE notes (pos INT REFERENCES blocks (pos), text); INSERT INTO notes VALUES (1, 'x');",
       "by_row", "SELECT * FROM notes", "same"},
  };
  for (const beside_case& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    const std::string map = dir.file("map.sqlite");
    generate_map(map, 1000);
    run_sql(map, c.extra);
    const std::vector<std::int64_t> all = stored_positions(map);
    const limit_box box{-1000, -1000, -1000, 1000, 1000, 1000};
    std::vector<std::int64_t> kept;
    for (const std::int64_t p : all) {
      const block_coords b = decode_pos(p);
      if (block_in_limits(b.x, b.y, b.z, box)) kept.push_back(p);
    }
    ASSERT_GE((all.size() - kept.size()) * 100, all.size() * carry_from_removed_percent);
    const std::vector<std::string> schema = schema_of(map);
    const std::vector<std::string> watched_before = query_rows(map, c.watched);
    const cut_run r = run_cutting(TOOL_PATH, {map, "1000"}, {}, dir);
    EXPECT_EQ(r.result.exit_status, 0) << r.result.err;
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(stored_positions(map), kept);
    EXPECT_TRUE(intact(map));
    EXPECT_EQ(schema_of(map), schema);
    EXPECT_EQ(query_rows(map, c.watched),
              std::string(c.expected) == "same"
                  ? watched_before
                  : std::vector<std::string>{std::to_string(all.size() - kept.size())});
    EXPECT_EQ(query_rows(map, "PRAGMA default_cache_size"),
              std::vector<std::string>{c.extra.find("default_cache_size") != std::string::npos
                                           ? "3000"
                                           : "-2000"});
  }
  // A trigger carried over still fires.
  {
    scratch_dir dir;
    const std::string map = dir.file("map.sqlite");
    generate_map(map, 1000);
    run_sql(map, cases[1].extra);
    EXPECT_EQ(run_cutting(TOOL_PATH, {map, "1000"}, {}, dir).path, "carry");
    run_sql(map, "INSERT INTO places VALUES ('new', 0);");
    EXPECT_EQ(query_rows(map, "SELECT what FROM log ORDER BY n"),
              (std::vector<std::string>{"farm", "new"}));
  }
  // The view reads the rows kept, through the index too.
  scratch_dir dir;
  const std::string map = dir.file("map.sqlite");
  generate_map(map, 1000);
  run_sql(map, cases[0].extra);
  run_cutting(TOOL_PATH, {map, "1000"}, {}, dir);
  EXPECT_EQ(query_rows(map, "SELECT * FROM counted"),
            query_rows(map, "SELECT count(*), sum(length(data)) FROM blocks INDEXED BY by_data"));
}

struct odd_table {
  const char* what;
  std::string schema;
  std::string rows;  // INSERT statements; the odd values sit in rows the box keeps.
  std::string key;   // The columns that place a row, for the brute force.
};

// Values of every kind in columns of every affinity, in rows kept and removed:
// text and integer positions where the column has no affinity, NULL data, empty
// and large blobs (a megabyte, over many overflow pages), reals in columns of no
// affinity and of REAL affinity (stored there as integers when integral), text a
// NUMERIC column could not read as a number, and so on. Whichever way the run
// cuts, each kept row comes back with the same rowid, types and bytes.
TEST(CutValuesTest, KeptRowsComeBackByteForByte) {
  const std::string odd_values =
      "(NULL, 1.5, 2, '12abc', 'text', 9.5, 1.25),"
      " (x'', 2.0, 2.5, 3.0, 5, '7', 'blob as text'),"
      " (zeroblob(1048576), -0.0, 1e300, 1e300, x'00ff', -9223372036854775808, x''),"
      " (randomblob(5000), 'abc', NULL, ' 12 ', 12, 9223372036854775807, 1e-300),"
      " (7, 1e19, -1, x'41', NULL, 1.0, NULL)";
  const odd_table tables[] = {
      {"split, no declared types",
       "CREATE TABLE blocks (x, y, z, data, r REAL, n NUMERIC, t TEXT, i INTEGER, b BLOB);",
       "WITH v(data, a, r, n, t, i, b) AS (VALUES " + odd_values +
           ") INSERT INTO blocks SELECT '1', 0, 2, data, r, n, t, i, b FROM v;"
           " WITH v(data, a, r, n, t, i, b) AS (VALUES " + odd_values +
           ") INSERT INTO blocks SELECT 3, '-2', -1, a, r, n, t, i, b FROM v;"
           " INSERT INTO blocks SELECT x + 500, y, z, data, r, n, t, i, b FROM blocks;",
       "x, y, z"},
      {"packed, the usual key",
       "CREATE TABLE blocks (pos INT PRIMARY KEY, data BLOB, a, r REAL, n NUMERIC, t TEXT);",
       "WITH v(data, a, r, n, t, i, b) AS (VALUES " + odd_values +
           ") INSERT INTO blocks SELECT (row_number() OVER ()) * 4096 - 1, data, a, r, n, t FROM v;"
           " INSERT INTO blocks SELECT pos + 16777216 * 100, data, a, r, n, t FROM blocks;",
       "pos"},
  };
  for (const odd_table& t : tables) {
    scratch_dir dir;
    const std::string source = dir.file("source.sqlite"), map = dir.file("map.sqlite");
    run_sql(source, t.schema + t.rows);
    const std::string bytes = read_file(source);
    // Every value with its type, the rowid first.
    std::string each = "rowid";
    for (const std::string& row : query_rows(source, "SELECT name FROM pragma_table_info('blocks')")) {
      each += " || '|' || typeof(\"" + row + "\") || ':' || quote(\"" + row + "\")";
    }
    const std::vector<std::string> before = query_rows(source, "SELECT " + each + " FROM blocks ORDER BY rowid");
    const std::vector<std::string> keys =
        query_rows(source, "SELECT " + t.key + " FROM blocks ORDER BY rowid");
    ASSERT_EQ(before.size(), keys.size());
    const limit_box box{-1000, -1000, -1000, 1000, 1000, 1000};
    std::vector<std::string> want;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // "x|y|z" or "pos", each an integer or a text the run reads as one.
      std::vector<std::int64_t> v;
      std::size_t at = 0;
      while (at <= keys[i].size()) {
        const std::size_t bar = std::min(keys[i].find('|', at), keys[i].size());
        v.push_back(std::stoll(keys[i].substr(at, bar - at)));
        at = bar + 1;
      }
      const block_coords b = v.size() == 1 ? decode_pos(v[0]) : block_coords{v[0], v[1], v[2]};
      if (block_in_limits(b.x, b.y, b.z, box)) want.push_back(before[i]);
    }
    ASSERT_GT(want.size(), 0u);
    ASSERT_LT(want.size(), before.size());
    for (const char* forced : {"carry", "by_row"}) {
      SCOPED_TRACE(std::string(t.what) + ", " + forced);
      write_file(map, bytes);
      const cut_run r =
          run_cutting(TOOL_PATH, {map, "1000"}, {std::string("MAPPRUNE_CUT_PATH=") + forced}, dir);
      EXPECT_EQ(r.result.exit_status, 0) << r.result.err;
      EXPECT_EQ(r.path, forced);
      // Compared whole, shown only where they part: a row holds a megabyte.
      const std::vector<std::string> after =
          query_rows(map, "SELECT " + each + " FROM blocks ORDER BY rowid");
      EXPECT_EQ(after.size(), want.size());
      for (std::size_t i = 0; i < std::min(after.size(), want.size()); ++i) {
        EXPECT_TRUE(after[i] == want[i]) << "row " << i << ": " << after[i].substr(0, 200)
                                         << " where it was " << want[i].substr(0, 200);
      }
      EXPECT_TRUE(intact(map));
    }
  }
}

}  // namespace
