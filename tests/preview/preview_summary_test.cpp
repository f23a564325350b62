// The preview's pure numbers: the file-format arithmetic checked against what
// SQLite itself reports on small files, the box's block ranges against the limit
// test, and the counts per cell.
#include "preview/preview_summary.h"

#include <cstdint>
#include <iterator>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/test_support.h"

namespace {

std::int64_t span_size(const block_span& s) { return s.empty() ? 0 : s.hi - s.lo + 1; }

removal_test outside(const limit_box& box) {
  return [range = block_range_of(box)](const block_coords& b) { return block_removed(b, range); };
}

TEST(VarintBytesTest, GrowsEverySevenBitsUpToNine) {
  struct varint_case {
    std::uint64_t value;
    int bytes;
  };
  static const varint_case cases[] = {
      {0, 1},
      {127, 1},
      {128, 2},
      {16383, 2},
      {16384, 3},
      {(std::uint64_t{1} << 56) - 1, 8},
      {std::uint64_t{1} << 56, 9},
      {std::numeric_limits<std::uint64_t>::max(), 9},
  };
  for (const auto& c : cases) EXPECT_EQ(varint_bytes(c.value), c.bytes) << c.value;
}

struct row_case {
  std::int64_t pos;
  std::int64_t data_bytes;  // < 0: NULL
};

// A map of the usual schema holding the rows in this order, with zero blobs of
// the given sizes.
void make_sized_map(const std::string& path, const std::vector<row_case>& rows) {
  std::string sql = "CREATE TABLE blocks (pos INT PRIMARY KEY, data BLOB);";
  for (const row_case& r : rows) {
    sql += "INSERT INTO blocks VALUES (" + std::to_string(r.pos) + ", " +
           (r.data_bytes < 0 ? std::string("NULL") : "zeroblob(" + std::to_string(r.data_bytes) + ")") +
           ");";
  }
  run_sql(path, sql);
}

TEST(RowPayloadTest, MatchesWhatSqliteStores) {
  // SQLite's own account of each row's payload, leaf and overflow parts together.
  static const row_case cases[] = {
      {0, 40},    {1, 0},         {-1, 700},          {127, 127},          {-32768, 5000},
      {8388607, 57}, {2147483647, -1}, {34351347711, 1}, {-34368129024, 100000}, {INT64_MAX, 3},
      {5, -1},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    const std::string map = dir.file("one.sqlite");
    make_sized_map(map, {c});
    const std::int64_t stored =
        query_ints(map, "SELECT sum(payload) FROM dbstat WHERE name = 'blocks'").at(0);
    EXPECT_EQ(row_payload_bytes(c.pos, c.data_bytes), stored) << c.pos << " " << c.data_bytes;
  }
}

TEST(LeafPackerTest, CountsThePagesVacuumLeaves) {
  // Rows of mixed sizes, some spanning overflow pages; after VACUUM the table's
  // leaves and overflow pages must be exactly the packer's.
  std::vector<row_case> rows;
  for (int i = 0; i < 600; ++i) {
    const std::int64_t size = i % 97 == 0 ? 9000 + 37 * i : i % 13 == 0 ? 3900 + i : 40 + (i * 211) % 1300;
    rows.push_back({std::int64_t{i} * 4099 - 1000000, size});
  }
  scratch_dir dir;
  const std::string map = dir.file("packed.sqlite");
  make_sized_map(map, rows);
  run_sql(map, "VACUUM");
  leaf_packer packer(4096);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    packer.add(row_payload_bytes(rows[i].pos, rows[i].data_bytes), varint_bytes(i + 1));
  }
  const auto pages = [&](const char* type) {
    return query_ints(map, std::string("SELECT count(*) FROM dbstat WHERE name = 'blocks' AND pagetype = '") +
                               type + "'")
        .at(0);
  };
  EXPECT_EQ(packer.leaf_pages(), pages("leaf"));
  EXPECT_EQ(packer.overflow_pages(), pages("overflow"));
  EXPECT_EQ(interior_pages(packer.leaf_pages(), 4096, 4 + 2 + 2), pages("internal"));
}

// A split map's row: its block, rowid and zero blob of data_bytes.
struct split_row {
  block_coords block;
  std::int64_t rowid;
  std::int64_t data_bytes;
};

