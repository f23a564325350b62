// The preview's reading of a map: the page-level facts of the file from SQLite's
// dbstat table, then every row's position and data size, all in one read
// transaction on a connection that writes nothing. Maps of either layout.
#ifndef MAPPRUNE_MAP_SURVEY_H_
#define MAPPRUNE_MAP_SURVEY_H_

#include <cstdint>
#include <functional>
#include <string>

#include "base/block_geometry.h"
#include "base/data_check.h"
#include "preview/preview_summary.h"

struct map_survey {
  page_facts facts;
  block_tally tally;
};

// Sees the rows of a survey beside the tally, in the same single reading of the
// map: what a caller counts of its own (the blocks touching each of many areas)
// then describes the very rows the tally does. Either part may be empty.
struct row_observer {
  // Called before each reading of the rows. A map read without locks whose file
  // changed during a reading is read again from the start, so whatever `row`
  // gathered before is to be dropped here.
  std::function<void()> start;
  // Called once per row of the reading, in the tally's order, with the row's
  // block and its data bytes (0 for NULL data).
  std::function<void(const block_coords& block, std::int64_t data_bytes)> row;
};

// Reads the map at `sqlite_file` (the path as the user gave it) read-only, with
// mapprune's scan rules, busy timeout and messages. The tally asks `removed`
// once per row; `observer` sees each row too. Ends the process through fatal()
// with the library's text on any failure, and with "database is locked" when a
// map read without locks kept changing under the reading.
// With `check`, a block `removed` picks counts as removed only when the check
// agrees, as in a run with the same check: the scan then reads the data of those
// blocks alone (of every block, for a check that reads_every_block()), and the
// tally and the observer still see every row in table order.
map_survey survey_map(const std::string& sqlite_file, const removal_test& removed,
                      const row_observer& observer = {}, data_check* check = nullptr);

#endif  // MAPPRUNE_MAP_SURVEY_H_
