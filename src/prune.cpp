#include "prune.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "fatal.h"
#include "memory_budget.h"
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

// The page size SQLite gives new maps; the reserved cache is laid out for it.
constexpr std::int64_t map_page_size = 4096;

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

std::string open_name(const std::string& sqlite_file) {
  // This SQLite build reads names starting with "file:" as URIs, which could point
  // the run at another file or pass it options; the user named a file, so such a
  // name is opened as a relative path instead. The test is case-sensitive, like
  // SQLite's own.
  return sqlite_file.compare(0, 5, "file:") == 0 ? "./" + sqlite_file : sqlite_file;
}

// REQUIRES: `name` comes from open_name.
db_handle open_map(const std::string& name) {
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

void set_cache_pages(sqlite3* db, std::int64_t pages) {
  exec(db, ("PRAGMA cache_size = " + decimal_text(pages)).c_str());
}

// Sets aside the page cache for the whole run and returns its size in pages.
//
// Deletions come in key order while the rows sit in insertion order, so they
// visit table pages at random. With SQLite's default 2 MB cache every page is
// read, spilled and read again many times over, with a journal sync for each
// round of spills; a cache that holds the whole map reads and writes each page
// once. The budget is therefore the map's size, capped at a quarter of the usable
// memory (see cache_budget_bytes). It is one block of memory handed to SQLite
// before the library starts, backed by huge pages where the kernel allows: random
// visits to a gigabyte of cache otherwise spend much of their time in page faults
// and TLB misses, and the cost per block would grow with the map. The block lives
// until the process ends, as SQLite may use it until then.
std::int64_t reserve_page_cache(const std::string& name) {
  struct stat st;
  const std::int64_t budget =
      cache_budget_bytes(::stat(name.c_str(), &st) == 0 ? st.st_size : 0, usable_memory());

  int header = 0;
  if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK) header = 256;
  const std::int64_t slot = (map_page_size + header + 7) / 8 * 8;
  const std::int64_t pages = budget / slot;

  constexpr std::size_t huge_page = std::size_t{2} << 20;
  const std::size_t bytes = static_cast<std::size_t>(pages * slot);
  void* region =
      mmap(nullptr, bytes + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return pages;  // SQLite then allocates pages one by one.
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(region);
  void* aligned = static_cast<char*>(region) + ((huge_page - start % huge_page) % huge_page);
  madvise(aligned, bytes, MADV_HUGEPAGE);  // Only advice; plain pages work too.
  // Fails when the library already started (only ever in-process tests).
  if (sqlite3_config(SQLITE_CONFIG_PAGECACHE, aligned, static_cast<int>(slot),
                     static_cast<int>(pages)) != SQLITE_OK) {
    munmap(region, bytes + huge_page);
  }
  return pages;
}

// Connection settings for the deletions; none of them is stored in the file.
void tune_for_deletions(sqlite3* db, std::int64_t cache_pages) {
  // This SQLite build overwrites every freed page with zeros, which doubles the
  // writes of a mass deletion for nothing: the journal holds the old content
  // anyway, and VACUUM rebuilds the file without the freed pages right after.
  exec(db, "PRAGMA secure_delete = OFF");
  set_cache_pages(db, cache_pages);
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
  const std::string name = open_name(sqlite_file);
  const std::int64_t cache_pages = reserve_page_cache(name);
  const db_handle db = open_map(name);

  tune_for_deletions(db.get(), cache_pages);

  // Every position is read and the scan finished before the first deletion, so no
  // cursor walks the index while rows leave it.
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
  // not compacted. VACUUM gives its temporary copy a cache as large as the map's,
  // so the budget is halved between the two; shrinking hands back the pages the
  // deletions cached for the copy to reuse.
  set_cache_pages(db.get(), cache_pages / 2);
  exec(db.get(), "VACUUM");

  const std::string line = report_line(removed, positions.size(), limits);
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
}
