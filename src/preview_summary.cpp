#include "preview_summary.h"

#include <algorithm>
#include <limits>
#include <tuple>

namespace {

// The page header of a b-tree leaf, and of an interior page (it adds the right
// child's page number).
constexpr std::int64_t leaf_header = 8;
constexpr std::int64_t interior_header = 12;
constexpr std::int64_t cell_pointer = 2;

// The bound on a rollback journal's headers: one sector each, and SQLite never
// assumes sectors above 64 KiB.
constexpr std::int64_t journal_header_allowance = 65536;
// A rollback journal record: page number, page, checksum.
constexpr std::int64_t journal_record_extra = 8;
// A WAL frame header, and the WAL's own header.
constexpr std::int64_t wal_frame_extra = 24;
constexpr std::int64_t wal_header = 32;

constexpr int world_lo = -2048, world_hi = 2047;

std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

std::int64_t floor_div16(std::int64_t v) {
  std::int64_t q = v / 16;
  if (v % 16 < 0) --q;
  return q;
}

// Bytes of the integer `v` in its record serial type; 0 and 1 take none.
int integer_bytes(std::int64_t v) {
  if (v == 0 || v == 1) return 0;
  if (v >= -128 && v <= 127) return 1;
  if (v >= -32768 && v <= 32767) return 2;
  if (v >= -8388608 && v <= 8388607) return 3;
  if (v >= INT32_MIN && v <= INT32_MAX) return 4;
  if (v >= -(std::int64_t{1} << 47) && v < (std::int64_t{1} << 47)) return 6;
  return 8;
}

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

}  // namespace

int varint_bytes(std::uint64_t v) {
  int n = 1;
  // Eight 7-bit groups, then a ninth byte that holds eight bits.
  while (n < 9 && v >= (std::uint64_t{1} << (7 * n))) ++n;
  return n;
}

std::int64_t row_payload_bytes(std::int64_t pos, std::int64_t data_bytes) {
  const std::int64_t data_type =
      data_bytes < 0 ? 0 : 12 + 2 * data_bytes;  // A blob's serial type, or NULL's.
  const std::int64_t header = 1 + 1 + varint_bytes(static_cast<std::uint64_t>(data_type));
  return header + integer_bytes(pos) + std::max<std::int64_t>(data_bytes, 0);
}

void leaf_packer::add(std::int64_t payload_bytes, int rowid_bytes) {
  // SQLite's rule for how much of a row stays on the leaf: all of it up to
  // max_local, else a part chosen to fill the overflow pages well.
  const std::int64_t max_local = usable_ - 35;
  const std::int64_t min_local = (usable_ - 12) * 32 / 255 - 23;
  const std::int64_t per_overflow = usable_ - 4;
  std::int64_t local = payload_bytes;
  std::int64_t link = 0;
  if (payload_bytes > max_local) {
    const std::int64_t surplus = min_local + (payload_bytes - min_local) % per_overflow;
    local = surplus <= max_local ? surplus : min_local;
    overflow_ += ceil_div(payload_bytes - local, per_overflow);
    link = 4;
  }
  const std::int64_t cell =
      std::max<std::int64_t>(4, varint_bytes(static_cast<std::uint64_t>(payload_bytes)) +
                                    rowid_bytes + local + link) +
      cell_pointer;
  if (leaves_ == 0 || used_ + cell > usable_) {
    ++leaves_;
    used_ = leaf_header;
  }
  used_ += cell;
}

std::int64_t interior_pages(std::int64_t leaves, std::int64_t usable_size,
                            std::int64_t cell_bytes) {
  // An interior page with c dividers has c + 1 children.
  const std::int64_t fanout = std::max<std::int64_t>(2, (usable_size - interior_header) / cell_bytes + 1);
  std::int64_t pages = 0;
  for (std::int64_t level = leaves; level > 1;) {
    level = ceil_div(level, fanout);
    pages += level;
  }
  return pages;
}

block_span kept_span(std::int64_t min, std::int64_t max) {
  // Block b spans 16b..16b+15, so it overlaps [min, max] exactly when
  // floor(min/16) <= b <= floor(max/16).
  const std::int64_t lo = std::max<std::int64_t>(floor_div16(min), world_lo);
  const std::int64_t hi = std::min<std::int64_t>(floor_div16(max), world_hi);
  if (lo > hi) return {};
  return {static_cast<int>(lo), static_cast<int>(hi)};
}

block_tally::block_tally(const limit_box& limits, std::int64_t usable_size)
    : limits_(limits), packer_(usable_size) {}

void block_tally::add(std::int64_t pos, std::int64_t data_bytes) {
  ++total_;
  positions_.push_back(pos);
  const std::int64_t data = std::max<std::int64_t>(data_bytes, 0);
  if (position_removed(pos, limits_)) {
    ++removed_;
    data_removed_ += data;
    return;
  }
  data_kept_ += data;
  // VACUUM copies the rows in rowid order, keeping their rowids; the survey reads
  // them in that order, and the ordinal stands in for a rowid of about its size.
  packer_.add(row_payload_bytes(pos, data_bytes), varint_bytes(total_));
}

