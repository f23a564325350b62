#include "prune/prune.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/number_text.h"
#include "base/verdict_queue.h"
#include "map/batched_io.h"
#include "map/block_scan.h"
#include "map/cut_plan.h"
#include "map/journal_writeback.h"
#include "map/map_db.h"
#include "map/memory_budget.h"
#include "prune/carry_kept.h"
#include "terminal/run_progress.h"

namespace {

// Lets the cache hold up to `pages` changed pages before it writes any of them to
// the map, but only `clean_pages` unchanged ones: a page read and not changed is
// handed back for the next, so the memory a run touches follows what it changes
// rather than what it reads.
void set_cache_limits(sqlite3* db, std::int64_t pages, std::int64_t clean_pages) {
  exec(db, ("PRAGMA cache_size = " + decimal_text(std::min(pages, clean_pages))).c_str());
  exec(db, ("PRAGMA cache_spill = " + decimal_text(pages)).c_str());
}

// Connection settings for the deletions; none of them is stored in the file.
void tune_for_deletions(sqlite3* db, const page_cache_size& cache) {
  // This SQLite build overwrites every freed page with zeros, which doubles the
  // writes of a mass deletion for nothing: the journal holds the old content
  // anyway, and VACUUM rebuilds the file without the freed pages right after.
  exec(db, "PRAGMA secure_delete = OFF");
  set_cache_limits(db, cache.pages, cache.clean_pages);
}

// The file's size now; -1 when it cannot be learnt.
std::int64_t file_bytes(const std::string& name) {
  struct stat st;
  return ::stat(name.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

// How many deletions run between two requests to write the journal back: a few
// hundred journal pages, so that the writing keeps pace with the deletions at
// the cost of a system call per thousands of them.
constexpr std::uint64_t writeback_every = 4096;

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

// Deletes the row of a split map with the given rowid.
void delete_row(sqlite3* db, sqlite3_stmt* del, std::int64_t rowid) {
  if (sqlite3_bind_int64(del, 1, rowid) != SQLITE_OK) fatal_db(db);
  execute_delete(db, del);
}

// Deletes the rows of a split map without rowid that hold the block.
void delete_keyed_block(sqlite3* db, sqlite3_stmt* del, const block_coords& b) {
  if (sqlite3_bind_int64(del, 1, b.x) != SQLITE_OK ||
      sqlite3_bind_int64(del, 2, b.y) != SQLITE_OK ||
      sqlite3_bind_int64(del, 3, b.z) != SQLITE_OK) {
    fatal_db(db);
  }
  execute_delete(db, del);
}

// What the scan found to delete, in the order the rows are stored: packed
// positions, a split map's rowids, or, for a split table without rowid, the
// blocks themselves (24 bytes each, where the others take 8).
enum class delete_by { pos, rowid, block };

struct doomed_rows {
  delete_by by = delete_by::pos;
  position_list keys;                // Positions or rowids.
  std::vector<block_coords> blocks;  // By block only.
  std::uint64_t total = 0;
  // On a table that can be carried (carry_shape_of), the rowids of the rows that
  // stay as well. Every row lands in one of the two lists, so both together take
  // the 8 bytes a block that the removed ones alone could.
  bool keeps_kept = false;
  position_list kept;

  map_layout layout() const {
    return by == delete_by::pos ? map_layout::packed : map_layout::split;
  }
  // Forgets every row read, for a reading begun anew.
  void clear() {
    keys.release();
    std::vector<block_coords>().swap(blocks);
    kept.release();
    total = 0;
  }
  std::uint64_t size() const { return by == delete_by::block ? blocks.size() : keys.size(); }
};

// How the rows of the open map are found again to be deleted.
delete_by deletion_key(sqlite3* db) {
  if (layout_of_blocks(db) == map_layout::packed) return delete_by::pos;
  return split_table_has_rowid(db) ? delete_by::rowid : delete_by::block;
}

// Keeps the key of a row the run will delete.
void doom(doomed_rows& doomed, const scanned_block& row, std::int64_t rowid) {
  switch (doomed.by) {
    case delete_by::pos:
      doomed.keys.push_back(row.pos);
      break;
    case delete_by::rowid:
      doomed.keys.push_back(rowid);
      break;
    case delete_by::block:
      doomed.blocks.push_back(row.block);
      break;
  }
}

// Reads every block and keeps what the rule removes. The scan walks the table
// rather than an index, so the deletions come in the order the rows are stored:
// each then finds its table page next to the last one's instead of at a random
// place in the file. With a check, the data of the blocks the rule removes goes
// to it, and a block is kept unless its verdict says otherwise; the verdicts come
// in the order asked, so the deletions stay in table order.
void read_doomed(sqlite3* db, const removal_test& removed_by_rule, data_check* check,
                 doomed_rows& doomed) {
  const bool with_rowid = doomed.by == delete_by::rowid || doomed.keeps_kept;
  const map_layout layout = doomed.layout();
  const std::string tail = std::string(with_rowid ? ", _rowid_" : "") + (check ? ", data" : "");
  plan_block_scan_as_table_walk(db, layout, tail);
  const stmt_handle scan = prepare(db, block_scan_sql(layout, tail).c_str());
  const int rowid_column = block_columns(layout);
  const int data_column = rowid_column + (with_rowid ? 1 : 0);
  // Only the rows the rule removes wait for their verdicts: a kept row is kept
  // whatever the check would say, so it is not even recorded unless the carry
  // needs its rowid.
  struct asked_row {
    scanned_block row;
    std::int64_t rowid = 0;
    bool removed = true;
  };
  verdict_queue<asked_row> verdicts(check, [&doomed](const asked_row& r) {
    if (r.removed) {
      doom(doomed, r.row, r.rowid);
    } else if (doomed.keeps_kept) {
      doomed.kept.push_back(r.rowid);
    }
  });
  scan_blocks(db, scan.get(), layout, [&](const scanned_block& row, sqlite3_stmt* stmt) {
    ++doomed.total;
    const std::int64_t rowid = with_rowid ? sqlite3_column_int64(stmt, rowid_column) : 0;
    if (!removed_by_rule(row.block)) {
      if (doomed.keeps_kept) doomed.kept.push_back(rowid);
      return;
    }
    if (!check) {
      doom(doomed, row, rowid);
      return;
    }
    const void* data = sqlite3_column_blob(stmt, data_column);
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, data_column));
    verdicts.ask({row, rowid, true}, static_cast<const unsigned char*>(data), data ? size : 0);
  });
  verdicts.finish();
  // A check's verdicts come later than the rule's keeping, so the kept rowids may
  // be out of the table's order, which the copy walks.
  if (!std::is_sorted(doomed.kept.begin(), doomed.kept.end())) {
    std::sort(doomed.kept.begin(), doomed.kept.end());
  }
}

// The statement that deletes one doomed row.
const char* delete_sql(delete_by by) {
  switch (by) {
    case delete_by::pos:
      return "delete from blocks where pos = ?";
    case delete_by::rowid:
      return "delete from blocks where _rowid_ = ?";
    case delete_by::block:
      break;
  }
  return "delete from blocks where x = ? and y = ? and z = ?";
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

prune_outcome prune_blocks(const std::string& sqlite_file, const removal_test& removed_by_rule,
                           data_check* check) {
  const std::string name = open_name(sqlite_file);
  prune_outcome outcome;
  outcome.file_bytes_before = file_bytes(name);
  // A run calls the library a million times from its one thread; without this
  // each call would take and release mutexes it can never need.
  use_library_from_one_thread();
  const page_cache_size cache = reserve_page_cache(name);
  // The scan's and the deletions' page reads, the journal and the commit's pages
  // then go to the kernel in large calls instead of a few hundred thousand small
  // ones. Without the layer (a library with no default file layer) the run is the
  // same, only slower.
  batch_map_io();
  const db_handle db = open_map(name, open_mode::read_write);

  // Declared after the connection, so that its callback is removed first.
  run_progress progress(db.get());

  tune_for_deletions(db.get(), cache);

  // Every block is read and the scan finished before the first deletion, so no
  // cursor walks the table while rows leave it.
  doomed_rows doomed;
  doomed.by = deletion_key(db.get());
  const carry_shape shape = carry_shape_of(db.get());
  doomed.keeps_kept = shape.carriable;
  // Moves when another connection commits: the cut acts on what the reading saw,
  // so it must be the table the cut meets.
  const std::int64_t version_read = query_int(db.get(), "PRAGMA data_version");
  bool may_carry = shape.carriable;
  cut_path path = cut_path::by_row;
  // The rows the cut removes, and the way it takes; only a carry keeps the
  // rowids of the rows that stay.
  const auto read_rows = [&] {
    progress.reading([&doomed] { return doomed.total; });
    read_doomed(db.get(), removed_by_rule, check, doomed);
    path = choose_cut_path(may_carry, doomed.size(), doomed.total);
    if (path == cut_path::by_row) doomed.kept.release();
  };
  read_rows();

  if (path == cut_path::carry) {
    // The state of the map the reading saw, as the connection counts changes.
    const std::uint32_t read_state = map_data_version(db.get());
    // The copy reads the table and the other b-trees, not the table's indexes.
    read_every_index(db.get());
    progress.carrying(doomed.size(), doomed.kept.size());
    // Where the copy goes and how the cache is shared (plan_carry).
    const std::int64_t in_use = pages_in_use(db.get());
    const auto kept_pages = static_cast<std::int64_t>(static_cast<double>(in_use) *
                                                      static_cast<double>(doomed.kept.size()) /
                                                      static_cast<double>(doomed.total));
    const carry_plan plan = plan_carry(cache.pages, kept_pages, map_page_size(name));
    set_cache_limits(db.get(), plan.map_cache_pages, cache.clean_pages);
    bool carried = false;
    {
      const db_handle copy = build_kept_copy(db.get(), name, shape.columns, doomed.kept, plan,
                                             cache.clean_pages, progress);
      if (copy) {
        log_cut_path(cut_path::carry);
        carried = copy_over_map(db.get(), copy.get(), read_state,
                                [&progress] { progress.committing_compacted(); });
      }
    }
    if (carried) {
      progress.finish();
      outcome.removed = doomed.size();
      outcome.total = doomed.total;
      outcome.file_bytes_after = file_bytes(name);
      return outcome;
    }
    // The map changed since it was read, or could not be copied as it is: it is
    // cut row by row instead, read again under the lock should it have changed.
    may_carry = false;
    path = cut_path::by_row;
    doomed.kept.release();
    set_cache_limits(db.get(), cache.pages, cache.clean_pages);
  }
  // The walk never read the index, so it is read now, before anything changes.
  read_whole_index(db.get());

  std::uint64_t removed = 0;
  // Named before the write lock is asked for, so that a wait for it shows as
  // deletions not yet begun.
  const auto show_cut = [&] {
    if (progress.shown()) progress.deleting(doomed.size(), [&removed] { return removed; });
  };
  show_cut();
  // One transaction: the map is either wholly pruned or not touched at all. It
  // takes the write lock at once. A deferred one would take it only when the cache
  // first spills, and beside a reader every spill would wait out the busy timeout
  // and then go on, so the run would hang for as long as the reader stays; this
  // way the one wait happens here, before anything is written, and ends in
  // "database is locked". In WAL mode readers keep reading beside it.
  exec(db.get(), "BEGIN EXCLUSIVE");
  if (query_int(db.get(), "PRAGMA data_version") != version_read) {
    // Another connection committed between the reading and the write lock, so
    // what the reading saw may no longer hold: a natural block may have been
    // built in, a row added that a carry would drop, a rowid handed to a block
    // that stays. The map is read again under the lock, where nothing changes any
    // more, and the cut follows that reading.
    doomed.clear();
    read_rows();
    show_cut();
  }
  log_cut_path(path);
  {
    char pos_text[24];
    const stmt_handle del = prepare(db.get(), delete_sql(doomed.by));
    journal_writeback journal(db.get());
    const auto deleted_one = [&] {
      if (++removed % writeback_every == 0) journal.start();
    };
    switch (doomed.by) {
      case delete_by::pos:
        for (const std::int64_t pos : doomed.keys) {
          delete_block(db.get(), del.get(), pos, pos_text);
          deleted_one();
        }
        break;
      case delete_by::rowid:
        for (const std::int64_t rowid : doomed.keys) {
          delete_row(db.get(), del.get(), rowid);
          deleted_one();
        }
        break;
      case delete_by::block:
        for (const block_coords& b : doomed.blocks) {
          delete_keyed_block(db.get(), del.get(), b);
          deleted_one();
        }
        break;
    }
    progress.committing();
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
  const vacuum_plan vacuum = plan_vacuum(cache.pages, pages_in_use(db.get()));
  if (vacuum.copy_in_memory) exec(db.get(), "PRAGMA temp_store = MEMORY");
  set_cache_limits(db.get(), vacuum.map_cache_pages, cache.clean_pages);
  progress.compacting();
  exec(db.get(), "VACUUM");

  progress.finish();
  outcome.removed = removed;
  outcome.total = doomed.total;
  outcome.file_bytes_after = file_bytes(name);
  return outcome;
}

void prune_map(const std::string& sqlite_file, const limit_box& limits) {
  const prune_outcome outcome = prune_blocks(
      sqlite_file,
      [kept = block_range_of(limits)](const block_coords& b) { return block_removed(b, kept); });
  const std::string line = report_line(outcome.removed, outcome.total, limits);
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
}
