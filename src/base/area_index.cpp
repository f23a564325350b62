#include "base/area_index.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace {

constexpr std::int64_t lowest_block = packed_lowest_block, highest_block = packed_highest_block;
constexpr unsigned levels = 8;
constexpr unsigned finest_shift = 4;  // Level 0 cells are 16 blocks wide.
constexpr unsigned finest_cells = 4096 >> finest_shift;

constexpr unsigned level_shift(unsigned level) { return finest_shift + level; }
constexpr unsigned level_width(unsigned level) { return finest_cells >> level; }

// Where each level's cells begin in one array of all the levels' cells.
constexpr std::array<std::size_t, levels + 1> level_bases() {
  std::array<std::size_t, levels + 1> bases{};
  for (unsigned k = 0; k < levels; ++k) {
    bases[k + 1] = bases[k] + std::size_t{level_width(k)} * level_width(k);
  }
  return bases;
}
constexpr std::array<std::size_t, levels + 1> level_base = level_bases();

// Offsets a block coordinate into 0..4095, the grid's column index.
unsigned grid_column(std::int64_t b) { return static_cast<unsigned>(b - lowest_block); }

bool in_grid(std::int64_t b) { return lowest_block <= b && b <= highest_block; }

bool reaches_beyond_grid(const block_span& s) { return s.lo < lowest_block || s.hi > highest_block; }

// The finest level at which the range spans at most two cells on x and on z. The
// coarsest level halves the world on each axis, so every range fits there.
unsigned level_of(unsigned x_lo, unsigned x_hi, unsigned z_lo, unsigned z_hi) {
  unsigned k = 0;
  while (((x_hi >> level_shift(k)) - (x_lo >> level_shift(k)) > 1 ||
          (z_hi >> level_shift(k)) - (z_lo >> level_shift(k)) > 1)) {
    ++k;
  }
  return k;
}

std::size_t cell_of(unsigned level, unsigned x, unsigned z) {
  return level_base[level] + std::size_t{z >> level_shift(level)} * level_width(level) +
         (x >> level_shift(level));
}

template <typename T>
std::size_t bytes_of(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

}  // namespace

