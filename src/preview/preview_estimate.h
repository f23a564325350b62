// What a pruning run would do to the map's pages: the file after VACUUM, the
// rollback journal (or WAL) the run writes, and VACUUM's temporary copy. They
// follow SQLite's file format and its page balancing, so they are a model of the
// library rather than a count of blocks. Pure: fed with the rows' sizes and the
// page facts a survey read, it touches no file and no library.
#ifndef MAPPRUNE_PREVIEW_ESTIMATE_H_
#define MAPPRUNE_PREVIEW_ESTIMATE_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/block_geometry.h"

// One leaf page of the table `blocks` as it is now, in key order.
struct leaf_page {
  std::uint32_t cells = 0;       // Its rows.
  std::uint32_t cell_bytes = 0;  // Bytes its cells and their pointers take.
  bool first_child = false;      // The first of the leaves under one parent page.
};

// How the table `blocks` keys its rows, which decides how its cells are laid out.
enum class table_layout {
  rowid,                // A rowid of its own; `pos` is a column of the row.
  integer_key,          // `pos INTEGER PRIMARY KEY`: `pos` is the rowid, stored once.
  without_rowid,        // WITHOUT ROWID: a b-tree keyed by `pos` whose cells hold whole rows.
  split,                // A rowid of its own; the block's `x`, `y`, `z` are columns of the row.
  split_without_rowid,  // WITHOUT ROWID: a b-tree keyed by `x`, `z`, `y` whose cells hold whole
                        // rows.
};

// Whether the table's b-tree is keyed by the row itself (WITHOUT ROWID): its
// cells hold whole rows, on interior pages too, and no rowid orders them.
bool keyed_by_row(table_layout layout);

// Facts about the map file as a whole, read before the rows.
struct page_facts {
  std::int64_t file_bytes = 0;      // The file's size now.
  std::int64_t page_size = 4096;    // Bytes per page.
  std::int64_t usable_size = 4096;  // Bytes per page that b-trees may use.
  std::int64_t page_count = 0;
  std::int64_t free_pages = 0;  // On the free list now.
  table_layout layout = table_layout::rowid;
  // The run's deletions come in rowid order: its scan walks the table.
  bool deletions_in_rowid_order = true;
  bool wal = false;  // A WAL map: the run's journal is the -wal file.
  // Pages move at each commit (auto-vacuum), so the deletions may write any page.
  bool auto_vacuum = false;
  // The sector that the journal's headers are padded to.
  std::int64_t journal_sector = 512;
  // `blocks` can be carried (carry_shape_of): with enough removed, the run then
  // copies the kept rows aside, empties the table and writes them back
  // (choose_cut_path) instead of deleting row by row.
  bool carriable = false;
  // The page cache a run on this map gets, in pages (run_page_cache); 0 when
  // unknown.
  std::int64_t run_cache_pages = 0;
  // Pages of every b-tree that the run leaves alone (the schema, other tables).
  std::int64_t other_pages = 0;
  // The table `blocks`: its leaves in key order (empty when unknown), and its
  // interior and overflow pages.
  std::vector<leaf_page> table_leaves;
  std::int64_t table_interior_pages = 0;
  std::int64_t table_overflow_pages = 0;
  // Per index of `blocks` (its entries now and their payload bytes now), so the
  // size of an entry after the run can be taken from the current mean.
  struct index_facts {
    std::int64_t entries = 0;
    std::int64_t payload_bytes = 0;
    std::int64_t pages = 0;
    // A split table's key (x, y, z in some order): each entry is the row's
    // coordinates and its rowid, so the kept rows give its entries exactly.
    bool block_key = false;
  };
  std::vector<index_facts> indexes;
};

// A table row's cell on a leaf: the bytes it takes there, its cell pointer
// included, and the overflow pages the rest of its payload needs.
struct table_cell {
  std::int64_t bytes = 0;
  std::int64_t overflow_pages = 0;
};
table_cell cell_of_row(std::int64_t payload_bytes, int rowid_bytes, std::int64_t usable_size);
// The same for a row of a WITHOUT ROWID table, whose b-tree keeps less of a
// payload on the page before it overflows.
table_cell cell_of_keyed_row(std::int64_t payload_bytes, std::int64_t usable_size);