size_estimates estimate_sizes(const block_tally& tally, const page_facts& facts) {
  const std::int64_t usable = facts.usable_size;
  const leaf_packer& leaves = tally.kept_leaves();
  const std::int64_t kept = static_cast<std::int64_t>(tally.kept());

  // The table: its packed leaves (a root leaf at least), the interior pages above
  // them, each divider a child page number and a rowid, and the overflow pages.
  const std::int64_t rowid_bytes = varint_bytes(tally.total());
  const std::int64_t table_leaves = std::max<std::int64_t>(1, leaves.leaf_pages());
  std::int64_t pages = facts.other_pages + table_leaves +
                       interior_pages(table_leaves, usable, 4 + rowid_bytes + cell_pointer) +
                       leaves.overflow_pages();
  // Each index: one entry per kept row, of the mean size its entries have now;
  // VACUUM fills index pages in key order, so they come out packed too.
  for (const page_facts::index_facts& index : facts.indexes) {
    const std::int64_t entry =
        index.entries > 0 ? std::max<std::int64_t>(1, ceil_div(index.payload_bytes, index.entries)) : 8;
    const std::int64_t cell = varint_bytes(static_cast<std::uint64_t>(entry)) + entry + cell_pointer;
    const std::int64_t index_leaves =
        std::max<std::int64_t>(1, ceil_div(kept, std::max<std::int64_t>(1, (usable - leaf_header) / cell)));
    pages += index_leaves + interior_pages(index_leaves, usable, 4 + cell);
  }

  size_estimates e;
  e.file_bytes_after = pages * facts.page_size;
  // VACUUM builds the new file in full in the temporary directory, then copies it
  // back over the map; SQLite writes the copy to disk when it outgrows its cache.
  e.temp_bytes = e.file_bytes_after;
  if (facts.wal) {
    // The deletions append each page they change, VACUUM each page of the new
    // file; a checkpoint in between may let the second reuse the first's space.
    e.journal_bytes = (facts.page_count + pages) * (facts.page_size + wal_frame_extra) + wal_header;
  } else {
    // Each transaction journals a page at most once: the deletions the pages they
    // change, VACUUM's copy-back the pages it overwrites, never more than the
    // file has now.
    e.journal_bytes =
        facts.page_count * (facts.page_size + journal_record_extra) + journal_header_allowance;
  }
  return e;
}

bool count_grid::cell_of(int a, int b, int& i, int& j) const {
  if (a < a0 || b < b0) return false;
  const int ci = (a - a0) / cell_a, cj = (b - b0) / cell_b;
  if (ci >= na || cj >= nb) return false;
  i = ci;
  j = cj;
  return true;
}

preview_summary summarize(const block_tally& tally, const page_facts& facts, int max_cells) {
  preview_summary s;
  s.limits = tally.limits();
  s.total = tally.total();
  s.removed = tally.removed();
  s.kept = tally.kept();
  s.data_bytes_kept = tally.data_bytes_kept();
  s.data_bytes_removed = tally.data_bytes_removed();
  s.file_bytes = facts.file_bytes;
  s.sizes = estimate_sizes(tally, facts);

  s.box_x = kept_span(s.limits.min_x, s.limits.max_x);
  s.box_y = kept_span(s.limits.min_y, s.limits.max_y);
  s.box_z = kept_span(s.limits.min_z, s.limits.max_z);

  const std::vector<std::int64_t>& positions = tally.positions();
  s.map_empty = positions.empty();
  if (s.map_empty) {
    s.view_x = empty_view(s.box_x);
    s.view_y = empty_view(s.box_y);
    s.view_z = empty_view(s.box_z);
  } else {
    block_coords lo{world_hi, world_hi, world_hi}, hi{world_lo, world_lo, world_lo};
    for (const std::int64_t pos : positions) {
      const block_coords c = decode_pos(pos);
      lo = {std::min(lo.x, c.x), std::min(lo.y, c.y), std::min(lo.z, c.z)};
      hi = {std::max(hi.x, c.x), std::max(hi.y, c.y), std::max(hi.z, c.z)};
    }
    const block_span x = near_box(lo.x, hi.x, s.box_x), y = near_box(lo.y, hi.y, s.box_y),
                     z = near_box(lo.z, hi.z, s.box_z);
    s.view_x = padded(x.lo, x.hi);
    s.view_y = padded(y.lo, y.hi);
    s.view_z = padded(z.lo, z.hi);
  }
  for (const auto& [name, box, view] : {std::tuple{"x", s.box_x, s.view_x},
                                        std::tuple{"y", s.box_y, s.view_y},
                                        std::tuple{"z", s.box_z, s.view_z}}) {
    if (!beyond(box, view)) continue;
    if (!s.box_beyond_axes.empty()) s.box_beyond_axes += ", ";
    s.box_beyond_axes += name;
  }

  // One cell size for both horizontal axes keeps the top view's cells square, and
  // the side view shares its x columns with the top view.
  const int cell = static_cast<int>(
      std::max<std::int64_t>(1, ceil_div(std::max(s.view_x.size(), s.view_z.size()), max_cells)));
  const int cell_y = static_cast<int>(std::max<std::int64_t>(1, ceil_div(s.view_y.size(), max_cells)));
  s.top = empty_grid(s.view_x, s.view_z, cell, cell);
  s.side = empty_grid(s.view_x, s.view_y, cell, cell_y);
  for (const std::int64_t pos : positions) {
    const block_coords c = decode_pos(pos);
    const bool removed = position_removed(pos, s.limits);
    count_block(s.top, c.x, c.z, removed);
    count_block(s.side, c.x, c.y, removed);
  }
  return s;
}
