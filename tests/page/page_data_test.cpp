// What the page gathers of a map: the rows in the page's order with their bytes
// and kinds, and beyond the exact limit (or beyond 16-bit coordinates) the
// columns and side cells, which sum to the same totals.
#include "page/page_data.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace {

constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();

struct row_in {
  block_coords block;
  std::int64_t data_bytes;
  page_kind kind;
};

// Rows in the order a packed map gives them, (z, y, x), with data of every size.
const std::vector<row_in> scrambled = {
    {{5, 0, -3}, 100, page_kind::by_place},
    {{-2, 7, -3}, -1, page_kind::built},
    {{-2, -1, 4}, 0, page_kind::unreadable},
    {{5, -1, 4}, 70000, page_kind::by_place},
    {{-2, 3, 4}, std::int64_t{1} << 40, page_kind::built},
    {{-2048, 2047, 2047}, 9, page_kind::by_place},
};

using row_tuple = std::tuple<int, int, int, std::uint32_t, int>;  // x, z, y, bytes, kind

std::vector<row_tuple> tuples(const std::vector<page_row>& rows) {
  std::vector<row_tuple> t;
  // Copied out first: a packed field has no reference of its own type.
  for (const page_row r : rows) {
    const int x = r.x, z = r.z, y = r.y;
    const std::uint32_t bytes = r.bytes;
    t.emplace_back(x, z, y, bytes, static_cast<int>(r.kind));
  }
  return t;
}

page_data gathered(std::uint64_t limit, const std::vector<row_in>& rows) {
  page_data data(limit);
  for (const row_in& r : rows) data.add(r.block, r.data_bytes, r.kind);
  data.finish();
  return data;
}

TEST(PageDataTest, CarriesEveryRowInTheOrderXZYWithItsBytesAndKind) {
  const page_data data = gathered(page_exact_limit, scrambled);
  EXPECT_TRUE(data.exact());
  EXPECT_EQ(data.blocks(), 6u);
  // No data counts 0 bytes; more than 32 bits of it, as no map holds, the most a row carries.
  EXPECT_EQ(data.bytes(), std::uint64_t{100} + 70000 + 0xffffffff + 9);
  EXPECT_EQ(tuples(data.rows()), (std::vector<row_tuple>{{-2048, 2047, 2047, 9, 0},
                                                         {-2, -3, 7, 0, 1},
                                                         {-2, 4, -1, 0, 2},
                                                         {-2, 4, 3, 0xffffffffu, 1},
                                                         {5, -3, 0, 100, 0},
                                                         {5, 4, -1, 70000, 0}}));
  EXPECT_EQ(std::make_tuple(data.least().x, data.least().y, data.least().z),
            std::make_tuple(-2048, -1, -3));
  EXPECT_EQ(std::make_tuple(data.greatest().x, data.greatest().y, data.greatest().z),
            std::make_tuple(5, 2047, 2047));
}

// The columns and side cells of `rows` counted here, one by one.
struct counted {
  std::map<std::pair<int, int>, page_column> columns;
  std::map<std::pair<int, int>, std::uint32_t> sides;
};

counted count_by_hand(const std::vector<row_in>& rows) {
  counted c;
  const auto clamp = [](std::int64_t v) {
    return static_cast<std::int16_t>(v < -32768 ? -32768 : v > 32767 ? 32767 : v);
  };
  for (const row_in& r : rows) {
    const std::int16_t x = clamp(r.block.x), y = clamp(r.block.y), z = clamp(r.block.z);
    page_column& col = c.columns[{x, z}];
    if (col.count == 0) col.x = x, col.z = z, col.ymin = y, col.ymax = y;
    col.ymin = std::min(col.ymin, y);
    col.ymax = std::max(col.ymax, y);
    ++col.count;
    col.bytes += static_cast<double>(
        std::min<std::int64_t>(std::max<std::int64_t>(r.data_bytes, 0), 0xffffffff));
    if (r.kind == page_kind::built) ++col.built;
    if (r.kind == page_kind::unreadable) ++col.unreadable;
    ++c.sides[{x, y}];
  }
  return c;
}

void expect_columns(const page_data& data, const std::vector<row_in>& rows) {
  const counted want = count_by_hand(rows);
  ASSERT_EQ(data.columns().size(), want.columns.size());
  std::size_t i = 0;
  std::uint64_t blocks = 0;
  double bytes = 0;
  for (const auto& [at, w] : want.columns) {
    const page_column& got = data.columns()[i++];
    EXPECT_EQ(std::make_tuple(got.x, got.z, got.ymin, got.ymax, got.count, got.bytes, got.built,
                              got.unreadable),
              std::make_tuple(w.x, w.z, w.ymin, w.ymax, w.count, w.bytes, w.built, w.unreadable));
    blocks += got.count;
    bytes += got.bytes;
  }
  EXPECT_EQ(blocks, data.blocks());
  EXPECT_EQ(bytes, static_cast<double>(data.bytes()));
  ASSERT_EQ(data.side_cells().size(), want.sides.size());
  i = 0;
  blocks = 0;
  for (const auto& [at, count] : want.sides) {
    const page_side_cell& got = data.side_cells()[i++];
    EXPECT_EQ(std::make_tuple(got.x, got.y, got.count),
              std::make_tuple(at.first, at.second, count));
    blocks += got.count;
  }
  EXPECT_EQ(blocks, data.blocks());
}

