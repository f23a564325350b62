#include "preview/map_survey.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "base/fatal.h"
#include "base/verdict_queue.h"
#include "map/batched_io.h"
#include "map/block_scan.h"
#include "map/cut_plan.h"
#include "map/map_db.h"
#include "map/memory_budget.h"
#include "terminal/run_progress.h"

namespace {

// A WAL map read without locks is read again when a checkpoint changed its file
// meanwhile; a writer that keeps doing so makes the preview give up.
constexpr int unlocked_attempts = 3;

// What changes when anything writes to the file.
struct file_stamp {
  struct stat st {};
  bool ok = false;

  bool same_as(const file_stamp& o) const {
    return ok && o.ok && st.st_dev == o.st.st_dev && st.st_ino == o.st.st_ino &&
           st.st_size == o.st.st_size && st.st_mtim.tv_sec == o.st.st_mtim.tv_sec &&
           st.st_mtim.tv_nsec == o.st.st_mtim.tv_nsec && st.st_ctim.tv_sec == o.st.st_ctim.tv_sec &&
           st.st_ctim.tv_nsec == o.st.st_ctim.tv_nsec;
  }
};

file_stamp stamp_of(const std::string& name) {
  file_stamp s;
  s.ok = ::stat(name.c_str(), &s.st) == 0;
  return s;
}

std::int64_t pragma_int(sqlite3* db, const char* sql) {
  const stmt_handle stmt = prepare(db, sql);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) fatal_db(db);
  return sqlite3_column_int64(stmt.get(), 0);
}

// The sector that the pager pads the journal's headers to: 512 bytes where a
// write cannot harm the bytes around it on power loss (the usual case), else the
// file's sector size within the bounds SQLite sets.
std::int64_t journal_sector(sqlite3* db) {
  constexpr int smallest = 32, largest = 65536;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return largest;
  }
  if ((file->pMethods->xDeviceCharacteristics(file) & SQLITE_IOCAP_POWERSAFE_OVERWRITE) != 0) {
    return 512;
  }
  const int sector = file->pMethods->xSectorSize(file);
  return sector < smallest ? smallest : sector > largest ? largest : sector;
}

