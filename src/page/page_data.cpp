#include "page/page_data.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <utility>

#include "base/number_text.h"

namespace {

constexpr std::int64_t lowest_16 = std::numeric_limits<std::int16_t>::min();
constexpr std::int64_t highest_16 = std::numeric_limits<std::int16_t>::max();

bool fits_16(std::int64_t v) { return lowest_16 <= v && v <= highest_16; }

std::int16_t clamped_16(std::int64_t v) {
  return static_cast<std::int16_t>(std::clamp(v, lowest_16, highest_16));
}

// The row's place in the page's order, (x, z, y), as one number.
std::uint64_t order_key(const page_row& r) {
  return static_cast<std::uint64_t>(r.x + 32768) << 32 |
         static_cast<std::uint64_t>(r.z + 32768) << 16 | static_cast<std::uint64_t>(r.y + 32768);
}

bool row_before(const page_row& a, const page_row& b) { return order_key(a) < order_key(b); }

// The coordinate that orders rows at `level`: x, then z, then y.
int digit(const page_row& r, int level) { return level == 0 ? r.x : level == 1 ? r.z : r.y; }

// Runs this short are sorted by comparison.
constexpr std::ptrdiff_t short_run = 32;

// Sorts the rows by (x, z, y), those of [first, last) sharing the coordinates
// before `level` already: a radix sort in place, a coordinate at a time, each
// over the values it takes there, as an American flag sort moves them. A map's
// blocks take a few thousand values on each axis at most, so each level is one
// pass over its rows, where sorting by comparison would take twenty; a level
// whose values lie far apart for its rows is sorted by comparison.
void sort_rows(page_row* first, page_row* last, int level) {
  const std::ptrdiff_t n = last - first;
  if (n <= short_run) {
    std::sort(first, last, row_before);
    return;
  }
  if (level == 3) return;
  int lo = digit(*first, level), hi = lo;
  for (const page_row* r = first; r != last; ++r) {
    lo = std::min(lo, digit(*r, level));
    hi = std::max(hi, digit(*r, level));
  }
  const auto values = static_cast<std::size_t>(hi - lo) + 1;
  if (values > static_cast<std::size_t>(n)) {
    std::sort(first, last, row_before);
    return;
  }
  // next[v]: where the next row of value lo + v goes; end[v]: where its rows end.
  std::vector<std::ptrdiff_t> next(values + 1, 0), end(values);
  for (const page_row* r = first; r != last; ++r) {
    ++next[static_cast<std::size_t>(digit(*r, level) - lo) + 1];
  }
  for (std::size_t v = 1; v <= values; ++v) next[v] += next[v - 1];
  for (std::size_t v = 0; v < values; ++v) end[v] = next[v + 1];
  for (std::size_t v = 0; v < values; ++v) {
    while (next[v] < end[v]) {
      page_row moving = first[next[v]];
      auto to = static_cast<std::size_t>(digit(moving, level) - lo);
      while (to != v) {
        std::swap(moving, first[next[to]++]);
        to = static_cast<std::size_t>(digit(moving, level) - lo);
      }
      first[next[v]++] = moving;
    }
  }
  std::ptrdiff_t start = 0;
  for (std::size_t v = 0; v < values; ++v) {
    if (end[v] > start) sort_rows(first + start, first + end[v], level + 1);
    start = end[v];
  }
}

}  // namespace

std::uint64_t page_exact_limit_from_environment() {
  const char* text = std::getenv("MAPPRUNE_PAGE_EXACT_LIMIT");
  if (text == nullptr) return page_exact_limit;
  const parse_result r = parse_decimal_int64(text);
  if (r.status != parse_status::ok || r.value < 0) return page_exact_limit;
  return std::min(static_cast<std::uint64_t>(r.value), page_exact_limit);
}

page_data::page_data(std::uint64_t exact_limit) : exact_limit_(exact_limit) { restart(); }

void page_data::restart() {
  blocks_ = 0;
  bytes_ = 0;
  exact_ = true;
  column_table_.clear();
  side_table_.clear();
  columns_.clear();
  side_cells_.clear();
  rows_.clear();
  // Address space alone: the pages of the rows are touched only as rows come,
  // and the rows never move while they are gathered, which would need room for
  // them twice over.
  rows_.reserve(static_cast<std::size_t>(exact_limit_));
}

void page_data::add(const block_coords& block, std::int64_t data_bytes, page_kind kind) {
  const auto bytes = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(data_bytes, 0, std::numeric_limits<std::uint32_t>::max()));
  if (blocks_ == 0) {
    least_ = greatest_ = block;
  } else {
    least_ = {std::min(least_.x, block.x), std::min(least_.y, block.y),
              std::min(least_.z, block.z)};
    greatest_ = {std::max(greatest_.x, block.x), std::max(greatest_.y, block.y),
                 std::max(greatest_.z, block.z)};
  }
  ++blocks_;
  bytes_ += bytes;
  if (exact_ &&
      (blocks_ > exact_limit_ || !fits_16(block.x) || !fits_16(block.y) || !fits_16(block.z))) {
    leave_exact();
  }
  const std::int16_t x = clamped_16(block.x), y = clamped_16(block.y), z = clamped_16(block.z);
  if (exact_) {
    rows_.push_back({bytes, x, z, y, kind});
  } else {
    add_to_columns(x, y, z, bytes, kind);
  }
}

void page_data::leave_exact() {
  exact_ = false;
  for (const page_row& r : rows_) add_to_columns(r.x, r.y, r.z, r.bytes, r.kind);
  std::vector<page_row>().swap(rows_);
}

void page_data::add_to_columns(std::int16_t x, std::int16_t y, std::int16_t z, std::uint32_t bytes,
                               page_kind kind) {
  page_column& c = column_table_.at(cell_key(x, z));
  if (c.count == 0) {
    c.x = x, c.z = z, c.ymin = y, c.ymax = y;
  } else {
    c.ymin = std::min(c.ymin, y);
    c.ymax = std::max(c.ymax, y);
  }
  ++c.count;
  c.bytes += bytes;
  if (kind == page_kind::built) ++c.built;
  if (kind == page_kind::unreadable) ++c.unreadable;
  page_side_cell& s = side_table_.at(cell_key(x, y));
  if (s.count == 0) s.x = x, s.y = y;
  ++s.count;
}

void page_data::finish() {
  if (!exact_) {
    columns_ = column_table_.take_sorted();
    side_cells_ = side_table_.take_sorted();
    return;
  }
  // A split map keyed by (x, z, y) may come in the page's order already.
  if (!std::is_sorted(rows_.begin(), rows_.end(), row_before)) {
    sort_rows(rows_.data(), rows_.data() + rows_.size(), 0);
  }
}
