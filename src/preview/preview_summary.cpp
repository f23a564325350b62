#include "preview/preview_summary.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

namespace {

std::int64_t size_of(const block_span& s) { return s.empty() ? 0 : s.hi - s.lo + 1; }

// Picture coordinates are packed 21 bits an axis, offset to be non-negative.
constexpr unsigned place_bits = 21;
constexpr std::int64_t place_offset = std::int64_t{1} << (place_bits - 1);
constexpr std::uint64_t place_mask = (std::uint64_t{1} << place_bits) - 1;

std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Counts one block in its cell; a count stops at the largest uint32.
void count_block(count_grid& g, std::int64_t a64, std::int64_t b64, bool removed) {
  // The tally's reach keeps every coordinate within 21 bits.
  const int a = static_cast<int>(a64), b = static_cast<int>(b64);
  int i = 0, j = 0;
  if (!g.cell_of(a, b, i, j)) return;
  std::uint32_t& c = (removed ? g.removed : g.kept)[g.index(i, j)];
  if (c != std::numeric_limits<std::uint32_t>::max()) ++c;
  std::uint32_t& max = removed ? g.max_removed : g.max_kept;
  max = std::max(max, c);
}

count_grid empty_grid(const block_span& a, const block_span& b, int cell_a, int cell_b) {
  count_grid g;
  g.a0 = static_cast<int>(a.lo);
  g.b0 = static_cast<int>(b.lo);
  g.cell_a = cell_a;
  g.cell_b = cell_b;
  g.na = static_cast<int>(ceil_div(size_of(a), cell_a));
  g.nb = static_cast<int>(ceil_div(size_of(b), cell_b));
  const std::size_t cells = static_cast<std::size_t>(g.na) * static_cast<std::size_t>(g.nb);
  g.kept.assign(cells, 0);
  g.removed.assign(cells, 0);
  return g;
}

// The map's extent with a margin of a fiftieth (at least one block) on each
// side, so that blocks on its edge do not sit on the frame.
block_span padded(std::int64_t lo, std::int64_t hi, coordinate_reach reach) {
  const std::int64_t margin = std::max<std::int64_t>(1, (hi - lo + 1) / 50);
  return {std::max(reach_lowest(reach), lo - margin), std::min(reach_highest(reach), hi + margin)};
}

// The map's extent on one axis, widened to show the part of the box near it: a
// quarter of the map's size (at least 8 blocks) beyond each side, so that a box
// far larger than the map does not shrink the map to a dot.
block_span near_box(std::int64_t lo, std::int64_t hi, const block_span& box) {
  const std::int64_t reach = std::max<std::int64_t>(8, (hi - lo + 1) / 4);
  const std::int64_t near_lo = std::max(box.lo, lo - reach), near_hi = std::min(box.hi, hi + reach);
  if (box.empty() || near_lo > near_hi) return {lo, hi};
  return {std::min(lo, near_lo), std::max(hi, near_hi)};
}

// The view of an empty map: the box's part of the range, or a small square
// around the origin when the box keeps nothing on that axis.
block_span empty_view(const block_span& box) { return box.empty() ? block_span{-8, 7} : box; }

bool beyond(const block_span& box, const block_span& view) {
  return !box.empty() && (box.lo < view.lo || box.hi > view.hi);
}

// The smallest span holding both; an empty one adds nothing.
block_span hull(const block_span& a, const block_span& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {std::min(a.lo, b.lo), std::max(a.hi, b.hi)};
}

// The spans of the outlines on one axis, together. A box that touches no block
// position on another axis is taken along only where `whole_boxes` is false, as
// mapprune-preview's view takes each axis of its box on its own.
block_span boxes_hull(const std::vector<box_outline>& outlines, block_span box_outline::*axis,
                      bool whole_boxes) {
  block_span h;
  for (const box_outline& o : outlines) {
    if (!whole_boxes || !o.empty()) h = hull(h, o.*axis);
  }
  return h;
}

// The view on one axis of a map whose blocks span [lo, hi] (an empty span for
// an empty map), given the boxes' hull on that axis.
block_span view_of(const block_span& map, const block_span& boxes, view_rule rule,
                   coordinate_reach reach) {
  if (rule == view_rule::everything) {
    const block_span all = hull(map, boxes);
    return all.empty() ? block_span{-8, 7} : padded(all.lo, all.hi, reach);
  }
  if (map.empty()) return empty_view(boxes);
  const block_span near = near_box(map.lo, map.hi, boxes);
  return padded(near.lo, near.hi, reach);
}
}  // namespace

std::int64_t reach_lowest(coordinate_reach reach) {
  return reach == coordinate_reach::packed ? packed_lowest_block : -place_offset;
}

std::int64_t reach_highest(coordinate_reach reach) {
  return reach == coordinate_reach::packed ? packed_highest_block : place_offset - 1;
}

block_tally::block_tally(removal_test removed, std::int64_t usable_size, table_layout layout,
                         coordinate_reach reach)
    : removed_by_rule_(std::move(removed)), reach_(reach), cells_(usable_size, layout) {}

void block_tally::reserve(std::size_t rows) {
  places_.reserve(rows);
  cells_.reserve(rows);
}

void block_tally::add(std::int64_t pos, std::int64_t data_bytes) {
  add_decided(pos, data_bytes, removed_by_rule_(decode_pos(pos)));
}

void block_tally::add(const block_coords& block, std::int64_t data_bytes) {
  add_decided(block, data_bytes, removed_by_rule_(block));
}

void block_tally::add(const block_coords& block, std::int64_t rowid, std::int64_t data_bytes) {
  add_decided(block, rowid, data_bytes, removed_by_rule_(block));
}

