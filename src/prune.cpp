#include "prune.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "fatal.h"
#include "number_text.h"
#include "quote.h"

namespace {

struct db_closer {
  void operator()(sqlite3* db) const noexcept { sqlite3_close(db); }
};
struct stmt_finalizer {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using db_handle = std::unique_ptr<sqlite3, db_closer>;
using stmt_handle = std::unique_ptr<sqlite3_stmt, stmt_finalizer>;

// Long enough for another process's short write to finish, short enough that a
// server left running makes the run fail with a clear "database is locked".
constexpr int busy_timeout_ms = 5000;

// SQLite's own default page cache, about 2 MB.
constexpr std::int64_t default_cache_kib = 2000;

[[noreturn]] void fatal_db(sqlite3* db) { fatal(sqlite3_errmsg(db)); }

// The position list: 8 bytes a block and nothing more. It grows with realloc,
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

 private:
  void grow() {
    const std::size_t capacity = capacity_ < 1024 ? 1024 : capacity_ + capacity_ / 2;
    void* p = std::realloc(data_, capacity * sizeof(std::int64_t));
    if (p == nullptr) fatal("out of memory");
    data_ = static_cast<std::int64_t*>(p);
    capacity_ = capacity;
  }

  std::int64_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

db_handle open_map(const std::string& sqlite_file) {
  // This SQLite build reads names starting with "file:" as URIs, which could point
  // the run at another file or pass it options; the user named a file, so such a
  // name is opened as a relative path instead. The test is case-sensitive, like
  // SQLite's own.
  const std::string name =
      sqlite_file.compare(0, 5, "file:") == 0 ? "./" + sqlite_file : sqlite_file;
  sqlite3* raw = nullptr;
  // No SQLITE_OPEN_CREATE: a mistyped path must not leave a new empty file behind.
  const int rc = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  db_handle db(raw);  // Owned even on failure: the error text lives in the handle.
  if (rc != SQLITE_OK) fatal_db(db.get());
  sqlite3_busy_timeout(db.get(), busy_timeout_ms);
  return db;
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fatal_db(db);
}

void set_cache_kib(sqlite3* db, std::int64_t kib) {
  // A negative cache_size is a budget in KiB rather than a page count.
  exec(db, ("PRAGMA cache_size = " + decimal_text(-kib)).c_str());
}

// The size of the open map file in bytes, or 0 when the VFS cannot tell.
std::int64_t map_file_size(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return 0;
  }
  sqlite3_int64 size = 0;
  return file->pMethods->xFileSize(file, &size) == SQLITE_OK ? size : 0;
}

// The page cache budget in KiB: the whole map, at most a quarter of physical
// memory, never less than SQLite's default.
std::int64_t cache_budget_kib(sqlite3* db) {
  const std::int64_t phys = static_cast<std::int64_t>(sysconf(_SC_PHYS_PAGES)) *
                            static_cast<std::int64_t>(sysconf(_SC_PAGE_SIZE));
  std::int64_t budget = map_file_size(db);
  if (phys > 0 && budget > phys / 4) budget = phys / 4;
  // SQLite counts a cached page with its header but not the allocator's own
  // overhead, about 4% more; holding back a sixteenth keeps real use in budget.
  const std::int64_t kib = budget / 1024 / 16 * 15;
  return kib > default_cache_kib ? kib : default_cache_kib;
}

// Connection settings for the deletions; none of them is stored in the file.
void tune_for_deletions(sqlite3* db, std::int64_t budget_kib) {
  // This SQLite build overwrites every freed page with zeros, which doubles the
  // writes of a mass deletion for nothing: the journal holds the old content
  // anyway, and VACUUM rebuilds the file without the freed pages right after.
  exec(db, "PRAGMA secure_delete = OFF");
  // Deletions come in key order while the rows sit in insertion order, so they
  // visit table pages at random. With the default 2 MB cache every page is read,
  // spilled and read again many times over, with a journal sync for each round
  // of spills; a cache that holds the whole map reads and writes each page once.
  set_cache_kib(db, budget_kib);
}

stmt_handle prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) fatal_db(db);
  return stmt_handle(raw);
}

std::string scan_error(std::string_view detail) {
  std::string message = "sql: Scan error on column index 0: ";
  message += detail;
  return message;
}

std::string float_text(double d) {
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, d).ptr;
  return std::string(buf, end);
}