// The pages of the table `blocks`, stored under the name `table`, as dbstat
// lists them, a page before its children (its overflow pages after it), so the
// leaves come in key order and those under one parent follow it. After each page
// that holds rows, on_rows(cells) learns how many it holds.
template <typename rows_fn>
void read_table_pages(sqlite3* db, const std::string& table, page_facts& facts, rows_fn&& on_rows) {
  const stmt_handle stat = prepare(db, "select pagetype, ncell, unused from dbstat where name = ?");
  if (sqlite3_bind_text(stat.get(), 1, table.data(), static_cast<int>(table.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    fatal_db(db);
  }
  // Interior cells of a table keyed by its own columns hold whole rows.
  const bool interior_rows = keyed_by_row(facts.layout);
  bool after_parent = false;
  for (;;) {
    const int rc = sqlite3_step(stat.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fatal_db(db);
    const std::string_view type = column_text(stat.get(), 0);
    const std::int64_t cells = std::max<std::int64_t>(0, sqlite3_column_int64(stat.get(), 1));
    if (type == "internal") {
      ++facts.table_interior_pages;
      after_parent = true;
      if (interior_rows) on_rows(static_cast<std::uint64_t>(cells));
    } else if (type == "overflow") {
      ++facts.table_overflow_pages;
    } else {
      const std::int64_t bytes = facts.usable_size - 8 - sqlite3_column_int64(stat.get(), 2);
      facts.table_leaves.push_back({static_cast<std::uint32_t>(cells),
                                    static_cast<std::uint32_t>(std::max<std::int64_t>(0, bytes)),
                                    after_parent});
      after_parent = false;
      on_rows(static_cast<std::uint64_t>(cells));
    }
  }
}

// How `blocks` keys its rows; a library too old to list its tables gets the
// common layout, a rowid of its own.
table_layout table_layout_of_blocks(sqlite3* db, map_layout layout) {
  if (layout == map_layout::split) {
    return split_table_has_rowid(db) ? table_layout::split : table_layout::split_without_rowid;
  }
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(
      db,
      "select wr, (select count(*) from pragma_table_info('blocks') where pk > 0) = 1 and"
      " (select count(*) from pragma_table_info('blocks') where pk = 1 and"
      " name = 'pos' collate nocase and type = 'integer' collate nocase) = 1"
      " from pragma_table_list where schema = 'main' and name = 'blocks' collate nocase",
      -1, &raw, nullptr);
  const stmt_handle keyed(raw);
  if (rc != SQLITE_OK || sqlite3_step(keyed.get()) != SQLITE_ROW) return table_layout::rowid;
  if (sqlite3_column_int(keyed.get(), 0) != 0) return table_layout::without_rowid;
  return sqlite3_column_int(keyed.get(), 1) != 0 ? table_layout::integer_key : table_layout::rowid;
}

// The index that keys a split table with rowids by its block, x, y and z in any
// order, whose entries the rows give exactly; "" when it has none (or the library
// cannot list indexes).
std::string block_key_index(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(
      db,
      "select l.name from pragma_index_list('blocks') l where l.origin = 'pk' and"
      " (select count(*) from pragma_index_info(l.name)) = 3 and"
      " (select count(distinct lower(i.name)) from pragma_index_info(l.name) i"
      " where i.name collate nocase in ('x', 'y', 'z')) = 3",
      -1, &raw, nullptr);
  const stmt_handle key(raw);
  if (rc != SQLITE_OK || sqlite3_step(key.get()) != SQLITE_ROW) return {};
  return std::string(column_text(key.get(), 0));
}

// Sorts every b-tree of the file but the table `blocks` by its part in a run: an
// index of that table, or one the run leaves alone. Returns the table's name as
// stored, which dbstat wants exactly; "" when the file has no such table. The
// index named `key_index` is marked as the split table's key.
std::string read_btree_facts(sqlite3* db, const std::string& key_index, page_facts& facts) {
  std::string table;
  const stmt_handle btrees =
      prepare(db,
              "select name, type = 'index' and tbl_name = 'blocks' collate nocase,"
              " type = 'table' and name = 'blocks' collate nocase"
              " from sqlite_schema where rootpage > 0 union all select 'sqlite_schema', 0, 0");
  // dbstat walks only the named b-tree when given its name.
  const stmt_handle stat =
      prepare(db,
              "select count(*), coalesce(sum(ncell), 0), coalesce(sum(payload), 0) from dbstat"
              " where name = ?");
  for (;;) {
    const int rc = sqlite3_step(btrees.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) fatal_db(db);
    if (sqlite3_column_int(btrees.get(), 2) != 0) {
      table = column_text(btrees.get(), 0);
      continue;
    }
    const bool blocks_index = sqlite3_column_int(btrees.get(), 1) != 0;
    if (sqlite3_bind_value(stat.get(), 1, sqlite3_column_value(btrees.get(), 0)) != SQLITE_OK ||
        sqlite3_step(stat.get()) != SQLITE_ROW) {
      fatal_db(db);
    }
    if (blocks_index) {
      // Interior cells of an index hold entries too, so all cells count.
      facts.indexes.push_back({sqlite3_column_int64(stat.get(), 1),
                               sqlite3_column_int64(stat.get(), 2),
                               sqlite3_column_int64(stat.get(), 0),
                               !key_index.empty() && column_text(btrees.get(), 0) == key_index});
    } else {
      facts.other_pages += sqlite3_column_int64(stat.get(), 0);
    }
    sqlite3_reset(stat.get());
  }
  return table;
}

// One complete reading; false when the map was read without locks and its file
// changed meanwhile, so the reading may mix two states.
bool try_survey(const std::string& name, const removal_test& removed, const row_observer& observer,
                data_check* check, std::int64_t cache_pages, map_survey& out) {
  const file_stamp before = stamp_of(name);
  const db_handle db = open_map(name, open_mode::read_only);
  // The same status as a run's on a terminal. Reading the page facts walks the
  // whole file too, so the phase begins here, with no rows counted yet.
  const block_tally* rows = nullptr;
  run_progress progress(db.get());
  progress.reading([&rows] { return rows != nullptr ? rows->total() : 0; });
  // One read transaction: the facts and the rows describe the same state.
  exec(db.get(), "BEGIN");
  page_facts facts;
  facts.page_size = pragma_int(db.get(), "PRAGMA page_size");
  // Reserved bytes at the end of each page exist only with extensions that use
  // them (checksums, encryption), which a map would not have.
  facts.usable_size = facts.page_size;
  facts.page_count = pragma_int(db.get(), "PRAGMA page_count");
  facts.free_pages = pragma_int(db.get(), "PRAGMA freelist_count");
  facts.auto_vacuum = pragma_int(db.get(), "PRAGMA auto_vacuum") != 0;
  facts.journal_sector = journal_sector(db.get());
  facts.run_cache_pages = cache_pages;
  facts.wal = opened_without_locks(db.get()) ||
              pragma_int(db.get(), "SELECT journal_mode = 'wal' FROM pragma_journal_mode") != 0;
  const map_layout layout = layout_of_blocks(db.get());
  facts.layout = table_layout_of_blocks(db.get(), layout);
  facts.carriable = carry_shape_of(db.get()).carriable;
  // Only a split table with rowids has an index of its blocks apart from its rows.
  const bool split_rowids = facts.layout == table_layout::split;
  const std::string table =
      read_btree_facts(db.get(), split_rowids ? block_key_index(db.get()) : "", facts);
  // The run asks for the same plan; without an index on its key the table is walked anyway.
  facts.deletions_in_rowid_order =
      plan_block_scan_as_table_walk(db.get(), layout) || facts.indexes.empty();

  // Each row's decision is made once, as it is read (and, with a check, once its
  // verdict is back), and handed to the tally with the row.
  map_survey survey{facts, block_tally(removed, facts.usable_size, facts.layout,
                                       layout == map_layout::split ? coordinate_reach::wide
                                                                   : coordinate_reach::packed)};
  std::int64_t expected_rows = 0;
  for (const page_facts::index_facts& index : facts.indexes) {
    if (index.entries > expected_rows) expected_rows = index.entries;
  }
  survey.tally.reserve(static_cast<std::size_t>(expected_rows));
  rows = &survey.tally;
  // length() of a blob comes from the record header, so the scan reads no
  // overflow page; the table is walked in rowid order, the order VACUUM copies.
  // A table without `data` is still a map the run prunes, with nothing to weigh.
  const bool has_data = pragma_int(db.get(),
                                   "SELECT count(*) FROM pragma_table_info('blocks')"
                                   " WHERE name = 'data' COLLATE NOCASE") != 0;
  // A split table's rowids are read too: its leaves and its key index hold them.
  const std::string tail = std::string(has_data ? ", length(data)" : ", null") +
                           (split_rowids ? ", _rowid_" : "") +
                           (check && has_data ? ", data" : "");
  const stmt_handle scan = prepare(db.get(), block_scan_sql(layout, tail).c_str());
  if (observer.start) observer.start();
  const int data_column = block_columns(layout);
  const int blob_column = data_column + (split_rowids ? 2 : 1);

  // One row as the tally takes it.
  struct row_facts {
    scanned_block block;
    std::int64_t rowid = 0;
    std::int64_t data_bytes = 0;  // 0 for NULL data.
    bool null_data = false;
    bool removed = false;
  };
  const auto feed = [&survey, &observer, layout, split_rowids](const row_facts& r) {
    const std::int64_t data = r.null_data ? -1 : r.data_bytes;
    if (layout == map_layout::packed) {
      survey.tally.add_decided(r.block.pos, data, r.removed);
    } else if (split_rowids) {
      survey.tally.add_decided(r.block.block, r.rowid, data, r.removed);
    } else {
      survey.tally.add_decided(r.block.block, data, r.removed);
    }
    if (observer.row) observer.row(r.block.block, r.data_bytes);
  };
  // Rows behind one whose verdict is awaited wait too, so that the tally takes
  // every row in table order.
  verdict_queue<row_facts> verdicts(check, feed);
  const bool every_block = check && check->reads_every_block();
  const auto on_row = [&](const scanned_block& b, sqlite3_stmt* row) {
    row_facts r;
    r.block = b;
    r.null_data = sqlite3_column_type(row, data_column) == SQLITE_NULL;
    r.data_bytes = r.null_data ? 0 : sqlite3_column_int64(row, data_column);
    r.rowid = split_rowids ? sqlite3_column_int64(row, data_column + 1) : 0;
    r.removed = removed(b.block);
    if (!check || (!r.removed && !every_block)) {
      verdicts.add(r);
      return;
    }
    const void* data = has_data ? sqlite3_column_blob(row, blob_column) : nullptr;
    const auto size =
        data ? static_cast<std::size_t>(sqlite3_column_bytes(row, blob_column)) : std::size_t{0};
    verdicts.ask(r, static_cast<const unsigned char*>(data), size);
  };
  // The table's pages and its rows are read side by side, the scan a page behind
  // the walk of the facts: each page it needs is then still in the cache, and the
  // file is read once rather than twice, which was most of the preview's time.
  bool more_rows = true;
  if (!table.empty()) {
    read_table_pages(db.get(), table, survey.facts, [&](std::uint64_t cells) {
      more_rows = more_rows && scan_some_blocks(db.get(), scan.get(), layout, cells, on_row);
    });
  }
  if (more_rows) scan_blocks(db.get(), scan.get(), layout, on_row);
  verdicts.finish();
  exec(db.get(), "COMMIT");
  progress.finish();

  const file_stamp after = stamp_of(name);
  if (opened_without_locks(db.get()) && !before.same_as(after)) return false;
  survey.facts.file_bytes = after.ok ? static_cast<std::int64_t>(after.st.st_size) : 0;
  out = std::move(survey);
  return true;
}

}  // namespace

map_survey survey_map(const std::string& sqlite_file, const removal_test& removed,
                      const row_observer& observer, data_check* check) {
  const std::string name = open_name(sqlite_file);
  // Asked before the library starts, which then tells its page header size.
  const std::int64_t cache_pages = run_page_cache(name).pages;
  use_library_from_one_thread();
  batch_map_io();
  map_survey survey{page_facts{}, block_tally(removed, 4096)};
  for (int attempt = 0; attempt < unlocked_attempts; ++attempt) {
    if (try_survey(name, removed, observer, check, cache_pages, survey)) return survey;
  }
  fatal("database is locked");
}
