// Which tables a run may carry over, and the rule that picks the way to cut.
#include "map/cut_plan.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gtest/gtest.h"
#include "map/map_db.h"
#include "support/test_support.h"

namespace {

// The map made by `schema`, opened as the preview opens one.
db_handle map_of(const scratch_dir& dir, const std::string& schema) {
  const std::string path = dir.file("map.sqlite");
  // Every call uses the same file name, so the file of the previous case has to go first, or
  // creating `blocks` again would fail. The result is ignored because on the first call there is
  // nothing to delete.
  std::remove(path.c_str());
  // The schema is written before the map is opened, since a read-only connection could not create
  // the tables.
  run_sql(path, schema);
  return open_map(path, open_mode::read_only);
}

// The type is INT, not INTEGER, so `pos` is an ordinary column with its own unique index and not
// another name for the rowid.
constexpr const char* packed = "CREATE TABLE blocks (pos INT PRIMARY KEY, data BLOB);";
constexpr const char* split =
    "CREATE TABLE `blocks` (`x` INTEGER, `y` INTEGER, `z` INTEGER, `data` BLOB NOT NULL, "
    "PRIMARY KEY (`x`, `z`, `y`));";

struct shape_case {
  const char* what;
  std::string schema;
  bool carriable;
};

// A packed table needs `pos` to have integer affinity and to be unique by itself over all rows. An
// index with a WHERE clause leaves some rows unchecked, and a key on (pos, data) lets one `pos`
// repeat with different data. The split layout has no such demand here: x, y and z without types
// or a key are accepted. Foreign keys count in both directions, so a reference declared in another
// table also rules `blocks` out, while plain indexes and views beside it do not.
TEST(CarryShapeTest, OnlyAPlainRowidTableThatNothingWatchesIsCarried) {
  const shape_case cases[] = {
      {"packed", packed, true},
      {"split", split, true},
      {"packed, NOT NULL key", "CREATE TABLE blocks (pos INT NOT NULL PRIMARY KEY, data BLOB);",
       true},
      {"split of no declared types", "CREATE TABLE blocks (x, y, z, data);", true},
      {"split with other objects beside it",
       std::string(split) +
           "CREATE TABLE other (a); CREATE INDEX by_data ON blocks (data);"
           " CREATE VIEW counted AS SELECT count(*) FROM blocks;",
       true},
      {"packed key in a unique index of its own",
       "CREATE TABLE blocks (pos INT, data BLOB); CREATE UNIQUE INDEX p ON blocks (pos);", true},
      {"split without rowid",
       "CREATE TABLE blocks (x INTEGER, y INTEGER, z INTEGER, data BLOB, PRIMARY KEY (x, z, y))"
       " WITHOUT ROWID;",
       false},
      {"packed without rowid", "CREATE TABLE blocks (pos INT PRIMARY KEY, data BLOB) WITHOUT ROWID;",
       false},
      {"packed key not unique", "CREATE TABLE blocks (pos INT, data BLOB);", false},
      {"packed key unique only in part",
       "CREATE TABLE blocks (pos INT, data BLOB); CREATE UNIQUE INDEX p ON blocks (pos)"
       " WHERE pos > 0;",
       false},
      {"packed key unique with another column",
       "CREATE TABLE blocks (pos INT, data BLOB, PRIMARY KEY (pos, data));", false},
      {"packed key of text affinity", "CREATE TABLE blocks (pos TEXT PRIMARY KEY, data BLOB);",
       false},
      {"packed key of no affinity", "CREATE TABLE blocks (pos PRIMARY KEY, data BLOB);", false},
      {"a trigger on blocks",
       std::string(split) +
           "CREATE TABLE log (n); CREATE TRIGGER t AFTER INSERT ON blocks BEGIN"
           " INSERT INTO log VALUES (1); END;",
       false},
      {"a foreign key from blocks",
       "CREATE TABLE worlds (id INTEGER PRIMARY KEY);"
       " CREATE TABLE blocks (pos INT PRIMARY KEY, data BLOB, world REFERENCES worlds (id));",
       false},
      {"a foreign key to blocks",
       std::string(packed) + "CREATE TABLE notes (pos INT REFERENCES blocks (pos), text);", false},
      {"a generated column",
       "CREATE TABLE blocks (pos INT PRIMARY KEY, data BLOB, size AS (length(data)));", false},
      {"a column named as the rowid", "CREATE TABLE blocks (x, y, z, data, rowid);", false},
      {"a virtual table", "CREATE VIRTUAL TABLE blocks USING rtree (pos, x0, x1);", false},
      {"a view", "CREATE TABLE b (pos INT PRIMARY KEY, data); CREATE VIEW blocks AS SELECT * FROM b;",
       false},
      {"no table", "CREATE TABLE other (a);", false},
  };
  scratch_dir dir;
  for (const shape_case& c : cases) {
    SCOPED_TRACE(c.what);
    // The handle belongs to one pass of the loop, so it is gone before the next pass deletes the
    // file.
    const db_handle db = map_of(dir, c.schema);
    const carry_shape shape = carry_shape_of(db.get());
    EXPECT_EQ(shape.carriable, c.carriable);
    // The column list is only checked for a table that can be carried; for the others the test
    // says nothing about it.
    if (c.carriable) {
      EXPECT_FALSE(shape.columns.empty());
    }
  }
}

TEST(CarryShapeTest, ColumnsAreListedQuotedInTheirOrder) {
  scratch_dir dir;
  // In SQL the second column is named odd "name, and the quote inside the name must be doubled
  // again on output. With no y column this table is packed, and UNIQUE on `pos` is what lets it be
  // carried. Columns other than the key and data are listed too.
  const db_handle db = map_of(dir, "CREATE TABLE blocks (x, \"odd \"\"name\", z, data, pos INT UNIQUE);");
  EXPECT_EQ(carry_shape_of(db.get()).columns, R"("x", "odd ""name", "z", "data", "pos")");
}

struct rule_case {
  bool carriable;
  std::uint64_t removed, total;
  cut_path path;
};

TEST(ChooseCutPathTest, CarriesFromTheMeasuredShareOfRemovedRows) {
  // The cases are built from the constant, so they follow it when it is retuned. They hold for
  // values from 1 to 100: at 0 the subtraction would wrap, and above 100 removing every row would
  // no longer reach the limit.
  const std::uint64_t at = carry_from_removed_percent;
  // The limit itself already carries, and a share just below it is not rounded up: were the limit
  // 30, then 299 of 1000, or 29.9 percent, would still go by row. An empty table, 0 of 0, goes by
  // row.
  const rule_case cases[] = {
      {true, at, 100, cut_path::carry},
      {true, at - 1, 100, cut_path::by_row},
      {true, at * 10 - 1, 1000, cut_path::by_row},
      {true, 100, 100, cut_path::carry},
      {true, 0, 100, cut_path::by_row},
      {false, 100, 100, cut_path::by_row},
      {true, 0, 0, cut_path::by_row},
      // Counts whose product with a hundred does not fit 64 bits.
      {true, UINT64_MAX, UINT64_MAX, cut_path::carry},
      {true, UINT64_MAX / 100, UINT64_MAX, cut_path::by_row},
  };
  for (const rule_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.removed) + " of " + std::to_string(c.total));
    // The share decides here only while MAPPRUNE_CUT_PATH does not name a path.
    EXPECT_EQ(choose_cut_path(c.carriable, c.removed, c.total), c.path);
  }
}

