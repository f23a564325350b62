// Black-box tests: the built executable on fixture maps, checking the exit status,
// both output streams byte for byte and the map file afterwards.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "base/block_geometry.h"
#include "gtest/gtest.h"
#include "support/test_support.h"

namespace {

// Positions around the -100..100 box: each pair straddles a face of the box.
const std::vector<std::int64_t> box_edge_positions = {
    0,
    6,                    // x block 6, world 96..111: stays
    7,                    // x block 7, world 112..127: goes
    -7,                   // x block -7, world -112..-97: stays
    -8,                   // x block -8: goes
    6 * 4096,             // y block 6: stays
    7 * 4096,             // y block 7: goes
    -8 * 4096,            // y block -8: goes
    6 * 16777216,         // z block 6: stays
    -7 * 16777216,        // z block -7: stays
    -8 * 16777216,        // z block -8: goes
    34351347711,          // (2047, 2047, 2047): goes
    -34368129024,         // (-2048, -2048, -2048): goes
};

const std::vector<std::int64_t> kept_in_100 = {-7 * 16777216, -7, 0, 6, 6 * 4096, 6 * 16777216};

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A run that must fail before touching the map: status 1, nothing on standard
// output, exactly `message` behind a current time stamp, and the file unchanged.
void expect_fails_cleanly(const std::vector<std::string>& args, const std::string& map,
                          const std::string& message, const run_options& options = {}) {
  const std::string before = read_file(map);
  const std::int64_t from = now();
  const run_result r = run_tool(args, options);
  const std::int64_t to = now();
  EXPECT_EQ(r.exit_status, 1) << message;
  EXPECT_EQ(r.out, "") << message;
  EXPECT_TRUE(is_diagnostic(r.err, message, from, to)) << "stderr: " << r.err;
  EXPECT_TRUE(read_file(map) == before) << message << ": the map changed";
}

// A run on `map` with `limits` after it that succeeds, says nothing on standard
// error and reports `report`.
void expect_prunes(const std::string& map, const std::vector<std::string>& limits,
                   const std::string& report) {
  std::vector<std::string> args{map};
  args.insert(args.end(), limits.begin(), limits.end());
  const run_result r = run_tool(args);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, report);
}

// Overwrites the middle one, in key order, of the leaves of b-tree `name` (at
// least `min_leaves` of them) with bytes no page can hold.
void break_middle_leaf(const std::string& map, const std::string& name, std::size_t min_leaves) {
  const std::vector<std::int64_t> leaves = query_ints(
      map, "SELECT pageno FROM dbstat WHERE name = '" + name +
               "' AND pagetype = 'leaf' ORDER BY path");
  ASSERT_GE(leaves.size(), min_leaves);
  std::string bytes = read_file(map);
  const std::size_t page = static_cast<std::size_t>(leaves[leaves.size() / 2] - 1) * 4096;
  for (std::size_t i = 0; i < 4096; ++i) bytes[page + i] = static_cast<char>(0xa5);
  write_file(map, bytes);
}

class CliTest : public testing::Test {
 protected:
  void SetUp() override { make_map(map_, box_edge_positions); }
  scratch_dir dir_;
  const std::string map_ = dir_.file("world.sqlite");
};

struct misuse_case {
  std::vector<std::string> limits;  // Arguments after the path.
  std::string message;
};

