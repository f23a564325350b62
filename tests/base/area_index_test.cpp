// The per-block decision over many areas, checked against block_in_limits itself.
#include "base/area_index.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();

// Limits that sit on the edges that matter: the 64-bit ends, the world's ends, and
// either side of a block boundary.
std::int64_t edge_or_random(std::mt19937_64& rng) {
  static const std::int64_t edges[] = {lo,     lo + 1, lo + 15, lo + 16, -32785,  -32784, -32769,
                                       -32768, -32767, -32753,  -17,     -16,     -15,    -1,
                                       0,      1,      15,      16,      17,      32752,  32767,
                                       32768,  32783,  32784,   hi - 16, hi - 15, hi - 1, hi};
  switch (rng() % 3) {
    case 0:
      return edges[rng() % (sizeof edges / sizeof edges[0])];
    case 1:
      return std::uniform_int_distribution<std::int64_t>(-40000, 40000)(rng);
    default:
      return static_cast<std::int64_t>(rng());
  }
}

TEST(BlockRangeTest, AgreesWithBlockInLimitsOnEveryBlockOfAnAxis) {
  std::mt19937_64 rng(17);
  const limit_box open{lo, lo, lo, hi, hi, hi};
  for (int round = 0; round < 300; ++round) {
    // Minimum and maximum drawn apart, so inverted limits come up as often as not.
    const std::int64_t min = edge_or_random(rng);
    const std::int64_t max = edge_or_random(rng);
    for (int axis = 0; axis < 3; ++axis) {
      limit_box box = open;
      (axis == 0 ? box.min_x : axis == 1 ? box.min_y : box.min_z) = min;
      (axis == 0 ? box.max_x : axis == 1 ? box.max_y : box.max_z) = max;
      const block_range r = block_range_of(box);
      const block_span s = axis == 0 ? r.x : axis == 1 ? r.y : r.z;
      const std::string what =
          std::to_string(min) + ".." + std::to_string(max) + " axis " + std::to_string(axis);
      // Every block of the packed range, and the blocks at and beside the span's
      // ends, wherever they lie: a split map may hold any of them.
      std::vector<std::int64_t> blocks;
      for (std::int64_t b = -2048; b <= 2047; ++b) blocks.push_back(b);
      if (!s.empty()) blocks.insert(blocks.end(), {s.lo - 1, s.lo, s.hi, s.hi + 1});
      for (const std::int64_t b : blocks) {
        const bool in_limits =
            block_in_limits(axis == 0 ? b : 0, axis == 1 ? b : 0, axis == 2 ? b : 0, box);
        ASSERT_EQ(s.lo <= b && b <= s.hi, in_limits) << what << " block " << b;
      }
    }
  }
}

TEST(BlockRangeTest, EmptyOnAnyAxisIsEmpty) {
  EXPECT_FALSE(block_range_empty(block_range_of({lo, lo, lo, hi, hi, hi})));
  EXPECT_FALSE(block_range_empty(block_range_of({5, 5, 5, 3, 3, 3})));  // One block holds both.
  // Beyond the packed range there are still blocks, which a split map may hold.
  EXPECT_FALSE(block_range_empty(block_range_of({0, 0, 32768, 0, 0, hi})));
  EXPECT_TRUE(block_range_empty(block_range_of({17, 0, 0, 15, 0, 0})));
  EXPECT_TRUE(block_range_empty(block_range_of({0, 17, 0, 0, 15, 0})));
}

// Areas of every size from one unit to more than the world, some crossing its
// edge and some wholly outside it, plus the benchmark's kind: many small boxes on
// a map 400 blocks across.
std::vector<area> random_areas(std::mt19937_64& rng, std::size_t count, bool small) {
  std::vector<area> areas;
  for (std::size_t i = 0; i < count; ++i) {
    std::int64_t size[3];
    std::int64_t corner[3];
    for (int a = 0; a < 3; ++a) {
      if (small) {
        size[a] = std::uniform_int_distribution<std::int64_t>(16, 300)(rng);
        const std::int64_t half = a == 1 ? 512 : 3200;
        corner[a] = std::uniform_int_distribution<std::int64_t>(-half - 300, half)(rng);
      } else {
        const int scale = std::uniform_int_distribution<int>(0, 17)(rng);
        size[a] = std::uniform_int_distribution<std::int64_t>(1, std::int64_t{1} << scale)(rng);
        corner[a] = std::uniform_int_distribution<std::int64_t>(-40000, 40000)(rng);
      }
    }
    areas.push_back({"a",
                     {corner[0], corner[1], corner[2], corner[0] + size[0] - 1,
                      corner[1] + size[1] - 1, corner[2] + size[2] - 1}});
  }
  return areas;
}

std::vector<std::uint32_t> brute_force(const std::vector<area>& areas, block_coords b) {
  std::vector<std::uint32_t> found;
  for (std::size_t i = 0; i < areas.size(); ++i) {
    if (block_in_limits(b.x, b.y, b.z, areas[i].box))
      found.push_back(static_cast<std::uint32_t>(i));
  }
  return found;
}

std::int64_t clamp_block(std::int64_t b) { return std::clamp<std::int64_t>(b, -2048, 2047); }

