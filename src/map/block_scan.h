// The two ways a map file keys its blocks, and the one reading of every block
// that the run and the preview share. Older maps key a block by the packed
// integer `pos`; maps made by current servers keep its block coordinates in
// columns `x`, `y`, `z`. A user never needs to know which one a map has.
#ifndef MAPPRUNE_BLOCK_SCAN_H_
#define MAPPRUNE_BLOCK_SCAN_H_

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "base/block_geometry.h"
#include "base/fatal.h"
#include "map/map_db.h"

enum class map_layout {
  packed,  // `pos`, read as the scan always has.
  split,   // `x`, `y`, `z`, each a block coordinate of any int64 value.
};

// How table `blocks` of the open map keys its blocks: packed when it has a
// column `pos` (maps that carry both kinds of column included), else split when
// it has all of `x`, `y` and `z`. Anything else, a missing table among them,
// counts as packed, so that reading it fails as it always has, with "no such
// column: pos" or "no such table: blocks". Column names compare as SQL compares
// them, without regard to case. A file that cannot be read (no database, locked)
// ends the process through fatal_db() with the library's text.
map_layout layout_of_blocks(sqlite3* db);

// True when table `blocks` of a split map has a rowid to delete its rows by;
// false for a table made WITHOUT ROWID, whose rows only its key finds.
bool split_table_has_rowid(sqlite3* db);

// How many leading columns of a scan of `layout` hold the block: `pos`, or `x`,
// `y`, `z`. A caller's own columns follow them.
int block_columns(map_layout layout);

// "select pos<tail> from blocks" or "select x, y, z<tail> from blocks": the
// block's columns, then whatever `tail` adds (", length(data)", say).
std::string block_scan_sql(map_layout layout, const std::string& tail = "");

// Reads a split map's coordinate from the given column. Only an integer is a
// coordinate, or a text that is one in base 10 (a column of no integer affinity
// may hold that); NULL, a real, a blob and any other text are refused. Returns ""
// on success; otherwise the whole "sql: Scan error on column index N: ..."
// message, and `value` is left unchanged.
std::string scan_coordinate(sqlite3_stmt* stmt, int column, std::int64_t& value);

// One row's block as a scan reads it.
struct scanned_block {
  block_coords block{0, 0, 0};
  std::int64_t pos = 0;  // The packed position as stored; 0 on a split map.
};

// Reads the block of the current row of a scan made from block_scan_sql: the
// packed position (scan_position) and its decoding, or the three coordinates.
// Returns "" or the refusal, leaving `row` unchanged then.
std::string read_block(sqlite3_stmt* stmt, map_layout layout, scanned_block& row);

// Steps `scan` (from block_scan_sql) for at most `rows` further rows, calling
// on_row(const scanned_block&, scan) for each; returns false once the scan has reached its end.
// A row that does not convert, and a failed step, end the process through
// fatal(): a map that was not read to its end must never be taken for a whole one.
template <typename row_fn>
bool scan_some_blocks(sqlite3* db, sqlite3_stmt* scan, map_layout layout, std::uint64_t rows,
                      row_fn&& on_row);

// The same to the scan's end.
template <typename row_fn>
void scan_blocks(sqlite3* db, sqlite3_stmt* scan, map_layout layout, row_fn&& on_row);

// Turns off, on this connection, the library's walk of a covering index for a
// whole-table scan of `layout`'s blocks with `tail`, when that makes the scan a
// walk of the table in its stored order on this build of the library; the rows,
// and the deletions that follow them, then come in the order they are stored.
// Nothing is stored in the file. Call before preparing the scan. Returns whether
// the table walk is now the plan.
bool plan_block_scan_as_table_walk(sqlite3* db, map_layout layout, const std::string& tail = "");

// ---- implementation of the templates above ----

template <typename row_fn>
bool scan_some_blocks(sqlite3* db, sqlite3_stmt* scan, map_layout layout, std::uint64_t rows,
                      row_fn&& on_row) {
  for (; rows > 0; --rows) {
    const int rc = sqlite3_step(scan);
    if (rc == SQLITE_DONE) return false;
    if (rc != SQLITE_ROW) fatal_db(db);
    scanned_block row;
    const std::string error = read_block(scan, layout, row);
    if (!error.empty()) fatal(error);
    on_row(static_cast<const scanned_block&>(row), scan);
  }
  return true;
}

template <typename row_fn>
void scan_blocks(sqlite3* db, sqlite3_stmt* scan, map_layout layout, row_fn&& on_row) {
  while (scan_some_blocks(db, scan, layout, UINT64_MAX, on_row)) {
  }
}

#endif  // MAPPRUNE_BLOCK_SCAN_H_
