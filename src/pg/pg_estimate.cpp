#include "pg/pg_estimate.h"

namespace {

// The layout rules of PostgreSQL's pages (bufpage.h, htup_details.h, heaptoast.h,
// nbtree.h); the figures are the server's own for every page size.
constexpr std::int64_t max_align = 8;
constexpr std::int64_t page_header = 24;
constexpr std::int64_t line_pointer = 4;
constexpr std::int64_t tuple_header = 24;  // 23 bytes, aligned; the null bitmap of a
                                           // NULL data still fits in the 24th.
constexpr std::int64_t index_tuple_header = 8;
constexpr std::int64_t btree_special = 16;
constexpr std::int64_t toast_pointer = 18;  // A one-byte header and the pointer.
constexpr std::int64_t short_varlena_max = 126;
constexpr std::int64_t varlena_header = 4;
constexpr std::int64_t toast_tuples_per_page = 4;

std::int64_t align_up(std::int64_t v, std::int64_t to) { return (v + to - 1) / to * to; }
std::int64_t align_down(std::int64_t v, std::int64_t to) { return v / to * to; }

std::int64_t divide_up(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

}  // namespace

rewrite_estimate::rewrite_estimate(std::int64_t block_size,
                                   const std::array<int, 3>& coordinate_bytes)
    : block_size_(block_size) {
  std::int64_t row = tuple_header;
  std::int64_t index = index_tuple_header;
  for (const int w : coordinate_bytes) {
    row = align_up(row, w) + w;
    index = align_up(index, w) + w;
  }
  key_bytes_ = row;
  key_index_tuple_ = align_up(index, max_align) + line_pointer;
  toast_threshold_ = align_down(
      (block_size - align_up(page_header + toast_tuples_per_page * line_pointer, max_align)) /
          toast_tuples_per_page,
      max_align);
  // A chunk's row holds its value's id (an oid) and its number besides the data.
  toast_chunk_ = toast_threshold_ - tuple_header - 4 - 4 - varlena_header;
}

void rewrite_estimate::add_tuple(page_fill& fill, std::int64_t tuple_bytes) const {
  // The rewrite starts a new page when the next row does not fit on the last one
  // (fillfactor 100, the default, leaves nothing free).
  const std::int64_t need = align_up(tuple_bytes, max_align) + line_pointer;
  if (fill.pages == 0 || need > fill.free) {
    ++fill.pages;
    fill.free = block_size_ - page_header;
  }
  fill.free -= need;
}

void rewrite_estimate::add_row(std::int64_t data_bytes) {
  ++rows_;
  std::int64_t tuple = key_bytes_;
  if (data_bytes >= 0 && data_bytes <= short_varlena_max) {
    tuple += 1 + data_bytes;  // A short value has a one-byte header and no alignment.
  } else if (data_bytes > short_varlena_max) {
    tuple = align_up(tuple, 4) + varlena_header + data_bytes;
    if (tuple > toast_threshold_) {
      // Out of line: the row keeps a pointer, the TOAST table the chunks, whose
      // data column is stored plain, with a four-byte header.
      tuple = key_bytes_ + toast_pointer;
      const std::int64_t chunk_row = tuple_header + 4 + 4 + varlena_header;
      for (std::int64_t left = data_bytes; left > 0; left -= toast_chunk_) {
        add_tuple(toast_, chunk_row + (left < toast_chunk_ ? left : toast_chunk_));
        ++chunks_;
      }
    }
  }
  add_tuple(heap_, tuple);
}

std::int64_t rewrite_estimate::index_bytes() const {
  // The TOAST index holds (value id, chunk number): two four-byte columns.
  const std::int64_t toast_index_tuple = align_up(index_tuple_header + 8, max_align) + line_pointer;
  return (btree_pages(rows_, key_index_tuple_, block_size_) +
          btree_pages(chunks_, toast_index_tuple, block_size_)) *
         block_size_;
}

std::int64_t btree_pages(std::int64_t entries, std::int64_t tuple_bytes, std::int64_t block_size) {
  const std::int64_t usable = block_size - page_header - btree_special;
  // A page is closed once less than (100 - fillfactor) percent of it is free.
  const std::int64_t per_leaf = (usable - block_size * 10 / 100) / tuple_bytes + 1;
  const std::int64_t per_inner = (usable - block_size * 30 / 100) / tuple_bytes + 1;
  std::int64_t pages = 1;  // The metapage.
  if (entries == 0) return pages;
  std::int64_t level = divide_up(entries, per_leaf);
  pages += level;
  while (level > 1) {
    level = divide_up(level, per_inner);
    pages += level;
  }
  return pages;
}
