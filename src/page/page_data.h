// What the page of a dry run carries of the map, gathered row by row during the
// dry run's one reading: every row's block, data bytes and kind while the rows
// are few enough for the page to count exactly, and counts per column of blocks
// (and per cell of the side view) beyond.
#ifndef MAPPRUNE_PAGE_DATA_H_
#define MAPPRUNE_PAGE_DATA_H_

#include <cstdint>
#include <vector>

#include "base/block_geometry.h"
#include "page/cell_table.h"

// What decides a block on the page besides its place: nothing (no content rule,
// or only natural nodes in it), or its data, which the content rule keeps when
// it is built or cannot be read. The values are those the page reads.
enum class page_kind : std::uint8_t { by_place = 0, built = 1, unreadable = 2 };

// The most rows a page carries one by one.
inline constexpr std::uint64_t page_exact_limit = 5000000;

// page_exact_limit, or the count MAPPRUNE_PAGE_EXACT_LIMIT gives when it is a
// smaller decimal number (a knob for the tests); anything else in it is ignored.
std::uint64_t page_exact_limit_from_environment();

// One row as the page carries it, packed to the 11 bytes it takes there, so that
// gathering a map costs about what its page holds. The coordinates are blocks'.
#pragma pack(push, 1)
struct page_row {
  std::uint32_t bytes;
  std::int16_t x, z, y;
  page_kind kind;
};
#pragma pack(pop)
static_assert(sizeof(page_row) == 11, "a row is packed");

// The blocks of one (x, z) column, for a page that is not exact.
struct page_column {
  std::int16_t x = 0, z = 0, ymin = 0, ymax = 0;
  std::uint32_t count = 0;
  double bytes = 0;
  std::uint32_t built = 0;       // Of kind built,
  std::uint32_t unreadable = 0;  // and of kind unreadable.
};

// The blocks of one (x, y) cell of the side view, for a page that is not exact.
struct page_side_cell {
  std::int16_t x = 0, y = 0;
  std::uint32_t count = 0;
};

class page_data {
 public:
  // At most `exact_limit` rows are carried one by one.
  explicit page_data(std::uint64_t exact_limit);

  // Forgets every row: the reading starts again.
  void restart();
  // One row of the reading; `data_bytes` below 0 counts as 0. A block beyond the
  // 16-bit range of the page's coordinates makes the page not exact, and its
  // column is drawn at the range's nearest end.
  void add(const block_coords& block, std::int64_t data_bytes, page_kind kind);
  // Sorts what was gathered for the page: the rows by (x, z, y), or the columns
  // by (x, z) and the side cells by (x, y). REQUIRES: no add() after it, but
  // after a restart().
  void finish();

  std::uint64_t exact_limit() const { return exact_limit_; }
  std::uint64_t blocks() const { return blocks_; }
  std::uint64_t bytes() const { return bytes_; }
  // Whether every row is carried.
  bool exact() const { return exact_; }
  // The least and greatest block coordinates of the rows; meaningless without one.
  const block_coords& least() const { return least_; }
  const block_coords& greatest() const { return greatest_; }

  // When exact, after finish(): every row.
  const std::vector<page_row>& rows() const { return rows_; }
  // When not exact, after finish(): the columns and the side cells.
  const std::vector<page_column>& columns() const { return columns_; }
  const std::vector<page_side_cell>& side_cells() const { return side_cells_; }

 private:
  // Turns the rows gathered so far into columns, and frees them.
  void leave_exact();
  void add_to_columns(std::int16_t x, std::int16_t y, std::int16_t z, std::uint32_t bytes,
                      page_kind kind);

  std::uint64_t exact_limit_;
  std::uint64_t blocks_ = 0, bytes_ = 0;
  bool exact_ = true;
  block_coords least_{}, greatest_{};
  std::vector<page_row> rows_;
  cell_table<page_column> column_table_;
  cell_table<page_side_cell> side_table_;
  std::vector<page_column> columns_;
  std::vector<page_side_cell> side_cells_;
};

#endif  // MAPPRUNE_PAGE_DATA_H_