void block_tally::add_decided(std::int64_t pos, std::int64_t data_bytes, bool removed) {
  cells_.add(pos, data_bytes, removed);
  count(decode_pos(pos), removed, data_bytes);
}

void block_tally::add_decided(const block_coords& block, std::int64_t data_bytes, bool removed) {
  cells_.add(block, data_bytes, removed);
  count(block, removed, data_bytes);
}

void block_tally::add_decided(const block_coords& block, std::int64_t rowid,
                              std::int64_t data_bytes, bool removed) {
  cells_.add(block, rowid, data_bytes, removed);
  count(block, removed, data_bytes);
}

block_coords block_tally::block_at(std::size_t row) const {
  const std::uint64_t p = places_[row];
  const auto axis = [p](unsigned shift) {
    return static_cast<std::int64_t>((p >> shift) & place_mask) - place_offset;
  };
  return {axis(0), axis(place_bits), axis(2 * place_bits)};
}

void block_tally::count(const block_coords& block, bool removed, std::int64_t data_bytes) {
  ++total_;
  const auto place = [this](std::int64_t b) {
    const std::int64_t c = std::min(std::max(b, reach_lowest(reach_)), reach_highest(reach_));
    return static_cast<std::uint64_t>(c + place_offset);
  };
  places_.push_back(place(block.x) | place(block.y) << place_bits |
                    place(block.z) << (2 * place_bits));
  const std::int64_t data = std::max<std::int64_t>(data_bytes, 0);
  if (removed) {
    ++removed_;
    data_removed_ += data;
  } else {
    data_kept_ += data;
  }
}

bool count_grid::cell_of(int a, int b, int& i, int& j) const {
  if (a < a0 || b < b0) return false;
  const int ci = (a - a0) / cell_a, cj = (b - b0) / cell_b;
  if (ci >= na || cj >= nb) return false;
  i = ci;
  j = cj;
  return true;
}

preview_summary summarize(const block_tally& tally, const page_facts& facts, int max_cells,
                          const std::vector<shown_box>& boxes, view_rule view) {
  preview_summary s;
  s.total = tally.total();
  s.removed = tally.removed();
  s.kept = tally.kept();
  s.data_bytes_kept = tally.data_bytes_kept();
  s.data_bytes_removed = tally.data_bytes_removed();
  s.file_bytes = facts.file_bytes;
  s.sizes = estimate_sizes(tally.cells(), facts);

  const coordinate_reach reach = tally.reach();
  const std::int64_t lowest = reach_lowest(reach), highest = reach_highest(reach);
  s.outlines.reserve(boxes.size());
  for (const shown_box& b : boxes) {
    s.outlines.push_back({b.label, clipped(block_span_of(b.box.min_x, b.box.max_x), lowest, highest),
                          clipped(block_span_of(b.box.min_y, b.box.max_y), lowest, highest),
                          clipped(block_span_of(b.box.min_z, b.box.max_z), lowest, highest)});
  }

  const std::size_t rows = tally.rows();
  s.map_empty = rows == 0;
  block_span map_x, map_y, map_z;
  if (!s.map_empty) {
    block_coords lo{highest, highest, highest}, hi{lowest, lowest, lowest};
    for (std::size_t i = 0; i < rows; ++i) {
      const block_coords c = tally.block_at(i);
      lo = {std::min(lo.x, c.x), std::min(lo.y, c.y), std::min(lo.z, c.z)};
      hi = {std::max(hi.x, c.x), std::max(hi.y, c.y), std::max(hi.z, c.z)};
    }
    map_x = {lo.x, hi.x};
    map_y = {lo.y, hi.y};
    map_z = {lo.z, hi.z};
  }
  s.view = view;
  const bool whole_boxes = view == view_rule::everything;
  s.view_x = view_of(map_x, boxes_hull(s.outlines, &box_outline::x, whole_boxes), view, reach);
  s.view_y = view_of(map_y, boxes_hull(s.outlines, &box_outline::y, whole_boxes), view, reach);
  s.view_z = view_of(map_z, boxes_hull(s.outlines, &box_outline::z, whole_boxes), view, reach);
  for (const auto& [name, axis, shown] :
       {std::tuple{"x", &box_outline::x, s.view_x}, std::tuple{"y", &box_outline::y, s.view_y},
        std::tuple{"z", &box_outline::z, s.view_z}}) {
    const bool out = std::any_of(s.outlines.begin(), s.outlines.end(), [&](const box_outline& o) {
      return (!whole_boxes || !o.empty()) && beyond(o.*axis, shown);
    });
    if (!out) continue;
    if (!s.box_beyond_axes.empty()) s.box_beyond_axes += ", ";
    s.box_beyond_axes += name;
  }

  // One cell size for both horizontal axes keeps the top view's cells square, and
  // the side view shares its x columns with the top view.
  const int cell = static_cast<int>(
      std::max<std::int64_t>(1, ceil_div(std::max(size_of(s.view_x), size_of(s.view_z)), max_cells)));
  const int cell_y =
      static_cast<int>(std::max<std::int64_t>(1, ceil_div(size_of(s.view_y), max_cells)));
  s.top = empty_grid(s.view_x, s.view_z, cell, cell);
  s.side = empty_grid(s.view_x, s.view_y, cell, cell_y);
  for (std::size_t i = 0; i < rows; ++i) {
    const block_coords c = tally.block_at(i);
    const bool removed = tally.removed_rows()[i];
    count_block(s.top, c.x, c.z, removed);
    count_block(s.side, c.x, c.y, removed);
  }
  return s;
}
