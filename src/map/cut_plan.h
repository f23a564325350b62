// How a run cuts the removed rows out of `blocks`, one rule that the run and the
// preview share. Deleting row by row costs what goes: every removed row is found
// by its key and taken out of its page, nearly every page of the table is
// rewritten and journaled, and VACUUM then copies what is left into a compacted
// file and back over the map. Carrying costs what stays: the compacted map is
// built aside from the kept rows and everything else the map holds, and copied
// over the map in one transaction, as VACUUM copies its own copy back; the cut
// and the compaction are then one pass over the kept rows.
#ifndef MAPPRUNE_CUT_PLAN_H_
#define MAPPRUNE_CUT_PLAN_H_

#include <sqlite3.h>

#include <cstdint>
#include <string>

enum class cut_path {
  by_row,  // One deletion per removed row, then VACUUM.
  carry,   // The compacted map built from the kept rows, then copied over the map.
};

// What decides whether `blocks` can be carried at all. Only a plain rowid table
// is: building it anew must do nothing but put the kept rows back with their
// rowids, which a trigger (the cut would pass by it), a foreign key (from or to
// `blocks`), a generated or hidden column, a virtual table or a table without
// rowid would each break or make impossible. A packed table must also keep its
// `pos` unique under integer affinity, so that a key the run deletes by names
// exactly one row, as the rows the carry keeps are named by their rowids. And
// the rest of the map must be something the copy can hold as it is: ordinary
// tables, indexes, views and triggers, without the library's sequence or
// statistics tables, and pages with no bytes reserved (whole_map_copies).
struct carry_shape {
  bool carriable = false;
  std::string columns;  // The table's columns, quoted, in order: "\"pos\", \"data\"".
};

// Reads the schema of the open map; "not carriable" when anything about it is
// unusual or cannot be read.
carry_shape carry_shape_of(sqlite3* db);

// The percentage of removed rows from which carrying is faster than deleting
// row by row, measured with bench/run.py --removed (doc/performance.md).
constexpr std::uint64_t carry_from_removed_percent = 10;

// The path a run takes when `removed` of `total` rows go from a table that is
// `carriable` (carry_shape_of). The one choice of the run and of the preview's
// estimates. Tests force a path with the environment variable MAPPRUNE_CUT_PATH
// ("by_row" or "carry", the latter only where the table is carriable); it is no
// user option.
cut_path choose_cut_path(bool carriable, std::uint64_t removed, std::uint64_t total);

// "by_row" or "carry".
const char* cut_path_name(cut_path path);

// For tests only: with MAPPRUNE_CUT_PATH_LOG naming a file, writes the path a
// run took there, one name and a newline; otherwise does nothing.
void log_cut_path(cut_path path);

#endif  // MAPPRUNE_CUT_PLAN_H_
