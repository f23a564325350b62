// The per-block decision of mapprune-areas: does a block touch at least one of many
// areas. Every area becomes the inclusive range of block coordinates it touches,
// the same rule block_in_limits applies to mapprune's box, and the areas are then
// found through a grid over the x-z plane.
//
// The grid covers the block coordinates -2048..2047 on each axis, all that a
// packed position holds and all that the world's server ever writes. It is a
// pyramid of eight levels, of cells 16, 32, ... 2048 blocks wide.
// Each area sits on the finest level at which it spans at most two cells on each
// of x and z, and is listed in those (at most four) cells. A query looks in the
// one cell holding its column on each level that has areas, from the coarsest
// down, since the large areas are the likeliest to hold a block. So small areas
// cost a look only where they lie, a few huge ones add a few looks per block
// however much they overlap, memory is at most 32 bytes an area plus a fixed
// 341 KiB of cell starts, and building is two passes over the areas and a sort.
//
// A map that stores its coordinates in columns may hold blocks beyond the grid.
// Those are tested against the few areas that reach beyond it, one by one, with
// their exact ranges; inside the grid an area's range cut to the grid is exact.
#ifndef MAPPRUNE_AREA_INDEX_H_
#define MAPPRUNE_AREA_INDEX_H_

#include <cstdint>
#include <vector>

#include "base/area_list.h"
#include "base/block_geometry.h"

// keep: a block that touches no area is removed. remove: one that touches an area is.
enum class area_mode { keep, remove };

// An index over a list of areas, answering per block. It copies what it needs, so
// the list may change or go afterwards. Areas that touch no block on some axis are
// left out of it, though they stay in the list and in its numbering.
class area_index {
 public:
  // REQUIRES: areas.size() < 2^30, so that every cell list fits 32-bit offsets.
  explicit area_index(const std::vector<area>& areas);

  // True when the block touches at least one area. Exact for every coordinate.
  bool touches(const block_coords& block) const;

  // True when a run in `mode` deletes the block. Every count of removed blocks,
  // the run's and the dry run's, comes from this one test.
  bool removed(const block_coords& block, area_mode mode) const;

  // Replaces `found` with the positions in the given list of every area the block
  // touches, each once, in no set order. Slower than touches(): it looks at every
  // candidate rather than stopping at the first hit.
  void touched_areas(const block_coords& block, std::vector<std::uint32_t>& found) const;

  // How many areas can touch a block, and so are in the index.
  std::size_t indexed_areas() const { return ranges_.size() + wide_only_; }

  // The bytes the index holds, for the benchmark's memory figure.
  std::size_t memory_bytes() const;

 private:
  // An area's block range, narrowed: every bound lies in -2048..2047.
  struct packed_range {
    std::int16_t x_lo, x_hi, y_lo, y_hi, z_lo, z_hi;
  };

  // An area that reaches beyond the grid on some axis, with its exact range.
  struct wide_area {
    block_range range;
    std::uint32_t number;  // Its position in the list.
  };

  // Calls `visit(position in the list)` for each area that holds the block,
  // until it returns true: through the cells holding the block's column,
  // coarsest level first, for a block inside the grid, else through the wide
  // areas.
  template <typename Visit>
  bool scan(const block_coords& block, Visit visit) const;

  std::vector<packed_range> ranges_;        // In index order: by level, then cell.
  std::vector<std::uint32_t> list_number_;  // Index order to position in the list.
  std::vector<std::uint32_t> cell_start_;   // Per cell of every level, and one past.
  std::vector<std::uint32_t> entries_;      // Index-order numbers, cell after cell.
  unsigned used_levels_ = 0;                // Bit k: level k lists some area.
  std::vector<wide_area> wide_;             // Every area reaching beyond the grid.
  std::size_t wide_only_ = 0;               // Those of them wholly beyond it.
};

#endif  // MAPPRUNE_AREA_INDEX_H_
