/*
 * Gives each test its own database on a running server and fills, reads and compares that
 * database's blocks table over short-lived libpq connections. pg_admin opens the connections for
 * pg_database, which creates and drops its database through "postgres" and reaches it by name
 * afterwards. make_pg_map builds a table from pg_row values, rows() reads it back in the same
 * form, and rows_kept works out locally what should be left. Errors are recorded as non-fatal test
 * failures, so a helper that fails still returns and the test runs on.
 */
#include "pg/pg_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "base/block_geometry.h"
#include "gtest/gtest.h"

namespace {

std::string conninfo(const std::string& database) {
  return "host=" + pg_socket_dir() + " user=mapprune dbname=" + database;
}

// Rows per INSERT: a statement of a few hundred kB at most.
constexpr std::size_t rows_per_insert = 1000;

}  // namespace

// The enumerator's value is the index, so a new enumerator needs its name at the same place in the
// array.
const char* pg_columns_name(pg_columns columns) {
  // In the order of the enumeration, which is also the type's name in SQL.
  static const char* const names[] = {"smallint", "integer", "bigint"};
  return names[static_cast<std::size_t>(columns)];
}

std::string pg_blocks_schema(pg_columns columns) {
  const std::string type = pg_columns_name(columns);
  // PostgreSQL folds unquoted names to lower case, so posX becomes the column posx that the
  // queries below read.
  return "CREATE TABLE blocks (posX " + type + " NOT NULL, posY " + type + " NOT NULL, posZ " +
         type + " NOT NULL, data BYTEA, PRIMARY KEY (posX, posY, posZ));";
}

bool operator==(const pg_row& a, const pg_row& b) {
  // Equality includes the data length while operator< looks at the block alone; the table's
  // primary key rules out two rows that tie in the order but differ in length.
  return a.block.x == b.block.x && a.block.y == b.block.y && a.block.z == b.block.z &&
         a.data_bytes == b.data_bytes;
}

bool operator<(const pg_row& a, const pg_row& b) {
  if (a.block.x != b.block.x) return a.block.x < b.block.x;
  if (a.block.y != b.block.y) return a.block.y < b.block.y;
  return a.block.z < b.block.z;
}

void PrintTo(const pg_row& row, std::ostream* os) {
  *os << "(" << row.block.x << ", " << row.block.y << ", " << row.block.z << ") ";
  if (row.data_bytes < 0) {
    *os << "NULL";
  } else {
    *os << row.data_bytes << " bytes";
  }
}

bool touches_any(const std::vector<limit_box>& boxes, const block_coords& block) {
  for (const limit_box& box : boxes) {
    // With no boxes nothing touches, so rows_kept then keeps no row, or every row under `remove`.
    if (block_in_limits(block.x, block.y, block.z, box)) return true;
  }
  return false;
}

std::vector<pg_row> rows_kept(const std::vector<pg_row>& rows, const std::vector<limit_box>& boxes,
                              bool remove) {
  std::vector<pg_row> kept;
  for (const pg_row& r : rows) {
    // The inequality acts as an exclusive or: a touching row stays when `remove` is false, and a
    // row that touches nothing stays when it is true.
    if (touches_any(boxes, r.block) != remove) kept.push_back(r);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

std::int64_t data_bytes_of(const std::vector<pg_row>& rows) {
  std::int64_t sum = 0;
  // NULL is stored as -1 and must not lower the sum: lengths 300, -1 and 300 give 600, not 599.
  for (const pg_row& r : rows) sum += r.data_bytes < 0 ? 0 : r.data_bytes;
  return sum;
}

std::string pg_socket_dir() {
  const char* dir = std::getenv("MAPPRUNE_PG_SOCKET_DIR");
  if (dir == nullptr || *dir == '\0') {
    ADD_FAILURE() << "MAPPRUNE_PG_SOCKET_DIR is not set: run the tests through ctest, whose "
                     "fixture starts the server";
    // ADD_FAILURE does not end the test, so the caller still gets a path, and one that does not
    // fall back on a default server.
    return "/nonexistent";
  }
  return dir;
}

pg_conn_handle pg_admin(const std::string& database) {
  pg_conn_handle conn(PQconnectdb(conninfo(database).c_str()));
  EXPECT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  return conn;
}

void pg_exec(PGconn* conn, const std::string& sql) {
  // PQexec sends the whole string at once, and without explicit transaction commands the server
  // runs it as one transaction: an error in a later statement also undoes the earlier ones.
  const pg_result_handle r(PQexec(conn, sql.c_str()));
  const ExecStatusType s = PQresultStatus(r.get());
  EXPECT_TRUE(s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK)
      << sql.substr(0, 200) << ": " << PQerrorMessage(conn);
}

std::vector<std::int64_t> pg_ints(PGconn* conn, const std::string& sql) {
  const pg_result_handle r(PQexec(conn, sql.c_str()));
  std::vector<std::int64_t> values;
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    ADD_FAILURE() << sql << ": " << PQerrorMessage(conn);
    return values;
  }
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    // A NULL reads as an empty string and so becomes 0.
    values.push_back(std::strtoll(PQgetvalue(r.get(), i, 0), nullptr, 10));
  }
  return values;
}

std::string pg_text(PGconn* conn, const std::string& sql) {
  const pg_result_handle r(PQexec(conn, sql.c_str()));
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    ADD_FAILURE() << sql << ": " << PQerrorMessage(conn);
    return "";
  }
  return PQntuples(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "";
}

