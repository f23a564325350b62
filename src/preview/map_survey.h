// The preview's reading of a map: the page-level facts of the file from SQLite's
// dbstat table, then every row's position and data size, all in one read
// transaction on a connection that writes nothing.
#ifndef MAPPRUNE_MAP_SURVEY_H_
#define MAPPRUNE_MAP_SURVEY_H_

#include <string>

#include "base/block_geometry.h"
#include "preview/preview_summary.h"

struct map_survey {
  page_facts facts;
  block_tally tally;
};

// Reads the map at `sqlite_file` (the path as the user gave it) read-only, with
// mapprune's scan rules, busy timeout and messages. Ends the process through
// fatal() with the library's text on any failure, and with "database is locked"
// when a map read without locks kept changing under the reading.
map_survey survey_map(const std::string& sqlite_file, const limit_box& limits);

#endif  // MAPPRUNE_MAP_SURVEY_H_