TEST_F(CliTest, MisuseFailsBeforeTheMapIsOpened) {
  const std::string not_enough =
      "Not enough arguments: sqlite_file max_x [max_y [max_z [min_x min_y min_z]]]";
  const std::string count =
      "Argument count must be 4 or 7, if you specify one min limit, you must specify them all";
  const std::string positive = "Limits should be positive when passing max_x max_y max_z values";
  const std::string order = "Limits should be max_x max_y max_z BEFORE min_x min_y min_z";
  const std::string parse = "Error parsing argument: ";
  const misuse_case cases[] = {
      {{}, not_enough},
      {{"1", "2", "3", "4"}, count},
      {{"a", "b", "c", "d", "e"}, count},
      {{"abc"}, parse + R"(2: parse_int64: parsing "abc": invalid syntax)"},
      {{"5", "x"}, parse + R"(3: parse_int64: parsing "x": invalid syntax)"},
      {{"5", "5", "08"}, parse + R"(4: parse_int64: parsing "08": invalid syntax)"},
      {{"1", "1", "1", "-1", "-1", "1e3"}, parse + R"(7: parse_int64: parsing "1e3": invalid syntax)"},
      {{"x", "9223372036854775808"}, parse + R"(2: parse_int64: parsing "x": invalid syntax)"},
      {{"9223372036854775808"},
       parse + R"(2: parse_int64: parsing "9223372036854775808": value out of range)"},
      {{"-0x8000000000000001"},
       parse + R"(2: parse_int64: parsing "-0x8000000000000001": value out of range)"},
      {{"\t1\"\\\xff"}, parse + R"(2: parse_int64: parsing "\t1\"\\\xff": invalid syntax)"},
      {{""}, parse + R"(2: parse_int64: parsing "": invalid syntax)"},
      {{"100", "50", "0"}, order},
      {{"0"}, order},
      {{"-5", "10", "10"}, positive},
      {{"10", "-0x1"}, positive},
      {{"5", "-1", "0"}, positive},
      // Explicit limits whose maxima are below the minima would keep nothing.
      {{"-100", "-100", "-100", "100", "100", "100"}, order},
      {{"10", "10", "10", "20", "20", "20"}, order},
      {{"100", "100", "100", "-100", "200", "-100"}, order},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{map_};
    args.insert(args.end(), c.limits.begin(), c.limits.end());
    SCOPED_TRACE(c.message);
    expect_fails_cleanly(args, map_, c.message);
  }
  SCOPED_TRACE("no arguments at all");
  expect_fails_cleanly({}, map_, not_enough);
}

struct prune_case {
  std::vector<std::string> limits;
  std::string report;
  std::vector<std::int64_t> kept;
};

