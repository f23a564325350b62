#include "prune/carry_kept.h"

#include <string>

#include "base/fatal.h"

namespace {

// Runs a statement that must change exactly `rows` rows; anything else means the
// table is not the one the scan read, and the run stops before its commit.
void change_rows(sqlite3* db, sqlite3_stmt* stmt, std::uint64_t rows) {
  if (sqlite3_step(stmt) != SQLITE_DONE) fatal_db(db);
  if (static_cast<std::uint64_t>(sqlite3_changes64(db)) != rows) {
    fatal("the map changed while it was read");
  }
  sqlite3_reset(stmt);
}

// Where the carried rows wait: a table of the connection's temporary database
// whose columns have no declared type, so that no affinity touches a value on its
// way in, and whose rowid is the row's own. The map's columns may not be named as
// the rowid is (carry_shape_of), so `_rowid_` names it in both tables.
constexpr const char* carry_table = "temp.mapprune_carried";

}  // namespace

// Within the run's transaction: copies the kept rows aside by rowid, in the
// table's order; empties `blocks` with the one statement that SQLite answers by
// freeing the table's pages without visiting its rows (no WHERE, no trigger, no
// foreign key); writes the kept rows back in rowid order, each value as it was
// read; and drops the copy. Going back through the map's own column affinities
// changes no value: each was stored through them already, and an affinity
// leaves a value it produced as it is (a text that a numeric affinity did not
// turn into a number stays text; a real it did not make an integer stays real;
// a real affinity reads an integral value back as the same real).
void carry_kept(sqlite3* db, const carry_shape& shape, const position_list& kept,
                std::uint64_t total, journal_writeback& journal) {
  exec(db, (std::string("CREATE TABLE ") + carry_table + " (" + shape.columns + ")").c_str());
  {
    const stmt_handle copy = prepare(db, (std::string("INSERT INTO ") + carry_table + " (_rowid_, " +
                                          shape.columns + ") SELECT _rowid_, " + shape.columns +
                                          " FROM main.blocks WHERE _rowid_ = ?")
                                             .c_str());
    for (const std::int64_t rowid : kept) {
      if (sqlite3_bind_int64(copy.get(), 1, rowid) != SQLITE_OK) fatal_db(db);
      change_rows(db, copy.get(), 1);
    }
  }
  const stmt_handle clear = prepare(db, "DELETE FROM main.blocks");
  change_rows(db, clear.get(), total);
  journal.start();
  // OR IGNORE: a statement that could stop halfway through a constraint would
  // keep a statement journal of every page it changes, as large as the rows it
  // writes back (in memory with temp_store = MEMORY). These rows met every
  // constraint of the table already, and the count below stops the run should
  // one be left out after all.
  const stmt_handle back = prepare(db, ("INSERT OR IGNORE INTO main.blocks (_rowid_, " + shape.columns +
                                        ") SELECT _rowid_, " + shape.columns + " FROM " +
                                        carry_table + " ORDER BY _rowid_")
                                           .c_str());
  change_rows(db, back.get(), kept.size());
  journal.start();
  exec(db, (std::string("DROP TABLE ") + carry_table).c_str());
}

