#include "prune.h"

#include <unistd.h>

#include <charconv>
#include <cstdint>

#include "map_db.h"
#include "memory_budget.h"
#include "number_text.h"
#include "run_progress.h"

namespace {

void set_cache_pages(sqlite3* db, std::int64_t pages) {
  exec(db, ("PRAGMA cache_size = " + decimal_text(pages)).c_str());
}

// Connection settings for the deletions; none of them is stored in the file.
void tune_for_deletions(sqlite3* db, std::int64_t cache_pages) {
  // This SQLite build overwrites every freed page with zeros, which doubles the
  // writes of a mass deletion for nothing: the journal holds the old content
  // anyway, and VACUUM rebuilds the file without the freed pages right after.
  exec(db, "PRAGMA secure_delete = OFF");
  set_cache_pages(db, cache_pages);
}

bool outside_box(std::int64_t pos, const limit_box& limits) {
  const block_coords c = decode_pos(pos);
  return !block_in_limits(c.x, c.y, c.z, limits);
}

// The blocks the run will delete; a pass of arithmetic only, made when a person
// watches, so that the deletions can be shown as a share of the whole.
std::uint64_t count_outside(const position_list& positions, const limit_box& limits) {
  std::uint64_t n = 0;
  for (const std::int64_t pos : positions) n += outside_box(pos, limits) ? 1u : 0u;
  return n;
}

// Runs the bound delete once; ends the process on failure. Returns whether it
// removed a row.
bool execute_delete(sqlite3* db, sqlite3_stmt* del) {
  if (sqlite3_step(del) != SQLITE_DONE) fatal_db(db);
  sqlite3_reset(del);
  return sqlite3_changes(db) != 0;
}

// Deletes the rows whose pos is the block position `pos`. `text` holds the bound
// text until the next call, so SQLite may refer to it without copying.
void delete_block(sqlite3* db, sqlite3_stmt* del, std::int64_t pos, char (&text)[24]) {
  // Bound as text, as positions have always been handed to the map; the
  // column's integer affinity turns it back into the key it compares against.
  const auto end = std::to_chars(text, text + sizeof text, pos).ptr;
  if (sqlite3_bind_text(del, 1, text, static_cast<int>(end - text), SQLITE_STATIC) != SQLITE_OK) {
    fatal_db(db);
  }
  if (execute_delete(db, del)) return;
  // A column of no declared type applies no affinity, so an integer stored there
  // never equals the text and the row read would stay while the report counted
  // it gone. Once more with the integer itself then; a map of integer affinity
  // never comes here but for a position listed twice or missing.
  if (sqlite3_bind_int64(del, 1, pos) != SQLITE_OK) fatal_db(db);
  execute_delete(db, del);
}

}  // namespace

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
  const db_handle db = open_map(name, open_mode::read_write);

  // Declared after the connection, so that its callback is removed first.
  run_progress progress(db.get());

  tune_for_deletions(db.get(), cache_pages);

  // Every position is read and the scan finished before the first deletion, so no
  // cursor walks the index while rows leave it.
  position_list positions;
  progress.reading([&positions] { return std::uint64_t{positions.size()}; });
  read_positions(db.get(), positions);

  std::uint64_t removed = 0;
  // Named before the write lock is asked for, so that a wait for it shows as
  // deletions not yet begun.
  if (progress.shown()) {
    progress.deleting(count_outside(positions, limits), [&removed] { return removed; });
  }
  // One transaction: the map is either wholly pruned or not touched at all. It
  // takes the write lock at once. A deferred one would take it only when the cache
  // first spills, and beside a reader every spill would wait out the busy timeout
  // and then go on, so the run would hang for as long as the reader stays; this
  // way the one wait happens here, before anything is written, and ends in
  // "database is locked". In WAL mode readers keep reading beside it.
  exec(db.get(), "BEGIN EXCLUSIVE");
  {
    char pos_text[24];
    const stmt_handle del = prepare(db.get(), "delete from blocks where pos = ?");
    for (const std::int64_t pos : positions) {
      if (!outside_box(pos, limits)) continue;
      delete_block(db.get(), del.get(), pos, pos_text);
      ++removed;
    }
    progress.committing();
    exec(db.get(), "COMMIT");
  }  // The delete statement is released here: VACUUM refuses to run beside it.

  // Compaction comes after the commit because VACUUM cannot run inside a
  // transaction; if it fails, the committed pruning stays and the file is merely
  // not compacted. VACUUM gives its temporary copy a cache as large as the map's,
  // so the budget is halved between the two; shrinking hands back the pages the
  // deletions cached for the copy to reuse.
  set_cache_pages(db.get(), cache_pages / 2);
  progress.compacting();
  exec(db.get(), "VACUUM");

  progress.finish();
  const std::string line = report_line(removed, positions.size(), limits);
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
}