// Every block just inside and just outside each face and corner of every area,
// where a grid cell's edge or a level's choice would go wrong, both where they
// are and moved into the grid, then random blocks, the blocks at the 64-bit
// extremes among them.
std::vector<block_coords> probes(const std::vector<area>& areas, std::mt19937_64& rng) {
  std::vector<block_coords> out;
  for (const area& a : areas) {
    const block_range r = block_range_of(a.box);
    if (block_range_empty(r)) continue;
    const std::int64_t xs[] = {r.x.lo - 1, r.x.lo, r.x.hi, r.x.hi + 1};
    const std::int64_t ys[] = {r.y.lo - 1, r.y.lo, r.y.hi, r.y.hi + 1};
    const std::int64_t zs[] = {r.z.lo - 1, r.z.lo, r.z.hi, r.z.hi + 1};
    for (const std::int64_t x : xs) {
      for (const std::int64_t y : ys) {
        for (const std::int64_t z : zs) {
          out.push_back({x, y, z});
          out.push_back({clamp_block(x), clamp_block(y), clamp_block(z)});
        }
      }
    }
  }
  const std::int64_t extremes[] = {lo, lo + 1, -2049, 2048, hi - 1, hi};
  for (const std::int64_t e : extremes) {
    out.push_back({e, 0, 0});
    out.push_back({0, e, 0});
    out.push_back({0, 0, e});
    out.push_back({e, e, e});
  }
  std::uniform_int_distribution<int> any(-2048, 2047);
  std::uniform_int_distribution<int> map_xz(-200, 199);
  std::uniform_int_distribution<int> map_y(-32, 31);
  for (int i = 0; i < 20000; ++i) {
    out.push_back({any(rng), any(rng), any(rng)});
    out.push_back({map_xz(rng), map_y(rng), map_xz(rng)});
  }
  return out;
}

TEST(AreaIndexTest, AgreesWithEveryAreaTestedOneByOne) {
  std::mt19937_64 rng(5);
  std::vector<std::vector<area>> sets = {
      {},
      random_areas(rng, 300, false),
      random_areas(rng, 2000, true),
  };
  // A few huge overlapping areas over small ones, and areas on the world's edges.
  std::vector<area> mixed = random_areas(rng, 500, true);
  mixed.push_back({"all", {lo, lo, lo, hi, hi, hi}});
  mixed.push_back({"half", {0, lo, lo, hi, hi, hi}});
  mixed.push_back({"slab", {lo, 0, lo, hi, 15, hi}});
  mixed.push_back({"corner", {-32768, -32768, -32768, -32768, -32768, -32768}});
  mixed.push_back({"far", {32767, 32767, 32767, hi, hi, hi}});
  mixed.push_back({"outside", {32768, 0, 0, hi, 0, 0}});
  sets.push_back(mixed);

  for (const auto& areas : sets) {
    const area_index index(areas);
    std::vector<std::uint32_t> found;
    for (const block_coords b : probes(areas, rng)) {
      const std::vector<std::uint32_t> want = brute_force(areas, b);
      const std::string what = std::to_string(areas.size()) + " areas, block " +
                               std::to_string(b.x) + "," + std::to_string(b.y) + "," +
                               std::to_string(b.z);
      ASSERT_EQ(index.touches(b), !want.empty()) << what;
      ASSERT_EQ(index.removed(b, area_mode::keep), want.empty()) << what;
      ASSERT_EQ(index.removed(b, area_mode::remove), !want.empty()) << what;
      index.touched_areas(b, found);
      std::sort(found.begin(), found.end());
      ASSERT_EQ(found, want) << what;
    }
  }
}

TEST(AreaIndexTest, LeavesOutAreasThatTouchNoBlockButKeepsTheNumbering) {
  const std::vector<area> areas = {
      {"east", {32768, 0, 0, 40000, 0, 0}},   {"inverted", {17, 0, 0, 15, 0, 0}},
      {"spawn", {0, 0, 0, 0, 0, 0}},          {"below", {0, lo, 0, 0, -32769, 0}},
      {"again", {-16, -16, -16, 15, 15, 15}},
  };
  const area_index index(areas);
  // Only the inverted one touches no block: the two beyond the packed range
  // touch blocks that a split map may hold.
  EXPECT_EQ(index.indexed_areas(), 4u);
  std::vector<std::uint32_t> found;
  index.touched_areas({0, 0, 0}, found);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::uint32_t>{2, 4}));
  index.touched_areas({-1, 0, 0}, found);
  EXPECT_EQ(found, (std::vector<std::uint32_t>{4}));
  index.touched_areas({2047, 0, 0}, found);
  EXPECT_TRUE(found.empty());
  index.touched_areas({2048, 0, 0}, found);
  EXPECT_EQ(found, (std::vector<std::uint32_t>{0}));
  index.touched_areas({0, -2049, 0}, found);
  EXPECT_EQ(found, (std::vector<std::uint32_t>{3}));
}

TEST(AreaIndexTest, HoldsAtMostThirtyTwoBytesAnAreaAndAFixedPart) {
  // Every area straddles a cell corner on its level, the most cells one can take.
  std::vector<area> areas;
  std::mt19937_64 rng(9);
  std::uniform_int_distribution<std::int64_t> cell(-100, 100);
  for (int i = 0; i < 100000; ++i) {
    const std::int64_t x = 256 * cell(rng) - 1;
    const std::int64_t z = 256 * cell(rng) - 1;
    areas.push_back({"a", {x, 0, z, x + 1, 0, z + 1}});
  }
  const area_index index(areas);
  const std::size_t fixed = (87380 + 1) * sizeof(std::uint32_t);
  EXPECT_LE(index.memory_bytes(), 32 * areas.size() + fixed);
  // Four cells an area, or the bound above says nothing about the worst case.
  EXPECT_GE(index.memory_bytes(), 32 * areas.size());
}

}  // namespace
