/*
 * Checks how a position is read from a result column, how the scan over all blocks is planned, and
 * how a file name becomes a read-only URI. The reading tests pass a binder to one helper, which
 * runs a one-value query and hands back both the error and the value. The plan tests compare the
 * text of EXPLAIN QUERY PLAN before and after optimizations are switched on the same connection,
 * so the order of those calls matters. Every database here lives in memory, and nothing is shared
 * between tests.
 */
#include "map/map_db.h"

#include "map/block_scan.h"

#include <sqlite3.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "gtest/gtest.h"

namespace {

// Runs `select ?` with one bound value and reads the result as a position.
struct scanned {
  std::string error;
  std::int64_t value;
};

// `bind` fills parameter 1, or leaves it alone to get NULL. The value starts at -42, which no
// accepted case expects, so a caller can tell whether `scan_position` wrote to it.
scanned scan_bound(const std::function<void(sqlite3_stmt*)>& bind) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db.get(), "select ?", -1, &stmt, nullptr), SQLITE_OK);
  bind(stmt);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  scanned s{{}, -42};
  s.error = scan_position(stmt, 0, s.value);
  // The statement must go before `db` closes at the end of the scope: `sqlite3_close` refuses with
  // SQLITE_BUSY while a statement is still open.
  sqlite3_finalize(stmt);
  return s;
}

