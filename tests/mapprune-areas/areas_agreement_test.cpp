// mapprune-areas against a brute-force reading of the same areas on generated
// maps: every stored block tested against every area, with the overlap rule
// written out here rather than taken from the library, in both modes, for the
// real run, its dry run and the dry run's lines per area; and one area against
// mapprune's box of the same limits. Each map comes in both layouts, packed and
// split, holding the same blocks in the same order, whose runs must read alike
// but for the path; and a third, split, holds blocks beyond the packed range
// besides, out to the 64-bit ends, which only that layout can store.
#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/test_support.h"

namespace {

// Inclusive world coordinates, x, y, z.
struct world_box {
  std::int64_t min[3], max[3];
};

// An area as the test writes it and as it means it.
struct test_area {
  std::string text;  // As given to the program.
  std::string name;  // As the dry run names it.
  world_box box;
};

using block = std::array<std::int64_t, 3>;  // x, y, z block coordinates.

// pos = x + 4096 y + 16777216 z, each coordinate in -2048..2047.
block decode(std::int64_t pos) {
  block b{};
  for (std::size_t axis = 0; axis < 2; ++axis) {
    std::int64_t r = pos % 4096;
    if (r < 0) r += 4096;
    if (r >= 2048) r -= 4096;
    b[axis] = r;
    pos = (pos - r) / 4096;
  }
  b[2] = pos;
  return b;
}

// A block's 16 units 16b .. 16b+15 meet the box on every axis; in 128 bits, as a
// block near the 64-bit ends reaches past them.
bool touches(const block& b, const world_box& box) {
  __extension__ typedef __int128 wide;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const wide low = wide{16} * b[axis];
    if (low > box.max[axis] || low + 15 < box.min[axis]) return false;
  }
  return true;
}

std::string corners_text(const world_box& b) {
  return "[" + std::to_string(b.min[0]) + ", " + std::to_string(b.min[1]) + ", " +
         std::to_string(b.min[2]) + "]-[" + std::to_string(b.max[0]) + ", " +
         std::to_string(b.max[1]) + ", " + std::to_string(b.max[2]) + "]";
}

constexpr std::int64_t lowest = INT64_MIN, highest = INT64_MAX;

// Blocks no packed map can hold: past -2048..2047 on some axis, the last ones
// whose units an area can reach at either 64-bit end and the first beyond them,
// and the ends of the 64-bit range themselves.
const block far_blocks[] = {
    {3000, 0, -100000},        {-2049, 5, 2048},
    {2048, -2049, 0},          {highest / 16, 0, -1},
    {highest / 16 + 1, 0, -1}, {lowest / 16, lowest / 16, lowest / 16},
    {lowest, lowest, lowest},  {highest, highest, highest},
};

// The blocks of one map file in rowid order, read back from the file.
struct map_file {
  std::string path, bytes;
  std::vector<block> blocks;
  std::vector<std::int64_t> data_bytes;
  // Puts the file's bytes back, undoing a run.
  void restore() const { write_file(path, bytes); }
};

// Every block of the map at `path`, in `order`, from `pos` or the coordinates.
std::vector<block> read_blocks(const std::string& path, map_kind kind, const std::string& order) {
  std::vector<block> blocks;
  if (kind == map_kind::packed) {
    for (const std::int64_t p : query_ints(path, "SELECT pos FROM blocks ORDER BY " + order)) {
      blocks.push_back(decode(p));
    }
    return blocks;
  }
  const char* columns[] = {"x", "y", "z"};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const std::vector<std::int64_t> values =
        query_ints(path, std::string("SELECT ") + columns[axis] + " FROM blocks ORDER BY " + order);
    blocks.resize(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) blocks[i][axis] = values[i];
  }
  return blocks;
}

// The blocks a map holds now, sorted.
std::vector<block> stored_blocks(const std::string& path, map_kind kind) {
  std::vector<block> blocks = read_blocks(path, kind, "rowid");
  std::sort(blocks.begin(), blocks.end());
  return blocks;
}

