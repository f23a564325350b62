// The pruning run: read every block position, delete the blocks a rule removes in
// one transaction, compact the file. The engine knows nothing of command lines;
// every program that prunes a map runs it.
#ifndef MAPPRUNE_PRUNE_H_
#define MAPPRUNE_PRUNE_H_

#include <cstdint>
#include <string>

#include "base/block_geometry.h"
#include "base/data_check.h"

// What a finished run did.
struct prune_outcome {
  std::uint64_t removed = 0;  // Deletions executed: one per position the rule removes.
  std::uint64_t total = 0;    // Rows read.
  std::int64_t file_bytes_before = -1, file_bytes_after = -1;  // -1: unknown.
};

// Deletes from the map at `sqlite_file` every block that `removed` picks, in one
// transaction that takes the write lock at once, commits, and compacts the file
// with VACUUM. With `check`, a block `removed` picks goes only when the check
// agrees; the scan then reads the data of those blocks alone, and of no other.
// Returns once the terminal's status line is gone, so the caller's report is the
// last word. Every failure ends the process through fatal() with the library's
// error text; before the commit that leaves the file as it was.
prune_outcome prune_blocks(const std::string& sqlite_file, const removal_test& removed,
                           data_check* check = nullptr);

// "map.sqlite: removed R of T blocks (limits: [min_x, min_y, min_z]-[max_x, max_y, max_z])\n".
std::string report_line(std::uint64_t removed, std::uint64_t total, const limit_box& limits);

// Prunes the map at `sqlite_file` to `limits` (prune_blocks with
// position_removed) and writes the report line to standard output. Every failure ends the process
// through fatal() with the library's error text; before the commit that leaves the file as it was.
// Returns only on success.
void prune_map(const std::string& sqlite_file, const limit_box& limits);

#endif  // MAPPRUNE_PRUNE_H_
