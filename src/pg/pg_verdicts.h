// A row of a server's table as a reading keeps it until its decision is final,
// and the queue in which such rows wait for a data check's verdicts.
#ifndef MAPPRUNE_PG_VERDICTS_H_
#define MAPPRUNE_PG_VERDICTS_H_

#include <cstdint>

#include "base/block_geometry.h"
#include "base/verdict_queue.h"

struct read_row {
  block_coords block;
  std::uint64_t tid = 0;         // Its address (read_tid), where the reading has it.
  std::int64_t data_bytes = -1;  // length(data); -1 for NULL.
  bool removed = false;          // The rule's decision; in `decided`, the final one.
};

using row_verdict_queue = verdict_queue<read_row>;

#endif  // MAPPRUNE_PG_VERDICTS_H_
