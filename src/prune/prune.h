// The pruning run: read every block position, delete the blocks outside the box in
// one transaction, compact the file and print the report line.
#ifndef MAPPRUNE_PRUNE_H_
#define MAPPRUNE_PRUNE_H_

#include <cstdint>
#include <string>

#include "base/block_geometry.h"

// "map.sqlite: removed R of T blocks (limits: [min_x, min_y, min_z]-[max_x, max_y, max_z])\n".
std::string report_line(std::uint64_t removed, std::uint64_t total, const limit_box& limits);

// Prunes the map at `sqlite_file` to `limits` and writes the report line to standard
// output. Every failure ends the process through fatal() with the library's error
// text; before the commit that leaves the file as it was. Returns only on success.
void prune_map(const std::string& sqlite_file, const limit_box& limits);

#endif  // MAPPRUNE_PRUNE_H_
