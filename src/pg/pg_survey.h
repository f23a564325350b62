// The dry run's reading of a map held by a PostgreSQL server: every row's
// block coordinates and data size, the table's size now, and estimates of its
// size after a run and of the room the run's VACUUM (FULL) needs, all in one
// read-only transaction that changes nothing.
//
// The call, for a MAP text that names_server(): pg_survey_map(map_text, removed,
// each_row) connects, checks the table's shape as the run does, lists the other
// clients (the dry run only mentions them), then reads the rows with a binary
// COPY and returns the counts; each_row sees every row in table order once its
// decision is final, for the caller's per-area figures and picture.
#ifndef MAPPRUNE_PG_SURVEY_H_
#define MAPPRUNE_PG_SURVEY_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/block_geometry.h"
#include "base/data_check.h"
#include "pg/pg_map.h"
#include "pg/pg_ranges.h"

struct pg_survey_result {
  std::uint64_t total = 0, removed = 0;
  std::uint64_t kept() const { return total - removed; }
  std::int64_t data_bytes_kept = 0, data_bytes_removed = 0;  // length(data); NULL counts 0.

  // pg_total_relation_size: the rows' pages, the TOAST table, the indexes and
  // the free space and visibility maps.
  std::int64_t table_bytes = 0;
  // pg_relation_size: the rows' pages alone.
  std::int64_t heap_bytes = 0;
  // About pg_total_relation_size after a run: the kept rows packed as VACUUM
  // (FULL) packs them, their long data in the TOAST table, both indexes built
  // anew (rewrite_estimate). The data is taken as incompressible; columns other
  // than the map's own make it low.
  std::int64_t table_bytes_after = 0;
  // The room VACUUM (FULL) needs on the server beside the table: the new copy it
  // builds before dropping the old one, which is the table's size after.
  std::int64_t vacuum_bytes = 0;
  // The write-ahead log the rewrite writes besides, about as much as the copy,
  // unless the server's wal_level is minimal (then 0). The server recycles it
  // at its next checkpoints.
  std::int64_t vacuum_wal_bytes = 0;

  // The bytes of COPY data the reading of the rows brought over the connection
  // (each row's message adds 5 more).
  std::uint64_t copy_bytes = 0;

  // Why the run would be refused the compaction (compact_refusal), or "".
  std::string compact_refusal;
  std::vector<other_session> other_clients;
};

// Called for every row in table order: its block, length(data) (-1 for NULL
// data), and whether the run would remove it.
using pg_row_observer =
    std::function<void(const block_coords& block, std::int64_t data_bytes, bool removed)>;

// Surveys the map on the server `map_text` names (see above). `removed` is
// asked about each block once, as the run asks it. Ends the process through
// fatal() on any failure, as the run does, with the same messages.
// With `check`, a block `removed` picks counts as removed only when the check
// agrees, as in a run with the same check; the data of those blocks (of every
// block, for a check that reads_every_block()) then crosses the connection, and
// each_row still sees every row in table order, with its final decision. Given
// `areas`, as pg_prune_map takes them, the server withholds the data of the rows
// its own test keeps, as the run's reading does, unless the check reads every
// block.
// REQUIRES: names_server(map_text).
pg_survey_result pg_survey_map(const std::string& map_text, const removal_test& removed,
                               const pg_row_observer& each_row, data_check* check = nullptr,
                               const pg_areas* areas = nullptr);

#endif  // MAPPRUNE_PG_SURVEY_H_
