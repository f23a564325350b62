// The preview's numbers: what a pruning run would keep and remove, in all and
// per map-block column for the picture, with the size estimates beside them.
// Pure: fed with the rows and page facts a survey of the map read, it touches no
// file and no library, so every figure can be tested on made-up input.
#ifndef MAPPRUNE_PREVIEW_SUMMARY_H_
#define MAPPRUNE_PREVIEW_SUMMARY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/block_geometry.h"
#include "preview/preview_estimate.h"

// The block coordinates the picture places blocks in, on each axis.
enum class coordinate_reach {
  packed,  // -2048..2047, all a packed position holds.
  wide,    // -2^20..2^20-1: a million blocks, far past any world's edge.
};

// The lowest and highest coordinate of a reach.
std::int64_t reach_lowest(coordinate_reach reach);
std::int64_t reach_highest(coordinate_reach reach);

// Everything the rows of the map add up to, fed one row at a time in the order
// the survey reads them (the table's rowid order). Whether a run removes a row
// is the caller's decision, asked once per row: every count here, the estimates
// and the picture's hues follow that one answer.
class block_tally {
 public:
  // `reach` is the block coordinate range the picture can place blocks in:
  // packed, what a position holds, for maps keyed by it; wide otherwise.
  block_tally(removal_test removed, std::int64_t usable_size,
              table_layout layout = table_layout::rowid,
              coordinate_reach reach = coordinate_reach::packed);

  // Adds one row of a map keyed by packed positions, asking the removal test
  // about it once; data_bytes < 0 stands for NULL data. The block's place is
  // kept in memory (8 bytes a block) for the picture's columns.
  void add(std::int64_t pos, std::int64_t data_bytes);
  // The same for a row that holds its block's coordinates.
  void add(const block_coords& block, std::int64_t data_bytes);
  // The same for a split map's row whose rowid the survey read.
  void add(const block_coords& block, std::int64_t rowid, std::int64_t data_bytes);
  // The same three with the decision made by the caller, who decides later than
  // the removal test alone can (a second look at the data); the test is not asked.
  void add_decided(std::int64_t pos, std::int64_t data_bytes, bool removed);
  void add_decided(const block_coords& block, std::int64_t data_bytes, bool removed);
  void add_decided(const block_coords& block, std::int64_t rowid, std::int64_t data_bytes,
                   bool removed);
  // Room for `rows` rows up front, so the lists are never copied to grow.
  void reserve(std::size_t rows);

  std::uint64_t total() const { return total_; }
  std::uint64_t removed() const { return removed_; }
  std::uint64_t kept() const { return total_ - removed_; }
  std::int64_t data_bytes_kept() const { return data_kept_; }
  std::int64_t data_bytes_removed() const { return data_removed_; }
  // The rows' blocks for the picture, in the order added: exact within the
  // reach, else moved to its nearest edge on each axis.
  std::size_t rows() const { return places_.size(); }
  block_coords block_at(std::size_t row) const;
  coordinate_reach reach() const { return reach_; }
  // Whether the run removes each row, the decision made once as it was added.
  const std::vector<bool>& removed_rows() const { return cells_.removed_rows(); }
  // The rows' cells, for the page estimates.
  const row_cells& cells() const { return cells_; }

 private:
  void count(const block_coords& block, bool removed, std::int64_t data_bytes);

  removal_test removed_by_rule_;
  coordinate_reach reach_;
  std::uint64_t total_ = 0, removed_ = 0;
  std::int64_t data_kept_ = 0, data_removed_ = 0;
  std::vector<std::uint64_t> places_;  // Each block's picture coordinates, packed.
  row_cells cells_;
};
// Block counts per cell of one panel. A cell gathers cell_blocks x cell_blocks
// columns (cell_blocks x rows_per_cell on the side view); cell (i, j) starts at
// block (a0 + i * cell_a, b0 + j * cell_b).
struct count_grid {
  int a0 = 0, b0 = 0;                        // Block coordinates of cell (0, 0).
  int cell_a = 1, cell_b = 1;                // Blocks per cell along each axis.
  int na = 0, nb = 0;                        // Cells along each axis.
  std::vector<std::uint32_t> kept, removed;  // na * nb each, index j * na + i.
  std::uint32_t max_kept = 0, max_removed = 0;

  // The cell of block coordinates (a, b), or false when they lie outside.
  bool cell_of(int a, int b, int& i, int& j) const;
  std::size_t index(int i, int j) const {
    return static_cast<std::size_t>(j) * static_cast<std::size_t>(na) + static_cast<std::size_t>(i);
  }
};

// A box to outline in the picture. An empty label is mapprune-preview's box,
// drawn bold and unlabelled; a labelled one is an area, drawn thin with its name.
struct shown_box {
  std::string label;
  limit_box box;
};

// A shown box in block coordinates: the blocks it touches on each axis, clipped
// to the tally's reach, so a box wholly outside it has an empty span.
struct box_outline {
  std::string label;
  block_span x, y, z;
  bool empty() const { return x.empty() || y.empty() || z.empty(); }
};

// How the summary chooses what its panels show.
enum class view_rule {
  // The map's extent widened towards the boxes, by at most a quarter of the
  // map's size on each side, so a box far larger than the map does not shrink
  // the map to a dot; what of a box lies beyond is noted. mapprune-preview's view.
  map_near_the_boxes,
  // Every block and every box whole (as far as it lies in the coordinate range),
  // for many areas that the reader wants to see all of.
  everything,
};

struct preview_summary {
  std::uint64_t total = 0, removed = 0, kept = 0;
  std::int64_t data_bytes_kept = 0, data_bytes_removed = 0;
  std::int64_t file_bytes = 0;
  size_estimates sizes;

  // The view in block coordinates: the map's extent and the boxes as the view
  // rule wants them, with a small margin. An empty map under mapprune-preview's
  // rule shows the boxes' part of the coordinate range, without one.
  view_rule view = view_rule::map_near_the_boxes;
  block_span view_x, view_y, view_z;
  bool map_empty = true;
  // The boxes in the order given, and the axes ("x, z") on which some of them
  // lie outside the view; empty when the view shows every box whole.
  std::vector<box_outline> outlines;
  std::string box_beyond_axes;

  count_grid top;   // a = x (east), b = z (north).
  count_grid side;  // a = x, b = y (up).
};

// The whole summary, showing `boxes` by `view`; at most max_cells cells along
// any axis of a panel. REQUIRES: max_cells >= 1.
preview_summary summarize(const block_tally& tally, const page_facts& facts, int max_cells,
                          const std::vector<shown_box>& boxes, view_rule view);

#endif  // MAPPRUNE_PREVIEW_SUMMARY_H_