map_file map_file_at(const std::string& path, map_kind kind) {
  return {path, read_file(path), read_blocks(path, kind, "rowid"),
          query_ints(path, "SELECT length(data) FROM blocks ORDER BY rowid")};
}

// The generated blocks as a packed map, the same rows as a split map, and the
// split map with the far blocks added: x and z blocks in -20..19, y in -8..7,
// about one cell in eight filled, so that small areas find blocks and large ones
// many.
struct generated_maps {
  generated_maps(const scratch_dir& dir, const std::string& seed) {
    const std::string packed_path = dir.file("packed.sqlite");
    const run_result gen = run_program(GENMAP_PATH, {"--blocks", "3000", "--seed", seed, "--spread",
                                                     "20", "--height", "8", packed_path});
    EXPECT_EQ(gen.exit_status, 0) << gen.err;
    // The split rows in the generator's order, unpacked as the format does.
    const std::string split_rows = blocks_schema(map_kind::split) + "ATTACH '" + packed_path +
                                   "' AS g; INSERT INTO blocks (x, y, z, data) SELECT"
                                   " u % 4096 - 2048, u / 4096 % 4096 - 2048, u / 16777216 - 2048,"
                                   " data FROM (SELECT pos + 34368129024 AS u, data, rowid AS r"
                                   " FROM g.blocks) ORDER BY r;";
    run_sql(dir.file("split.sqlite"), split_rows);
    std::string far_rows = split_rows;
    for (std::size_t i = 0; i < std::size(far_blocks); ++i) {
      const block& b = far_blocks[i];
      far_rows += "INSERT INTO blocks VALUES (" + std::to_string(b[0]) + ", " +
                  std::to_string(b[1]) + ", " + std::to_string(b[2]) + ", zeroblob(" +
                  std::to_string(100 + i) + "));";
    }
    run_sql(dir.file("wide.sqlite"), far_rows);
    packed = map_file_at(packed_path, map_kind::packed);
    split = map_file_at(dir.file("split.sqlite"), map_kind::split);
    wide = map_file_at(dir.file("wide.sqlite"), map_kind::split);
    EXPECT_EQ(split.blocks, packed.blocks);
    EXPECT_EQ(wide.blocks.size(), packed.blocks.size() + std::size(far_blocks));
  }

  map_file packed, split, wide;
};

struct map_case {
  const char* what;
  map_file generated_maps::*map;
  map_kind kind;
};

const map_case map_cases[] = {
    {"packed", &generated_maps::packed, map_kind::packed},
    {"split", &generated_maps::split, map_kind::split},
    {"split, beyond the packed range", &generated_maps::wide, map_kind::split},
};

// Areas over and around the map: boxes with their corners in random order on
// each axis, cubes, some named (a name may repeat) and some not, some far off.
std::vector<test_area> random_areas(std::mt19937_64& rng, std::size_t count) {
  const auto pick = [&rng](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  };
  std::vector<test_area> areas;
  for (std::size_t i = 0; i < count; ++i) {
    test_area a;
    const std::int64_t reach[3] = {400, 160, 400};
    std::string numbers;
    if (pick(0, 1) == 0) {
      std::int64_t first[3], second[3];
      for (int axis = 0; axis < 3; ++axis) {
        first[axis] = pick(-reach[axis], reach[axis]);
        second[axis] = first[axis] + pick(-150, 150);
        a.box.min[axis] = std::min(first[axis], second[axis]);
        a.box.max[axis] = std::max(first[axis], second[axis]);
      }
      for (const std::int64_t v : first) numbers += std::to_string(v) + ",";
      for (const std::int64_t v : second) numbers += std::to_string(v) + ",";
      numbers.pop_back();
    } else {
      const std::int64_t r = pick(0, 100);
      for (int axis = 0; axis < 3; ++axis) {
        const std::int64_t c = pick(-reach[axis], reach[axis]);
        a.box.min[axis] = c - r;
        a.box.max[axis] = c + r;
        numbers += std::to_string(c) + ",";
      }
      numbers.back() = ':';
      numbers += std::to_string(r);
    }
    if (pick(0, 1) == 0) {
      a.name = std::string("place_") + static_cast<char>('a' + pick(0, 5));
      a.text = a.name + "=" + numbers;
    } else {
      a.name = "area " + std::to_string(i + 1);
      a.text = numbers;
    }
    areas.push_back(a);
  }
  return areas;
}

