// The SQLite work every program of this project shares: opening a map, the
// handles that own the library's objects, and the scan of its block positions.
#ifndef MAPPRUNE_MAP_DB_H_
#define MAPPRUNE_MAP_DB_H_

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/fatal.h"

struct db_closer {
  void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
struct stmt_finalizer {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using db_handle = std::unique_ptr<sqlite3, db_closer>;
using stmt_handle = std::unique_ptr<sqlite3_stmt, stmt_finalizer>;

// Long enough for another process's short write to finish, short enough that a
// server left running makes a run fail with a clear "database is locked".
constexpr int busy_timeout_ms = 5000;

// The name to hand SQLite for the file the user named. This SQLite build reads
// names starting with "file:" as URIs, which could point a run at another file or
// pass it options; such a name is opened as a relative path instead.
std::string open_name(const std::string& sqlite_file);

enum class open_mode { read_write, read_only };

// Tells the library that this process calls it from one thread only and keeps no
// count of its memory: every call then runs without taking a mutex, and every
// allocation without updating shared statistics. Must run before the library
// starts (before the first connection is opened); later it changes nothing.
void use_library_from_one_thread();

// Opens the map at `name` (from open_name) with the busy timeout set; never
// creates a file. read_only opens it so that nothing is written to the file or
// beside it, not even a journal, WAL or shared-memory file (see read_only_uri).
// Ends the process through fatal() with the library's text on failure.
db_handle open_map(const std::string& name, open_mode mode);

// The URI that opens `name` read-only without writing anything, as a bare path's
// bytes percent-encoded. SQLite's plain read-only mode still creates the -wal and
// -shm files of a WAL map, and writes read marks into the -shm, so:
// - with a -wal file beside the map, the shared index is used read-only
//   (readonly_shm), which follows a live writer's commits without writing;
// - a WAL map without a -wal file has nothing outside the main file, which is
//   then read as is, without locks (immutable); a caller that sees this through
//   opened_without_locks() must check that no checkpoint changed the file while
//   it read;
// - an empty file, beside which SQLite would delete a stale -wal or -journal
//   file, is read immutable too;
// - any other map is read under SQLite's usual shared lock.
std::string read_only_uri(const std::string& name);

// The URI of the file at `name` (from open_name), with no parameters: the bare
// path's bytes percent-encoded.
std::string file_uri(const std::string& name);

// `name` as an SQL identifier: between double quotes, each one in it doubled.
std::string quoted_name(std::string_view name);

// True when the connection reads its main file without locks (see read_only_uri).
bool opened_without_locks(sqlite3* db);

// Ends the process through fatal() with the connection's current error text.
[[noreturn]] void fatal_db(sqlite3* db);

// Runs SQL without results, or ends the process through fatal_db().
void exec(sqlite3* db, const char* sql);

// Column `column` of the statement's current row as text; empty for NULL. Valid
// until the statement steps or the column is read otherwise.
std::string_view column_text(sqlite3_stmt* stmt, int column);

// Prepares one statement, or ends the process through fatal_db().
stmt_handle prepare(sqlite3* db, const char* sql);

// The single integer that `sql` answers in its first row, or the end of the
// process through fatal_db().
std::int64_t query_int(sqlite3* db, const std::string& sql);

// "sql: Scan error on column index N: " + detail, the form every refused stored
// value is reported in, N being the column's index in the reading statement.
std::string scan_error(int column, std::string_view detail);

// The shortest decimal text that reads back as `d`, as refusals show a float.
std::string float_text(double d);

// Reads the given column of the statement's current row as a block position. An
// integer is taken as is, a text or blob when it is a base-10 integer, a float when
// it is integral and in range. Returns "" on success; otherwise the whole
// "sql: Scan error on column index ..." message, and `value` is left unchanged.
std::string scan_position(sqlite3_stmt* stmt, int column, std::int64_t& value);

// A list of 64-bit row keys (positions, rowids): 8 bytes a block and nothing more. It grows with realloc,
// which for large blocks moves pages instead of copying them, so the list never
// needs the old and the new copy at once as a vector's growth would.
class position_list {
 public:
  position_list() = default;
  ~position_list() { std::free(data_); }
  position_list(const position_list&) = delete;
  position_list& operator=(const position_list&) = delete;

  void push_back(std::int64_t pos) {
    if (size_ == capacity_) grow();
    data_[size_++] = pos;
  }
  std::size_t size() const { return size_; }
  const std::int64_t* begin() const { return data_; }
  const std::int64_t* end() const { return data_ + size_; }
  std::int64_t* begin() { return data_; }
  std::int64_t* end() { return data_ + size_; }
  // Empties the list and hands its memory back.
  void release() {
    std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
  }

 private:
  void grow();

  std::int64_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The library's switch for scanning a whole table through a covering index
// (SQLITE_CoverIdxScan in its sources; the public header does not name it).
constexpr unsigned covering_index_scan = 0x20;

// Turns off the library optimizations in `mask` on this connection when, on this
// build of the library, that plans "select pos from blocks" as a walk of the
// table in its stored order rather than of an index on `pos`; otherwise leaves
// every optimization on, which is the library's usual plan. Nothing is stored in
// the file. Returns whether the table walk is now the plan.
bool plan_scan_without(sqlite3* db, unsigned mask);

// The same for `query` over a table made by `schema`, the usual one of the kind
// of map the query reads.
bool plan_scan_without(sqlite3* db, unsigned mask, const char* schema, const std::string& query);

// The number of pages of the map that hold data: all of them but the free ones.
// Ends the process through fatal_db() when the map cannot be read.
std::int64_t pages_in_use(sqlite3* db);

// Reads every page of the index that counting the rows of `blocks` walks (the
// narrowest index on it; the index on `pos` in a map's usual schema) when there
// is one; a table without an index is left alone. A page that cannot be read ends
// the process through fatal_db(). A scan that walks the table never reads that
// index, so without this a broken index page that no deletion meets would first
// be found by VACUUM, after the commit.
void read_whole_index(sqlite3* db);

// Reads every page of each index of `blocks` but partial ones, so that a damaged
// page there stops a run that would not otherwise read it, as a deletion meeting
// it would. Ends the process through fatal_db() on what the library cannot read.
void read_every_index(sqlite3* db);

#endif  // MAPPRUNE_MAP_DB_H_
