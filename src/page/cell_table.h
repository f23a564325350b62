// A table of the cells of a grid of 16-bit coordinates, by open addressing: the
// columns of a map too large for its page to carry every row. It is at most half
// full, so it takes two to four times what its cells take on the page, and a map
// holds at most one cell per block, usually a tenth of that.
#ifndef MAPPRUNE_CELL_TABLE_H_
#define MAPPRUNE_CELL_TABLE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// The key of the cell (a, b): ordered as (a, b) are, a first.
inline std::uint32_t cell_key(std::int16_t a, std::int16_t b) {
  return static_cast<std::uint32_t>(a + 32768) << 16 | static_cast<std::uint32_t>(b + 32768);
}

// `Cell` has a `std::uint32_t count`, 0 in a cell not yet used: the caller sets
// the cell's own fields when it finds it so and counts it at once.
template <typename Cell>
class cell_table {
 public:
  // The cell of `key`, a new one with count 0 if there is none yet. The
  // reference holds until the next call.
  Cell& at(std::uint32_t key) {
    if (2 * (used_ + 1) > keys_.size()) grow();
    std::size_t i = slot_of(key);
    while (cells_[i].count != 0 && keys_[i] != key) i = (i + 1) & (keys_.size() - 1);
    if (cells_[i].count == 0) {
      keys_[i] = key;
      ++used_;
    }
    return cells_[i];
  }

  std::size_t size() const { return used_; }

  void clear() {
    std::vector<std::uint32_t>().swap(keys_);
    std::vector<Cell>().swap(cells_);
    used_ = 0;
  }

  // Every cell used, by key; the table is empty after it.
  std::vector<Cell> take_sorted() {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> order;  // Key, slot.
    order.reserve(used_);
    for (std::size_t i = 0; i < cells_.size(); ++i) {
      if (cells_[i].count != 0) order.emplace_back(keys_[i], static_cast<std::uint32_t>(i));
    }
    std::sort(order.begin(), order.end());
    std::vector<Cell> sorted;
    sorted.reserve(order.size());
    for (const auto& [key, slot] : order) sorted.push_back(cells_[slot]);
    clear();
    return sorted;
  }

 private:
  // Fibonacci hashing: neighbouring cells, which come together, spread apart.
  std::size_t slot_of(std::uint32_t key) const {
    return static_cast<std::size_t>((key * std::uint64_t{0x9E3779B97F4A7C15}) >> (64 - bits_));
  }

  void grow() {
    std::vector<std::uint32_t> keys = std::move(keys_);
    std::vector<Cell> cells = std::move(cells_);
    bits_ = keys.empty() ? 10 : bits_ + 1;
    keys_.assign(std::size_t{1} << bits_, 0);
    cells_.assign(std::size_t{1} << bits_, Cell{});
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (cells[i].count == 0) continue;
      std::size_t j = slot_of(keys[i]);
      while (cells_[j].count != 0) j = (j + 1) & (keys_.size() - 1);
      keys_[j] = keys[i];
      cells_[j] = cells[i];
    }
  }

  std::vector<std::uint32_t> keys_;
  std::vector<Cell> cells_;
  std::size_t used_ = 0;
  unsigned bits_ = 0;
};

#endif  // MAPPRUNE_CELL_TABLE_H_
