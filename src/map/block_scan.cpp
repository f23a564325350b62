#include "map/block_scan.h"

#include <string_view>

#include "base/quote.h"

namespace {

// The columns of `blocks` that decide its layout, each 0 or 1.
struct key_columns {
  bool pos = false, x = false, y = false, z = false;
};

key_columns key_columns_of(sqlite3* db) {
  key_columns k;
  // This is the first reading of the file, so a file that is no database, or a
  // lock held, fails here with the text the scan would have given.
  const stmt_handle columns = prepare(db,
                                      "select name = 'pos' collate nocase, name = 'x' collate nocase,"
                                      " name = 'y' collate nocase, name = 'z' collate nocase"
                                      " from pragma_table_info('blocks')");
  for (;;) {
    const int rc = sqlite3_step(columns.get());
    if (rc == SQLITE_DONE) return k;
    if (rc != SQLITE_ROW) fatal_db(db);
    k.pos = k.pos || sqlite3_column_int(columns.get(), 0) != 0;
    k.x = k.x || sqlite3_column_int(columns.get(), 1) != 0;
    k.y = k.y || sqlite3_column_int(columns.get(), 2) != 0;
    k.z = k.z || sqlite3_column_int(columns.get(), 3) != 0;
  }
}

// The schema current servers write, for asking the library how it plans a scan.
constexpr const char* split_schema =
    "CREATE TABLE blocks (x INTEGER, y INTEGER, z INTEGER, data BLOB NOT NULL,"
    " PRIMARY KEY (x, z, y))";
constexpr const char* packed_schema = "CREATE TABLE blocks (pos INT PRIMARY KEY, data BLOB)";

}  // namespace

map_layout layout_of_blocks(sqlite3* db) {
  const key_columns k = key_columns_of(db);
  return !k.pos && k.x && k.y && k.z ? map_layout::split : map_layout::packed;
}

bool split_table_has_rowid(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db,
                         "select wr from pragma_table_list"
                         " where schema = 'main' and name = 'blocks' collate nocase",
                         -1, &raw, nullptr) != SQLITE_OK) {
    return true;
  }
  const stmt_handle list(raw);
  return sqlite3_step(list.get()) != SQLITE_ROW || sqlite3_column_int(list.get(), 0) == 0;
}

int block_columns(map_layout layout) { return layout == map_layout::packed ? 1 : 3; }

std::string block_scan_sql(map_layout layout, const std::string& tail) {
  return (layout == map_layout::packed ? "select pos" : "select x, y, z") + tail + " from blocks";
}

std::string scan_coordinate(sqlite3_stmt* stmt, int column, std::int64_t& value) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_FLOAT: {
      // A column of integer affinity stores an integral real in range as an
      // integer, so a real found here is a fraction or beyond the 64-bit range.
      const double d = sqlite3_column_double(stmt, column);
      return scan_error(column, "converting float " + float_text(d) +
                                    " to int64 is unsupported: a block coordinate is an integer");
    }
    case SQLITE_BLOB:
      return scan_error(
          column,
          "converting blob " +
              quote_text(std::string_view(static_cast<const char*>(sqlite3_column_blob(stmt, column)),
                                          static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))) +
              " to int64 is unsupported: a block coordinate is an integer");
    default:
      // Integers, NULL and text are read as a stored position's are: text in
      // base 10, nothing trimmed.
      return scan_position(stmt, column, value);
  }
}

std::string read_block(sqlite3_stmt* stmt, map_layout layout, scanned_block& row) {
  if (layout == map_layout::packed) {
    std::int64_t pos = 0;
    std::string error = scan_position(stmt, 0, pos);
    if (error.empty()) row = {decode_pos(pos), pos};
    return error;
  }
  block_coords read{0, 0, 0};
  for (const auto& [column, value] : {std::pair<int, std::int64_t*>{0, &read.x},
                                      {1, &read.y},
                                      {2, &read.z}}) {
    std::string error = scan_coordinate(stmt, column, *value);
    if (!error.empty()) return error;
  }
  row = {read, 0};
  return {};
}

bool plan_block_scan_as_table_walk(sqlite3* db, map_layout layout, const std::string& tail) {
  return plan_scan_without(db, covering_index_scan,
                           layout == map_layout::packed ? packed_schema : split_schema,
                           block_scan_sql(layout, tail));
}
