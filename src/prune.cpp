#include "prune.h"

#include <unistd.h>

#include <charconv>
#include <cstdint>

#include "map_db.h"
#include "memory_budget.h"
#include "number_text.h"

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

}  // namespace

std::string report_line(std::uint64_t removed, std::uint64_t total, const limit_box& b) {
  std::string line = "map.sqlite: removed ";
  line += std::to_string(removed);
  line += " of ";
  line += std::to_string(total);
  line += " blocks (limits: ";
  line += limits_text(b);
  line += ")\n";
  return line;
}

void prune_map(const std::string& sqlite_file, const limit_box& limits) {
  const std::string name = open_name(sqlite_file);
  // A run calls the library a million times from its one thread; without this
  // each call would take and release mutexes it can never need.
  use_library_from_one_thread();
  const std::int64_t cache_pages = reserve_page_cache(name);
  const db_handle db = open_map(name, open_mode::read_write);

  tune_for_deletions(db.get(), cache_pages);

  // Every position is read and the scan finished before the first deletion, so no
  // cursor walks the table while rows leave it. The scan walks the table rather
  // than the index on `pos`, so the list, and with it the deletions, come in the
  // order the rows are stored: each deletion then finds its table page next to
  // the last one's instead of at a random place in the file.
  position_list positions;
  plan_scan_as_table_walk(db.get());
  read_positions(db.get(), positions);
  // The walk never read the index, so it is read now, before anything changes.
  read_whole_index(db.get());

  // One transaction: the map is either wholly pruned or not touched at all. It
  // takes the write lock at once. A deferred one would take it only when the cache
  // first spills, and beside a reader every spill would wait out the busy timeout
  // and then go on, so the run would hang for as long as the reader stays; this
  // way the one wait happens here, before anything is written, and ends in
  // "database is locked". In WAL mode readers keep reading beside it.
  exec(db.get(), "BEGIN EXCLUSIVE");
  std::uint64_t removed = 0;
  {
    // The bound text lives here, outside the statement's lifetime, so SQLite may
    // refer to it without copying.
    char pos_text[24];
    const stmt_handle del = prepare(db.get(), "delete from blocks where pos = ?");
    for (const std::int64_t pos : positions) {
      if (!position_removed(pos, limits)) continue;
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
  // not compacted. VACUUM builds the compacted map as a temporary database and
  // copies it back. When that copy fits in half the cache it is built in memory,
  // which spares writing it to a file and reading it back; otherwise it goes to
  // the temporary directory with a cache as large as the map's, and the cache is
  // halved between the two (plan_vacuum). Shrinking the map's cache hands back
  // the pages the deletions cached for the copy to reuse.
  const vacuum_plan vacuum = plan_vacuum(cache_pages, pages_in_use(db.get()));
  if (vacuum.copy_in_memory) exec(db.get(), "PRAGMA temp_store = MEMORY");
  set_cache_pages(db.get(), vacuum.map_cache_pages);
  exec(db.get(), "VACUUM");

  const std::string line = report_line(removed, positions.size(), limits);
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
}
