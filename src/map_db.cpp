/*
 * Opens a SQLite map, runs statements on it and turns its position column into 64-bit integers. A
 * failed open, exec or prepare ends the process with the handle's own error text, so callers get
 * back only usable handles. scan_position instead returns its failure as text, empty on success,
 * and leaves what to do about it to the caller.
 */
#include "map_db.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "number_text.h"
#include "quote.h"

namespace {

std::string scan_error(std::string_view detail) {
  std::string message = "sql: Scan error on column index 0: ";
  message += detail;
  return message;
}

std::string float_text(double d) {
  char buf[64];
  // The shortest text that reads back as the same double; 64 bytes hold it for every double, so
  // the error code is not looked at.
  const auto end = std::to_chars(buf, buf + sizeof buf, d).ptr;
  return std::string(buf, end);
}

}  // namespace

// A name starting with "file:" can be taken by SQLite for a URI; "file:a" becomes "./file:a", the
// same file as a plain path. open_map does not do this itself.
std::string open_name(const std::string& sqlite_file) {
  // The test is case-sensitive, like SQLite's own.
  return sqlite_file.compare(0, 5, "file:") == 0 ? "./" + sqlite_file : sqlite_file;
}

db_handle open_map(const std::string& name, open_mode mode) {
  sqlite3* raw = nullptr;
  // No SQLITE_OPEN_CREATE: a mistyped path must not leave a new empty file behind.
  const int flags = mode == open_mode::read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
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

// `value` is written only on success; on an error it keeps what it held.
std::string scan_position(sqlite3_stmt* stmt, int column, std::int64_t& value) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      value = sqlite3_column_int64(stmt, column);
      return {};
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(stmt, column);
      // 2^63 is exact as a double, so this range test has no rounding at its ends.
      constexpr double limit = 9223372036854775808.0;
      // 5.0 is taken as 5. 5.5 and NaN differ from their truncation and are "invalid syntax"; 2^63
      // and the infinities are whole but "value out of range", while -2^63 still fits.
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
      // Asked after the text or blob call, which may convert the value and so change its length.
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
      // SQLite gives a null pointer for an empty blob, which is parsed here as empty text.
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

void position_list::grow() {
  // Capacity goes 1024, 1536, 2304 and so on; growing by half each time keeps the copying in
  // proportion to the positions stored.
  const std::size_t capacity = capacity_ < 1024 ? 1024 : capacity_ + capacity_ / 2;
  void* p = std::realloc(data_, capacity * sizeof(std::int64_t));
  if (p == nullptr) fatal("out of memory");
  data_ = static_cast<std::int64_t*>(p);
  capacity_ = capacity;
}

// The query names no order, so positions arrive as SQLite reads them, and a caller must not take
// them as sorted.
void read_positions(sqlite3* db, position_list& positions) {
  const stmt_handle scan = prepare(db, "select pos from blocks");
  scan_positions(db, scan.get(), [&](std::int64_t pos, sqlite3_stmt*) { positions.push_back(pos); });
}
