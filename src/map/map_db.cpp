#include "map/map_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "base/number_text.h"
#include "base/quote.h"

namespace {

// Bytes 18 and 19 of the header, the write and read format versions, are 2 for a
// map in WAL mode. A file that cannot be read counts as not being one.
bool header_says_wal(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char versions[2] = {0, 0};
  const bool read = ::pread(fd, versions, sizeof versions, 18) == sizeof versions;
  ::close(fd);
  return read && versions[0] == 2 && versions[1] == 2;
}

std::string percent_encoded(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xf];
    }
  }
  return out;
}

// True when a connection of this library with the optimizations in `mask` turned
// off plans `query` over a table made by `schema` as a walk of the table. Asked
// of a private in-memory database, so the answer does not depend on the map's
// schema, and asking reads nothing of the map and waits for no lock.
bool mask_gives_table_walk(unsigned mask, const char* schema, const std::string& query) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
  const db_handle probe(raw);
  if (rc != SQLITE_OK ||
      sqlite3_exec(probe.get(), schema, nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_test_control(SQLITE_TESTCTRL_OPTIMIZATIONS, probe.get(), mask) != SQLITE_OK) {
    return false;
  }
  sqlite3_stmt* plan_raw = nullptr;
  if (sqlite3_prepare_v2(probe.get(), ("EXPLAIN QUERY PLAN " + query).c_str(), -1, &plan_raw,
                         nullptr) != SQLITE_OK) {
    return false;
  }
  const stmt_handle plan(plan_raw);
  // One step of the plan, and that step is the bare table: no "USING ... INDEX".
  if (sqlite3_step(plan.get()) != SQLITE_ROW) return false;
  const bool walk = column_text(plan.get(), 3) == "SCAN blocks";
  return walk && sqlite3_step(plan.get()) == SQLITE_DONE;
}

}  // namespace

std::string scan_error(int column, std::string_view detail) {
  std::string message = "sql: Scan error on column index " + std::to_string(column) + ": ";
  message += detail;
  return message;
}

std::string float_text(double d) {
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, d).ptr;
  return std::string(buf, end);
}

