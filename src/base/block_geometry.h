// Block coordinates, the packed positions older maps key them by, and the test
// that decides whether a map block overlaps the box being kept. Pure arithmetic,
// no I/O.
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

// Block coordinates, counting 16-unit map blocks per axis: block b spans world
// units 16b .. 16b+15. A packed position holds -2048..2047 on each axis; a map
// that stores the coordinates in columns of their own may hold any int64.
struct block_coords {
  std::int64_t x, y, z;
};

// Splits a stored position into block coordinates, each in -2048..2047; pure,
// defined for every int64, and the exact inverse of x + 4096*y + 16777216*z for
// coordinates in range.
block_coords decode_pos(std::int64_t pos);

// The lowest and highest block coordinate a packed position holds.
constexpr std::int64_t packed_lowest_block = -2048, packed_highest_block = 2047;

// Inclusive block coordinates on one axis, [lo, hi]; empty when lo > hi.
struct block_span {
  std::int64_t lo = 0, hi = -1;
  bool empty() const { return lo > hi; }
  bool holds(std::int64_t b) const { return lo <= b && b <= hi; }
};

// The overlap rule, on one axis: the blocks whose 16 units b*16 .. b*16+15 touch
// [min, max], which are floor(min/16) .. floor(max/16). Every decision and every
// count of kept blocks, of a box or of many areas, on either kind of map, comes
// from it. Exact for every int64 pair, inverted ones included (then at most one
// block, holding both values); an empty span is {0, -1}. Pure.
block_span block_span_of(std::int64_t min, std::int64_t max);

// The part of `span` within [lo, hi]; {0, -1} when none of it is.
block_span clipped(const block_span& span, std::int64_t lo, std::int64_t hi);

// The blocks a box touches, per axis.
struct block_range {
  block_span x, y, z;
};

// block_span_of on each axis. Pure.
block_range block_range_of(const limit_box& box);

// True when no block touches the range.
bool block_range_empty(const block_range& range);

// True when the range holds the block on all three axes.
inline bool block_range_holds(const block_range& r, const block_coords& b) {
  return r.x.holds(b.x) && r.y.holds(b.y) && r.z.holds(b.z);
}

// True when the block's 16-unit span overlaps the box on all three axes, both ends
// inclusive: block_span_of holds it on each. Assumes no ordering between a
// minimum and its maximum.
bool block_in_limits(std::int64_t x, std::int64_t y, std::int64_t z, const limit_box& limits);

// True when a pruning run to the box deletes the block: the box's range does not
// hold it. Every count of removed blocks, the run's and the preview's, comes from
// this one test, so they cannot drift apart. Pure.
inline bool block_removed(const block_coords& block, const block_range& kept) {
  return !block_range_holds(kept, block);
}

// The same for the block stored at packed position `pos`: decode_pos, then
// block_removed.
bool position_removed(std::int64_t pos, const limit_box& limits);
bool position_removed(std::int64_t pos, const block_range& kept);

// Whether a run deletes a block, as every program decides it from block_removed
// or the areas built on the same overlap rule. Asked for every stored block, and
// more than once by some callers: it must give the same answer each time.
using removal_test = std::function<bool(const block_coords& block)>;

#endif  // MAPPRUNE_BLOCK_GEOMETRY_H_
