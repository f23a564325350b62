// The second way to cut, for a map that loses much of its blocks: rather than
// deleting the removed rows one by one and compacting the file afterwards, the
// run builds the compacted map itself, aside, from the kept rows and everything
// else the map holds, and copies it over the map in one transaction, the way
// VACUUM copies its own compacted copy back. The cut then costs what it keeps,
// once.
#ifndef MAPPRUNE_CARRY_KEPT_H_
#define MAPPRUNE_CARRY_KEPT_H_

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>

#include "map/map_db.h"
#include "map/memory_budget.h"
#include "terminal/run_progress.h"

// The map's own count of the changes it has seen to its file: it moves when the
// connection finds, on taking a lock, that another one committed since it last
// held one, and at each commit of its own.
std::uint32_t map_data_version(sqlite3* db);

// Builds, on a connection of its own, the map that the run leaves behind: the
// same settings, the same schema, every other table's rows, and of `blocks` (of
// the quoted `columns`, carry_shape::columns) the rows whose rowids `kept` lists
// in rowid order, each with its rowid and every value as it was stored. It reads
// the settings through `db`, the run's connection, and the rest from the map at
// `name` (from open_name) in one read transaction, through a cache of
// `read_cache_pages`; where the copy lives and its cache follow `plan`. Returns
// an empty handle when the copy does not come out as the map's own (its schema
// or settings differ from the map's, or a kept row is no longer there), so that
// the run cuts another way; ends the process through fatal() on any error,
// before anything of the map has changed.
// REQUIRES: the map's `blocks` can be carried (carry_shape_of).
db_handle build_kept_copy(sqlite3* db, const std::string& name, const std::string& columns,
                          const position_list& kept, const carry_plan& plan,
                          std::int64_t read_cache_pages, run_progress& progress);

// Copies `copy` over the map of `db` in one transaction, which takes the write
// lock and waits for it as long as the busy timeout lets it; `locked` is called
// once the lock is held and the copy is about to go over the map. Returns false,
// with nothing written, when another connection has committed to the map since the
// connection's data version was `version_read` (map_data_version): the copy then
// no longer follows from the map. Ends the process through fatal() when the copy
// fails, the map then being as it was (or so once its journal is played back).
// REQUIRES: no statement of `db` is open.
bool copy_over_map(sqlite3* db, sqlite3* copy, std::uint32_t version_read,
                   const std::function<void()>& locked);

#endif  // MAPPRUNE_CARRY_KEPT_H_