// Lays table cells out the way VACUUM's copy does: rows arrive in rowid order and
// each goes onto the last leaf while it fits, else onto a new one.
class leaf_packer {
 public:
  explicit leaf_packer(std::int64_t usable_size) : usable_(usable_size) {}
  // Places one row of `payload_bytes` whose rowid has `rowid_bytes` as a varint.
  void add(std::int64_t payload_bytes, int rowid_bytes);
  // Places one cell as it is.
  void add(const table_cell& cell);
  // The mean bytes of the cells placed, their pointers included.
  std::int64_t mean_cell_bytes() const;
  std::int64_t leaf_pages() const { return leaves_; }
  std::int64_t overflow_pages() const { return overflow_; }

 private:
  std::int64_t usable_;
  std::int64_t leaves_ = 0;
  std::int64_t used_ = 0;  // Bytes taken on the last leaf, header included.
  std::int64_t overflow_ = 0;
  std::int64_t cells_ = 0, cell_bytes_ = 0;
};

// Bytes of the varint that stores `v` in the file format (1 to 9).
int varint_bytes(std::uint64_t v);

// Payload bytes of a `blocks` row (pos, data): the record header, the integer
// `pos` in its smallest serial type and a blob of data_bytes (NULL when < 0).
std::int64_t row_payload_bytes(std::int64_t pos, std::int64_t data_bytes);

// Payload bytes of a split map's row (x, y, z, data): the record header, each
// coordinate in its smallest serial type and a blob of data_bytes (NULL when < 0).
std::int64_t split_row_payload_bytes(const block_coords& block, std::int64_t data_bytes);

// Payload bytes of an entry of a split table's key index: the record header and
// the coordinates and the rowid, each integer in its smallest serial type.
std::int64_t split_key_entry_bytes(const block_coords& block, std::int64_t rowid);

// Interior pages a b-tree needs above `leaves` leaves, with `cell_bytes` per
// divider (its cell pointer included).
std::int64_t interior_pages(std::int64_t leaves, std::int64_t usable_size, std::int64_t cell_bytes);

// The interior pages above a rowid table's leaves as VACUUM's copy builds them.
// Each new leaf sends the last rowid of the leaf before up as a divider, which
// goes at the end of the level above; an interior page that overflows is
// balanced with its two left siblings as SQLite spreads cells, packed from the
// left, then evened out to the right. That leaves those pages about seven eighths
// full, not packed. Only the last three pages of a level are ever balanced
// again, so only they are kept.
class interior_builder {
 public:
  explicit interior_builder(std::int64_t usable_size) : usable_(usable_size) {}
  // Appends a divider of `cell_bytes` (its cell pointer included) above the leaves.
  void add(std::int64_t cell_bytes) { add_to(0, cell_bytes); }
  std::int64_t pages() const;

 private:
  struct level {
    std::vector<std::vector<std::int64_t>> pages;  // The last pages' cells.
    std::vector<std::int64_t> dividers;            // Between those pages, in the level above.
    std::int64_t last_bytes = 0;                   // The last page's cells.
    std::int64_t earlier_pages = 0;                // Pages before them, left as they are.
  };
  void add_to(std::size_t at, std::int64_t cell_bytes);
  void balance(std::size_t at);

  std::int64_t usable_;
  std::vector<level> levels_;
};

// Lays out an index the way VACUUM's copy builds it: entries arrive in key order
// and fill the last leaf; the first that does not fit goes up to the parent as
// the divider, and the next one starts a new leaf (SQLite's bulk load). How the
// entries' sizes mix barely moves the count, so any order will do.
class index_packer {
 public:
  explicit index_packer(std::int64_t usable_size) : usable_(usable_size) {}
  // Places one entry of `payload_bytes`, which an index entry of a map never
  // has so many of that it overflows.
  void add(std::int64_t payload_bytes);
  std::int64_t leaf_pages() const { return leaves_; }
  // The interior pages above the leaves.
  std::int64_t interior_pages() const;

 private:
  std::int64_t usable_;
  std::int64_t leaves_ = 0;
  std::int64_t used_ = 0;   // Bytes taken on the last leaf, header included.
  bool leaf_full_ = false;  // The last entry went up: the next starts a leaf.
  std::int64_t dividers_ = 0, divider_bytes_ = 0;
};