area_index::area_index(const std::vector<area>& areas) {
  // 1. Each area that touches a block gets its level and a home cell, the cell of
  //    its lowest corner. 2. Sorting by home cell puts the areas one cell lists
  //    near each other in memory. 3. Two passes over the sorted areas count, then
  //    fill, every cell's list.
  struct placed_area {
    std::size_t home;
    std::uint32_t number;
    packed_range range;
  };
  std::vector<placed_area> placed;
  placed.reserve(areas.size());
  for (std::size_t i = 0; i < areas.size(); ++i) {
    const block_range exact = block_range_of(areas[i].box);
    if (block_range_empty(exact)) continue;
    const auto number = static_cast<std::uint32_t>(i);
    const bool wide = reaches_beyond_grid(exact.x) || reaches_beyond_grid(exact.y) ||
                      reaches_beyond_grid(exact.z);
    if (wide) wide_.push_back({exact, number});
    const block_range r{clipped(exact.x, lowest_block, highest_block),
                        clipped(exact.y, lowest_block, highest_block),
                        clipped(exact.z, lowest_block, highest_block)};
    if (block_range_empty(r)) {
      ++wide_only_;
      continue;
    }
    const auto narrow = [](std::int64_t b) { return static_cast<std::int16_t>(b); };
    const packed_range p{narrow(r.x.lo), narrow(r.x.hi), narrow(r.y.lo),
                         narrow(r.y.hi), narrow(r.z.lo), narrow(r.z.hi)};
    const unsigned x = grid_column(r.x.lo);
    const unsigned z = grid_column(r.z.lo);
    const unsigned level = level_of(x, grid_column(r.x.hi), z, grid_column(r.z.hi));
    placed.push_back({cell_of(level, x, z), number, p});
  }
  std::sort(placed.begin(), placed.end(), [](const placed_area& a, const placed_area& b) {
    return a.home != b.home ? a.home < b.home : a.number < b.number;
  });
  ranges_.reserve(placed.size());
  list_number_.reserve(placed.size());
  for (const placed_area& p : placed) {
    ranges_.push_back(p.range);
    list_number_.push_back(p.number);
  }
  placed = std::vector<placed_area>();

  // Calls add(cell) for each of the at most four cells an area is listed in.
  const auto for_each_cell = [this](const packed_range& p, auto add) {
    const unsigned x_lo = grid_column(p.x_lo), x_hi = grid_column(p.x_hi);
    const unsigned z_lo = grid_column(p.z_lo), z_hi = grid_column(p.z_hi);
    const unsigned level = level_of(x_lo, x_hi, z_lo, z_hi);
    used_levels_ |= 1u << level;
    const unsigned step = 1u << level_shift(level);
    for (unsigned z = z_lo; (z >> level_shift(level)) <= (z_hi >> level_shift(level)); z += step) {
      for (unsigned x = x_lo; (x >> level_shift(level)) <= (x_hi >> level_shift(level));
           x += step) {
        add(cell_of(level, x, z));
      }
    }
  };
  cell_start_.assign(level_base[levels] + 1, 0);
  for (const packed_range& p : ranges_) {
    for_each_cell(p, [this](std::size_t cell) { ++cell_start_[cell + 1]; });
  }
  for (std::size_t c = 1; c < cell_start_.size(); ++c) cell_start_[c] += cell_start_[c - 1];
  entries_.resize(cell_start_.back());
  std::vector<std::uint32_t> next(cell_start_.begin(), cell_start_.end() - 1);
  for (std::uint32_t a = 0; a < ranges_.size(); ++a) {
    for_each_cell(ranges_[a], [&](std::size_t cell) { entries_[next[cell]++] = a; });
  }
}

template <typename Visit>
bool area_index::scan(const block_coords& block, Visit visit) const {
  if (!in_grid(block.x) || !in_grid(block.y) || !in_grid(block.z)) {
    for (const wide_area& w : wide_) {
      if (block_range_holds(w.range, block) && visit(w.number)) return true;
    }
    return false;
  }
  // Inside the grid every coordinate fits the narrowed ranges.
  const int bx = static_cast<int>(block.x), by = static_cast<int>(block.y),
            bz = static_cast<int>(block.z);
  const unsigned x = grid_column(block.x);
  const unsigned z = grid_column(block.z);
  for (unsigned k = levels; k-- > 0;) {
    if ((used_levels_ >> k & 1u) == 0) continue;
    const std::size_t cell = cell_of(k, x, z);
    const std::uint32_t end = cell_start_[cell + 1];
    for (std::uint32_t i = cell_start_[cell]; i < end; ++i) {
      const std::uint32_t a = entries_[i];
      const packed_range& r = ranges_[a];
      // Without short cuts: most candidates fail on some axis, and which one is
      // random, so six plain comparisons cost less than the branches they save.
      const bool inside = (bx >= r.x_lo) & (bx <= r.x_hi) & (by >= r.y_lo) & (by <= r.y_hi) &
                          (bz >= r.z_lo) & (bz <= r.z_hi);
      if (inside && visit(list_number_[a])) return true;
    }
  }
  return false;
}

bool area_index::touches(const block_coords& block) const {
  return scan(block, [](std::uint32_t) { return true; });
}

bool area_index::removed(const block_coords& block, area_mode mode) const {
  return touches(block) == (mode == area_mode::remove);
}

void area_index::touched_areas(const block_coords& block, std::vector<std::uint32_t>& found) const {
  found.clear();
  scan(block, [&](std::uint32_t number) {
    found.push_back(number);
    return false;
  });
}

std::size_t area_index::memory_bytes() const {
  return bytes_of(ranges_) + bytes_of(list_number_) + bytes_of(cell_start_) + bytes_of(entries_) +
         bytes_of(wide_);
}