TEST_F(CliTest, PrunesToTheBoxAndReports) {
  const prune_case cases[] = {
      {{"100"},
       "map.sqlite: removed 7 of 13 blocks (limits: [-100, -100, -100]-[100, 100, 100])\n",
       kept_in_100},
      {{"0x64", "0144", "+100"},
       "map.sqlite: removed 7 of 13 blocks (limits: [-100, -100, -100]-[100, 100, 100])\n",
       kept_in_100},
      {{"100", "100", "100", "-100", "-100", "-100"},
       "map.sqlite: removed 7 of 13 blocks (limits: [-100, -100, -100]-[100, 100, 100])\n",
       kept_in_100},
      // Entries after the eighth are never parsed and the minima are derived.
      {{"100", "100", "100", "not", "a", "number", "!"},
       "map.sqlite: removed 7 of 13 blocks (limits: [-100, -100, -100]-[100, 100, 100])\n",
       kept_in_100},
      // max_z follows max_x, not max_y.
      {{"112", "1"},
       "map.sqlite: removed 7 of 13 blocks (limits: [-112, -1, -112]-[112, 1, 112])\n",
       {-7 * 16777216, -7, 0, 6, 7, 6 * 16777216}},
      // Equal limits keep the one block column that holds them.
      {{"5", "5", "5", "5", "5", "5"},
       "map.sqlite: removed 12 of 13 blocks (limits: [5, 5, 5]-[5, 5, 5])\n",
       {0}},
      {{"9223372036854775807"},
       "map.sqlite: removed 0 of 13 blocks (limits: [-9223372036854775807, "
       "-9223372036854775807, -9223372036854775807]-[9223372036854775807, "
       "9223372036854775807, 9223372036854775807])\n",
       {}},
      {{"1", "1", "1", "-0x8000000000000000", "-9223372036854775808", "-01000000000000000000000"},
       "map.sqlite: removed 6 of 13 blocks (limits: [-9223372036854775808, "
       "-9223372036854775808, -9223372036854775808]-[1, 1, 1])\n",
       {-34368129024, -8 * 16777216, -7 * 16777216, -8 * 4096, -8, -7, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    ASSERT_EQ(unlink(map_.c_str()), 0);
    make_map(map_, box_edge_positions);
    expect_prunes(map_, c.limits, c.report);
    std::vector<std::int64_t> want = c.kept.empty() ? box_edge_positions : c.kept;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(stored_positions(map_), want);
    EXPECT_EQ(query_ints(map_, "PRAGMA freelist_count"), std::vector<std::int64_t>{0});
    EXPECT_EQ(query_ints(map_, "SELECT integrity_check = 'ok' FROM pragma_integrity_check"),
              std::vector<std::int64_t>{1});
  }
}

TEST(CliVacuumTest, CompactsTheFileAfterPruning) {
  scratch_dir dir;
  const std::string map = dir.file("big.sqlite");
  std::vector<std::int64_t> positions;
  for (std::int64_t x = -200; x < 200; ++x) positions.push_back(x);  // 400 blocks on x.
  make_map(map, positions);
  const std::int64_t pages_before = query_ints(map, "PRAGMA page_count").at(0);
  const run_result r = run_tool({map, "1000"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "map.sqlite: removed 274 of 400 blocks (limits: [-1000, -1000, -1000]-[1000, 1000, 1000])\n");
  EXPECT_EQ(stored_positions(map).size(), 126u);
  EXPECT_EQ(query_ints(map, "PRAGMA freelist_count"), std::vector<std::int64_t>{0});
  EXPECT_LT(query_ints(map, "PRAGMA page_count").at(0), pages_before / 2);
}

TEST(CliVacuumTest, CompactsThroughATemporaryFileWhenTheCopyOutgrowsHalfTheCache) {
  scratch_dir dir;
  const std::string map = dir.file("big.sqlite");
  // 8 MiB of memory presented: a 2 MB cache, while the kept blocks alone take
  // about 2.5 MB, so the compacted copy cannot be built in memory.
  std::string sql = "CREATE TABLE blocks (pos INT PRIMARY KEY, data BLOB);";
  for (std::int64_t x = -100; x < 100; ++x) {
    sql += "INSERT INTO blocks VALUES (" + std::to_string(x) + ", randomblob(20000));";
  }
  run_sql(map, sql);
  run_options squeezed;
  squeezed.env = presented_memory_env(std::int64_t{8} << 20);
  const run_result r = run_tool({map, "1000"}, squeezed);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "map.sqlite: removed 74 of 200 blocks (limits: [-1000, -1000, -1000]-[1000, 1000, 1000])\n");
  EXPECT_EQ(stored_positions(map).size(), 126u);
  EXPECT_EQ(query_ints(map, "PRAGMA freelist_count"), std::vector<std::int64_t>{0});
  EXPECT_EQ(query_ints(map, "SELECT integrity_check = 'ok' FROM pragma_integrity_check"),
            std::vector<std::int64_t>{1});
}

TEST(CliTableTest, EmptyTableStillCommitsAndReports) {
  scratch_dir dir;
  const std::string map = dir.file("empty.sqlite");
  make_map(map, {});
  run_sql(map, "CREATE TABLE junk (x); INSERT INTO junk VALUES (randomblob(50000)); DROP TABLE junk;");
  ASSERT_GT(query_ints(map, "PRAGMA freelist_count").at(0), 0);
  const run_result r = run_tool({map, "1"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "map.sqlite: removed 0 of 0 blocks (limits: [-1, -1, -1]-[1, 1, 1])\n");
  EXPECT_EQ(query_ints(map, "PRAGMA freelist_count"), std::vector<std::int64_t>{0});
}

TEST(CliTableTest, CountsEveryDeletionOfADuplicatedPosition) {
  scratch_dir dir;
  const std::string map = dir.file("dup.sqlite");
  run_sql(map,
          "CREATE TABLE blocks (pos INT, data BLOB);"
          "INSERT INTO blocks VALUES (100, x'00'), (100, x'01'), (0, x'02'), (7, x'03');");
  const run_result r = run_tool({map, "100"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "map.sqlite: removed 3 of 4 blocks (limits: [-100, -100, -100]-[100, 100, 100])\n");
  EXPECT_EQ(stored_positions(map), std::vector<std::int64_t>{0});
}

TEST(CliTableTest, ReadsPositionsStoredAsTextAndFloats) {
  scratch_dir dir;
  const std::string map = dir.file("typed.sqlite");
  // No declared type, so the values keep the storage class they were written with.
  run_sql(map,
          "CREATE TABLE blocks (pos, data BLOB);"
          "INSERT INTO blocks VALUES ('4096', x'00'), ('-0007', x'01'), (5.0, x'02'), "
          "('100', x'03'), (0, x'04');");
  const run_result r = run_tool({map, "100"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "map.sqlite: removed 1 of 5 blocks (limits: [-100, -100, -100]-[100, 100, 100])\n");
  EXPECT_EQ(stored_positions(map), (std::vector<std::int64_t>{-7, 0, 5, 4096}));
}

struct affinity_case {
  const char* what;
  std::string sql;  // Makes table blocks.
  std::string report;
  std::vector<std::int64_t> kept;
};

TEST(CliTableTest, DeletesWhatWasReadWhateverTheColumnsAffinity) {
  std::string untyped = "CREATE TABLE blocks (pos, data BLOB);";
  std::string text = "CREATE TABLE blocks (pos TEXT, data BLOB);";
  for (const std::int64_t p : box_edge_positions) {
    const std::string row = "INSERT INTO blocks VALUES (" + std::to_string(p) + ", x'00');";
    untyped += row;
    text += row;
  }
  const std::string report_100 =
      "map.sqlite: removed 7 of 13 blocks (limits: [-100, -100, -100]-[100, 100, 100])\n";
  const affinity_case cases[] = {
      // Integers in a column of no declared type: the text binding matches none.
      {"untyped", untyped, report_100, kept_in_100},
      // The first execution of a position listed twice removes both rows, the
      // second none either way; each counts once.
      {"untyped, listed twice",
       "CREATE TABLE blocks (pos, data); INSERT INTO blocks VALUES (7, 1), (7, 2), (0, 3);",
       "map.sqlite: removed 2 of 3 blocks (limits: [-100, -100, -100]-[100, 100, 100])\n", {0}},
      // Stored as text, the text binding matches as it always has.
      {"untyped, text", "CREATE TABLE blocks (pos, data); INSERT INTO blocks VALUES ('7', 1), (0, 2);",
       "map.sqlite: removed 1 of 2 blocks (limits: [-100, -100, -100]-[100, 100, 100])\n", {0}},
      // A blob reads as a position but equals neither binding: it stays, counted.
      {"untyped, blob",
       "CREATE TABLE blocks (pos, data); INSERT INTO blocks VALUES (CAST('7' AS BLOB), 1), (0, 2);",
       "map.sqlite: removed 1 of 2 blocks (limits: [-100, -100, -100]-[100, 100, 100])\n", {0, 7}},
      // Text affinity stores the integers as their decimal text, which the text
      // binding matches.
      {"text affinity", text, report_100, kept_in_100},
      // Text that is not the position's plain decimal (a leading zero) matches
      // neither binding, since the column turns the integer into text as well:
      // it stays, counted.
      {"text affinity, leading zero",
       "CREATE TABLE blocks (pos TEXT, data); INSERT INTO blocks VALUES ('07', 1), ('0', 2);",
       "map.sqlite: removed 1 of 2 blocks (limits: [-100, -100, -100]-[100, 100, 100])\n", {0, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    const std::string map = dir.file("map.sqlite");
    run_sql(map, c.sql);
    const run_result r = run_tool({map, "100"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.report);
    EXPECT_EQ(stored_positions(map), c.kept);
    EXPECT_EQ(query_ints(map, "SELECT integrity_check = 'ok' FROM pragma_integrity_check"),
              std::vector<std::int64_t>{1});
  }
}

struct bad_map_case {
  const char* what;
  std::string sql;
  std::string message;
};

TEST(CliBadMapTest, UnreadableContentLeavesTheFileAsItWas) {
  const std::string scan = "sql: Scan error on column index 0: ";
  const bad_map_case cases[] = {
      {"no table", "CREATE TABLE other (pos INT);", "no such table: blocks"},
      {"no pos column", "CREATE TABLE blocks (x INT, data BLOB);", "no such column: pos"},
      {"null pos", "CREATE TABLE blocks (pos, data); INSERT INTO blocks VALUES (7, 1), (NULL, 2);",
       scan + "converting NULL to int64 is unsupported"},
      {"hex text", "CREATE TABLE blocks (pos, data); INSERT INTO blocks VALUES (7, 1), ('0x10', 2);",
       scan + R"(converting text "0x10" to int64: invalid syntax)"},
      {"blank text", "CREATE TABLE blocks (pos, data); INSERT INTO blocks VALUES (' 5', 2);",
       scan + R"(converting text " 5" to int64: invalid syntax)"},
      {"huge text",
       "CREATE TABLE blocks (pos, data); INSERT INTO blocks VALUES ('99999999999999999999', 2);",
       scan + R"(converting text "99999999999999999999" to int64: value out of range)"},
      {"fraction", "CREATE TABLE blocks (pos, data); INSERT INTO blocks VALUES (7, 1), (2.5, 2);",
       scan + "converting float 2.5 to int64: invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    const std::string map = dir.file("bad.sqlite");
    run_sql(map, c.sql);
    expect_fails_cleanly({map, "1"}, map, c.message);
  }
}

TEST(CliBadMapTest, MissingFileIsNotCreated) {
  scratch_dir dir;
  const std::string map = dir.file("typo.sqlite");
  expect_fails_cleanly({map, "1"}, map, "unable to open database file");
  EXPECT_FALSE(file_exists(map));
}

TEST(CliBadMapTest, NotADatabase) {
  scratch_dir dir;
  const std::string map = dir.file("notes.txt");
  std::string text;
  for (int i = 0; i < 300; ++i) text += "this is not a map, just a text file of some length\n";
  write_file(map, text);
  expect_fails_cleanly({map, "1"}, map, "file is not a database");
}

// In key order: `far` blocks far below the box, every block of the box in the
// layers z_from..z_to - 1, `far` blocks far above it.
std::vector<std::int64_t> box_between_far_blocks(std::int64_t far, std::int64_t z_from,
                                                 std::int64_t z_to) {
  std::vector<std::int64_t> positions;
  for (std::int64_t i = 0; i < far; ++i) positions.push_back(i - 100 * 16777216);
  for (std::int64_t z = z_from; z < z_to; ++z)
    for (std::int64_t y = -7; y < 7; ++y)
      for (std::int64_t x = -7; x < 7; ++x) positions.push_back(x + 4096 * y + 16777216 * z);
  for (std::int64_t i = 0; i < far; ++i) positions.push_back(i + 100 * 16777216);
  return positions;
}

struct broken_page_case {
  const char* what;
  std::vector<std::int64_t> positions;
  const char* btree;       // Whose middle leaf is broken.
  std::size_t min_leaves;  // That it must have at least.
  map_kind layout = map_kind::packed;
  const char* extra_sql = "";  // Run on the map before it is broken.
};

TEST(CliBadMapTest, BrokenPageThatNoDeletionMeetsDeletesNothing) {
  const broken_page_case cases[] = {
      // A leaf of the key index in the middle of the box fails the scan part-way,
      // while deleting the blocks read before it would never touch the broken
      // page: only stopping at the failed step saves the map.
      {"index leaf", box_between_far_blocks(1000, -7, 7), "sqlite_autoindex_blocks_1", 8},
      // Rows in key order, so the table's middle leaves hold only blocks of the
      // box. A run that read only the index would delete the blocks around the
      // box, commit, and meet the broken leaf first in VACUUM, with the pruning
      // already stored.
      {"table leaf", box_between_far_blocks(300, 0, 1), "blocks", 40},
      // A split map's scan walks its table in the same order.
      {"split, table leaf", box_between_far_blocks(300, 0, 1), "blocks", 40, map_kind::split},
      // An index the scan never reads and a carry never needs, as it builds the
      // pruned map anew: the run still reads it before anything changes.
      {"another index's leaf", box_between_far_blocks(1000, -7, 7), "by_data", 4, map_kind::packed,
       "CREATE INDEX by_data ON blocks (data);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    const std::string map = dir.file("corrupt.sqlite");
    make_map(map, c.positions, c.layout);
    run_sql(map, c.extra_sql);
    ASSERT_NO_FATAL_FAILURE(break_middle_leaf(map, c.btree, c.min_leaves));
    expect_fails_cleanly({map, "100"}, map, "database disk image is malformed");
  }
}

// The VALUES of a block's row: its position, or its coordinates.
std::string packed_values(std::int64_t p) { return std::to_string(p); }

std::string split_values(std::int64_t p) {
  const block_coords b = decode_pos(p);
  return std::to_string(b.x) + ", " + std::to_string(b.y) + ", " + std::to_string(b.z);
}

// Each coordinate as signed decimal text with a leading zero: "+06", "-07".
std::string split_text_values(std::int64_t p) {
  const block_coords b = decode_pos(p);
  std::string values;
  for (const std::int64_t v : {b.x, b.y, b.z}) {
    if (!values.empty()) values += ", ";
    values += std::string(v < 0 ? "'-0" : "'+0") + std::to_string(v < 0 ? -v : v) + "'";
  }
  return values;
}

// pos, then coordinates that would keep every block.
std::string pos_and_split_values(std::int64_t p) { return std::to_string(p) + ", 0, 0, 0"; }

struct schema_case {
  const char* what;
  std::string create;
  std::string (*values)(std::int64_t position);
};

TEST(CliSchemaTest, PrunesMapsOfEveryKeyLayout) {
  const schema_case cases[] = {
      {"key with its own index", "CREATE TABLE blocks (pos INT PRIMARY KEY, data BLOB)",
       packed_values},
      {"key is the rowid", "CREATE TABLE blocks (pos INTEGER PRIMARY KEY, data BLOB)",
       packed_values},
      {"without rowid", "CREATE TABLE blocks (pos INT PRIMARY KEY, data BLOB) WITHOUT ROWID",
       packed_values},
      {"index beside the table",
       "CREATE TABLE blocks (pos INT, data BLOB); CREATE UNIQUE INDEX by_pos ON blocks (pos)",
       packed_values},
      {"split, the server's table", blocks_schema(map_kind::split), split_values},
      // Only the key finds a row to delete.
      {"split, without rowid",
       "CREATE TABLE blocks (x INTEGER, y INTEGER, z INTEGER, data BLOB NOT NULL,"
       " PRIMARY KEY (x, z, y)) WITHOUT ROWID",
       split_values},
      // Columns of no integer affinity keep the text as written.
      {"split, coordinates as decimal text", "CREATE TABLE blocks (x, y, z, data)",
       split_text_values},
      {"split, text columns", "CREATE TABLE blocks (x TEXT, y TEXT, z TEXT, data BLOB)",
       split_values},
      {"split, key-less", "CREATE TABLE blocks (x INTEGER, y INTEGER, z INTEGER, data BLOB)",
       split_values},
      // pos decides, wherever the table also has the coordinate columns.
      {"pos beside x, y and z",
       "CREATE TABLE blocks (pos INT PRIMARY KEY, x INTEGER, y INTEGER, z INTEGER, data BLOB)",
       pos_and_split_values},
  };
  // Inserted out of key order, so walking the table and walking the key differ.
  std::vector<std::int64_t> scrambled = box_edge_positions;
  std::reverse(scrambled.begin(), scrambled.begin() + 7);
  std::rotate(scrambled.begin(), scrambled.begin() + 5, scrambled.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    const std::string map = dir.file("world.sqlite");
    std::string sql = c.create + ";";
    for (const std::int64_t p : scrambled) {
      sql += "INSERT INTO blocks VALUES (" + c.values(p) + ", randomblob(3000));";
    }
    run_sql(map, sql);
    const run_result r = run_tool({map, "100"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "map.sqlite: removed 7 of 13 blocks (limits: [-100, -100, -100]-[100, 100, 100])\n");
    EXPECT_EQ(stored_positions(map), kept_in_100);
    EXPECT_EQ(query_ints(map, "PRAGMA freelist_count"), std::vector<std::int64_t>{0});
    EXPECT_EQ(query_ints(map, "SELECT integrity_check = 'ok' FROM pragma_integrity_check"),
              std::vector<std::int64_t>{1});
  }
}

using coordinates = std::array<std::int64_t, 3>;

// The blocks of a split map, x, y and z as stored, sorted.
std::vector<coordinates> split_blocks(const std::string& map) {
  std::vector<coordinates> blocks;
  const std::string order = " FROM blocks ORDER BY x, y, z";
  const std::vector<std::int64_t> xs = query_ints(map, "SELECT x" + order);
  const std::vector<std::int64_t> ys = query_ints(map, "SELECT y" + order);
  const std::vector<std::int64_t> zs = query_ints(map, "SELECT z" + order);
  for (std::size_t i = 0; i < xs.size() && i < ys.size() && i < zs.size(); ++i) {
    blocks.push_back({xs[i], ys[i], zs[i]});
  }
  return blocks;
}

struct far_block_case {
  std::vector<std::string> limits;
  std::string report;
  std::vector<coordinates> kept;
};

TEST(CliSplitMapTest, BlocksBeyondThePackedRangeAreJudgedByTheOverlapRule) {
  // World coordinates reach block -2^59 .. 2^59 - 1 and no further: a block
  // past that is outside every box.
  constexpr std::int64_t reach = std::int64_t{1} << 59;
  const std::vector<coordinates> blocks = {
      {0, 0, 0},
      {2048, 0, 0},   // Just past the packed range; packed, it would be (-2048, 1, 0).
      {-2049, 0, 0},  // Just below it.
      {5000, 0, 0},   // World x 80000 .. 80015.
      {0, -5000, 0},
      {0, 0, 5000},
      {reach - 1, 0, 0},
      {reach, 0, 0},
      {0, -reach, 0},
      {0, -reach - 1, 0},
      {INT64_MAX, 0, 0},
      {0, INT64_MIN, 0},
      {0, 0, INT64_MAX},
      {INT64_MIN, INT64_MIN, INT64_MIN},
      {INT64_MAX, INT64_MAX, INT64_MAX},
  };
  const std::string widest =
      "[-9223372036854775807, -9223372036854775807, -9223372036854775807]-"
      "[9223372036854775807, 9223372036854775807, 9223372036854775807]";
  const far_block_case cases[] = {
      {{"100"},
       "map.sqlite: removed 14 of 15 blocks (limits: [-100, -100, -100]-[100, 100, 100])\n",
       {{0, 0, 0}}},
      {{"9223372036854775807"},
       "map.sqlite: removed 7 of 15 blocks (limits: " + widest + ")\n",
       {{-2049, 0, 0},
        {0, -reach, 0},
        {0, -5000, 0},
        {0, 0, 0},
        {0, 0, 5000},
        {2048, 0, 0},
        {5000, 0, 0},
        {reach - 1, 0, 0}}},
      // The last unit of world x that block 5000 holds, and the first of the next.
      {{"80015", "0", "0", "80015", "0", "0"},
       "map.sqlite: removed 14 of 15 blocks (limits: [80015, 0, 0]-[80015, 0, 0])\n",
       {{5000, 0, 0}}},
      {{"80016", "0", "0", "80016", "0", "0"},
       "map.sqlite: removed 15 of 15 blocks (limits: [80016, 0, 0]-[80016, 0, 0])\n",
       {}},
      {{"0", "-80000", "0", "0", "-80001", "0"},
       "map.sqlite: removed 14 of 15 blocks (limits: [0, -80001, 0]-[0, -80000, 0])\n",
       {{0, -5000, 0}}},
      {{"0", "0", "0", "0", "-9223372036854775808", "0"},
       "map.sqlite: removed 12 of 15 blocks (limits: [0, -9223372036854775808, 0]-[0, 0, 0])\n",
       {{0, -reach, 0}, {0, -5000, 0}, {0, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    scratch_dir dir;
    const std::string map = dir.file("far.sqlite");
    std::string sql = blocks_schema(map_kind::split);
    for (const coordinates& b : blocks) {
      sql += "INSERT INTO blocks VALUES (" + std::to_string(b[0]) + ", " + std::to_string(b[1]) +
             ", " + std::to_string(b[2]) + ", randomblob(300));";
    }
    run_sql(map, sql);
    expect_prunes(map, c.limits, c.report);
    EXPECT_EQ(split_blocks(map), c.kept);
    EXPECT_EQ(query_ints(map, "SELECT integrity_check = 'ok' FROM pragma_integrity_check"),
              std::vector<std::int64_t>{1});
  }
}

TEST(CliBadMapTest, WaitsForALockThenGivesUp) {
  scratch_dir dir;
  const std::string map = dir.file("busy.sqlite");
  make_map(map, box_edge_positions);
  lock_holder writer(map, "BEGIN EXCLUSIVE");
  const std::int64_t from = now();
  expect_fails_cleanly({map, "100"}, map, "database is locked");
  EXPECT_GE(now() - from, 4) << "the busy timeout was not waited for";
  EXPECT_EQ(writer.finish("DELETE FROM blocks WHERE pos = 0; COMMIT"), SQLITE_OK);
  EXPECT_EQ(stored_positions(map).size(), box_edge_positions.size() - 1);
}

TEST(CliPathTest, NamesThatLookLikeUrisOpenTheFileOfThatName) {
  for (const std::string name : {"file:map.sqlite", "file:map.sqlite?mode=ro", "file:"}) {
    SCOPED_TRACE(name);
    scratch_dir dir;
    make_map(dir.file(name), box_edge_positions);
    run_options in_dir;
    in_dir.cwd = dir.path();
    const run_result r = run_tool({name, "100"}, in_dir);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "map.sqlite: removed 7 of 13 blocks (limits: [-100, -100, -100]-[100, 100, 100])\n");
    EXPECT_EQ(stored_positions(dir.file(name)), kept_in_100);
  }
}

TEST(CliPathTest, UriNameOfAMissingFileOpensNothingElse) {
  scratch_dir dir;
  make_map(dir.file("map.sqlite"), box_edge_positions);
  run_options in_dir;
  in_dir.cwd = dir.path();
  expect_fails_cleanly({"file:map.sqlite", "100"}, dir.file("map.sqlite"),
                       "unable to open database file", in_dir);
  EXPECT_FALSE(file_exists(dir.file("file:map.sqlite")));
}

TEST(CliPathTest, ThereAreNoOptions) {
  scratch_dir dir;
  run_options in_dir;
  in_dir.cwd = dir.path();
  const run_result alone = run_tool({"--help"}, in_dir);
  EXPECT_EQ(alone.exit_status, 1);
  EXPECT_TRUE(is_diagnostic(alone.err,
                            "Not enough arguments: sqlite_file max_x [max_y [max_z [min_x min_y "
                            "min_z]]]",
                            0, INT64_MAX))
      << alone.err;
  // A map that happens to be called --help is pruned like any other.
  make_map(dir.file("--help"), box_edge_positions);
  const run_result r = run_tool({"--help", "100"}, in_dir);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(stored_positions(dir.file("--help")), kept_in_100);
}

TEST(CliOutputTest, ReportAndDiagnosticEachGoOutInOneWrite) {
  scratch_dir dir;
  const std::string map = dir.file("map.sqlite");
  make_map(map, box_edge_positions);
  const std::string log = dir.file("console.log");
  const run_result ok = run_tool_with_fault_library({map, "100"}, {"MAPPRUNE_CONSOLE_LOG=" + log});
  ASSERT_EQ(ok.exit_status, 0) << ok.err;
  EXPECT_EQ(read_file(log), "1 " + std::to_string(ok.out.size()) + "\n");

  unlink(log.c_str());
  const run_result bad = run_tool_with_fault_library({map, "0"}, {"MAPPRUNE_CONSOLE_LOG=" + log});
  ASSERT_EQ(bad.exit_status, 1);
  EXPECT_EQ(read_file(log), "2 " + std::to_string(bad.err.size()) + "\n");
}

TEST(CliStampTest, DiagnosticUsesLocalTime) {
  // Fixed offset zones, so the expectation needs no zone database: the stamp must
  // show the wall clock of the zone the tool runs in.
  for (const char* zone : {"UTC", "XYZ-5", "ABC+9"}) {
    SCOPED_TRACE(zone);
    run_options o;
    o.env = {std::string("TZ=") + zone};
    const std::time_t from = std::time(nullptr);
    const run_result r = run_tool({}, o);
    const std::time_t to = std::time(nullptr);
    ASSERT_EQ(r.exit_status, 1);
    ASSERT_GE(r.err.size(), 20u);
    // Read the stamp as if in UTC, then undo the zone's offset from UTC.
    std::tm t{};
    ASSERT_EQ(sscanf(r.err.c_str(), "%4d/%2d/%2d %2d:%2d:%2d", &t.tm_year, &t.tm_mon, &t.tm_mday,
                     &t.tm_hour, &t.tm_min, &t.tm_sec),
              6);
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    const std::int64_t offset = std::string(zone) == "XYZ-5" ? 5 * 3600
                                : std::string(zone) == "ABC+9" ? -9 * 3600 : 0;
    const std::int64_t stamp = static_cast<std::int64_t>(timegm(&t)) - offset;
    EXPECT_GE(stamp, from);
    EXPECT_LE(stamp, to);
  }
}

}  // namespace
