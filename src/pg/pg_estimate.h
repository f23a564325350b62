// What VACUUM (FULL) makes of a map's table: the kept rows packed into pages in
// the order the table holds them, as the rewrite packs them, the data too long
// for a row moved out of line into the TOAST table, and both indexes built anew.
// Pure: fed one kept row at a time, it follows PostgreSQL's page layout, so the
// dry run can say how large the table will be and how much room the rewrite
// needs without writing a byte.
#ifndef MAPPRUNE_PG_ESTIMATE_H_
#define MAPPRUNE_PG_ESTIMATE_H_

#include <array>
#include <cstdint>

// The pages of one relation filled in order, a row at a time.
struct page_fill {
  std::int64_t pages = 0;
  std::int64_t free = 0;  // Bytes left on the last page.
};

class rewrite_estimate {
 public:
  // `block_size` is the server's page size; `coordinate_bytes` are the widths of
  // posx, posy and posz (2, 4 or 8), which stand in that order before `data`.
  // REQUIRES: block_size is a power of two from 1024 to 32768.
  rewrite_estimate(std::int64_t block_size, const std::array<int, 3>& coordinate_bytes);

  // One row that stays, in table order; `data_bytes` < 0 stands for NULL. The
  // data is taken to be incompressible, as block data, compressed by the world
  // server already, is.
  void add_row(std::int64_t data_bytes);

  std::int64_t heap_bytes() const { return heap_.pages * block_size_; }
  std::int64_t toast_bytes() const { return toast_.pages * block_size_; }
  // The primary key's index and the TOAST table's.
  std::int64_t index_bytes() const;
  // What pg_total_relation_size will say after the rewrite.
  std::int64_t total_bytes() const { return heap_bytes() + toast_bytes() + index_bytes(); }

  // The server's limits for this page size: a row longer than toast_threshold
  // has its data moved out of line in chunks of at most toast_chunk bytes.
  std::int64_t toast_threshold() const { return toast_threshold_; }
  std::int64_t toast_chunk() const { return toast_chunk_; }

 private:
  void add_tuple(page_fill& fill, std::int64_t tuple_bytes) const;

  std::int64_t block_size_;
  std::int64_t key_bytes_;        // Header and coordinates: where `data` begins.
  std::int64_t key_index_tuple_;  // One entry of the primary key's index.
  std::int64_t toast_threshold_, toast_chunk_;
  std::int64_t rows_ = 0, chunks_ = 0;
  page_fill heap_, toast_;
};

// Pages of a B-tree over `entries` entries of `tuple_bytes` each (line pointer
// included) as a sorted build fills them: leaves to 90 percent, the levels
// above to 70, and the metapage.
std::int64_t btree_pages(std::int64_t entries, std::int64_t tuple_bytes, std::int64_t block_size);

#endif  // MAPPRUNE_PG_ESTIMATE_H_