TEST(ChooseCutPathTest, TestsMayForceAPathOnlyWhereTheTableAllowsIt) {
  // The last argument replaces a value already set. The answers below change within one process,
  // so the variable has to be read again on each call and not remembered from the first.
  ASSERT_EQ(setenv("MAPPRUNE_CUT_PATH", "carry", 1), 0);
  EXPECT_EQ(choose_cut_path(true, 1, 100), cut_path::carry);
  // Forcing cannot override the shape of the table: one that is not carriable goes by row even
  // when `carry` is asked for.
  EXPECT_EQ(choose_cut_path(false, 1, 100), cut_path::by_row);
  ASSERT_EQ(setenv("MAPPRUNE_CUT_PATH", "by_row", 1), 0);
  EXPECT_EQ(choose_cut_path(true, 100, 100), cut_path::by_row);
  ASSERT_EQ(setenv("MAPPRUNE_CUT_PATH", "something else", 1), 0);
  // An unknown value forces nothing, so the share decides again and 100 of 100 carries.
  EXPECT_EQ(choose_cut_path(true, 100, 100), cut_path::carry);
  // The environment is shared by the whole process, so a value left behind would steer later
  // tests.
  ASSERT_EQ(unsetenv("MAPPRUNE_CUT_PATH"), 0);
}

}  // namespace