// The rows in a scrambled order, and as they must come out.
void expect_sorted(std::vector<row_in> rows) {
  std::uint64_t state = 1;
  for (std::size_t i = rows.size() - 1; i > 0; --i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    std::swap(rows[i], rows[static_cast<std::size_t>(state >> 33) % (i + 1)]);
  }
  const page_data data = gathered(page_exact_limit, rows);
  std::vector<row_tuple> want;
  for (const row_in& r : rows) {
    want.emplace_back(static_cast<int>(r.block.x), static_cast<int>(r.block.z),
                      static_cast<int>(r.block.y), static_cast<std::uint32_t>(r.data_bytes),
                      static_cast<int>(r.kind));
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(tuples(data.rows()), want);
}

TEST(PageDataTest, SortsLongColumnsAndCoordinatesFarApart) {
  // Columns of 100 rows, many more than are sorted by comparison, their y
  // values scattered.
  std::vector<row_in> rows;
  for (int x = -3; x < 3; ++x) {
    for (int z = -2; z < 2; ++z) {
      for (int y = -50; y < 50; ++y) {
        rows.push_back({{x, (y * 37) % 101, z}, y + 50, page_kind::built});
      }
    }
  }
  expect_sorted(rows);
  // z values too far apart for a pass of their own, each with a long column.
  rows.clear();
  for (int x = 0; x < 2; ++x) {
    for (const int z : {-30000, 0, 30000, 32767}) {
      for (int y = 0; y < 40; ++y) rows.push_back({{x, 39 - y, z}, y, page_kind::by_place});
    }
  }
  expect_sorted(rows);
}

TEST(PageDataTest, BeyondTheLimitCountsByColumnAndSideCell) {
  for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{3}, std::uint64_t{5}}) {
    SCOPED_TRACE(limit);
    const page_data data = gathered(limit, scrambled);
    EXPECT_FALSE(data.exact());
    EXPECT_EQ(data.exact_limit(), limit);
    EXPECT_TRUE(data.rows().empty());
    EXPECT_EQ(data.blocks(), 6u);
    expect_columns(data, scrambled);
  }
  EXPECT_TRUE(gathered(6, scrambled).exact()) << "as many rows as the limit are carried";
}

TEST(PageDataTest, ABlockBeyondSixteenBitsCountsAtTheNearestEndAndKeepsItsBounds) {
  std::vector<row_in> rows = scrambled;
  rows.push_back({{highest, -40000, 32767}, 5, page_kind::built});
  rows.push_back({{lowest, 32768, 0}, 6, page_kind::by_place});
  const page_data data = gathered(page_exact_limit, rows);
  EXPECT_FALSE(data.exact());
  expect_columns(data, rows);
  EXPECT_EQ(std::make_tuple(data.least().x, data.least().y, data.least().z),
            std::make_tuple(lowest, std::int64_t{-40000}, std::int64_t{-3}));
  EXPECT_EQ(std::make_tuple(data.greatest().x, data.greatest().y, data.greatest().z),
            std::make_tuple(highest, std::int64_t{32768}, std::int64_t{32767}));
}

TEST(PageDataTest, ManyColumnsAreEachCountedOnce) {
  // Enough columns to make the table grow many times over, in an order that
  // visits each column several times apart.
  std::vector<row_in> rows;
  for (int y = 0; y < 3; ++y) {
    for (int z = -150; z < 150; ++z) {
      for (int x = -100; x < 100; x += 3) rows.push_back({{x, y, z}, x + 200, page_kind::by_place});
    }
  }
  expect_columns(gathered(10, rows), rows);
}

TEST(PageDataTest, ARestartForgetsTheReadingBefore) {
  page_data data(3);
  for (const row_in& r : scrambled) data.add(r.block, r.data_bytes, r.kind);
  ASSERT_FALSE(data.exact());
  data.restart();
  data.add({1, 2, 3}, 40, page_kind::built);
  data.finish();
  EXPECT_TRUE(data.exact());
  EXPECT_EQ(data.blocks(), 1u);
  EXPECT_EQ(data.bytes(), 40u);
  EXPECT_EQ(tuples(data.rows()), (std::vector<row_tuple>{{1, 3, 2, 40, 1}}));
  EXPECT_EQ(data.least().x, 1);
}

TEST(PageDataTest, TheEnvironmentOnlyLowersTheLimit) {
  const struct {
    const char* value;  // nullptr: unset.
    std::uint64_t limit;
  } cases[] = {
      {nullptr, 5000000},   {"1000", 1000},       {"0", 0},
      {"5000000", 5000000}, {"5000001", 5000000}, {"-1", 5000000},
      {"1e3", 5000000},     {"", 5000000},        {" 12", 5000000},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("MAPPRUNE_PAGE_EXACT_LIMIT");
    } else {
      ::setenv("MAPPRUNE_PAGE_EXACT_LIMIT", c.value, 1);
    }
    EXPECT_EQ(page_exact_limit_from_environment(), c.limit) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("MAPPRUNE_PAGE_EXACT_LIMIT");
}

}  // namespace