// A split map of the server's schema holding the rows in this order, on pages of
// page_size bytes.
void make_split_map(const std::string& path, const std::vector<split_row>& rows,
                    int page_size = 4096) {
  std::string sql = "PRAGMA page_size = " + std::to_string(page_size) + ";" +
                    blocks_schema(map_kind::split) + "BEGIN;";
  for (const split_row& r : rows) {
    sql += "INSERT INTO blocks (rowid, x, y, z, data) VALUES (" + std::to_string(r.rowid) + ", " +
           std::to_string(r.block.x) + ", " + std::to_string(r.block.y) + ", " +
           std::to_string(r.block.z) + ", zeroblob(" + std::to_string(r.data_bytes) + "));";
  }
  run_sql(path, sql + "COMMIT;");
}

std::int64_t btree_ints(const std::string& map, const std::string& what, const std::string& btree,
                        const std::string& type = "") {
  return query_ints(map, "SELECT coalesce(" + what + ", 0) FROM dbstat WHERE name = '" + btree +
                             "'" + (type.empty() ? "" : " AND pagetype = '" + type + "'"))
      .at(0);
}

TEST(SplitRowPayloadTest, RowsAndKeyEntriesMatchWhatSqliteStores) {
  // Each integer in its smallest serial type, 0 and 1 in none; rowids as
  // varints in the row's cell and as integers in the key's entry.
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  static const split_row cases[] = {
      {{0, 1, 0}, 1, 40},
      {{1, 0, 1}, 0, 0},
      {{-1, 127, 128}, 127, 700},
      {{-128, -129, 32767}, 128, 5000},
      {{-32768, -32769, 8388607}, 5000000, 57},
      {{-8388609, 2147483647, -2147483648}, -1, 1},
      {{2147483648, (std::int64_t{1} << 47) - 1, -(std::int64_t{1} << 47)}, hi, 100000},
      {{std::int64_t{1} << 47, lo, hi}, 300000, 3},
  };
  for (const split_row& c : cases) {
    SCOPED_TRACE(std::to_string(c.block.x) + ", " + std::to_string(c.block.y) + ", " +
                 std::to_string(c.block.z) + " rowid " + std::to_string(c.rowid));
    scratch_dir dir;
    const std::string map = dir.file("one.sqlite");
    make_split_map(map, {c});
    EXPECT_EQ(split_row_payload_bytes(c.block, c.data_bytes),
              btree_ints(map, "sum(payload)", "blocks"));
    EXPECT_EQ(split_key_entry_bytes(c.block, c.rowid),
              btree_ints(map, "sum(payload)", "sqlite_autoindex_blocks_1"));
  }
}

TEST(SplitLayoutTest, CountsThePagesVacuumLeavesOfTableAndKey) {
  // Rows of mixed sizes, some overflowing, with coordinates of every width and
  // rowids of four varint bytes, in key order; a third of them deleted, the rest
  // vacuumed. Small pages give the table three levels of interior pages. The
  // model must come out at SQLite's own count of each kind of page.
  std::vector<split_row> rows;
  for (std::int64_t x = -150; x < 150; x += 3) {
    for (std::int64_t z = -40000; z < 40000; z += 4000) {
      for (std::int64_t y = -1; y < 9; ++y) {
        const std::int64_t i = static_cast<std::int64_t>(rows.size());
        const std::int64_t size = i % 211 == 0 ? 900 + i % 1000 : 20 + (i * 37) % 120;
        rows.push_back({{x, y, z}, 5000000 + 7 * i, size});
      }
    }
  }
  scratch_dir dir;
  const std::string map = dir.file("split.sqlite");
  make_split_map(map, rows, 512);
  run_sql(map, "DELETE FROM blocks WHERE rowid % 3 = 0; VACUUM;");
  row_cells cells(512, table_layout::split);
  for (const split_row& r : rows) cells.add(r.block, r.rowid, r.data_bytes, r.rowid % 3 == 0);
  EXPECT_EQ(cells.kept(), btree_ints(map, "sum(ncell)", "blocks", "leaf"));
  EXPECT_EQ(cells.kept_leaves().leaf_pages(), btree_ints(map, "count(*)", "blocks", "leaf"));
  EXPECT_EQ(cells.kept_leaves().overflow_pages(),
            btree_ints(map, "count(*)", "blocks", "overflow"));
  const std::int64_t interior = btree_ints(map, "count(*)", "blocks", "internal");
  EXPECT_EQ(cells.kept_interior().pages(), interior);
  EXPECT_GT(interior, 60) << "too few interior pages to show how VACUUM fills them";
  const std::string key = "sqlite_autoindex_blocks_1";
  EXPECT_EQ(cells.kept_key_entries().leaf_pages(), btree_ints(map, "count(*)", key, "leaf"));
  EXPECT_EQ(cells.kept_key_entries().interior_pages(),
            btree_ints(map, "count(*)", key, "internal"));

  // The whole file: the schema's page, the table and its key.
  page_facts facts;
  facts.page_size = facts.usable_size = 512;
  facts.layout = table_layout::split;
  facts.other_pages = 1;
  facts.indexes.push_back({1, 1, 1, true});
  EXPECT_EQ(estimate_sizes(cells, facts).file_bytes_after,
            query_ints(map, "PRAGMA page_count").at(0) * 512);
}