// Each row's cell on a leaf of `blocks`, fed one row at a time in the order the
// survey reads them (the table's rowid order), with whether the run removes it:
// what the page estimates need of the rows.
class row_cells {
 public:
  row_cells(std::int64_t usable_size, table_layout layout);

  // Adds one row of a map keyed by packed positions; data_bytes < 0 stands for
  // NULL data.
  void add(std::int64_t pos, std::int64_t data_bytes, bool removed);
  // Adds one row of a split map whose rowid is not known: its ordinal stands in.
  void add(const block_coords& block, std::int64_t data_bytes, bool removed);
  // Adds one row of a split map with a rowid of its own.
  void add(const block_coords& block, std::int64_t rowid, std::int64_t data_bytes, bool removed);
  // Room for `rows` rows up front, so the lists are never copied to grow.
  void reserve(std::size_t rows);

  std::int64_t kept() const { return kept_; }
  std::uint64_t rows() const { return removed_rows_.size(); }
  // The kept rows' cells as VACUUM's copy lays them out.
  const leaf_packer& kept_leaves() const { return packer_; }
  // A split table's key index as VACUUM's copy lays out the kept rows' entries.
  const index_packer& kept_key_entries() const { return key_index_; }
  // The interior pages above the kept rows' leaves, as VACUUM's copy of a split
  // table builds them.
  const interior_builder& kept_interior() const { return interior_; }
  // Whether the run removes each row, the decision made once as it was added.
  const std::vector<bool>& removed_rows() const { return removed_rows_; }
  // Each row's bytes on its leaf now (cell_of_row), 2 bytes a block.
  const std::vector<std::uint16_t>& cell_bytes() const { return cells_; }
  // The overflow pages that the removed rows free.
  std::int64_t removed_overflow_pages() const { return removed_overflow_; }
  table_layout layout() const { return layout_; }
  // The longest rowid varint of a kept row: the dividers above the leaves hold them.
  int kept_rowid_bytes() const { return kept_rowid_bytes_; }

 private:
  std::int64_t usable_;
  table_layout layout_;
  std::uint64_t rows_ = 0;
  std::int64_t kept_ = 0;
  int kept_rowid_bytes_ = 1;
  std::int64_t removed_overflow_ = 0;
  leaf_packer packer_;
  index_packer key_index_;
  interior_builder interior_;
  int last_kept_rowid_bytes_ = 0;
  std::vector<std::uint16_t> cells_;
  std::vector<bool> removed_rows_;

  void place(const table_cell& cell, int rowid_bytes, bool removed);
};

// What deleting the removed rows one by one in rowid order does to the table's
// leaves, replayed with SQLite's rule: a leaf left less than a third full is
// balanced with up to two siblings under its parent, their cells packed from the
// left and then evened out to the right; the first pages needed are rewritten, the
// others freed. A parent left less than a third full is balanced likewise with its
// neighbours. A page is journaled when it is first written, never when it is only
// freed.
struct deletion_replay {
  bool ok = false;  // False when the leaves do not hold exactly the rows given.
  std::int64_t leaves_written = 0;
  std::int64_t leaves_freed = 0;
  std::int64_t leaves_left = 0;
};

// `leaves` as they are now, with each row's bytes (rows in rowid order), and
// which rows the run removes. A leaf's rows whose bytes do not add up to its own
// count are evened out to it first, since a row's bytes here are worked out with a
// stand-in rowid.
deletion_replay replay_deletions(const std::vector<leaf_page>& leaves,
                                 const std::vector<std::uint16_t>& cell_bytes,
                                 const std::vector<bool>& removed, std::int64_t usable_size);

// Sizes on disk, all in bytes.
struct size_estimates {
  std::int64_t file_bytes_after = 0;  // The file once the run has compacted it.
  std::int64_t journal_bytes = 0;     // The most the journal (or -wal) reaches.
  std::int64_t temp_bytes = 0;        // VACUUM's temporary copy on disk; 0 in memory.
};

// The file after the run, its journal and VACUUM's temporary copy, from the rows'
// cells and the facts of the file now, for the way the run will cut
// (choose_cut_path): row by row, or by carrying the kept rows over, whose copy
// aside is a temporary table too.
size_estimates estimate_sizes(const row_cells& rows, const page_facts& facts);

#endif  // MAPPRUNE_PREVIEW_ESTIMATE_H_
