// Which layout a map has, and how a split map's stored coordinates are read.
#include "map/block_scan.h"

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Opens a new in-memory database and runs `schema` on it; an empty schema is valid and leaves it
// without tables. `raw` goes into the handle before the schema runs, so the handle already holds
// the connection if that step fails. The checks are EXPECT, not ASSERT, because ASSERT returns
// without a value and cannot be used in a function that returns one. A bad schema is therefore
// reported with its text and the handle is still returned.
db_handle memory_map(const std::string& schema) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  db_handle db(raw);
  EXPECT_EQ(sqlite3_exec(db.get(), schema.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << schema;
  return db;
}

struct layout_case {
  const char* schema;
  map_layout layout;
};

// The layout is decided from the columns of a table named `blocks`, whatever the letter case of
// the names. `packed` is also the answer when nothing fits: the table `other` has x, y and z and
// still gives `packed`.
TEST(BlockScanTest, PosWinsThenAllThreeCoordinatesMakeTheSplitLayout) {
  const layout_case cases[] = {
      {"CREATE TABLE blocks (pos INT PRIMARY KEY, data BLOB)", map_layout::packed},
      {"CREATE TABLE blocks (pos INT NOT NULL PRIMARY KEY, data BLOB)", map_layout::packed},
      {"CREATE TABLE `blocks` (`x` INTEGER, `y` INTEGER, `z` INTEGER, `data` BLOB NOT NULL, "
       "PRIMARY KEY (`x`, `z`, `y`))",
       map_layout::split},
      {"CREATE TABLE Blocks (X INTEGER, Y INTEGER, Z INTEGER, data BLOB)", map_layout::split},
      // Both kinds of column: read by `pos`, as the older rule has it.
      {"CREATE TABLE blocks (pos INT, x INTEGER, y INTEGER, z INTEGER, data BLOB)",
       map_layout::packed},
      // Some of the coordinates only, or none: the scan of `pos` then says what is missing.
      {"CREATE TABLE blocks (x INTEGER, y INTEGER, data BLOB)", map_layout::packed},
      {"CREATE TABLE blocks (x INTEGER, z INTEGER, data BLOB)", map_layout::packed},
      {"CREATE TABLE blocks (data BLOB)", map_layout::packed},
      {"CREATE TABLE other (x, y, z)", map_layout::packed},
  };
  for (const layout_case& c : cases) {
    // Each case needs a database of its own, since nearly all of them create a table of the same
    // name.
    const db_handle db = memory_map(c.schema);
    EXPECT_EQ(layout_of_blocks(db.get()), c.layout) << c.schema;
  }
}

TEST(BlockScanTest, OnlyATableWithoutRowidLacksOne) {
  // The temporary handle lives until the end of the full expression, so the pointer from `get()`
  // stays valid during the call. Keeping that pointer in a variable for a later line would leave
  // it dangling.
  EXPECT_TRUE(split_table_has_rowid(
      memory_map("CREATE TABLE blocks (x INTEGER, y INTEGER, z INTEGER, data BLOB NOT NULL, "
                 "PRIMARY KEY (x, z, y))")
          .get()));
  // The two schemas differ only in the WITHOUT ROWID clause. A primary key over three columns does
  // not by itself take the rowid away; SQLite keeps such a key in a separate index.
  EXPECT_FALSE(split_table_has_rowid(
      memory_map("CREATE TABLE blocks (x INTEGER, y INTEGER, z INTEGER, data BLOB NOT NULL, "
                 "PRIMARY KEY (x, z, y)) WITHOUT ROWID")
          .get()));
}

TEST(BlockScanTest, TheScanOfEachLayoutWalksTheTable) {
  EXPECT_EQ(block_scan_sql(map_layout::packed), "select pos from blocks");
  // The second argument is appended as it stands after the coordinate columns, so the caller
  // supplies the leading comma and space.
  EXPECT_EQ(block_scan_sql(map_layout::split, ", _rowid_"), "select x, y, z, _rowid_ from blocks");
  const db_handle db = memory_map(
      "CREATE TABLE blocks (x INTEGER, y INTEGER, z INTEGER, data BLOB NOT NULL, "
      "PRIMARY KEY (x, z, y))");
  // The index behind the primary key holds x, z, y and the rowid, which is all this query reads,
  // so SQLite could answer from the index alone. The call comes before the prepare below because a
  // plan is fixed when its statement is prepared, and it must be given the same extra columns as
  // the query.
  ASSERT_TRUE(plan_block_scan_as_table_walk(db.get(), map_layout::split, ", _rowid_"));
  sqlite3_stmt* raw = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.get(), "EXPLAIN QUERY PLAN select x, y, z, _rowid_ from blocks",
                               -1, &raw, nullptr),
            SQLITE_OK);
  const stmt_handle plan(raw);
  ASSERT_EQ(sqlite3_step(plan.get()), SQLITE_ROW);
  // Column 3 of EXPLAIN QUERY PLAN is the readable detail. The whole text is compared because a
  // walk of the index also starts with "SCAN blocks" and then adds "USING COVERING INDEX" and a
  // name.
  EXPECT_EQ(column_text(plan.get(), 3), "SCAN blocks");
}

// One row of `select ?1, ?2, ?3` read as a split block.
struct read_result {
  // Empty when the read succeeded.
  std::string error;
  block_coords block;
};

using binder = std::function<void(sqlite3_stmt*, int)>;

