// The pruning run on a map held by a PostgreSQL server: every block decided by
// the caller's removal test (or, for a few areas, by the same rule on the
// server), the removed ones deleted in one transaction under the table's
// exclusive lock, then VACUUM (FULL) to give the space back.
//
// The call, for a MAP text that names_server():
//   1. pg_prune_map(map_text, removed, allow_other_clients) connects, checks the
//      table's shape and the right to compact it, and refuses while other
//      clients are connected to the database unless they are allowed;
//   2. in one transaction it waits at most 5 s (lock_timeout) for the table's
//      ACCESS EXCLUSIVE lock, then either
//      - reads every row's address and coordinates with a binary COPY, asks
//        `removed` about each block once, and deletes the removed rows by
//        address, in chunks, checking that each chunk deleted exactly its rows;
//        with a data check, the data of the blocks `removed` removes comes
//        along, the check judges it, and a row goes only when it agrees;
//      - or, given a few `areas` from which `removed` was built, has the server
//        count the rows and test them against the areas' block ranges itself
//        (pure integer comparisons, proven equal to block_in_limits), deleting
//        in ranges of pages and checking the sum against the count;
//   3. it commits; waits up to 5 s for the transactions older than its own to
//      end, since VACUUM may not drop rows they could still see (one with a
//      transaction id anywhere on the server, or a snapshot on this database);
//      then runs VACUUM (FULL) blocks, again waiting at most 5 s for the lock,
//      and returns the counts once the terminal's status line is gone.
// Every failure ends the process through fatal() with one line, the server's or
// libpq's own message in it and no password; before the commit the server rolls
// the transaction back, so the table is as it was.
#ifndef MAPPRUNE_PG_PRUNE_H_
#define MAPPRUNE_PG_PRUNE_H_

#include <cstdint>
#include <string>

#include "base/block_geometry.h"
#include "base/data_check.h"
#include "pg/pg_ranges.h"

struct pg_prune_outcome {
  std::uint64_t removed = 0;  // Rows deleted: one per block the test removes.
  std::uint64_t total = 0;    // Rows read.
  // pg_total_relation_size('blocks'): the table with its TOAST table and indexes.
  std::int64_t table_bytes_before = -1, table_bytes_after = -1;
  // True when older transactions were still running after the wait: VACUUM
  // (FULL) then kept the removed rows they might see, and the table is larger
  // than it will be after the next VACUUM.
  bool space_held_back = false;
  // Whether the server tested the areas (see above).
  bool tested_on_server = false;
  // The bytes of COPY data the reading of the rows brought over the connection
  // (each row's message adds 5 more); 0 when the server tested the areas.
  std::uint64_t copy_bytes = 0;
};

// Prunes the map on the server `map_text` names (see above). The removal test
// judges each row's stored block coordinates, whatever integers they are, as it
// judges a file's blocks.
// With `areas`, the server may test them instead (see above); `removed` must
// then be the overlap rule over those areas, which is spot-checked at every
// box's edges: a test that differs is used as it is, by reading the rows.
// REQUIRES: names_server(map_text).
// With `check`, a block `removed` picks is deleted only when the check agrees, as
// the file engine's run does: the data of those blocks then crosses the
// connection, and the server does not test the areas itself. Given `areas` that
// pass the same spot-check (up to 64), the server sends only the data of the
// rows its own test of them removes; `removed` still decides, and the run ends,
// with nothing changed, at a row it removes whose data the server kept back.
pg_prune_outcome pg_prune_map(const std::string& map_text, const removal_test& removed,
                              bool allow_other_clients, const pg_areas* areas = nullptr,
                              data_check* check = nullptr);

#endif  // MAPPRUNE_PG_PRUNE_H_
