// The second way to cut, for a map that loses most of its blocks: rather than
// deleting the removed rows one by one, the kept ones are carried over, so the
// cut costs what it keeps.
#ifndef MAPPRUNE_CARRY_KEPT_H_
#define MAPPRUNE_CARRY_KEPT_H_

#include <sqlite3.h>

#include <cstdint>

#include "map/cut_plan.h"
#include "map/journal_writeback.h"
#include "map/map_db.h"

// Within the run's transaction on `db`, leaves in `blocks` (of `total` rows, of
// the shape `shape`, carriable) exactly the rows whose rowids `kept` lists in
// table order, each value as it was stored. Ends the process through fatal()
// before anything is committed when a count is not what the scan saw.
void carry_kept(sqlite3* db, const carry_shape& shape, const position_list& kept,
                std::uint64_t total, journal_writeback& journal);

#endif  // MAPPRUNE_CARRY_KEPT_H_