pg_database::pg_database() {
  // The counter is shared by all objects in the process and the process id separates test programs
  // running side by side, giving names such as t4711_0 and t4711_1.
  static std::atomic<int> made{0};
  name_ = "t" + std::to_string(getpid()) + "_" + std::to_string(made++);
  const pg_conn_handle admin = pg_admin("postgres");
  // Dropping and creating take separate calls because neither statement may run inside a
  // transaction, which a string of several statements would be. The drop clears a leftover from an
  // earlier process that had the same id.
  pg_exec(admin.get(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  pg_exec(admin.get(), "CREATE DATABASE " + name_);
}

pg_database::~pg_database() {
  // A session cannot drop the database it is connected to, hence the connection to "postgres".
  const pg_conn_handle admin = pg_admin("postgres");
  pg_exec(admin.get(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

std::string pg_database::map_text() const { return "pg:" + conninfo(name_); }

void pg_database::exec(const std::string& sql) const { pg_exec(connect().get(), sql); }

std::vector<std::int64_t> pg_database::ints(const std::string& sql) const {
  return pg_ints(connect().get(), sql);
}

std::string pg_database::content() const {
  const pg_conn_handle conn = connect();
  // to_regclass yields NULL for a missing table instead of an error, so the digest query, which
  // would fail without blocks, runs only when it exists.
  if (pg_text(conn.get(), "SELECT to_regclass('blocks') IS NOT NULL") != "t") return "";
  // Ordering by the row text makes the digest independent of where rows lie in the table.
  // string_agg over no rows is NULL and would turn the whole result NULL; the coalesce lets an
  // empty table differ from a missing one.
  return pg_text(conn.get(),
                 "SELECT count(*) || ' ' || md5(coalesce(string_agg(t::text, ';' ORDER BY "
                 "t::text), '')) FROM blocks t");
}

std::vector<pg_row> pg_database::rows() const {
  const pg_conn_handle conn = connect();
  const pg_result_handle r(
      PQexec(conn.get(),
             "SELECT posx, posy, posz, coalesce(length(data), -1) FROM blocks ORDER BY 1, 2, 3"));
  std::vector<pg_row> rows;
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    ADD_FAILURE() << PQerrorMessage(conn.get());
    return rows;
  }
  auto number = [&r](int row, int column) {
    return std::strtoll(PQgetvalue(r.get(), row, column), nullptr, 10);
  };
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    rows.push_back({{number(i, 0), number(i, 1), number(i, 2)}, number(i, 3)});
  }
  return rows;
}

std::vector<std::int64_t> pg_database::positions() const {
  // The casts come before the multiplication because integer arithmetic would overflow: posz 128
  // already gives 2147483648.
  std::vector<std::int64_t> p =
      ints("SELECT posx::bigint + 4096 * posy::bigint + 16777216 * posz::bigint FROM blocks");
  std::sort(p.begin(), p.end());
  return p;
}

void pg_database::wait_until_alone() const {
  const pg_conn_handle admin = pg_admin("postgres");
  const std::string sql =
      "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' AND datname = "
      "'" +
      name_ + "'";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A failed query returns an empty vector, which is not {0}, so it keeps the loop going until the
  // deadline instead of passing for an idle database.
  while (pg_ints(admin.get(), sql) != std::vector<std::int64_t>{0}) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "sessions on " << name_ << " did not end";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void make_pg_map(const pg_database& db, const std::vector<pg_row>& rows, pg_columns columns) {
  std::ostringstream sql;
  sql << pg_blocks_schema(columns);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const pg_row& r = rows[i];
    // Every 1000th row opens a new INSERT and the row before it closes the last one: 2500 rows
    // start statements at 0, 1000 and 2000 and end them at 999, 1999 and 2499.
    sql << (i % rows_per_insert == 0 ? "INSERT INTO blocks VALUES " : ", ") << "(" << r.block.x
        << ", " << r.block.y << ", " << r.block.z << ", ";
    if (r.data_bytes < 0) {
      sql << "NULL)";
    } else {
      // The server builds the data itself: n repeats of two hex digits decode to n bytes, and 0
      // gives empty data, not NULL.
      sql << "decode(repeat('ab', " << r.data_bytes << "), 'hex'))";
    }
    if (i % rows_per_insert == rows_per_insert - 1 || i + 1 == rows.size()) sql << ";";
  }
  db.exec(sql.str());
}

void make_pg_map(const pg_database& db, const std::vector<std::int64_t>& positions,
                 int data_bytes) {
  std::vector<pg_row> rows;
  for (const std::int64_t p : positions) rows.push_back({decode_pos(p), data_bytes});
  make_pg_map(db, rows);
}

std::vector<std::int64_t> make_generated_maps(const pg_database& db, const std::string& sqlite_path,
                                              const std::vector<std::string>& genmap_args) {
  unlink(sqlite_path.c_str());
  std::vector<std::string> args = genmap_args;
  args.push_back(sqlite_path);
  const run_result gen = run_program(GENMAP_PATH, args);
  EXPECT_EQ(gen.exit_status, 0) << gen.err;
  // This must come before the load, so that both maps get the same NULL rows.
  run_sql(sqlite_path, "UPDATE blocks SET data = NULL WHERE rowid % 25 = 0");
  const run_result load = run_program(PG_LOAD_PATH, {sqlite_path, db.map_text()});
  EXPECT_EQ(load.exit_status, 0) << load.err;
  return stored_positions(sqlite_path);
}

std::string driver_path() { return PG_DRIVER_PATH; }

run_result run_driver(const std::vector<std::string>& args, const run_options& options) {
  return run_program(PG_DRIVER_PATH, args, options);
}

running_program start_driver(const std::vector<std::string>& args) {
  return start_program(PG_DRIVER_PATH, args);
}
