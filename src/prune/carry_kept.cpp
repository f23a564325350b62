#include "prune/carry_kept.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/fatal.h"
#include "base/number_text.h"

namespace {

// The name the map goes by on the copy's connection, which reads it there.
constexpr const char* map_schema = "mapprune_map";

// The settings a map's header stores that a copy must carry to be the map's
// own (VACUUM carries the same). The text encoding is not among them: a
// connection's databases all share the one of its main database, so a copy of
// another encoding could not read the map at all.
struct header_settings {
  std::int64_t page_size = 0;
  std::int64_t auto_vacuum = 0;
  std::int64_t user_version = 0;
  std::int64_t application_id = 0;
  std::int64_t default_cache_size = 0;

  bool operator==(const header_settings& o) const {
    return page_size == o.page_size && auto_vacuum == o.auto_vacuum &&
           user_version == o.user_version && application_id == o.application_id &&
           default_cache_size == o.default_cache_size;
  }
};

header_settings settings_of(sqlite3* db, const std::string& schema) {
  const std::string pragma = "PRAGMA " + schema + ".";
  header_settings s;
  s.page_size = query_int(db, pragma + "page_size");
  s.auto_vacuum = query_int(db, pragma + "auto_vacuum");
  s.user_version = query_int(db, pragma + "user_version");
  s.application_id = query_int(db, pragma + "application_id");
  s.default_cache_size = query_int(db, pragma + "default_cache_size");
  return s;
}

// The statement that gives a new database the text encoding of `db`'s; the
// library names one of three.
const char* encoding_statement(sqlite3* db) {
  const stmt_handle stmt = prepare(db, "PRAGMA encoding");
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) fatal_db(db);
  const std::string_view encoding = column_text(stmt.get(), 0);
  if (encoding == "UTF-16le") return "PRAGMA encoding = 'UTF-16le'";
  if (encoding == "UTF-16be") return "PRAGMA encoding = 'UTF-16be'";
  return "PRAGMA encoding = 'UTF-8'";
}

void set_pragma(sqlite3* db, const char* name, std::int64_t value) {
  exec(db, ("PRAGMA " + std::string(name) + " = " + decimal_text(value)).c_str());
}

// A new, empty database with the settings of the map `db`, which every one of
// them must take before its first page is written.
db_handle open_copy(sqlite3* db, const carry_plan& plan) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(plan.copy_in_memory ? ":memory:" : "", &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
  db_handle copy(raw);
  if (rc != SQLITE_OK) fatal_db(copy.get());
  sqlite3_busy_timeout(copy.get(), busy_timeout_ms);
  const header_settings map = settings_of(db, "main");
  exec(copy.get(), encoding_statement(db));
  set_pragma(copy.get(), "page_size", map.page_size);
  set_pragma(copy.get(), "auto_vacuum", map.auto_vacuum);
  // The copy is scratch until it is copied over the map, which journals the map
  // as every commit does; a crash just leaves an unused temporary file.
  exec(copy.get(), "PRAGMA journal_mode = OFF");
  exec(copy.get(), "PRAGMA synchronous = OFF");
  set_pragma(copy.get(), "user_version", map.user_version);
  set_pragma(copy.get(), "application_id", map.application_id);
  // Reading it back gives the library's default where none is stored, so it is
  // written only when the map's differs; writing it also sets the cache below.
  if (settings_of(copy.get(), "main").default_cache_size != map.default_cache_size) {
    set_pragma(copy.get(), "default_cache_size", map.default_cache_size);
  }
  if (!plan.copy_in_memory) set_pragma(copy.get(), "cache_size", plan.copy_cache_pages);
  return copy;
}