std::string_view column_text(sqlite3_stmt* stmt, int column) {
  const unsigned char* text = sqlite3_column_text(stmt, column);
  return text == nullptr
             ? std::string_view()
             : std::string_view(reinterpret_cast<const char*>(text),
                                static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

std::string file_uri(const std::string& name) {
  // An absolute path gets an empty authority, so that a path starting with two
  // slashes is not read as a host name.
  return (name.compare(0, 1, "/") == 0 ? "file://" : "file:") + percent_encoded(name);
}

std::string quoted_name(std::string_view name) {
  std::string q = "\"";
  for (const char c : name) {
    q += c;
    if (c == '"') q += '"';
  }
  return q + "\"";
}

std::string read_only_uri(const std::string& name) {
  const std::string uri = file_uri(name);
  struct stat st;
  // SQLite deletes a -wal or -journal file it finds beside an empty file, even
  // on a read-only connection; an empty file holds nothing to lock anyway.
  if (::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
    return uri + "?mode=ro&immutable=1";
  }
  if (::lstat((name + "-wal").c_str(), &st) == 0) return uri + "?mode=ro&readonly_shm=1";
  if (header_says_wal(name)) return uri + "?mode=ro&immutable=1";
  return uri + "?mode=ro";
}

bool opened_without_locks(sqlite3* db) {
  return sqlite3_uri_boolean(sqlite3_db_filename(db, "main"), "immutable", 0) != 0;
}

bool plan_scan_without(sqlite3* db, unsigned mask, const char* schema, const std::string& query) {
  if (mask_gives_table_walk(mask, schema, query) &&
      sqlite3_test_control(SQLITE_TESTCTRL_OPTIMIZATIONS, db, mask) == SQLITE_OK) {
    return true;
  }
  // A build that lacks the control, or reads the mask otherwise, keeps every
  // optimization: the scan then walks the index as it always has.
  sqlite3_test_control(SQLITE_TESTCTRL_OPTIMIZATIONS, db, 0u);
  return false;
}

bool plan_scan_without(sqlite3* db, unsigned mask) {
  return plan_scan_without(db, mask, "CREATE TABLE blocks (pos INT PRIMARY KEY, data BLOB)",
                           "select pos from blocks");
}

void use_library_from_one_thread() {
  // Both fail harmlessly once the library runs (only ever in in-process tests).
  sqlite3_config(SQLITE_CONFIG_SINGLETHREAD);
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

std::string open_name(const std::string& sqlite_file) {
  // The test is case-sensitive, like SQLite's own.
  return sqlite_file.compare(0, 5, "file:") == 0 ? "./" + sqlite_file : sqlite_file;
}

db_handle open_map(const std::string& name, open_mode mode) {
  sqlite3* raw = nullptr;
  // No SQLITE_OPEN_CREATE: a mistyped path must not leave a new empty file behind.
  const int rc = mode == open_mode::read_only
                     ? sqlite3_open_v2(read_only_uri(name).c_str(), &raw,
                                       SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr)
                     : sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  db_handle db(raw);  // Owned even on failure: the error text lives in the handle.
  if (rc != SQLITE_OK) fatal_db(db.get());
  sqlite3_busy_timeout(db.get(), busy_timeout_ms);
  return db;
}

void fatal_db(sqlite3* db) { fatal(sqlite3_errmsg(db)); }

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fatal_db(db);
}

stmt_handle prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) fatal_db(db);
  return stmt_handle(raw);
}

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
      return scan_error(column, "converting float " + float_text(d) + " to int64: " + reason);
    }
    case SQLITE_NULL:
      return scan_error(column, "converting NULL to int64 is unsupported");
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
      return scan_error(column, std::string("converting ") + (is_text ? "text " : "blob ") +
                                    quote_text(text) + " to int64: " + parse_status_text(r.status));
    }
  }
}

void position_list::grow() {
  const std::size_t capacity = capacity_ < 1024 ? 1024 : capacity_ + capacity_ / 2;
  void* p = std::realloc(data_, capacity * sizeof(std::int64_t));
  if (p == nullptr) fatal("out of memory");
  data_ = static_cast<std::int64_t*>(p);
  capacity_ = capacity;
}

std::int64_t query_int(sqlite3* db, const std::string& sql) {
  const stmt_handle stmt = prepare(db, sql.c_str());
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) fatal_db(db);
  return sqlite3_column_int64(stmt.get(), 0);
}

std::int64_t pages_in_use(sqlite3* db) {
  return query_int(db, "PRAGMA page_count") - query_int(db, "PRAGMA freelist_count");
}

void read_whole_index(sqlite3* db) {
  // The count is answered from the narrowest b-tree, visiting each of its pages.
  const char* const count = "select count(*) from blocks";
  bool over_index = false;
  {
    const stmt_handle plan = prepare(db, (std::string("EXPLAIN QUERY PLAN ") + count).c_str());
    while (sqlite3_step(plan.get()) == SQLITE_ROW) {
      if (column_text(plan.get(), 3).find(" INDEX ") != std::string_view::npos) over_index = true;
    }
  }
  if (over_index) query_int(db, count);
}

void read_every_index(sqlite3* db) {
  std::vector<std::string> indexes;
  {
    const stmt_handle list =
        prepare(db, "select name from pragma_index_list('blocks') where not partial");
    int rc;
    while ((rc = sqlite3_step(list.get())) == SQLITE_ROW) {
      indexes.emplace_back(column_text(list.get(), 0));
    }
    if (rc != SQLITE_DONE) fatal_db(db);
  }
  // A count walks the whole index, visiting each of its pages. Without a WHERE,
  // the library would answer it from the narrowest index whatever is named.
  for (const std::string& index : indexes) {
    query_int(db, "select count(*) from blocks indexed by " + quoted_name(index) + " where 1");
  }
}
