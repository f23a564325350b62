// The pg tests' side of the throwaway server: a fresh database per test on the
// server scripts/pg_server.sh started, connections of the test's own, maps
// loaded into it, and the built driver.
#ifndef MAPPRUNE_TESTS_PG_FIXTURE_H_
#define MAPPRUNE_TESTS_PG_FIXTURE_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/block_geometry.h"
#include "pg/pg_db.h"
#include "support/test_support.h"

// The directory of the server's socket, from MAPPRUNE_PG_SOCKET_DIR; fails the
// test when it is not set, since no pg test may pass for want of a server.
std::string pg_socket_dir();

// A connection as the server's superuser to `database`; fails the test when
// there is none.
pg_conn_handle pg_admin(const std::string& database);

// Runs SQL (any number of statements); fails the test on error.
void pg_exec(PGconn* conn, const std::string& sql);

// The first column of every row of `sql` as integers.
std::vector<std::int64_t> pg_ints(PGconn* conn, const std::string& sql);

// The first column of the first row of `sql`; "" when there is none.
std::string pg_text(PGconn* conn, const std::string& sql);

// The type of a map's coordinate columns: smallint, as the world's server
// makes them, or a wider one for a table holding coordinates beyond it.
enum class pg_columns { smallint, integer, bigint };

// "smallint", "integer" or "bigint", for test names and messages.
const char* pg_columns_name(pg_columns columns);

// The world server's CREATE TABLE statement for blocks, with its coordinate
// columns of type `columns`.
std::string pg_blocks_schema(pg_columns columns = pg_columns::smallint);

// One row of a server's map: its block and the length of its data, -1 for NULL.
struct pg_row {
  block_coords block;
  std::int64_t data_bytes = 300;
};
bool operator==(const pg_row& a, const pg_row& b);
bool operator<(const pg_row& a, const pg_row& b);  // By block: x, then y, then z.
void PrintTo(const pg_row& row, std::ostream* os);

// Whether the block touches one of the boxes: block_in_limits on each in turn.
bool touches_any(const std::vector<limit_box>& boxes, const block_coords& block);

// The rows a run keeps that keeps what touches one of `boxes` (or, with
// `remove`, removes it), judged by touches_any, sorted.
std::vector<pg_row> rows_kept(const std::vector<pg_row>& rows, const std::vector<limit_box>& boxes,
                              bool remove);

// The sum of the rows' data lengths, NULL weighing 0.
std::int64_t data_bytes_of(const std::vector<pg_row>& rows);

// A database of its own for one test, dropped with whatever is connected to it
// when the test ends.
class pg_database {
 public:
  pg_database();
  ~pg_database();
  pg_database(const pg_database&) = delete;
  pg_database& operator=(const pg_database&) = delete;

  const std::string& name() const { return name_; }
  // The MAP text that reaches it as the superuser: "pg:host=DIR user=mapprune dbname=NAME".
  std::string map_text() const;
  // A connection of the test's own; close it before running the driver, or it
  // counts as another client.
  pg_conn_handle connect() const { return pg_admin(name_); }
  // Runs SQL on a connection that is closed again at once.
  void exec(const std::string& sql) const;
  std::vector<std::int64_t> ints(const std::string& sql) const;
  // Every row of blocks, whatever its shape, as one digest; "" without a table.
  std::string content() const;
  // Every row of blocks, sorted.
  std::vector<pg_row> rows() const;
  // Every row's block as the position x + 4096 y + 16777216 z, sorted; exact
  // for coordinates in -2048..2047, where an SQLite map's positions compare.
  std::vector<std::int64_t> positions() const;
  // Waits until no session but the server's own is connected, so that the
  // test's closed connections are not taken for other clients.
  void wait_until_alone() const;

 private:
  std::string name_;
};

// Creates blocks as the world's server does (pg_blocks_schema) and fills it
// with `rows` in their order.
void make_pg_map(const pg_database& db, const std::vector<pg_row>& rows,
                 pg_columns columns = pg_columns::smallint);

// The same for the blocks at the given positions (decode_pos), each with
// `data_bytes` of data.
void make_pg_map(const pg_database& db, const std::vector<std::int64_t>& positions,
                 int data_bytes = 300);

// Generates a map with mapprune_genmap (its options in `genmap_args`) into
// `sqlite_path`, makes every 25th row's data NULL, as either kind of map may
// hold it, and loads the same blocks into db's blocks. Returns the positions,
// sorted.
std::vector<std::int64_t> make_generated_maps(const pg_database& db, const std::string& sqlite_path,
                                              const std::vector<std::string>& genmap_args);

// The built pg_driver, and run_program on it.
std::string driver_path();
run_result run_driver(const std::vector<std::string>& args, const run_options& options = {});
running_program start_driver(const std::vector<std::string>& args);

#endif  // MAPPRUNE_TESTS_PG_FIXTURE_H_