// Makes a function that binds one value to a parameter, counted from 1 as SQLite does. The value
// is captured by copy, so a case table can hold the binder after this call has returned.
binder integer(std::int64_t v) {
  return [v](sqlite3_stmt* s, int i) { sqlite3_bind_int64(s, i, v); };
}
binder text(std::string t) {
  return [t](sqlite3_stmt* s, int i) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the bound value does not
    // depend on how long the captured string lives.
    sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
  };
}
binder blob(std::string t) {
  return [t](sqlite3_stmt* s, int i) {
    // The length is passed explicitly, so a zero byte inside the blob is kept.
    sqlite3_bind_blob(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
  };
}
binder real(double d) {
  // The value keeps the REAL storage class even when it is whole, which the 2.0 case below relies
  // on.
  return [d](sqlite3_stmt* s, int i) { sqlite3_bind_double(s, i, d); };
}
binder null() {
  return [](sqlite3_stmt* s, int i) { sqlite3_bind_null(s, i); };
}

// Selects bare parameters, not table columns, so each value reaches the reader with the storage
// class it was bound with. An INTEGER column would turn the text "4096" into an integer on insert,
// and the text path would never be tried. `stmt` is declared after `db` and so is destroyed before
// it.
read_result read_split(const binder& x, const binder& y, const binder& z) {
  const db_handle db = memory_map("");
  sqlite3_stmt* raw = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db.get(), "select ?1, ?2, ?3", -1, &raw, nullptr), SQLITE_OK);
  const stmt_handle stmt(raw);
  x(stmt.get(), 1);
  y(stmt.get(), 2);
  z(stmt.get(), 3);
  EXPECT_EQ(sqlite3_step(stmt.get()), SQLITE_ROW);
  scanned_block row;
  // A mark that none of the cases use as a coordinate, so a block left untouched can be told from
  // one that was written.
  row.block = {-42, -42, -42};
  read_result r;
  r.error = read_block(stmt.get(), map_layout::split, row);
  r.block = row.block;
  return r;
}

TEST(BlockScanTest, TakesIntegersOfEverySizeAndDecimalText) {
  struct taken {
    const char* what;
    binder x, y, z;
    block_coords want;
  };
  // Text may carry a sign and leading zeros: "-007" reads as -7 and "+5" as 5. Both forms reach
  // the two ends of the signed 64-bit range.
  const taken cases[] = {
      {"small", integer(1), integer(-2), integer(3), {1, -2, 3}},
      {"extremes", integer(INT64_MIN), integer(INT64_MAX), integer(0), {INT64_MIN, INT64_MAX, 0}},
      {"text", text("-007"), text("4096"), text("+5"), {-7, 4096, 5}},
      {"text extremes", text("-9223372036854775808"), text("9223372036854775807"), integer(0),
       {INT64_MIN, INT64_MAX, 0}},
  };
  for (const taken& c : cases) {
    const read_result r = read_split(c.x, c.y, c.z);
    EXPECT_EQ(r.error, "") << c.what;
    EXPECT_EQ(r.block.x, c.want.x) << c.what;
    EXPECT_EQ(r.block.y, c.want.y) << c.what;
    EXPECT_EQ(r.block.z, c.want.z) << c.what;
  }
}

TEST(BlockScanTest, RefusesEveryOtherValueNamingItsColumnValueAndReason) {
  struct refused {
    const char* what;
    binder x, y, z;
    std::string message;
  };
  // Columns are numbered from 0 in the messages but from 1 when bound, so a bad y, bound as 2, is
  // reported as index 1. The text out of range is one above the largest 64-bit value. A real is
  // refused even when whole, and 2.0 is printed as "2". The zero byte of the blob is printed as an
  // escape, and its string is built with a length because a plain literal would end there.
  const refused cases[] = {
      {"null x", null(), integer(0), integer(0),
       "sql: Scan error on column index 0: converting NULL to int64 is unsupported"},
      {"text y", integer(0), text("a"), integer(0),
       R"(sql: Scan error on column index 1: converting text "a" to int64: invalid syntax)"},
      {"blank text z", integer(0), integer(0), text(" 5"),
       R"(sql: Scan error on column index 2: converting text " 5" to int64: invalid syntax)"},
      {"text out of range", text("9223372036854775808"), integer(0), integer(0),
       "sql: Scan error on column index 0: converting text \"9223372036854775808\" to int64: "
       "value out of range"},
      {"real", real(1.5), integer(0), integer(0),
       "sql: Scan error on column index 0: converting float 1.5 to int64 is unsupported: a block "
       "coordinate is an integer"},
      {"integral real", integer(0), real(2.0), integer(0),
       "sql: Scan error on column index 1: converting float 2 to int64 is unsupported: a block "
       "coordinate is an integer"},
      {"blob", integer(0), integer(0), blob(std::string("7\x00", 2)),
       "sql: Scan error on column index 2: converting blob \"7\\x00\" to int64 is unsupported: a "
       "block coordinate is an integer"},
      // The first column that fails is the one named.
      {"two bad", integer(0), null(), text("z"),
       "sql: Scan error on column index 1: converting NULL to int64 is unsupported"},
  };
  for (const refused& c : cases) {
    const read_result r = read_split(c.x, c.y, c.z);
    EXPECT_EQ(r.error, c.message) << c.what;
    // In several cases x is a good 0 and a later column fails, yet x must still be -42. The reader
    // may therefore store coordinates only once all three have been accepted.
    EXPECT_EQ(r.block.x, -42) << c.what << " must leave the block alone";
  }
}

}  // namespace