void attach_map(sqlite3* copy, const std::string& name, std::int64_t cache_pages) {
  // Read-only, and as a URI, so that the copy can neither create nor write the map.
  const stmt_handle attach = prepare(copy, (std::string("ATTACH ? AS ") + map_schema).c_str());
  const std::string uri = file_uri(name) + "?mode=ro";
  if (sqlite3_bind_text(attach.get(), 1, uri.c_str(), static_cast<int>(uri.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK ||
      sqlite3_step(attach.get()) != SQLITE_DONE) {
    fatal_db(copy);
  }
  set_pragma(copy, (std::string(map_schema) + ".cache_size").c_str(), cache_pages);
}

// A table or index of the map, as its schema names and declares it.
struct stored_object {
  bool is_table = false;
  std::string name;
  std::string sql;
};

std::vector<stored_object> tables_and_indexes(sqlite3* copy) {
  const stmt_handle stmt =
      prepare(copy, (std::string("SELECT type = 'table', name, sql FROM ") + map_schema +
                     ".sqlite_schema WHERE type IN ('table', 'index') AND sql IS NOT NULL"
                     " ORDER BY type = 'index', rowid")
                        .c_str());
  std::vector<stored_object> objects;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    objects.push_back({sqlite3_column_int(stmt.get(), 0) != 0,
                       std::string(column_text(stmt.get(), 1)),
                       std::string(column_text(stmt.get(), 2))});
  }
  if (rc != SQLITE_DONE) fatal_db(copy);
  return objects;
}

// Declares the object in the copy by the map's own text of it. As VACUUM does,
// only the text's first statement runs; the library reads no other part of it
// either when it opens the map, and holds it a declaration only when it begins
// so. Returns false for a text that does not.
bool declare(sqlite3* copy, const stored_object& object) {
  if (sqlite3_strnicmp(object.sql.c_str(), "create ", 7) != 0) return false;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(copy, object.sql.c_str(), static_cast<int>(object.sql.size()), &raw,
                         nullptr) != SQLITE_OK) {
    fatal_db(copy);
  }
  const stmt_handle stmt(raw);
  if (stmt == nullptr) return false;
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) fatal_db(copy);
  return true;
}

// Copies every row of the table, as VACUUM does: the statement's plain form
// lets the library move each stored record across as it is. Returns whether
// the copy got as many rows as the map has.
bool copy_table(sqlite3* copy, const std::string& name) {
  const std::string quoted = quoted_name(name);
  exec(copy,
       ("INSERT INTO main." + quoted + " SELECT * FROM " + map_schema + "." + quoted).c_str());
  const auto copied = static_cast<std::int64_t>(sqlite3_changes64(copy));
  return copied ==
         query_int(copy, "SELECT count(*) FROM " + std::string(map_schema) + "." + quoted);
}

// The rowids of the kept rows in ascending order, asked row by row as a walk of
// the table meets them: each question starts where the last one ended.
class kept_rowids {
 public:
  explicit kept_rowids(const position_list& kept) : kept_(kept), next_(kept.begin()) {}

  bool contains(std::int64_t rowid) {
    // A walk in rowid order only ever moves forward; any other order is still
    // answered right, by a search from the start.
    if (next_ != kept_.begin() && next_[-1] >= rowid) next_ = kept_.begin();
    next_ = std::lower_bound(next_, kept_.end(), rowid);
    return next_ != kept_.end() && *next_ == rowid;
  }

  static void sql_function(sqlite3_context* context, int, sqlite3_value** argv) {
    auto* self = static_cast<kept_rowids*>(sqlite3_user_data(context));
    sqlite3_result_int(context, self->contains(sqlite3_value_int64(argv[0])) ? 1 : 0);
  }

 private:
  const position_list& kept_;
  const std::int64_t* next_;
};

// Copies the kept rows of `blocks` in one walk of the map's table, in rowid
// order, each with its rowid, so that the table is built by appending, its
// leaves filled one after the other. Each value goes through the table's column
// affinities again, which changes none: each was stored through them already,
// and an affinity leaves a value it produced as it is (a text a numeric affinity
// did not turn into a number stays text; a real it did not make an integer stays
// real; a real affinity reads an integral value back as the same real). Returns
// false when a kept row is no longer there to copy.
bool copy_kept_blocks(sqlite3* copy, const std::string& columns, const position_list& kept) {
  kept_rowids rowids(kept);
  // Direct only: no declaration the map brought along may call it.
  if (sqlite3_create_function(copy, "mapprune_kept", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, &rowids,
                              &kept_rowids::sql_function, nullptr, nullptr) != SQLITE_OK) {
    fatal_db(copy);
  }
  // OR IGNORE: a statement that could stop halfway through a constraint would
  // keep a journal of its own. These rows met every constraint of the table
  // already, and the count below sees to it that none was left out.
  exec(copy, ("INSERT OR IGNORE INTO main.blocks (_rowid_, " + columns + ") SELECT _rowid_, " +
              columns + " FROM " + map_schema + ".blocks WHERE mapprune_kept(_rowid_)")
                 .c_str());
  const auto copied = static_cast<std::uint64_t>(sqlite3_changes64(copy));
  // The function goes before `rowids` does.
  if (sqlite3_create_function(copy, "mapprune_kept", 1, SQLITE_UTF8, nullptr, nullptr, nullptr,
                              nullptr) != SQLITE_OK) {
    fatal_db(copy);
  }
  return copied == kept.size();
}

