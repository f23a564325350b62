#include "preview/preview_summary.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

namespace {

constexpr int world_lo = -2048, world_hi = 2047;

std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Counts one block in its cell; a count stops at the largest uint32.
void count_block(count_grid& g, int a, int b, bool removed) {
  int i = 0, j = 0;
  if (!g.cell_of(a, b, i, j)) return;
  std::uint32_t& c = (removed ? g.removed : g.kept)[g.index(i, j)];
  if (c != std::numeric_limits<std::uint32_t>::max()) ++c;
  std::uint32_t& max = removed ? g.max_removed : g.max_kept;
  max = std::max(max, c);
}

count_grid empty_grid(const block_span& a, const block_span& b, int cell_a, int cell_b) {
  count_grid g;
  g.a0 = a.lo;
  g.b0 = b.lo;
  g.cell_a = cell_a;
  g.cell_b = cell_b;
  g.na = static_cast<int>(ceil_div(a.size(), cell_a));
  g.nb = static_cast<int>(ceil_div(b.size(), cell_b));
  const std::size_t cells = static_cast<std::size_t>(g.na) * static_cast<std::size_t>(g.nb);
  g.kept.assign(cells, 0);
  g.removed.assign(cells, 0);
  return g;
}

// The map's extent with a margin of a fiftieth (at least one block) on each
// side, so that blocks on its edge do not sit on the frame.
block_span padded(int lo, int hi) {
  const int margin = std::max(1, (hi - lo + 1) / 50);
  return {std::max(world_lo, lo - margin), std::min(world_hi, hi + margin)};
}

// The map's extent on one axis, widened to show the part of the box near it: a
// quarter of the map's size (at least 8 blocks) beyond each side, so that a box
// far larger than the map does not shrink the map to a dot.
block_span near_box(int lo, int hi, const block_span& box) {
  const int reach = std::max(8, (hi - lo + 1) / 4);
  const int near_lo = std::max(box.lo, lo - reach), near_hi = std::min(box.hi, hi + reach);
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
block_span view_of(const block_span& map, const block_span& boxes, view_rule rule) {
  if (rule == view_rule::everything) {
    const block_span all = hull(map, boxes);
    return all.empty() ? block_span{-8, 7} : padded(all.lo, all.hi);
  }
  if (map.empty()) return empty_view(boxes);
  const block_span near = near_box(map.lo, map.hi, boxes);
  return padded(near.lo, near.hi);
}
}  // namespace

block_tally::block_tally(removal_test removed, std::int64_t usable_size, table_layout layout)
    : removed_by_rule_(std::move(removed)), cells_(usable_size, layout) {}

void block_tally::reserve(std::size_t rows) {
  positions_.reserve(rows);
  cells_.reserve(rows);
}

void block_tally::add(std::int64_t pos, std::int64_t data_bytes) {
  ++total_;
  positions_.push_back(pos);
  const std::int64_t data = std::max<std::int64_t>(data_bytes, 0);
  const bool removed = removed_by_rule_(pos);
  cells_.add(pos, data_bytes, removed);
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

  s.outlines.reserve(boxes.size());
  for (const shown_box& b : boxes) {
    s.outlines.push_back({b.label, block_span_of(b.box.min_x, b.box.max_x),
                          block_span_of(b.box.min_y, b.box.max_y),
                          block_span_of(b.box.min_z, b.box.max_z)});
  }

  const std::vector<std::int64_t>& positions = tally.positions();
  s.map_empty = positions.empty();
  block_span map_x, map_y, map_z;
  if (!s.map_empty) {
    block_coords lo{world_hi, world_hi, world_hi}, hi{world_lo, world_lo, world_lo};
    for (const std::int64_t pos : positions) {
      const block_coords c = decode_pos(pos);
      lo = {std::min(lo.x, c.x), std::min(lo.y, c.y), std::min(lo.z, c.z)};
      hi = {std::max(hi.x, c.x), std::max(hi.y, c.y), std::max(hi.z, c.z)};
    }
    map_x = {lo.x, hi.x};
    map_y = {lo.y, hi.y};
    map_z = {lo.z, hi.z};
  }
  s.view = view;
  const bool whole_boxes = view == view_rule::everything;
  s.view_x = view_of(map_x, boxes_hull(s.outlines, &box_outline::x, whole_boxes), view);
  s.view_y = view_of(map_y, boxes_hull(s.outlines, &box_outline::y, whole_boxes), view);
  s.view_z = view_of(map_z, boxes_hull(s.outlines, &box_outline::z, whole_boxes), view);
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
      std::max<std::int64_t>(1, ceil_div(std::max(s.view_x.size(), s.view_z.size()), max_cells)));
  const int cell_y =
      static_cast<int>(std::max<std::int64_t>(1, ceil_div(s.view_y.size(), max_cells)));
  s.top = empty_grid(s.view_x, s.view_z, cell, cell);
  s.side = empty_grid(s.view_x, s.view_y, cell, cell_y);
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const block_coords c = decode_pos(positions[i]);
    const bool removed = tally.removed_rows()[i];
    count_block(s.top, c.x, c.z, removed);
    count_block(s.side, c.x, c.y, removed);
  }
  return s;
}
