// The pruning run: read every block position, delete the blocks a rule removes in
// one transaction, compact the file. The engine knows nothing of command lines;
// every program that prunes a map runs it.
#ifndef MAPPRUNE_PRUNE_H_
#define MAPPRUNE_PRUNE_H_

#include <cstdint>
#include <functional>
#include <string>

#include "base/block_geometry.h"

// What a finished run did.
struct prune_outcome {
  std::uint64_t removed = 0;  // Deletions executed: one per position the rule removes.
  std::uint64_t total = 0;    // Rows read.
  std::int64_t file_bytes_before = -1, file_bytes_after = -1;  // -1: unknown.
};

// A second look, at their stored data, at the blocks a rule removes, which may
// keep some of them: what a block holds can decide as well as where it lies. The
// run hands the blocks in, in table order, and the verdicts must come back in the
// same order, each through the sink given to start(), on the run's own thread
// (from within add() or finish(), as the check likes). A check may decide later
// than it is asked, so that the data can be judged on other threads meanwhile.
class data_check {
 public:
  using verdict_sink = std::function<void(std::uint64_t ticket, bool remove)>;
  virtual ~data_check() = default;
  // Called once, before the first block.
  virtual void start(verdict_sink sink) = 0;
  // One block the rule removes; `data` (NULL data has size 0) is valid only
  // during the call.
  virtual void add(std::uint64_t ticket, const unsigned char* data, std::size_t size) = 0;
  // Delivers every verdict not yet delivered.
  virtual void finish() = 0;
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