void read_positions(sqlite3* db, position_list& positions) {
  stmt_handle scan = prepare(db, "select pos from blocks");
  for (;;) {
    const int rc = sqlite3_step(scan.get());
    if (rc == SQLITE_DONE) break;
    // A failed step is not the end of the table: pruning from a partial list would
    // report success over a map that was never fully read.
    if (rc != SQLITE_ROW) fatal_db(db);
    std::int64_t pos = 0;
    const std::string error = scan_position(scan.get(), 0, pos);
    if (!error.empty()) fatal(error);
    positions.push_back(pos);
  }
}

}  // namespace

std::string scan_position(sqlite3_stmt* stmt, int column, std::int64_t& value) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      value = sqlite3_column_int64(stmt, column);
      return {};
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(stmt, column);
      // 2^63 is exact as a double, so this range test has no rounding at its ends.
      constexpr double limit = 9223372036854775808.0;
      if (d == std::trunc(d) && d >= -limit && d < limit) {
        value = static_cast<std::int64_t>(d);
        return {};
      }
      const char* reason = d == std::trunc(d) ? "value out of range" : "invalid syntax";
      return scan_error("converting float " + float_text(d) + " to int64: " + reason);
    }
    case SQLITE_NULL:
      return scan_error("converting NULL to int64 is unsupported");
    default: {
      const bool is_text = sqlite3_column_type(stmt, column) == SQLITE_TEXT;
      const void* data = is_text ? static_cast<const void*>(sqlite3_column_text(stmt, column))
                                 : sqlite3_column_blob(stmt, column);
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
      const std::string_view text(static_cast<const char*>(data), data ? size : 0);
      const parse_result r = parse_decimal_int64(text);
      if (r.status == parse_status::ok) {
        value = r.value;
        return {};
      }
      return scan_error(std::string("converting ") + (is_text ? "text " : "blob ") +
                        quote_text(text) + " to int64: " + parse_status_text(r.status));
    }
  }
}

std::string report_line(std::uint64_t removed, std::uint64_t total, const limit_box& b) {
  std::string line = "map.sqlite: removed ";
  line += std::to_string(removed);
  line += " of ";
  line += std::to_string(total);
  line += " blocks (limits: [";
  line += decimal_text(b.min_x) + ", " + decimal_text(b.min_y) + ", " + decimal_text(b.min_z);
  line += "]-[";
  line += decimal_text(b.max_x) + ", " + decimal_text(b.max_y) + ", " + decimal_text(b.max_z);
  line += "])\n";
  return line;
}

void prune_map(const std::string& sqlite_file, const limit_box& limits) {
  const db_handle db = open_map(sqlite_file);

  // Every position is read and the scan finished before the first deletion, so no
  // cursor walks the index while rows leave it.
  const std::int64_t budget_kib = cache_budget_kib(db.get());
  tune_for_deletions(db.get(), budget_kib);
  position_list positions;
  read_positions(db.get(), positions);

  // One transaction: the map is either wholly pruned or not touched at all.
  exec(db.get(), "BEGIN");
  std::uint64_t removed = 0;
  {
    // The bound text lives here, outside the statement's lifetime, so SQLite may
    // refer to it without copying.
    char pos_text[24];
    const stmt_handle del = prepare(db.get(), "delete from blocks where pos = ?");
    for (const std::int64_t pos : positions) {
      const block_coords c = decode_pos(pos);
      if (block_in_limits(c.x, c.y, c.z, limits)) continue;
      // Bound as text, as positions have always been handed to the map; the
      // column's integer affinity turns it back into the key it compares against.
      const auto end = std::to_chars(pos_text, pos_text + sizeof pos_text, pos).ptr;
      if (sqlite3_bind_text(del.get(), 1, pos_text, static_cast<int>(end - pos_text),
                            SQLITE_STATIC) != SQLITE_OK ||
          sqlite3_step(del.get()) != SQLITE_DONE) {
        fatal_db(db.get());
      }
      sqlite3_reset(del.get());
      ++removed;
    }
    exec(db.get(), "COMMIT");
  }  // The delete statement is released here: VACUUM refuses to run beside it.

  // Compaction comes after the commit because VACUUM cannot run inside a
  // transaction; if it fails, the committed pruning stays and the file is merely
  // not compacted. VACUUM gives its temporary copy a cache of the same size as
  // the map's, so the budget is halved between the two; shrinking first also
  // hands back the pages cached by the deletions for the copy to reuse.
  set_cache_kib(db.get(), default_cache_kib);
  set_cache_kib(db.get(), budget_kib / 2 > default_cache_kib ? budget_kib / 2 : default_cache_kib);
  exec(db.get(), "VACUUM");

  const std::string line = report_line(removed, positions.size(), limits);
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
}
