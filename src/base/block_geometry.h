// Block positions as stored in a map's `pos` column, and the test that decides
// whether a map block overlaps the box being kept. Pure arithmetic, no I/O.
#ifndef MAPPRUNE_BLOCK_GEOMETRY_H_
#define MAPPRUNE_BLOCK_GEOMETRY_H_

#include <cstdint>
#include <functional>
#include <string>

// Inclusive world-coordinate limits of the box whose blocks are kept.
struct limit_box {
  std::int64_t min_x, min_y, min_z;
  std::int64_t max_x, max_y, max_z;
};

// "[min_x, min_y, min_z]-[max_x, max_y, max_z]" in plain signed decimal, as the
// report lines show the box. Pure.
std::string limits_text(const limit_box& limits);

// Block coordinates, each in -2048..2047, counting 16-unit map blocks per axis.
struct block_coords {
  int x, y, z;
};

// Splits a stored position into block coordinates; pure, defined for every int64,
// and the exact inverse of x + 4096*y + 16777216*z for coordinates in range.
block_coords decode_pos(std::int64_t pos);

// True when the block's 16-unit span overlaps the box on all three axes, both ends
// inclusive. Assumes no ordering between a minimum and its maximum.
bool block_in_limits(int x, int y, int z, const limit_box& limits);

// True when a pruning run deletes the block stored at `pos`: decode_pos, then
// block_in_limits. Every count of removed blocks, the run's and the preview's,
// comes from this one test, so they cannot drift apart. Pure.
bool position_removed(std::int64_t pos, const limit_box& limits);

// Whether a run deletes the block stored at `pos`, as every program decides it
// from position_removed or the areas built on the same overlap rule. Asked for
// every stored position, and more than once by some callers: it must give the
// same answer each time.
using removal_test = std::function<bool(std::int64_t pos)>;

#endif  // MAPPRUNE_BLOCK_GEOMETRY_H_