// Views and triggers own no pages, so their schema rows are copied as they are,
// after the rows (a trigger must not fire for them), as VACUUM copies them.
void copy_views_and_triggers(sqlite3* copy) {
  exec(copy, "PRAGMA writable_schema = ON");
  exec(copy, (std::string("INSERT INTO main.sqlite_schema SELECT * FROM ") + map_schema +
              ".sqlite_schema WHERE type IN ('view', 'trigger') ORDER BY rowid")
                 .c_str());
  exec(copy, "PRAGMA writable_schema = OFF");
}

// Whether the copy's schema and settings are the map's, entry for entry.
bool same_as_map(sqlite3* copy) {
  const std::string map = map_schema;
  const bool same_schema =
      query_int(copy, "SELECT (SELECT count(*) FROM main.sqlite_schema) = (SELECT count(*) FROM " +
                          map +
                          ".sqlite_schema) AND NOT EXISTS (SELECT type, name, tbl_name, sql FROM"
                          " main.sqlite_schema EXCEPT SELECT type, name, tbl_name, sql FROM " +
                          map + ".sqlite_schema)") == 1;
  return same_schema && settings_of(copy, "main") == settings_of(copy, map);
}

struct backup_finisher {
  void operator()(sqlite3_backup* b) const noexcept { sqlite3_backup_finish(b); }
};

}  // namespace

std::uint32_t map_data_version(sqlite3* db) {
  unsigned int version = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_DATA_VERSION, &version) != SQLITE_OK) {
    fatal_db(db);
  }
  return version;
}

db_handle build_kept_copy(sqlite3* db, const std::string& name, const std::string& columns,
                          const position_list& kept, const carry_plan& plan,
                          std::int64_t read_cache_pages, run_progress& progress) {
  db_handle copy = open_copy(db, plan);
  progress.watch(copy.get());
  attach_map(copy.get(), name, read_cache_pages);
  // One read transaction: the copy is of one state of the map.
  exec(copy.get(), "BEGIN");
  const std::vector<stored_object> objects = tables_and_indexes(copy.get());
  for (const stored_object& object : objects) {
    if (!declare(copy.get(), object)) return nullptr;
  }
  for (const stored_object& object : objects) {
    if (!object.is_table) continue;
    const bool copied = sqlite3_stricmp(object.name.c_str(), "blocks") == 0
                            ? copy_kept_blocks(copy.get(), columns, kept)
                            : copy_table(copy.get(), object.name);
    if (!copied) return nullptr;
  }
  copy_views_and_triggers(copy.get());
  exec(copy.get(), "COMMIT");
  const bool same = same_as_map(copy.get());
  exec(copy.get(), (std::string("DETACH ") + map_schema).c_str());
  if (!same) return nullptr;
  return copy;
}

bool copy_over_map(sqlite3* db, sqlite3* copy, std::uint32_t version_read,
                   const std::function<void()>& locked) {
  sqlite3_backup* raw = sqlite3_backup_init(db, "main", copy, "main");
  if (raw == nullptr) fatal_db(db);
  std::unique_ptr<sqlite3_backup, backup_finisher> backup(raw);
  // A step of no pages only takes the write lock and opens the transaction. Only
  // then can nothing change any more, and the map's count of changes tells
  // whether it is still the map the run read; if not, finishing rolls back.
  int rc = sqlite3_backup_step(raw, 0);
  if (rc == SQLITE_OK && map_data_version(db) != version_read) return false;
  if (rc == SQLITE_OK) {
    locked();
    rc = sqlite3_backup_step(raw, -1);
  }
  // Finishing a copy that stopped rolls the map back, and leaves the error on `db`.
  const int finished = sqlite3_backup_finish(backup.release());
  if (rc != SQLITE_DONE || finished != SQLITE_OK) fatal_db(db);
  return true;
}