TEST(KeptSpanTest, HoldsExactlyTheBlocksThatPassTheLimitTest) {
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  const std::pair<std::int64_t, std::int64_t> limits[] = {
      {-100, 100}, {-1, 1}, {-16, 16}, {40, 30}, {5, 3}, {17, 15}, {0, 0},
      {lo, hi},    {hi, hi}, {lo, lo}, {32767, 40000}, {-40000, -32768}, {-32769, -32769},
  };
  for (const auto& [min, max] : limits) {
    const block_span span = block_span_of(min, max);
    const limit_box box{min, lo, lo, max, hi, hi};
    for (int b = -2048; b <= 2047; ++b) {
      const bool in_span = !span.empty() && b >= span.lo && b <= span.hi;
      ASSERT_EQ(in_span, block_in_limits(b, 0, 0, box)) << min << ".." << max << " block " << b;
    }
  }
}

std::int64_t pos_of(int x, int y, int z) {
  return std::int64_t{x} + 4096 * std::int64_t{y} + 16777216 * std::int64_t{z};
}

// mapprune-preview's summary: its one box, unlabelled, and its view.
preview_summary summary_of(const std::vector<std::int64_t>& positions, const limit_box& box,
                           int max_cells = 480) {
  block_tally tally(outside(box), 4096);
  for (const std::int64_t p : positions) tally.add(p, 100);
  return summarize(tally, page_facts{}, max_cells, {{"", box}}, view_rule::map_near_the_boxes);
}

std::uint64_t sum(const std::vector<std::uint32_t>& v) {
  return std::accumulate(v.begin(), v.end(), std::uint64_t{0});
}

TEST(SummarizeTest, CountsAndDataFollowTheRunsDecision) {
  const limit_box box{-100, -100, -100, 100, 100, 100};
  block_tally tally(outside(box), 4096);
  const std::int64_t positions[] = {0, 6, 7, -8 * 4096, 6 * 16777216, 7, INT64_MAX, INT64_MIN};
  std::uint64_t removed = 0;
  std::int64_t data_kept = 0, data_removed = 0, size = 1;
  for (const std::int64_t p : positions) {
    tally.add(p, size);
    (position_removed(p, box) ? data_removed : data_kept) += size;
    removed += position_removed(p, box) ? 1u : 0u;
    size *= 3;
  }
  tally.add(5, -1);  // NULL data weighs nothing.
  const preview_summary s =
      summarize(tally, page_facts{}, 480, {{"", box}}, view_rule::map_near_the_boxes);
  EXPECT_EQ(s.total, 9u);
  EXPECT_EQ(s.removed, removed);
  EXPECT_EQ(s.kept, 9u - removed);
  EXPECT_EQ(s.data_bytes_kept, data_kept);
  EXPECT_EQ(s.data_bytes_removed, data_removed);
  // Every block lands in exactly one cell of each panel, in its own hue.
  EXPECT_EQ(sum(s.top.kept), s.kept);
  EXPECT_EQ(sum(s.top.removed), s.removed);
  EXPECT_EQ(sum(s.side.kept), s.kept);
  EXPECT_EQ(sum(s.side.removed), s.removed);
}

