#include "preview/preview_estimate.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "map/cut_plan.h"
#include "map/memory_budget.h"

namespace {

// The page header of a b-tree leaf, and of an interior page (it adds the right
// child's page number).
constexpr std::int64_t leaf_header = 8;
constexpr std::int64_t interior_header = 12;
constexpr std::int64_t cell_pointer = 2;

// A rollback journal record: page number, page, checksum.
constexpr std::int64_t journal_record_extra = 8;
// A WAL frame header, and the WAL's own header.
constexpr std::int64_t wal_frame_extra = 24;
constexpr std::int64_t wal_header = 32;

// The share of the leaves the replay writes that is added for what it leaves
// out: the dividers' keys are taken from ordinals, and the pages above the
// parents are taken as one root.
constexpr std::int64_t replay_allowance_percent = 2;

std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// REQUIRES: b > 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b < 0) --q;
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
// The bytes a rollback journal of `records` pages spends on headers when the
// transaction runs with a cache of `cache_pages` (0: unknown, taken to be the
// smallest a run gets, cache_budget_bytes, at two pages' bytes a page). A header
// takes one sector, and the records after it start on a sector boundary. The
// journal gets a new header each time the cache must spill a page journaled since
// the last sync. That comes when about nine tenths of the cache is dirty or,
// once the slot pool that VACUUM's two caches share runs low, when half of what
// the cache holds is, and either cache may hold only half the pool: each round
// writes at least a quarter of the cache's pages as new records.
std::int64_t journal_header_bytes(std::int64_t records, std::int64_t cache_pages,
                                  std::int64_t page_size, std::int64_t sector) {
  if (cache_pages <= 0) cache_pages = cache_budget_bytes(0, 0) / (2 * page_size);
  const std::int64_t per_round = std::max<std::int64_t>(1, cache_pages / 4);
  return (1 + records / per_round) * 2 * sector;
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

std::int64_t split_row_payload_bytes(const block_coords& b, std::int64_t data_bytes) {
  const std::int64_t data_type = data_bytes < 0 ? 0 : 12 + 2 * data_bytes;
  const std::int64_t header = 1 + 3 + varint_bytes(static_cast<std::uint64_t>(data_type));
  return header + integer_bytes(b.x) + integer_bytes(b.y) + integer_bytes(b.z) +
         std::max<std::int64_t>(data_bytes, 0);
}

std::int64_t split_key_entry_bytes(const block_coords& b, std::int64_t rowid) {
  // The header's size and four integer serial types, a byte each.
  return 1 + 4 + integer_bytes(b.x) + integer_bytes(b.y) + integer_bytes(b.z) +
         integer_bytes(rowid);
}

bool keyed_by_row(table_layout layout) {
  return layout == table_layout::without_rowid || layout == table_layout::split_without_rowid;
}

namespace {

// SQLite's rule for how much of a payload stays on the page: all of it up to
// max_local, else a part chosen to fill the overflow pages well, and at least
// min_local. The cell adds the payload's size, the rowid if any, the link to the
// first overflow page and the cell's pointer.
table_cell cell_with_local(std::int64_t payload_bytes, int rowid_bytes, std::int64_t max_local,
                           std::int64_t usable_size) {
  const std::int64_t min_local = (usable_size - 12) * 32 / 255 - 23;
  const std::int64_t per_overflow = usable_size - 4;
  table_cell cell;
  std::int64_t local = payload_bytes;
  std::int64_t link = 0;
  if (payload_bytes > max_local) {
    const std::int64_t surplus = min_local + (payload_bytes - min_local) % per_overflow;
    local = surplus <= max_local ? surplus : min_local;
    cell.overflow_pages = ceil_div(payload_bytes - local, per_overflow);
    link = 4;
  }
  cell.bytes = std::max<std::int64_t>(4, varint_bytes(static_cast<std::uint64_t>(payload_bytes)) +
                                             rowid_bytes + local + link) +
               cell_pointer;
  return cell;
}

}  // namespace

table_cell cell_of_row(std::int64_t payload_bytes, int rowid_bytes, std::int64_t usable_size) {
  return cell_with_local(payload_bytes, rowid_bytes, usable_size - 35, usable_size);
}

table_cell cell_of_keyed_row(std::int64_t payload_bytes, std::int64_t usable_size) {
  return cell_with_local(payload_bytes, 0, (usable_size - 12) * 64 / 255 - 23, usable_size);
}

void leaf_packer::add(std::int64_t payload_bytes, int rowid_bytes) {
  add(cell_of_row(payload_bytes, rowid_bytes, usable_));
}

void leaf_packer::add(const table_cell& cell) {
  overflow_ += cell.overflow_pages;
  ++cells_;
  cell_bytes_ += cell.bytes;
  if (leaves_ == 0 || used_ + cell.bytes > usable_) {
    ++leaves_;
    used_ = leaf_header;
  }
  used_ += cell.bytes;
}

std::int64_t leaf_packer::mean_cell_bytes() const {
  return cells_ > 0 ? ceil_div(cell_bytes_, cells_) : 0;
}

std::int64_t interior_pages(std::int64_t leaves, std::int64_t usable_size,
                            std::int64_t cell_bytes) {
  // An interior page with c dividers has c + 1 children.
  const std::int64_t fanout =
      std::max<std::int64_t>(2, (usable_size - interior_header) / cell_bytes + 1);
  std::int64_t pages = 0;
  for (std::int64_t level = leaves; level > 1;) {
    level = ceil_div(level, fanout);
    pages += level;
  }
  return pages;
}

void index_packer::add(std::int64_t payload_bytes) {
  const std::int64_t cell =
      varint_bytes(static_cast<std::uint64_t>(payload_bytes)) + payload_bytes + cell_pointer;
  if (leaves_ == 0 || leaf_full_) {
    ++leaves_;
    used_ = leaf_header;
    leaf_full_ = false;
  } else if (used_ + cell > usable_) {
    // The entry becomes the divider in the parent, after the full leaf.
    ++dividers_;
    divider_bytes_ += cell;
    leaf_full_ = true;
    return;
  }
  used_ += cell;
}

std::int64_t index_packer::interior_pages() const {
  if (dividers_ == 0) return 0;
  // A divider on an interior page: the child's page number and the entry.
  return ::interior_pages(leaves_, usable_, 4 + ceil_div(divider_bytes_, dividers_));
}
row_cells::row_cells(std::int64_t usable_size, table_layout layout)
    : usable_(usable_size),
      layout_(layout),
      packer_(usable_size),
      key_index_(usable_size),
      interior_(usable_size) {}

void row_cells::reserve(std::size_t rows) {
  cells_.reserve(rows);
  removed_rows_.reserve(rows);
}

void row_cells::add(std::int64_t pos, std::int64_t data_bytes, bool removed) {
  if (layout_ == table_layout::split || layout_ == table_layout::split_without_rowid) {
    // A split table's row given as a position: the block it decodes to.
    add(decode_pos(pos), data_bytes, removed);
    return;
  }
  ++rows_;
  int rowid_bytes = 0;
  table_cell cell;
  switch (layout_) {
    case table_layout::rowid:
      // The survey reads the rows in rowid order, and the ordinal stands in for
      // a rowid of about its size.
      rowid_bytes = varint_bytes(rows_);
      cell = cell_of_row(row_payload_bytes(pos, data_bytes), rowid_bytes, usable_);
      break;
    case table_layout::integer_key:
      // The row stores NULL for `pos`, which takes a header byte like 0 does;
      // the key is the rowid, a negative one taking nine bytes.
      rowid_bytes = varint_bytes(static_cast<std::uint64_t>(pos));
      cell = cell_of_row(row_payload_bytes(0, data_bytes), rowid_bytes, usable_);
      break;
    case table_layout::without_rowid:
      cell = cell_of_keyed_row(row_payload_bytes(pos, data_bytes), usable_);
      break;
    case table_layout::split:
    case table_layout::split_without_rowid:
      break;  // Taken above.
  }
  place(cell, rowid_bytes, removed);
}

void row_cells::add(const block_coords& block, std::int64_t data_bytes, bool removed) {
  // As for a table with a rowid of its own, the ordinal stands in for the rowid.
  add(block, static_cast<std::int64_t>(std::min<std::uint64_t>(rows_ + 1, INT64_MAX)), data_bytes,
      removed);
}

void row_cells::add(const block_coords& block, std::int64_t rowid, std::int64_t data_bytes,
                    bool removed) {
  ++rows_;
  const std::int64_t payload = split_row_payload_bytes(block, data_bytes);
  if (layout_ == table_layout::split_without_rowid) {
    place(cell_of_keyed_row(payload, usable_), 0, removed);
    return;
  }
  // A negative rowid takes nine bytes as a varint.
  const int rowid_bytes = varint_bytes(static_cast<std::uint64_t>(rowid));
  place(cell_of_row(payload, rowid_bytes, usable_), rowid_bytes, removed);
  if (!removed) key_index_.add(split_key_entry_bytes(block, rowid));
}

void row_cells::place(const table_cell& cell, int rowid_bytes, bool removed) {
  cells_.push_back(static_cast<std::uint16_t>(
      std::min<std::int64_t>(cell.bytes, std::numeric_limits<std::uint16_t>::max())));
  removed_rows_.push_back(removed);
  if (removed) {
    removed_overflow_ += cell.overflow_pages;
    return;
  }
  ++kept_;
  kept_rowid_bytes_ = std::max(kept_rowid_bytes_, rowid_bytes);
  // VACUUM copies the rows in key order (rowid order, keeping the rowids), and
  // fills each leaf before it starts the next.
  const std::int64_t leaves_before = packer_.leaf_pages();
  packer_.add(cell);
  if (layout_ == table_layout::split && leaves_before > 0 && packer_.leaf_pages() > leaves_before) {
    // The leaf before is closed: its last rowid, the previous kept row's, goes up.
    interior_.add(4 + last_kept_rowid_bytes_ + cell_pointer);
  }
  last_kept_rowid_bytes_ = rowid_bytes;
}

namespace {

// The journal and temporary space of a run that carries the kept rows over (see
// cut_plan.h), with `e` holding the file after it. The run builds the compacted
// map aside and copies it over the map, as VACUUM copies its own copy back: each
// page of the copy that overwrites a page of the map is journaled once, and the
// rest of the file is cut off after the commit. The copy's table comes out as
// VACUUM's, appended in rowid order; its indexes are filled in the rows' rowid
// order rather than their own, and entries inserted at random leave pages about
// two thirds full, so the copy may take up to half its index pages more. Where
// it is built, and the map's cache meanwhile, follow plan_carry as the run
// decides it, from the kept share of the pages in use.
size_estimates estimate_carry(size_estimates e, const page_facts& facts, std::int64_t table_pages,
                              std::int64_t pages, std::int64_t kept, std::uint64_t rows_now) {
  const std::int64_t index_pages = pages - facts.other_pages - table_pages;
  const std::int64_t copy_pages = pages + ceil_div(index_pages, 2);
  const std::int64_t in_use_now = facts.page_count - facts.free_pages;
  const auto kept_pages = static_cast<std::int64_t>(
      static_cast<double>(in_use_now) * static_cast<double>(kept) / static_cast<double>(rows_now));
  const std::int64_t cache = std::max<std::int64_t>(0, facts.run_cache_pages);
  const carry_plan plan = plan_carry(cache, kept_pages, facts.page_size);
  e.temp_bytes = cache > 0 && plan.copy_in_memory ? 0 : copy_pages * facts.page_size;

  const std::int64_t journaled = std::min(copy_pages, facts.page_count);
  e.journal_bytes = journaled * (facts.page_size + journal_record_extra) +
                    journal_header_bytes(journaled, plan.map_cache_pages, facts.page_size,
                                         facts.journal_sector);
  return e;
}

}  // namespace

size_estimates estimate_sizes(const row_cells& rows, const page_facts& facts) {
  const std::int64_t usable = facts.usable_size;
  const leaf_packer& leaves = rows.kept_leaves();
  const std::int64_t kept = rows.kept();

  // The table: its packed leaves (a root leaf at least), the interior pages above
  // them, each divider a child page number and a rowid, and the overflow pages.
  // Without a rowid, each divider is a whole row, taken here at the rows' mean.
  const std::int64_t divider =
      keyed_by_row(rows.layout())
          ? std::max<std::int64_t>(leaves.mean_cell_bytes(), 4 + cell_pointer)
          : rows.kept_rowid_bytes() + cell_pointer;
  const std::int64_t table_leaves = std::max<std::int64_t>(1, leaves.leaf_pages());
  const std::int64_t table_interior = rows.layout() == table_layout::split
                                          ? rows.kept_interior().pages()
                                          : interior_pages(table_leaves, usable, 4 + divider);
  const std::int64_t table_pages = table_leaves + table_interior + leaves.overflow_pages();
  std::int64_t pages = facts.other_pages + table_pages;
  // Each index: one entry per kept row, of the mean size its entries have now;
  // VACUUM fills index pages in key order, so they come out packed too.
  std::int64_t index_pages_now = 0;
  for (const page_facts::index_facts& index : facts.indexes) {
    index_pages_now += index.pages;
    if (index.block_key && rows.layout() == table_layout::split) {
      // The kept rows' own entries, laid out as VACUUM builds the index.
      const index_packer& key = rows.kept_key_entries();
      pages += std::max<std::int64_t>(1, key.leaf_pages()) + key.interior_pages();
      continue;
    }
    const std::int64_t entry =
        index.entries > 0 ? std::max<std::int64_t>(1, ceil_div(index.payload_bytes, index.entries))
                          : 8;
    const std::int64_t cell =
        varint_bytes(static_cast<std::uint64_t>(entry)) + entry + cell_pointer;
    const std::int64_t index_leaves = std::max<std::int64_t>(
        1, ceil_div(kept, std::max<std::int64_t>(1, (usable - leaf_header) / cell)));
    pages += index_leaves + interior_pages(index_leaves, usable, 4 + cell);
  }

  size_estimates e;
  e.file_bytes_after = pages * facts.page_size;
  if (facts.wal) {
    // The deletions append each page they change, VACUUM each page of the new
    // file; a checkpoint in between may let the second reuse the first's space.
    e.journal_bytes = (facts.page_count + pages) * (facts.page_size + wal_frame_extra) + wal_header;
    e.temp_bytes = e.file_bytes_after;
    return e;
  }

  const std::uint64_t rows_now = rows.rows();
  if (choose_cut_path(facts.carriable, rows_now - static_cast<std::uint64_t>(kept), rows_now) ==
      cut_path::carry) {
    return estimate_carry(e, facts, table_pages, pages, kept, rows_now);
  }

  // The deletions, replayed on the table's leaves; without the leaves, or on a map
  // whose commits move pages (auto-vacuum), any page may be written.
  deletion_replay replay;
  // The replay follows a rowid table's leaves in the order its scan walks them.
  if (!facts.table_leaves.empty() && !facts.auto_vacuum && facts.deletions_in_rowid_order &&
      !keyed_by_row(rows.layout())) {
    replay = replay_deletions(facts.table_leaves, rows.cell_bytes(), rows.removed_rows(), usable);
  }
  std::int64_t deletion_pages = facts.page_count;
  // Pages in use once the deletions are committed: at most all but the free ones
  // and those the deletions free.
  std::int64_t in_use_after = facts.page_count - facts.free_pages;
  if (replay.ok) {
    // Freed pages go onto the free list, whose trunk pages are written: one for
    // each trunk's worth, and the list's current first trunk.
    const std::int64_t freed = replay.leaves_freed + rows.removed_overflow_pages() +
                               facts.table_interior_pages + index_pages_now;
    const std::int64_t trunks = ceil_div(freed, usable / 4 - 8) + 1;
    // Besides the leaves the replay writes: the header page, and every page that
    // the replay does not follow page by page (interior pages, the index, whose
    // entries leave it in key order, at random) counted as written.
    const std::int64_t allowance = ceil_div(replay.leaves_written * replay_allowance_percent, 100);
    deletion_pages =
        std::min(facts.page_count, 1 + replay.leaves_written + allowance +
                                       facts.table_interior_pages + index_pages_now + trunks);
    in_use_after -= replay.leaves_freed + rows.removed_overflow_pages();
  }

  // VACUUM builds the new file in full, then copies it back over the map,
  // journaling each page it overwrites; the copy is built in memory when it fits
  // the run's cache (plan_vacuum), else in the temporary directory.
  const vacuum_plan vacuum =
      plan_vacuum(std::max<std::int64_t>(0, facts.run_cache_pages), in_use_after);
  const bool copy_in_memory = facts.run_cache_pages > 0 && vacuum.copy_in_memory;
  e.temp_bytes = copy_in_memory ? 0 : e.file_bytes_after;

  // The deletions' journal and the copy-back's exist one after the other.
  const std::int64_t record = facts.page_size + journal_record_extra;
  e.journal_bytes = std::max(
      deletion_pages * record + journal_header_bytes(deletion_pages, facts.run_cache_pages,
                                                     facts.page_size, facts.journal_sector),
      pages * record + journal_header_bytes(pages, vacuum.map_cache_pages, facts.page_size,
                                            facts.journal_sector));
  return e;
}
namespace {

// The cells of up to three sibling pages, gathered for a balance, and how they
// lay on the old pages.
struct gathered {
  std::vector<std::int64_t> bytes;      // Each cell's bytes, its pointer included.
  std::vector<std::int64_t> old_bytes;  // Each old page's bytes.
  // Per old page, the index just past its cells; above the leaf level, that of
  // the divider cell that follows it.
  std::vector<std::size_t> old_end;
};

// How SQLite's balance spreads gathered cells over new pages of `space` bytes:
// each page in turn is filled from the left, then, from the right end back, the
// last cells of each left page move right while that leaves the right page no
// fuller than the left. On a table's leaf level no divider cell lies between two
// pages (leaf_data); above it, the cell at each page's end goes up to the parent.
// Sets `end` and `bytes` to each new page's end index and bytes; false when the
// cells cannot be spread so (a cell larger than a page).
bool spread_cells(const gathered& g, std::int64_t space, bool leaf_data,
                  std::vector<std::size_t>& end, std::vector<std::int64_t>& bytes) {
  const std::size_t n = g.bytes.size();
  // A balance never needs more than two pages beyond the old ones; the slot past
  // the last page takes what the filling hands on.
  std::size_t k = g.old_end.size();
  end.assign(k + 3, n);
  bytes.assign(k + 3, 0);
  std::copy(g.old_end.begin(), g.old_end.end(), end.begin());
  std::copy(g.old_bytes.begin(), g.old_bytes.end(), bytes.begin());
  // What moves to the next page when end[i] moves: the cell itself on the leaf
  // level, else the cell that becomes the new divider.
  const auto handed_on = [&](std::size_t moved, std::size_t next) {
    return leaf_data ? g.bytes[moved] : next < n ? g.bytes[next] : 0;
  };
  for (std::size_t i = 0; i < k; ++i) {
    while (bytes[i] > space) {
      if (i + 1 >= k) {
        k = i + 2;
        if (k + 1 > end.size()) return false;
        bytes[k - 1] = 0;
        end[k - 1] = n;
      }
      if (end[i] == 0) return false;
      bytes[i] -= g.bytes[end[i] - 1];
      bytes[i + 1] += handed_on(end[i] - 1, end[i]);
      --end[i];
    }
    while (end[i] < n) {
      const std::size_t next = end[i];
      if (bytes[i] + g.bytes[next] > space) break;
      bytes[i] += g.bytes[next];
      ++end[i];
      bytes[i + 1] -= handed_on(next, end[i]);
    }
    if (end[i] >= n) {
      k = i + 1;
    } else if (end[i] <= (i > 0 ? end[i - 1] : 0)) {
      return false;
    }
  }
  end.resize(k);
  bytes.resize(k);
  for (std::size_t i = k - 1; i > 0; --i) {
    std::int64_t right = bytes[i], left = bytes[i - 1];
    for (std::size_t r = end[i - 1]; r-- > 0;) {
      const std::size_t d = leaf_data ? r : r + 1;  // The cell that joins the right page.
      if (d >= n) return false;
      // The left page would lose cell r; its pointer is not counted when the
      // right page is the last one.
      const std::int64_t lost = g.bytes[r] - (i == k - 1 ? cell_pointer : 0);
      if (right != 0 && right + g.bytes[d] > left - lost) break;
      right += g.bytes[d];
      left -= g.bytes[r];
      end[i - 1] = r;
    }
    bytes[i] = right;
    bytes[i - 1] = left;
    if (end[i - 1] <= (i > 1 ? end[i - 2] : 0)) return false;
  }
  return true;
}

// The siblings SQLite balances a child with: the child and one page on each side
// when its parent has three or more children, shifted inwards at either end, else
// all of them. Returns the first and how many.
std::pair<std::size_t, std::size_t> siblings_of(std::size_t child, std::size_t children) {
  if (children < 3) return {0, children};
  if (child == 0) return {0, 3};
  if (child == children - 1) return {children - 3, 3};
  return {child - 1, 3};
}

// A leaf during the replay: rows [begin, end) in rowid order, of which those
// already deleted no longer count.
struct replay_leaf {
  std::size_t begin = 0, end = 0;
  std::int64_t bytes = 0;  // Its cells and their pointers.
  bool written = false;    // Journaled already.
};

// A parent page's divider for a child: child page number, key (the child's last
// rowid, for which its ordinal stands in) and pointer.
std::int64_t divider_bytes(const replay_leaf& leaf) {
  return 4 + varint_bytes(leaf.end) + cell_pointer;
}

struct replay_parent {
  std::vector<replay_leaf> leaves;
  std::int64_t all_dividers = 0;  // Of every child, the last one's included.

  // The last child hangs from the page header, not from a cell.
  std::int64_t bytes() const { return all_dividers - divider_bytes(leaves.back()); }
};

// SQLite balances a page after a deletion when more than two thirds of it is free.
bool underfull(std::int64_t free_bytes, std::int64_t usable_size) {
  return free_bytes * 3 > usable_size * 2;
}

class deletion_replayer {
 public:
  deletion_replayer(const std::vector<bool>& removed, std::int64_t usable_size)
      : removed_(removed), usable_(usable_size) {}

  bool run(const std::vector<leaf_page>& leaves, const std::vector<std::uint16_t>& cell_bytes,
           deletion_replay& out);

 private:
  bool live(std::size_t row) const { return row >= next_ || !removed_[row]; }
  bool balance_leaf(std::size_t& p, std::size_t& x, deletion_replay& out);
  bool balance_parent(std::size_t& p, std::size_t& x);

  const std::vector<bool>& removed_;
  std::int64_t usable_;
  std::vector<std::int64_t> cells_;
  std::vector<replay_parent> parents_;
  std::size_t next_ = 0;  // The row the deletions have reached: rows before it are gone.
  // A table whose root is a leaf: it is never balanced when rows leave it.
  bool root_leaf_ = false;
};

bool deletion_replayer::run(const std::vector<leaf_page>& leaves,
                            const std::vector<std::uint16_t>& cell_bytes, deletion_replay& out) {
  const std::size_t rows = cell_bytes.size();
  if (removed_.size() != rows || leaves.empty()) return false;
  cells_.assign(cell_bytes.begin(), cell_bytes.end());
  std::size_t row = 0;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const leaf_page& page = leaves[i];
    if (page.cells > rows - row) return false;
    replay_leaf leaf{row, row + page.cells, page.cell_bytes, false};
    // Even this leaf's rows out to the bytes dbstat counts on it.
    if (page.cells > 0) {
      std::int64_t sum = 0;
      for (std::size_t r = leaf.begin; r < leaf.end; ++r) sum += cells_[r];
      const std::int64_t n = page.cells, diff = leaf.bytes - sum;
      for (std::size_t r = leaf.begin; r < leaf.end; ++r) {
        const std::int64_t k = static_cast<std::int64_t>(r - leaf.begin);
        // Rows k of n get floor((k+1)·diff/n) − floor(k·diff/n): diff in all.
        const std::int64_t share = floor_div(diff * (k + 1), n) - floor_div(diff * k, n);
        cells_[r] = std::max<std::int64_t>(cell_pointer + 4, cells_[r] + share);
      }
    }
    row = leaf.end;
    if (i == 0 || page.first_child) parents_.emplace_back();
    parents_.back().leaves.push_back(leaf);
    parents_.back().all_dividers += divider_bytes(leaf);
  }
  if (row != rows) return false;
  root_leaf_ = leaves.size() == 1;

  std::size_t p = 0, x = 0;  // The parent and child holding the row deleted next.
  for (std::size_t r = 0; r < rows; ++r) {
    if (!removed_[r]) continue;
    while (parents_[p].leaves[x].end <= r) {
      if (++x == parents_[p].leaves.size()) {
        x = 0;
        if (++p == parents_.size()) return false;
      }
    }
    next_ = r + 1;
    replay_leaf& leaf = parents_[p].leaves[x];
    if (!leaf.written) {
      leaf.written = true;
      ++out.leaves_written;
    }
    leaf.bytes -= cells_[r];
    if (root_leaf_ || !underfull(usable_ - leaf_header - leaf.bytes, usable_)) continue;
    if (!balance_leaf(p, x, out)) return false;
    const replay_parent& parent = parents_[p];
    if (parents_.size() == 1) {
      // A root left with one child takes that child's cells in: the table's root
      // is a leaf from then on.
      root_leaf_ = parent.leaves.size() == 1;
    } else if (underfull(usable_ - interior_header - parent.bytes(), usable_) &&
               !balance_parent(p, x)) {
      return false;
    }
  }
  for (const replay_parent& parent : parents_) {
    out.leaves_left += static_cast<std::int64_t>(parent.leaves.size());
  }
  return true;
}

bool deletion_replayer::balance_leaf(std::size_t& p, std::size_t& x, deletion_replay& out) {
  replay_parent& parent = parents_[p];
  const auto [first, count] = siblings_of(x, parent.leaves.size());
  gathered g;
  std::vector<std::size_t> rows;  // The row of each gathered cell.
  for (std::size_t i = first; i < first + count; ++i) {
    const replay_leaf& leaf = parent.leaves[i];
    for (std::size_t r = leaf.begin; r < leaf.end; ++r) {
      if (!live(r)) continue;
      rows.push_back(r);
      g.bytes.push_back(cells_[r]);
    }
    g.old_bytes.push_back(leaf.bytes);
    g.old_end.push_back(rows.size());
  }
  std::vector<std::size_t> end;
  std::vector<std::int64_t> bytes;
  if (!spread_cells(g, usable_ - leaf_header, true, end, bytes)) return false;
  const std::size_t k = end.size();
  // The first k old pages are rewritten; pages beyond the old ones would come
  // from the free list, and be journaled when written.
  for (std::size_t i = 0; i < std::min(k, count); ++i) {
    if (!parent.leaves[first + i].written) ++out.leaves_written;
  }
  if (k > count) out.leaves_written += static_cast<std::int64_t>(k - count);
  out.leaves_freed += static_cast<std::int64_t>(count > k ? count - k : 0);

  std::vector<replay_leaf> fresh(k);
  for (std::size_t i = 0; i < k; ++i) {
    fresh[i].begin = i == 0 ? parent.leaves[first].begin : rows[end[i - 1]];
    fresh[i].end = i + 1 == k ? parent.leaves[first + count - 1].end : rows[end[i]];
    fresh[i].bytes = bytes[i];
    fresh[i].written = true;
  }
  const auto old_first = parent.leaves.begin() + static_cast<std::ptrdiff_t>(first);
  for (auto it = old_first; it != old_first + static_cast<std::ptrdiff_t>(count); ++it) {
    parent.all_dividers -= divider_bytes(*it);
  }
  for (const replay_leaf& leaf : fresh) parent.all_dividers += divider_bytes(leaf);
  parent.leaves.erase(old_first, old_first + static_cast<std::ptrdiff_t>(count));
  parent.leaves.insert(parent.leaves.begin() + static_cast<std::ptrdiff_t>(first), fresh.begin(),
                       fresh.end());
  x = first;
  return true;
}

// Parents are balanced as children of one root page: above them the replay keeps
// no tree, and a map's table has few pages there.
bool deletion_replayer::balance_parent(std::size_t& p, std::size_t& x) {
  const auto [first, count] = siblings_of(p, parents_.size());
  std::vector<replay_leaf> children;
  std::size_t current = 0;  // The child that holds the next deletion, in `children`.
  gathered g;
  for (std::size_t i = first; i < first + count; ++i) {
    if (i == p) current = children.size() + x;
    const replay_parent& parent = parents_[i];
    children.insert(children.end(), parent.leaves.begin(), parent.leaves.end());
    g.old_bytes.push_back(parent.bytes());
    // The divider after this parent moves down with its last child.
    g.old_end.push_back(children.size() - 1);
  }
  // Every child but the very last one has a divider cell.
  for (std::size_t i = 0; i + 1 < children.size(); ++i)
    g.bytes.push_back(divider_bytes(children[i]));
  std::vector<std::size_t> end;
  std::vector<std::int64_t> bytes;
  if (!spread_cells(g, usable_ - interior_header, false, end, bytes)) return false;
  // New parent i holds the children up to and including the divider at end[i].
  std::vector<replay_parent> fresh(end.size());
  std::size_t child = 0;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    const std::size_t last = i + 1 == fresh.size() ? children.size() - 1 : end[i];
    for (; child <= last; ++child) {
      if (child == current) {
        p = first + i;
        x = fresh[i].leaves.size();
      }
      fresh[i].leaves.push_back(children[child]);
      fresh[i].all_dividers += divider_bytes(children[child]);
    }
    if (fresh[i].leaves.empty()) return false;
  }
  const auto old_first = parents_.begin() + static_cast<std::ptrdiff_t>(first);
  parents_.erase(old_first, old_first + static_cast<std::ptrdiff_t>(count));
  parents_.insert(parents_.begin() + static_cast<std::ptrdiff_t>(first),
                  std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
  return true;
}

}  // namespace

deletion_replay replay_deletions(const std::vector<leaf_page>& leaves,
                                 const std::vector<std::uint16_t>& cell_bytes,
                                 const std::vector<bool>& removed, std::int64_t usable_size) {
  deletion_replay out;
  deletion_replayer replayer(removed, usable_size);
  out.ok = replayer.run(leaves, cell_bytes, out);
  if (!out.ok) out = deletion_replay{};
  return out;
}

std::int64_t interior_builder::pages() const {
  std::int64_t n = 0;
  for (const level& l : levels_) n += l.earlier_pages + static_cast<std::int64_t>(l.pages.size());
  return n;
}

void interior_builder::add_to(std::size_t at, std::int64_t cell_bytes) {
  // The first divider at a level makes its root: the level below had one page.
  if (at == levels_.size()) levels_.push_back({{{}}, {}, 0, 0});
  level& l = levels_[at];
  l.pages.back().push_back(cell_bytes);
  l.last_bytes += cell_bytes;
  if (l.last_bytes > usable_ - interior_header) balance(at);
}

void interior_builder::balance(std::size_t at) {
  level& l = levels_[at];
  gathered g;
  for (std::size_t i = 0; i < l.pages.size(); ++i) {
    std::int64_t bytes = 0;
    for (const std::int64_t c : l.pages[i]) {
      g.bytes.push_back(c);
      bytes += c;
    }
    g.old_bytes.push_back(bytes);
    g.old_end.push_back(g.bytes.size());
    if (i < l.dividers.size()) g.bytes.push_back(l.dividers[i]);
  }
  std::vector<std::size_t> end;
  std::vector<std::int64_t> bytes;
  const std::size_t old_pages = l.pages.size();
  if (!spread_cells(g, usable_ - interior_header, false, end, bytes)) {
    // Cells that cannot be spread (none a map has): the overflowing one starts a page.
    const std::int64_t cell = l.pages.back().back();
    l.pages.back().pop_back();
    l.pages.push_back({cell});
    l.dividers.push_back(cell);
  } else {
    std::vector<std::vector<std::int64_t>> pages(end.size());
    std::vector<std::int64_t> dividers;
    std::size_t from = 0;
    for (std::size_t i = 0; i < end.size(); ++i) {
      const std::size_t to = i + 1 == end.size() ? g.bytes.size() : end[i];
      pages[i].assign(g.bytes.begin() + static_cast<std::ptrdiff_t>(from),
                      g.bytes.begin() + static_cast<std::ptrdiff_t>(to));
      if (i + 1 < end.size()) dividers.push_back(g.bytes[to]);
      from = to + 1;
    }
    l.pages = std::move(pages);
    l.dividers = std::move(dividers);
  }
  l.last_bytes = 0;
  for (const std::int64_t c : l.pages.back()) l.last_bytes += c;
  // The pages the balance added send their dividers up.
  const std::size_t added = l.pages.size() > old_pages ? l.pages.size() - old_pages : 0;
  std::vector<std::int64_t> up(l.dividers.end() - static_cast<std::ptrdiff_t>(added),
                               l.dividers.end());
  // Only the last three pages are balanced again.
  while (l.pages.size() > 3) {
    l.pages.erase(l.pages.begin());
    l.dividers.erase(l.dividers.begin());
    ++l.earlier_pages;
  }
  for (const std::int64_t c : up) add_to(at + 1, c);
}