// The length is passed explicitly, so an empty or odd string arrives byte for byte.
// SQLITE_TRANSIENT makes SQLite take its own copy during the bind, so the statement does not
// depend on the captured string.
std::function<void(sqlite3_stmt*)> text(std::string t) {
  return [t](sqlite3_stmt* s) {
    sqlite3_bind_text(s, 1, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
  };
}
std::function<void(sqlite3_stmt*)> blob(std::string t) {
  return [t](sqlite3_stmt* s) {
    sqlite3_bind_blob(s, 1, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
  };
}
std::function<void(sqlite3_stmt*)> real(double d) {
  return [d](sqlite3_stmt* s) { sqlite3_bind_double(s, 1, d); };
}
std::function<void(sqlite3_stmt*)> integer(std::int64_t v) {
  return [v](sqlite3_stmt* s) { sqlite3_bind_int64(s, 1, v); };
}

struct scan_case {
  const char* what;
  std::function<void(sqlite3_stmt*)> bind;
  std::int64_t value;
};

// A blob is read like text, and a float is taken when it has no fraction. The lowest int64, -2^63,
// is exactly representable as a double, so it must be accepted as a float too.
TEST(ScanPositionTest, TakesIntegersAndIntegralText) {
  const scan_case cases[] = {
      {"integer", integer(-16777216), -16777216},
      {"integer max", integer(INT64_MAX), INT64_MAX},
      {"integer min", integer(INT64_MIN), INT64_MIN},
      {"text", text("4096"), 4096},
      {"text with sign and zeros", text("-007"), -7},
      {"text min", text("-9223372036854775808"), INT64_MIN},
      {"blob", blob("123"), 123},
      {"integral float", real(5.0), 5},
      {"negative float", real(-16777216.0), -16777216},
      {"float at the low end", real(-9223372036854775808.0), INT64_MIN},
  };
  for (const auto& c : cases) {
    const scanned s = scan_bound(c.bind);
    EXPECT_EQ(s.error, "") << c.what;
    EXPECT_EQ(s.value, c.value) << c.what;
  }
}

struct scan_error_case {
  const char* what;
  std::function<void(sqlite3_stmt*)> bind;
  std::string message;
};

// The null case binds nothing, since SQLite treats an unbound parameter as NULL. 2^63 is one past
// INT64_MAX and must be refused both as text and as a float. The malformed inputs check that the
// message quotes control and non-ASCII bytes as escapes.
TEST(ScanPositionTest, NamesTheValueAndTheReason) {
  const std::string prefix = "sql: Scan error on column index 0: ";
  const scan_error_case cases[] = {
      {"null", [](sqlite3_stmt*) {}, "converting NULL to int64 is unsupported"},
      {"hex text", text("0x10"), R"(converting text "0x10" to int64: invalid syntax)"},
      {"blank", text(" 5"), R"(converting text " 5" to int64: invalid syntax)"},
      {"empty", text(""), R"(converting text "" to int64: invalid syntax)"},
      {"control", text("5\n"), R"(converting text "5\n" to int64: invalid syntax)"},
      {"too big", text("9223372036854775808"),
       R"(converting text "9223372036854775808" to int64: value out of range)"},
      {"binary blob", blob(std::string("\x01\xff", 2)),
       R"(converting blob "\x01\xff" to int64: invalid syntax)"},
      {"fraction", real(1.5), "converting float 1.5 to int64: invalid syntax"},
      {"too big float", real(9223372036854775808.0),
       "converting float 9223372036854775808 to int64: value out of range"},
      {"infinity", real(HUGE_VAL), "converting float inf to int64: value out of range"},
  };
  for (const auto& c : cases) {
    const scanned s = scan_bound(c.bind);
    EXPECT_EQ(s.error, prefix + c.message) << c.what;
    EXPECT_EQ(s.value, -42) << c.what << " must leave the value alone";
  }
}

// The plan the library reports for `sql` on `db`, one line per step.
std::string query_plan(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &raw, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  const stmt_handle plan(raw);
  std::string lines;
  while (sqlite3_step(plan.get()) == SQLITE_ROW) {
    // Column 3 of EXPLAIN QUERY PLAN is the readable detail; the ones before it are node numbers.
    lines += reinterpret_cast<const char*>(sqlite3_column_text(plan.get(), 3));
    lines += "\n";
  }
  return lines;
}

// The returned handle owns the connection, and with it the whole in-memory database, so each call
// starts with an empty map and every optimization in its default state.
db_handle map_with_schema(const char* schema) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
  db_handle db(raw);
  EXPECT_EQ(sqlite3_exec(db.get(), schema, nullptr, nullptr, nullptr), SQLITE_OK) << schema;
  return db;
}

constexpr const char* scan_sql = "select pos from blocks";

struct plan_case {
  const char* schema;
  std::string usual;  // The plan with every optimization on.
};

// Only the first two schemas have an index that covers `pos`, so only their plan changes. The
// other three already walk the table, and the call must still report success and leave that plan
// as it was.
TEST(ScanPlanTest, TableWalkReplacesTheIndexWalkOnEveryKindOfMap) {
  const plan_case cases[] = {
      {"CREATE TABLE blocks (pos INT PRIMARY KEY, data BLOB)",
       "SCAN blocks USING COVERING INDEX sqlite_autoindex_blocks_1\n"},
      {"CREATE TABLE blocks (pos INT, data BLOB); CREATE INDEX by_pos ON blocks (pos)",
       "SCAN blocks USING COVERING INDEX by_pos\n"},
      {"CREATE TABLE blocks (pos INTEGER PRIMARY KEY, data BLOB)", "SCAN blocks\n"},
      {"CREATE TABLE blocks (pos INT PRIMARY KEY, data BLOB) WITHOUT ROWID", "SCAN blocks\n"},
      {"CREATE TABLE blocks (pos, data)", "SCAN blocks\n"},
  };
  for (const auto& c : cases) {
    const db_handle db = map_with_schema(c.schema);
    // The usual plan has to be read first, because the next call changes how this connection plans
    // whatever is prepared afterwards.
    EXPECT_EQ(query_plan(db.get(), scan_sql), c.usual) << c.schema;
    EXPECT_TRUE(plan_block_scan_as_table_walk(db.get(), map_layout::packed)) << c.schema;
    EXPECT_EQ(query_plan(db.get(), scan_sql), "SCAN blocks\n") << c.schema;
    // The deletions still find their row through the index.
    EXPECT_EQ(query_plan(db.get(), "delete from blocks where pos = ?"),
              query_plan(map_with_schema(c.schema).get(), "delete from blocks where pos = ?"))
        << c.schema;
  }
}

TEST(ScanPlanTest, AMaskThatDoesNotGiveTheWalkLeavesEveryOptimizationOn) {
  const db_handle db = map_with_schema("CREATE TABLE blocks (pos INT PRIMARY KEY, data BLOB)");
  // What a build that read the mask otherwise would do: turn off something else.
  // Query flattening is one whose loss shows in a plan.
  constexpr unsigned query_flattener = 0x01;
  const std::string nested = "select pos from (select pos from blocks) where pos > 5";
  const std::string flattened = query_plan(db.get(), nested);
  // The mask names optimizations to disable on this connection. Seeing the nested query's plan
  // change proves that the flattener's loss is visible; without that, the equality after the call
  // below would prove nothing.
  sqlite3_test_control(SQLITE_TESTCTRL_OPTIMIZATIONS, db.get(), query_flattener);
  ASSERT_NE(query_plan(db.get(), nested), flattened) << "the probe mask shows in no plan";

  // The flattener is still off on entry. The call must return false, since this mask does not
  // yield a table walk, and must also turn everything back on, which the two plans below confirm.
  EXPECT_FALSE(plan_scan_without(db.get(), query_flattener));
  EXPECT_EQ(query_plan(db.get(), nested), flattened);
  EXPECT_EQ(query_plan(db.get(), scan_sql),
            "SCAN blocks USING COVERING INDEX sqlite_autoindex_blocks_1\n");
}

}  // namespace

namespace {

TEST(ReadOnlyUriTest, EncodesEveryByteThatCouldMeanSomethingInAUri) {
  const std::pair<std::string, std::string> cases[] = {
      {"/abs/a b?#%.sqlite", "file:///abs/a%20b%3F%23%25.sqlite?mode=ro"},
      {"//srv/x", "file:////srv/x?mode=ro"},
      {"rel/\xc3\xa9\xff", "file:rel/%C3%A9%FF?mode=ro"},
      {"./file:x&mode=rw", "file:./file%3Ax%26mode%3Drw?mode=ro"},
  };
  for (const auto& [name, uri] : cases) EXPECT_EQ(read_only_uri(name), uri) << name;
}

}  // namespace