TEST(SummarizeTest, LoneBlockHasItsOwnCell) {
  const preview_summary s = summary_of({pos_of(5, -3, 7)}, {-1000, -1000, -1000, 1000, 1000, 1000});
  EXPECT_FALSE(s.map_empty);
  int i = -1, j = -1;
  ASSERT_TRUE(s.top.cell_of(5, 7, i, j));
  EXPECT_EQ(s.top.kept[s.top.index(i, j)], 1u);
  EXPECT_EQ(sum(s.top.kept), 1u);
  EXPECT_EQ(s.top.max_kept, 1u);
  ASSERT_TRUE(s.side.cell_of(5, -3, i, j));
  EXPECT_EQ(s.side.kept[s.side.index(i, j)], 1u);
  // The view is the block and 8 blocks of the box on each side, with a margin;
  // the box of -1000..1000 reaches past it.
  EXPECT_EQ(s.view_x.lo, -4);
  EXPECT_EQ(s.view_x.hi, 14);
  EXPECT_EQ(s.box_beyond_axes, "x, y, z");
}

TEST(SummarizeTest, ViewShowsASmallBoxWholeAndAHugeOneNearTheMapOnly) {
  // A small box around a lone block is seen whole.
  const preview_summary small = summary_of({pos_of(0, 0, 0)}, {-100, -100, -100, 100, 100, 100});
  EXPECT_EQ(small.box_beyond_axes, "");
  EXPECT_LE(small.view_x.lo, small.outlines.at(0).x.lo);
  EXPECT_GE(small.view_x.hi, small.outlines.at(0).x.hi);
  // A box far larger than a map 400 blocks wide widens the view by a quarter of
  // the map on each side, no more.
  const preview_summary huge =
      summary_of({pos_of(-200, 0, -200), pos_of(199, 0, 199)}, {-1000000, -100, -1000000, 1000000, 100, 1000000});
  EXPECT_EQ(huge.box_beyond_axes, "x, z");
  EXPECT_LE(span_size(huge.view_x), 400 + 2 * 100 + 2 * 12);
  EXPECT_GE(span_size(huge.view_x), 400 + 2 * 100);
  // A box that lies far away from the map leaves the view on the map.
  const preview_summary away = summary_of({pos_of(0, 0, 0)}, {16000, 0, 16000, 17000, 10, 17000});
  EXPECT_LE(away.view_x.hi, 1);
  EXPECT_EQ(away.box_beyond_axes, "x, z");
}

TEST(SummarizeTest, BlocksAtTheEndsOfTheRangeFitTheGrid) {
  const std::vector<std::int64_t> corners = {pos_of(-2048, -2048, -2048), pos_of(2047, 2047, 2047),
                                             pos_of(-2048, 2047, 2047), pos_of(2047, -2048, -2048)};
  const preview_summary s = summary_of(corners, {-16, -16, -16, 16, 16, 16}, 480);
  EXPECT_EQ(s.view_x.lo, -2048);
  EXPECT_EQ(s.view_x.hi, 2047);
  EXPECT_LE(s.top.na, 480);
  EXPECT_LE(s.side.nb, 480);
  EXPECT_EQ(sum(s.top.removed), 4u);
  EXPECT_EQ(sum(s.side.removed), 4u);
  int i = -1, j = -1;
  ASSERT_TRUE(s.top.cell_of(2047, 2047, i, j));
  EXPECT_EQ(i, s.top.na - 1);
  EXPECT_EQ(j, s.top.nb - 1);
  EXPECT_EQ(s.box_beyond_axes, "");
}

TEST(SummarizeTest, EmptyMapViewsTheBox) {
  const preview_summary s = summary_of({}, {-100, -50, -100, 100, 50, 100});
  EXPECT_TRUE(s.map_empty);
  EXPECT_EQ(s.total, 0u);
  EXPECT_EQ(s.view_x.lo, -7);
  EXPECT_EQ(s.view_x.hi, 6);
  EXPECT_EQ(s.view_y.lo, -4);
  EXPECT_EQ(s.view_y.hi, 3);
  EXPECT_EQ(s.box_beyond_axes, "");
  EXPECT_GT(s.top.na, 0);
  EXPECT_EQ(sum(s.top.kept) + sum(s.top.removed), 0u);
}

preview_summary areas_summary_of(const std::vector<std::int64_t>& positions,
                                 const std::vector<shown_box>& areas, view_rule view) {
  block_tally tally([](const block_coords&) { return false; }, 4096);
  for (const std::int64_t p : positions) tally.add(p, 100);
  return summarize(tally, page_facts{}, 480, areas, view);
}

