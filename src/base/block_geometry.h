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

// Inclusive block coordinates on one axis, [lo, hi]; empty when lo > hi.
struct block_span {
  int lo = 0, hi = -1;
  bool empty() const { return lo > hi; }
  int size() const { return empty() ? 0 : hi - lo + 1; }
  bool holds(int b) const { return lo <= b && b <= hi; }
};

// The overlap rule, on one axis: the blocks whose 16 units b*16 .. b*16+15 touch
// [min, max], which are floor(min/16) .. floor(max/16), clipped to -2048..2047.
// Every count of kept blocks, of a box or of many areas, comes from it. Exact for
// every int64 pair, inverted ones included (then at most one block, holding both
// values); an empty span is {0, -1}. Pure.
block_span block_span_of(std::int64_t min, std::int64_t max);

// The blocks a box touches, per axis.
struct block_range {
  block_span x, y, z;
};

// block_span_of on each axis. Pure.
block_range block_range_of(const limit_box& box);

// True when no block touches the range.
bool block_range_empty(const block_range& range);

// True when the block's 16-unit span overlaps the box on all three axes, both ends
// inclusive: block_span_of holds it on each. Assumes no ordering between a
// minimum and its maximum.
bool block_in_limits(int x, int y, int z, const limit_box& limits);

// True when a pruning run deletes the block stored at `pos`: decode_pos, then
// block_in_limits. Every count of removed blocks, the run's and the preview's,
// comes from this one test, so they cannot drift apart. Pure.
bool position_removed(std::int64_t pos, const limit_box& limits);

// The same for a box already turned into its block range (block_range_of), so
// that a run asking for every stored block works out the box's range once.
bool position_removed(std::int64_t pos, const block_range& kept);

// Whether a run deletes the block stored at `pos`, as every program decides it
// from position_removed or the areas built on the same overlap rule. Asked for
// every stored position, and more than once by some callers: it must give the
// same answer each time.
using removal_test = std::function<bool(std::int64_t pos)>;

#endif  // MAPPRUNE_BLOCK_GEOMETRY_H_