// Areas that reach the far blocks: around the one at (3000, 0, -100000), the
// lowest corner of the 64-bit range, and the quadrant x >= 0, z < 0 out to both
// ends.
const test_area far_areas[] = {
    {"far=48000,0,-1600000:20", "far", {{47980, -20, -1600020}, {48020, 20, -1599980}}},
    {"low=" + std::to_string(lowest) + "," + std::to_string(lowest) + "," + std::to_string(lowest) +
         ":0",
     "low",
     {{lowest, lowest, lowest}, {lowest, lowest, lowest}}},
    {"edge=9223372036854775807,0,-9223372036854775808:9223372036854775807",
     "edge",
     {{0, -highest, lowest}, {highest, highest, -1}}},
};

// What every run on the map must find, counted block by block and area by area.
struct brute_force {
  brute_force(const map_file& map, const std::vector<test_area>& areas)
      : blocks(areas.size(), 0), bytes(areas.size(), 0) {
    for (std::size_t i = 0; i < map.blocks.size(); ++i) {
      bool any = false;
      for (std::size_t k = 0; k < areas.size(); ++k) {
        if (!touches(map.blocks[i], areas[k].box)) continue;
        any = true;
        ++blocks[k];
        bytes[k] += map.data_bytes[i];
      }
      (any ? touching : apart).push_back(map.blocks[i]);
    }
    std::sort(touching.begin(), touching.end());
    std::sort(apart.begin(), apart.end());
  }
  std::vector<block> touching, apart;       // Sorted.
  std::vector<std::int64_t> blocks, bytes;  // Per area.
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// The line without the path in front of it.
std::string after_path(const std::string& line, const std::string& path) {
  EXPECT_EQ(line.compare(0, path.size() + 2, path + ": "), 0) << line;
  return line.substr(std::min(line.size(), path.size() + 2));
}

void expect_area_line(const std::string& line, const test_area& a, std::int64_t blocks,
                      std::int64_t bytes) {
  // An unnamed area's name, "area N", is shown as it is.
  const bool named = a.text.find('=') != std::string::npos;
  const std::string head = (named ? "area " : "") + a.name + ": " + corners_text(a.box) + ": ";
  EXPECT_EQ(line.compare(0, head.size(), head), 0) << line << "\ninstead of " << head;
  if (blocks == 0) {
    EXPECT_EQ(line.substr(std::min(head.size(), line.size())),
              "touches no block (check its coordinates)");
    return;
  }
  const std::string count = blocks == 1 ? "1 block" : std::to_string(blocks) + " blocks";
  const std::string touched = "touched by " + count + ", ";
  const std::string tail = " (" + std::to_string(bytes) + " bytes) of block data";
  EXPECT_EQ(line.compare(head.size(), touched.size(), touched), 0) << line << "\n" << touched;
  ASSERT_GE(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
}

struct area_set {
  const char* seed;
  std::size_t areas;
  std::size_t in_file;  // The first ones are read from an areas file.
  bool far;             // The far areas too, after the random ones.
};

// What a run and its dry runs printed, the path taken out, to set the layouts
// side by side.
struct run_lines {
  std::string report, dry_first;
  std::vector<std::string> area_lines;
};

TEST(AreasAgreementTest, KeptAndRemovedBlocksAndTheDryRunsCountsAreTheBruteForceOnes) {
  const area_set sets[] = {{"1", 1, 0, false},     {"2", 3, 1, false}, {"3", 25, 10, false},
                           {"4", 200, 200, false}, {"5", 60, 0, true}, {"6", 0, 0, true}};
  for (const area_set& set : sets) {
    SCOPED_TRACE(std::string("seed ") + set.seed + ", " + std::to_string(set.areas) + " areas");
    scratch_dir dir;
    const generated_maps maps(dir, set.seed);
    std::mt19937_64 rng(std::stoull(set.seed));
    std::vector<test_area> areas = random_areas(rng, set.areas);
    if (set.far) areas.insert(areas.end(), std::begin(far_areas), std::end(far_areas));
    std::string file_text = "# generated\n";
    std::vector<std::string> area_args;
    for (std::size_t k = 0; k < areas.size(); ++k) {
      if (k < set.in_file) {
        file_text += areas[k].text + "\n";
      } else {
        area_args.push_back(areas[k].text);
      }
    }
    write_file(dir.file("areas.txt"), file_text);
    const std::string n_areas =
        std::to_string(areas.size()) + (areas.size() == 1 ? " area" : " areas");

    for (const bool remove : {false, true}) {
      SCOPED_TRACE(remove ? "--remove" : "keep");
      std::vector<run_lines> seen;
      for (const map_case& m : map_cases) {
        SCOPED_TRACE(m.what);
        const map_file& map = maps.*m.map;
        const brute_force want(map, areas);
        map.restore();
        std::vector<std::string> args = {"-f", dir.file("areas.txt"), map.path};
        if (remove) args.insert(args.begin(), "--remove");
        args.insert(args.end(), area_args.begin(), area_args.end());
        const std::vector<block>& gone = remove ? want.touching : want.apart;
        const std::string counts = std::to_string(gone.size()) + " of " +
                                   std::to_string(map.blocks.size()) + " blocks (" +
                                   (remove ? "removed" : "kept") + " what touches " + n_areas + ")";

        std::vector<std::string> dry = args;
        dry.insert(dry.begin(), "--dry-run");
        const run_result counted = run_areas_tool(dry);
        ASSERT_EQ(counted.exit_status, 0) << counted.err;
        const std::vector<std::string> lines = lines_of(counted.out);
        ASSERT_GT(lines.size(), areas.size());
        EXPECT_EQ(lines[0], map.path + ": would remove " + counts);
        const std::size_t first_area_line = lines.size() - areas.size();
        for (std::size_t k = 0; k < areas.size(); ++k) {
          SCOPED_TRACE(areas[k].text);
          expect_area_line(lines[first_area_line + k], areas[k], want.blocks[k], want.bytes[k]);
        }
        dry.insert(dry.begin(), "--json");
        const run_result as_json = run_areas_tool(dry);
        ASSERT_EQ(as_json.exit_status, 0) << as_json.err;
        const nlohmann::json j = nlohmann::json::parse(as_json.out);
        ASSERT_EQ(j["areas"].size(), areas.size());
        for (std::size_t k = 0; k < areas.size(); ++k) {
          EXPECT_EQ(j["areas"][k]["blocks"], want.blocks[k]) << areas[k].text;
          EXPECT_EQ(j["areas"][k]["data_bytes"], want.bytes[k]) << areas[k].text;
        }
        EXPECT_TRUE(read_file(map.path) == map.bytes) << "a dry run changed the map";

        const run_result r = run_areas_tool(args);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, map.path + ": removed " + counts + "\n");
        const std::string real_prefix = map.path + ": removed ";
        EXPECT_EQ(lines[0],
                  map.path + ": would remove " +
                      r.out.substr(real_prefix.size(), r.out.size() - real_prefix.size() - 1));
        // The dry run's JSON counts what the run did.
        EXPECT_EQ(j["total"], map.blocks.size());
        EXPECT_EQ(j["removed"], gone.size());
        EXPECT_EQ(j["kept"], map.blocks.size() - gone.size());
        // With --remove the blocks kept without it are the ones that go.
        EXPECT_EQ(stored_blocks(map.path, m.kind), remove ? want.apart : want.touching);
        seen.push_back(
            {after_path(r.out, map.path),
             after_path(lines[0], map.path),
             {lines.begin() + static_cast<std::ptrdiff_t>(first_area_line), lines.end()}});
      }
      // The same blocks in either layout read alike.
      ASSERT_GE(seen.size(), 2u);
      EXPECT_EQ(seen[1].report, seen[0].report);
      EXPECT_EQ(seen[1].dry_first, seen[0].dry_first);
      EXPECT_EQ(seen[1].area_lines, seen[0].area_lines);
    }
  }
}

TEST(AreasAgreementTest, OneAreaCutsAsMapprunesBoxOfTheSameLimits) {
  scratch_dir dir;
  const generated_maps maps(dir, "7");
  std::mt19937_64 rng(7);
  const auto pick = [&rng](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  };
  // mapprune's limits: the maxima, then the minima. The last box is the
  // quadrant x >= 0, z < 0 out to the 64-bit ends.
  std::vector<std::vector<std::int64_t>> boxes = {{100, 100, 100, -100, -100, -100}};
  for (int i = 0; i < 4; ++i) {
    std::vector<std::int64_t> limits(6);
    for (std::size_t axis = 0; axis < 3; ++axis) {
      const std::int64_t reach = axis == 1 ? 160 : 400;
      limits[axis + 3] = pick(-reach, reach);
      limits[axis] = limits[axis + 3] + pick(0, 300);
    }
    boxes.push_back(limits);
  }
  boxes.push_back({highest, highest, -1, 0, lowest, lowest});
  for (const auto& b : boxes) {
    std::vector<std::string> limits;
    for (const std::int64_t v : b) limits.push_back(std::to_string(v));
    // An area takes either corner first.
    const std::string area = limits[3] + "," + limits[4] + "," + limits[5] + "," + limits[0] + "," +
                             limits[1] + "," + limits[2];
    SCOPED_TRACE(area);
    const world_box box{{b[3], b[4], b[5]}, {b[0], b[1], b[2]}};
    std::vector<std::string> reports;
    for (const map_case& m : map_cases) {
      SCOPED_TRACE(m.what);
      const map_file& map = maps.*m.map;
      std::vector<block> kept;
      for (const block& k : map.blocks) {
        if (touches(k, box)) kept.push_back(k);
      }
      std::sort(kept.begin(), kept.end());

      EXPECT_LT(kept.size(), map.blocks.size());
      std::vector<std::string> args = {map.path};
      args.insert(args.end(), limits.begin(), limits.end());
      map.restore();
      const run_result preview = run_preview(args);
      ASSERT_EQ(preview.exit_status, 0) << preview.err;
      map.restore();
      const run_result cut = run_tool(args);
      ASSERT_EQ(cut.exit_status, 0) << cut.err;
      EXPECT_EQ(stored_blocks(map.path, m.kind), kept);
      // mapprune names the map "map.sqlite" whatever its path.
      const std::string report = after_path(cut.out, "map.sqlite");
      EXPECT_EQ(report.rfind("removed " + std::to_string(map.blocks.size() - kept.size()) + " of " +
                                 std::to_string(map.blocks.size()) + " blocks (",
                             0),
                0u)
          << report;
      EXPECT_EQ(preview.out.substr(0, preview.out.find('\n') + 1),
                map.path + ": would remove " + report.substr(std::string("removed ").size()));

      map.restore();
      const run_result one = run_areas_tool({map.path, area});
      ASSERT_EQ(one.exit_status, 0) << one.err;
      EXPECT_EQ(stored_blocks(map.path, m.kind), kept);
      // "removed R of T blocks" in both lines.
      EXPECT_EQ(after_path(one.out, map.path),
                report.substr(0, report.find(" (")) + " (kept what touches 1 area)\n");
      reports.push_back(report);
    }
    // The same blocks in either layout: mapprune's report alike.
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports[1], reports[0]);
  }
}

}  // namespace