bool holds(const block_span& outer, const block_span& inner) {
  return inner.empty() || (outer.lo <= inner.lo && inner.hi <= outer.hi);
}

TEST(SummarizeTest, EverythingViewShowsEveryAreaWholeWithinTheWorld) {
  // A map near the origin; an area far from it, one across the world's edge on
  // x, one beyond the world on y though far north on z.
  const std::vector<std::int64_t> map = {pos_of(-20, 0, -20), pos_of(20, 3, 20)};
  const std::vector<shown_box> areas = {
      {"near", {-100, 0, -100, 100, 40, 100}},
      {"far", {20000, -500, -24000, 20100, -400, -23900}},
      {"edge", {30000, 0, 0, 40000, 10, 10}},
      {"beyond", {0, 40000, 30000, 10, 50000, 31000}},
  };
  const preview_summary all = areas_summary_of(map, areas, view_rule::everything);
  ASSERT_EQ(all.outlines.size(), areas.size());
  for (std::size_t i = 0; i < areas.size(); ++i) {
    const limit_box& b = areas[i].box;
    const box_outline& o = all.outlines[i];
    EXPECT_EQ(o.label, areas[i].label);
    for (const auto& [got, want] :
         {std::pair{o.x, clipped(block_span_of(b.min_x, b.max_x), -2048, 2047)},
          std::pair{o.y, clipped(block_span_of(b.min_y, b.max_y), -2048, 2047)},
          std::pair{o.z, clipped(block_span_of(b.min_z, b.max_z), -2048, 2047)}}) {
      EXPECT_EQ(got.lo, want.lo) << o.label;
      EXPECT_EQ(got.hi, want.hi) << o.label;
    }
    if (o.empty()) continue;
    EXPECT_TRUE(holds(all.view_x, o.x)) << o.label;
    EXPECT_TRUE(holds(all.view_y, o.y)) << o.label;
    EXPECT_TRUE(holds(all.view_z, o.z)) << o.label;
  }
  EXPECT_TRUE(all.outlines[3].empty());
  EXPECT_EQ(all.outlines[2].x.hi, 2047);
  EXPECT_EQ(all.view_x.hi, 2047);
  EXPECT_TRUE(holds(all.view_x, {-20, 20}));
  EXPECT_EQ(all.box_beyond_axes, "");
  // The area beyond the world touches no block position and widens nothing:
  // the view is that of the other areas and the map alone.
  EXPECT_FALSE(all.outlines[3].z.empty());
  const preview_summary without =
      areas_summary_of(map, {areas.begin(), areas.begin() + 3}, view_rule::everything);
  EXPECT_EQ(all.view_z.lo, without.view_z.lo);
  EXPECT_EQ(all.view_z.hi, without.view_z.hi);
  // mapprune-preview's view of the same stays near the map and says so.
  const preview_summary near = areas_summary_of(map, areas, view_rule::map_near_the_boxes);
  EXPECT_LT(near.view_x.hi, 200);
  EXPECT_EQ(near.box_beyond_axes, "x, y, z");
  // Every block is counted wherever the view lies.
  EXPECT_EQ(sum(all.top.kept), 2u);
  EXPECT_EQ(sum(all.side.kept), 2u);
}

TEST(SummarizeTest, EverythingViewOfAnEmptyMapHoldsTheAreas) {
  const preview_summary s =
      areas_summary_of({}, {{"a", {-1000, 0, 300, -900, 15, 400}}}, view_rule::everything);
  EXPECT_TRUE(s.map_empty);
  EXPECT_TRUE(holds(s.view_x, s.outlines[0].x));
  EXPECT_TRUE(holds(s.view_z, s.outlines[0].z));
  EXPECT_EQ(span_size(s.view_x), 7 + 2);  // Its 7 blocks and a margin of one on each side.
  const preview_summary none = areas_summary_of({}, {}, view_rule::everything);
  EXPECT_EQ(none.view_x.lo, -8);
  EXPECT_EQ(none.view_x.hi, 7);
}

