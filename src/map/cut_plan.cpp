#include "map/cut_plan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "map/block_scan.h"
#include "map/map_db.h"

namespace {

// Runs a query that answers one integer; `fallback` when it fails to prepare or
// answers nothing, so that an unreadable schema counts as unusual.
std::int64_t ask(sqlite3* db, const char* sql, std::int64_t fallback) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return fallback;
  const stmt_handle stmt(raw);
  return sqlite3_step(stmt.get()) == SQLITE_ROW ? sqlite3_column_int64(stmt.get(), 0) : fallback;
}

// The quoted list of the table's columns; empty when one of them is hidden or
// generated, or is named as the rowid is, which would then no longer name it.
std::string plain_columns(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db,
                         "select name, hidden, name in ('rowid', '_rowid_', 'oid') collate nocase"
                         " from pragma_table_xinfo('blocks') order by cid",
                         -1, &raw, nullptr) != SQLITE_OK) {
    return {};
  }
  const stmt_handle stmt(raw);
  std::string columns;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    if (sqlite3_column_int(stmt.get(), 1) != 0 || sqlite3_column_int(stmt.get(), 2) != 0) return {};
    if (!columns.empty()) columns += ", ";
    columns += quoted_name(column_text(stmt.get(), 0));
  }
  return rc == SQLITE_DONE ? columns : std::string();
}

// Whether a packed table's `pos` has integer affinity and a unique index of its
// own, so that each stored key is one integer that names one row.
bool packed_key_is_unique(sqlite3* db) {
  const bool integer_affinity =
      ask(db,
          "select count(*) from pragma_table_info('blocks')"
          " where name = 'pos' collate nocase and instr(upper(type), 'INT') > 0",
          0) == 1;
  const bool unique_index =
      ask(db,
          "select count(*) from pragma_index_list('blocks') l"
          " where l.\"unique\" and not l.partial"
          " and (select count(*) from pragma_index_info(l.name)) = 1"
          " and (select name from pragma_index_info(l.name)) = 'pos' collate nocase",
          0) > 0;
  return integer_affinity && unique_index;
}

// Whether the copy a carry builds (carry_kept.h) can hold everything the map
// holds as the map holds it: only ordinary tables, their indexes, views and
// triggers, none of the library's own tables beside the indexes it makes for
// constraints (a sequence or statistics table cannot be declared anew), no
// virtual table, no hidden or generated column, and pages without bytes
// reserved for a file layer's own use.
bool whole_map_copies(sqlite3* db) {
  const bool plain_objects =
      ask(db,
          "select count(*) from sqlite_schema where type not in ('table', 'index', 'view', 'trigger')"
          " or (name like 'sqlite\\_%' escape '\\' and not (type = 'index' and sql is null))"
          " or (type = 'table' and not coalesce(rootpage > 0, 0))",
          1) == 0;
  if (!plain_objects) return false;
  const bool plain_columns =
      ask(db,
          "select count(*) from sqlite_schema s, pragma_table_xinfo(s.name) c"
          " where s.type = 'table' and c.hidden <> 0",
          1) == 0;
  if (!plain_columns) return false;
  int reserved = -1;  // Negative: only asks.
  return sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserved) == SQLITE_OK &&
         reserved == 0;
}

}  // namespace

carry_shape carry_shape_of(sqlite3* db) {
  carry_shape shape;
  // A table of its own, with a rowid: not virtual, not a view, not WITHOUT ROWID.
  if (ask(db,
          "select type = 'table' and not wr from pragma_table_list"
          " where schema = 'main' and name = 'blocks' collate nocase",
          0) != 1) {
    return shape;
  }
  const bool untouched_by_others =
      ask(db, "select count(*) from sqlite_schema where type = 'trigger' and tbl_name = 'blocks' collate nocase",
          1) == 0 &&
      ask(db, "select count(*) from pragma_foreign_key_list('blocks')", 1) == 0 &&
      ask(db,
          "select count(*) from sqlite_schema s, pragma_foreign_key_list(s.name) f"
          " where s.type = 'table' and f.\"table\" = 'blocks' collate nocase",
          1) == 0;
  if (!untouched_by_others) return shape;
  shape.columns = plain_columns(db);
  if (shape.columns.empty()) return shape;
  shape.carriable = (layout_of_blocks(db) == map_layout::split || packed_key_is_unique(db)) &&
                    whole_map_copies(db);
  return shape;
}

cut_path choose_cut_path(bool carriable, std::uint64_t removed, std::uint64_t total) {
  if (!carriable || total == 0) return cut_path::by_row;
  if (const char* forced = std::getenv("MAPPRUNE_CUT_PATH")) {
    if (std::strcmp(forced, "by_row") == 0) return cut_path::by_row;
    if (std::strcmp(forced, "carry") == 0) return cut_path::carry;
  }
  // In floating point: the product of a count and a hundred could overflow.
  return static_cast<double>(removed) * 100 >=
                 static_cast<double>(total) * static_cast<double>(carry_from_removed_percent)
             ? cut_path::carry
             : cut_path::by_row;
}

const char* cut_path_name(cut_path path) { return path == cut_path::carry ? "carry" : "by_row"; }

void log_cut_path(cut_path path) {
  const char* file = std::getenv("MAPPRUNE_CUT_PATH_LOG");
  if (file == nullptr) return;
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string line = std::string(cut_path_name(path)) + "\n";
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}