TEST(SummarizeTest, WideReachCountsEveryBlockAndPlacesTheFarOnesAtItsEdges) {
  // A split map's blocks, any 64-bit coordinate: counted and weighed exactly,
  // placed exactly within 2^20 blocks of the origin and at the nearest edge of
  // that reach beyond it.
  const std::int64_t edge = std::int64_t{1} << 20;
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  struct far_case {
    block_coords block, place;
  };
  const far_case cases[] = {
      {{0, 0, 0}, {0, 0, 0}},
      {{3000, 5, -100000}, {3000, 5, -100000}},
      {{-2049, 2048, 0}, {-2049, 2048, 0}},
      {{edge - 1, -edge, 7}, {edge - 1, -edge, 7}},
      {{edge, -edge - 1, 7}, {edge - 1, -edge, 7}},
      {{hi, lo, lo}, {edge - 1, -edge, -edge}},
      {{-2049, 0, hi}, {-2049, 0, edge - 1}},
  };
  const limit_box box{-100, -100, -100, 100, 100, 100};
  EXPECT_EQ(reach_lowest(coordinate_reach::wide), -edge);
  EXPECT_EQ(reach_highest(coordinate_reach::wide), edge - 1);
  block_tally tally(outside(box), 4096, table_layout::split, coordinate_reach::wide);
  std::int64_t data_removed = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::int64_t data = 100 + static_cast<std::int64_t>(i);
    tally.add(cases[i].block, static_cast<std::int64_t>(i) + 1, data);
    if (i > 0) data_removed += data;
  }
  // Only the block at the origin lies in the box.
  EXPECT_EQ(tally.total(), std::size(cases));
  EXPECT_EQ(tally.kept(), 1u);
  EXPECT_EQ(tally.data_bytes_kept(), 100);
  EXPECT_EQ(tally.data_bytes_removed(), data_removed);
  ASSERT_EQ(tally.rows(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const block_coords at = tally.block_at(i), want = cases[i].place;
    EXPECT_EQ(at.x, want.x) << i;
    EXPECT_EQ(at.y, want.y) << i;
    EXPECT_EQ(at.z, want.z) << i;
  }

  const preview_summary s =
      summarize(tally, page_facts{}, 480, {{"", box}}, view_rule::map_near_the_boxes);
  EXPECT_EQ(s.total, std::size(cases));
  EXPECT_EQ(s.kept, 1u);
  EXPECT_EQ(sum(s.top.kept), 1u);
  EXPECT_EQ(sum(s.top.removed), std::size(cases) - 1);
  EXPECT_EQ(sum(s.side.kept), 1u);
  EXPECT_EQ(sum(s.side.removed), std::size(cases) - 1);
  EXPECT_LE(s.top.na, 480);
  EXPECT_LE(s.top.nb, 480);
  // The far corner's block is in the corner cell of the top view: east, south.
  EXPECT_EQ(s.view_x.hi, edge - 1);
  EXPECT_EQ(s.view_z.lo, -edge);
  EXPECT_EQ(s.view_z.hi, edge - 1);
  int i = -1, j = -1;
  ASSERT_TRUE(s.top.cell_of(static_cast<int>(edge - 1), static_cast<int>(-edge), i, j));
  EXPECT_EQ(i, s.top.na - 1);
  EXPECT_EQ(j, 0);
  EXPECT_GE(s.top.removed[s.top.index(i, j)], 1u);
  ASSERT_TRUE(s.side.cell_of(static_cast<int>(edge - 1), static_cast<int>(-edge), i, j));
  EXPECT_EQ(j, 0);
  // The estimates take the coordinates as stored, eight bytes at the ends.
  EXPECT_GT(s.sizes.file_bytes_after, 0);
}

TEST(EstimateSizesTest, BoundsFollowTheJournalKind) {
  block_tally tally(outside({-100, -100, -100, 100, 100, 100}), 4096);
  for (int i = 0; i < 1000; ++i) tally.add(i, 500);
  page_facts facts;
  facts.page_count = 300;
  facts.other_pages = 1;
  facts.indexes.push_back({1000, 6000});
  const size_estimates rollback = estimate_sizes(tally.cells(), facts);
  EXPECT_EQ(rollback.temp_bytes, rollback.file_bytes_after);
  EXPECT_GE(rollback.journal_bytes, 300 * (4096 + 8));
  EXPECT_EQ(rollback.file_bytes_after % 4096, 0);
  facts.wal = true;
  const size_estimates wal = estimate_sizes(tally.cells(), facts);
  EXPECT_EQ(wal.journal_bytes, (300 + wal.file_bytes_after / 4096) * (4096 + 24) + 32);
}

}  // namespace
