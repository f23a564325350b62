// mapprune-areas's content rule against a brute force on generated maps of
// real-format blocks: every row read here with SQLite, its names read by the
// block reader alone, and the natural lists, the areas' overlap and the rule
// applied here. For each case the dry run (its lines, its JSON and its census)
// and the run (its report, its JSON and the blocks left) must agree with the
// brute force and with each other, on both layouts alike; and the census, its
// built lines taken out, must read back as the natural list it stands for.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "block_data/block_decoder.h"
#include "gtest/gtest.h"
#include "mapprune-areas/content_brute_force.h"
#include "support/test_support.h"

namespace {

// An area in world coordinates, inclusive, written to the program as
// `[NAME=]X1,Y1,Z1,X2,Y2,Z2` with the corners in the order given.
struct test_area {
  const char* name;  // nullptr: unnamed.
  std::int64_t first[3], second[3];

  std::string text() const {
    std::string t = name ? std::string(name) + "=" : "";
    for (const std::int64_t v : first) t += std::to_string(v) + ",";
    for (const std::int64_t v : second) t += std::to_string(v) + ",";
    t.pop_back();
    return t;
  }
  // The block's 16 units 16b .. 16b+15 meet the area on every axis.
  bool touches(const map_row& b) const {
    for (int axis = 0; axis < 3; ++axis) {
      const std::int64_t lo = std::min(first[axis], second[axis]);
      const std::int64_t hi = std::max(first[axis], second[axis]);
      if (16 * b.at[axis] > hi || 16 * b.at[axis] + 15 < lo) return false;
    }
    return true;
  }
};

// The natural lists of the cases: the generator's own, a census excerpt pasted
// with its counts and marks (blanks before a name, tabs and carriage returns
// after it), and one of `*` patterns. Between them the last two leave gravel out,
// so that terrain with gravel counts as built.
enum class list_kind { generated, census_excerpt, patterns };

const char census_excerpt_text[] =
    "# census: 25 node names, each with the blocks that use it, most first\n"
    "air 2216 natural\n"
    "default:stone 2011 natural\n"
    "  default:stone_with_coal 1804 natural\n"
    "default:dirt\t121 natural\r\n"
    "default:water_source 46 natural\r\n"
    "\r\n"
    "default:leaves 47\n";

const char patterns_text[] =
    "# grass of every height, and what grows on trees\n"
    "default:grass_*\n"
    "default:*tree\n"
    "*:apple\n"
    "default:stone_with_*\n"
    "*:dirt_with_grass\n"
    "default:s*d\n";

struct content_case {
  const char* label;
  const char* seed;
  bool remove;
  std::vector<test_area> areas;
  std::vector<list_kind> lists;
};

// Names the case in a test's log rather than printing its bytes.
void PrintTo(const content_case& c, std::ostream* os) { *os << c.label; }

// The generated maps: x and z blocks in -24..23 (nodes -384..383), y in -8..7
// (nodes -128..127).
const content_case content_cases[] = {
    {"KeepWithAreasAndList",
     "1",
     false,
     {{"west", {-384, -128, -384}, {-1, 127, 383}}, {nullptr, {100, 50, 100}, {-100, -50, -100}}},
     {list_kind::generated}},
    {"KeepWithTheListAlone", "2", false, {}, {list_kind::generated}},
    {"RemoveWithAreaAndList",
     "3",
     true,
     {{"east", {0, -128, -384}, {383, 127, 383}}},
     {list_kind::generated}},
    {"KeepWithTwoLists",
     "4",
     false,
     {{nullptr, {-200, -128, -50}, {57, 60, 90}}},
     {list_kind::census_excerpt, list_kind::patterns}},
};

struct verdict_counts_seen {
  std::uint64_t built = 0, natural = 0, unreadable = 0;
  std::array<std::uint64_t, block_fault_kinds> by_fault{};
};

struct census_row {
  std::string name;
  std::uint64_t blocks = 0;
  bool natural = false;
};

// What the program must find: of the blocks the areas alone would remove, how
// many are built, natural and unreadable; the blocks a run leaves; and the
// census of the whole map, most used first, then bytewise by name.
struct expected_outcome {
  verdict_counts_seen counts;
  std::uint64_t total = 0;
  std::vector<std::int64_t> kept;  // Sorted positions.
  std::vector<census_row> census;
};

expected_outcome brute_force(const std::vector<map_row>& blocks, bool remove,
                             const std::vector<test_area>& areas, const natural_set& natural) {
  expected_outcome e;
  e.total = blocks.size();
  std::map<std::string, std::uint64_t> uses;
  for (const map_row& b : blocks) {
    if (b.fault == block_fault::none) {
      for (const std::string& name : b.names) ++uses[name];
    }
    const bool touching =
        std::any_of(areas.begin(), areas.end(), [&b](const test_area& a) { return a.touches(b); });
    if (touching != remove) {
      e.kept.push_back(b.pos);
      continue;
    }
    if (b.fault != block_fault::none) {
      ++e.counts.unreadable;
      ++e.counts.by_fault[static_cast<std::size_t>(b.fault)];
      e.kept.push_back(b.pos);
    } else if (!natural.all_natural(b)) {
      ++e.counts.built;
      e.kept.push_back(b.pos);
    } else {
      ++e.counts.natural;
    }
  }
  std::sort(e.kept.begin(), e.kept.end());
  for (const auto& [name, count] : uses) e.census.push_back({name, count, natural.natural(name)});
  std::stable_sort(e.census.begin(), e.census.end(),
                   [](const census_row& a, const census_row& b) { return a.blocks > b.blocks; });
  return e;
}

std::string blocks_text(std::uint64_t n) {
  return std::to_string(n) + (n == 1 ? " block" : " blocks");
}

// Each fault some block has, in the reader's order of faults, with its count.
std::vector<std::pair<std::string, std::uint64_t>> faults_seen(const verdict_counts_seen& c) {
  std::vector<std::pair<std::string, std::uint64_t>> seen;
  for (std::size_t i = 0; i < c.by_fault.size(); ++i) {
    if (c.by_fault[i] > 0) {
      seen.emplace_back(block_fault_text(static_cast<block_fault>(i)), c.by_fault[i]);
    }
  }
  return seen;
}

// "2 truncated data, 1 ...".
std::string reasons_text(const verdict_counts_seen& c) {
  std::string t;
  for (const auto& [text, count] : faults_seen(c)) {
    t += (t.empty() ? "" : ", ") + std::to_string(count) + " " + text;
  }
  return t;
}

nlohmann::json reasons_json(const verdict_counts_seen& c) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [text, count] : faults_seen(c)) j[text] = count;
  return j;
}

// The census as the dry run writes it, marked or not.
std::vector<std::string> census_text(const std::vector<census_row>& rows, bool marked) {
  std::vector<std::string> lines;
  for (const census_row& r : rows) {
    lines.push_back(r.name + " " + std::to_string(r.blocks) +
                    (marked ? (r.natural ? " natural" : " built") : ""));
  }
  return lines;
}

nlohmann::json census_json(const std::vector<census_row>& rows) {
  nlohmann::json j = nlohmann::json::array();
  for (const census_row& r : rows) {
    j.push_back({{"name", r.name}, {"blocks", r.blocks}, {"natural", r.natural}});
  }
  return j;
}

std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What follows the blanks after `label` on the first line that starts with it,
// or "(no line LABEL)".
std::string after_label(const std::vector<std::string>& lines, const std::string& label) {
  for (const std::string& l : lines) {
    if (l.compare(0, label.size(), label) != 0) continue;
    const std::size_t value = l.find_first_not_of(' ', label.size());
    return value == std::string::npos ? "" : l.substr(value);
  }
  return "(no line " + label + ")";
}

// The lines from the `# census` comment on; empty when there is none.
std::vector<std::string> census_part(const std::vector<std::string>& lines) {
  const auto from = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.compare(0, 10, "# census: ") == 0;
  });
  return {from, lines.end()};
}

// The dry run's count lines, as they must read for `c`.
void expect_count_lines(const std::vector<std::string>& lines, const verdict_counts_seen& c) {
  EXPECT_EQ(after_label(lines, "built, kept:"), blocks_text(c.built));
  EXPECT_EQ(after_label(lines, "natural, removed:"), blocks_text(c.natural));
  EXPECT_EQ(after_label(lines, "unreadable, kept:"),
            blocks_text(c.unreadable) + (c.unreadable > 0 ? " (" + reasons_text(c) + ")" : ""));
}

// The census comment and lines, as they must read.
void expect_census_lines(const std::vector<std::string>& part, const std::vector<census_row>& rows,
                         bool marked) {
  ASSERT_FALSE(part.empty()) << "no census";
  EXPECT_EQ(part[0].rfind("# census: " + std::to_string(rows.size()) + " node names, ", 0), 0u)
      << part[0];
  EXPECT_EQ(std::vector<std::string>(part.begin() + 1, part.end()), census_text(rows, marked));
}

// The keys every JSON report with the rule holds.
void expect_rule_json(const nlohmann::json& j, const expected_outcome& want,
                      const std::vector<std::string>& list_paths) {
  EXPECT_EQ(j["total"], want.total);
  EXPECT_EQ(j["removed"], want.counts.natural);
  EXPECT_EQ(j["kept"], want.total - want.counts.natural);
  EXPECT_EQ(j["built"], want.counts.built);
  EXPECT_EQ(j["unreadable"], want.counts.unreadable);
  EXPECT_EQ(j["unreadable_by_reason"], reasons_json(want.counts));
  EXPECT_EQ(j["natural_files"], nlohmann::json(list_paths));
}

// What a layout's runs said, without the path, to set the layouts side by side.
struct said {
  std::vector<std::string> dry_lines;  // The first line's tail, the count lines, the census.
  std::vector<std::string> run_lines;
  std::vector<std::int64_t> kept;
};

std::string without_path(const std::string& line, const std::string& path) {
  EXPECT_EQ(line.rfind(path + ": ", 0), 0u) << line;
  return line.substr(std::min(line.size(), path.size() + 2));
}

class ContentAgreementTest : public ::testing::TestWithParam<content_case> {};

TEST_P(ContentAgreementTest, RunAndDryRunKeepAndCountWhatTheBruteForceDoes) {
  const content_case& c = GetParam();
  scratch_dir dir;
  const generated_pair pair(dir, c.seed);
  std::vector<std::string> list_paths;
  natural_set natural;
  for (const list_kind k : c.lists) {
    std::string path = pair.list;
    if (k != list_kind::generated) {
      path = dir.file(k == list_kind::census_excerpt ? "excerpt.txt" : "patterns.txt");
      write_file(path, k == list_kind::census_excerpt ? census_excerpt_text : patterns_text);
    }
    natural.add_text(read_file(path));
    list_paths.push_back(path);
  }
  std::vector<std::string> options;
  if (c.remove) options.push_back("--remove");
  for (const std::string& p : list_paths) options.insert(options.end(), {"--natural", p});
  std::vector<std::string> area_args;
  for (const test_area& a : c.areas) area_args.push_back(a.text());
  const std::string n_areas =
      std::to_string(c.areas.size()) + (c.areas.size() == 1 ? " area" : " areas");
  const std::string caption = c.areas.empty() ? "kept what is built"
                              : c.remove      ? "removed what touches " + n_areas + " unless built"
                                              : "kept what touches " + n_areas + " or is built";

  std::vector<said> seen;
  for (const layout_map& map : pair.maps) {
    SCOPED_TRACE(map_kind_name(map.kind));
    const expected_outcome want = brute_force(map.blocks, c.remove, c.areas, natural);
    // Each kind of verdict comes up, so that none of the counts is vacuous.
    EXPECT_GT(want.counts.built, 0u);
    EXPECT_GT(want.counts.natural, 0u);
    EXPECT_GT(want.counts.unreadable, 0u);
    const auto args = [&](std::vector<std::string> front) {
      front.insert(front.end(), options.begin(), options.end());
      front.push_back(map.path);
      front.insert(front.end(), area_args.begin(), area_args.end());
      return front;
    };
    const std::string counts = std::to_string(want.counts.natural) + " of " +
                               std::to_string(want.total) + " blocks (" + caption + ")";
    map.restore();

    // The dry runs, plain, with the census, and as JSON.
    const run_result dry = run_areas_tool(args({"--dry-run"}));
    ASSERT_EQ(dry.exit_status, 0) << dry.err;
    const std::vector<std::string> dry_lines = text_lines(dry.out);
    ASSERT_FALSE(dry_lines.empty());
    EXPECT_EQ(dry_lines[0], map.path + ": would remove " + counts);
    expect_count_lines(dry_lines, want.counts);
    EXPECT_TRUE(census_part(dry_lines).empty()) << "a census unasked for";

    const run_result counted = run_areas_tool(args({"--dry-run", "--census"}));
    ASSERT_EQ(counted.exit_status, 0) << counted.err;
    const std::vector<std::string> counted_lines = text_lines(counted.out);
    ASSERT_FALSE(counted_lines.empty());
    // Reading every block for the census changes no count.
    EXPECT_EQ(counted_lines[0], dry_lines[0]);
    expect_count_lines(counted_lines, want.counts);
    const std::vector<std::string> census = census_part(counted_lines);
    expect_census_lines(census, want.census, true);

    const run_result as_json = run_areas_tool(args({"--dry-run", "--census", "--json"}));
    ASSERT_EQ(as_json.exit_status, 0) << as_json.err;
    const nlohmann::json dj = nlohmann::json::parse(as_json.out, nullptr, false);
    ASSERT_FALSE(dj.is_discarded()) << as_json.out;
    expect_rule_json(dj, want, list_paths);
    EXPECT_EQ(dj["natural_only"], want.counts.natural);
    EXPECT_EQ(dj["census"], census_json(want.census));
    EXPECT_EQ(dj["census_unlisted"], 0);
    EXPECT_TRUE(read_file(map.path) == map.bytes) << "a dry run changed the map";

    // The census, its built lines taken out, read back as the only list: what
    // it marks natural goes, and nothing else.
    std::string round_trip;
    natural_set marked_natural;
    for (const std::string& l : census) {
      if (l.size() >= 6 && l.compare(l.size() - 6, 6, " built") == 0) continue;
      round_trip += l + "\n";
    }
    for (const census_row& r : want.census) {
      if (r.natural) marked_natural.add_text(r.name);
    }
    write_file(dir.file("census.txt"), round_trip);
    const expected_outcome back = brute_force(map.blocks, false, {}, marked_natural);
    const run_result reread =
        run_areas_tool({"--dry-run", "--natural", dir.file("census.txt"), map.path});
    ASSERT_EQ(reread.exit_status, 0) << reread.err;
    const std::vector<std::string> reread_lines = text_lines(reread.out);
    ASSERT_FALSE(reread_lines.empty());
    EXPECT_EQ(reread_lines[0], map.path + ": would remove " + std::to_string(back.counts.natural) +
                                   " of " + std::to_string(back.total) +
                                   " blocks (kept what is built)");
    expect_count_lines(reread_lines, back.counts);

    // The run, then once more from the same map with JSON.
    const run_result r = run_areas_tool(args({}));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::vector<std::string> run_lines = text_lines(r.out);
    std::vector<std::string> report = {map.path + ": removed " + counts};
    if (want.counts.unreadable > 0) {
      report.push_back(map.path + ": kept " + std::to_string(want.counts.unreadable) +
                       " unreadable " + (want.counts.unreadable == 1 ? "block" : "blocks") + " (" +
                       reasons_text(want.counts) + ")");
    }
    EXPECT_EQ(run_lines, report);
    const std::vector<std::int64_t> kept = stored_positions(map.path);
    EXPECT_EQ(kept, want.kept);

    map.restore();
    const run_result rj = run_areas_tool(args({"--json"}));
    ASSERT_EQ(rj.exit_status, 0) << rj.err;
    const nlohmann::json j = nlohmann::json::parse(rj.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << rj.out;
    expect_rule_json(j, want, list_paths);
    EXPECT_EQ(stored_positions(map.path), want.kept);

    said s{{without_path(dry_lines[0], map.path)}, {}, kept};
    for (const char* label : {"built, kept:", "natural, removed:", "unreadable, kept:"}) {
      s.dry_lines.push_back(after_label(counted_lines, label));
    }
    s.dry_lines.insert(s.dry_lines.end(), census.begin(), census.end());
    for (const std::string& l : run_lines) s.run_lines.push_back(without_path(l, map.path));
    seen.push_back(s);
  }
  // The same seed gives the same blocks on either layout, so the same reports.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].dry_lines, seen[1].dry_lines);
  EXPECT_EQ(seen[0].run_lines, seen[1].run_lines);
  EXPECT_EQ(seen[0].kept, seen[1].kept);
}

INSTANTIATE_TEST_SUITE_P(Cases, ContentAgreementTest, ::testing::ValuesIn(content_cases),
                         [](const ::testing::TestParamInfo<content_case>& param) {
                           return std::string(param.param.label);
                         });

// A census without lists, with or without areas.
struct census_case {
  const char* what;
  bool remove;
  std::vector<test_area> areas;
  const char* caption;
};

const census_case census_cases[] = {
    {"alone", false, {}, "kept every block"},
    {"keep", false, {{nullptr, {-100, -100, -100}, {100, 100, 100}}}, "kept what touches 1 area"},
    {"--remove",
     true,
     {{nullptr, {-100, -100, -100}, {100, 100, 100}}},
     "removed what touches 1 area"},
};

// Without lists a census decides nothing: the areas alone do, and with neither
// areas nor lists nothing is removed; the census, unmarked, is the brute
// force's on either layout.
TEST(ContentAgreementCensusTest, ACensusWithoutListsRemovesWhatTheAreasAloneRemove) {
  scratch_dir dir;
  const generated_pair pair(dir, "5");
  natural_set everything;
  everything.add_text("*");
  for (const census_case& c : census_cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::vector<std::string>> censuses;
    for (const layout_map& map : pair.maps) {
      SCOPED_TRACE(map_kind_name(map.kind));
      // Every block the areas remove goes, whatever it holds.
      const expected_outcome by_areas = brute_force(map.blocks, c.remove, c.areas, everything);
      const std::uint64_t removed =
          c.areas.empty()
              ? 0
              : by_areas.counts.natural + by_areas.counts.built + by_areas.counts.unreadable;
      const expected_outcome want = brute_force(map.blocks, false, {}, natural_set{});
      std::vector<std::string> args = {"--dry-run", "--census", map.path};
      if (c.remove) args.insert(args.begin(), "--remove");
      for (const test_area& a : c.areas) args.push_back(a.text());
      const run_result dry = run_areas_tool(args);
      ASSERT_EQ(dry.exit_status, 0) << dry.err;
      const std::vector<std::string> lines = text_lines(dry.out);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0], map.path + ": would remove " + std::to_string(removed) + " of " +
                              std::to_string(want.total) + " blocks (" + c.caption + ")");
      EXPECT_EQ(after_label(lines, "built, kept:"), "(no line built, kept:)");
      const std::vector<std::string> census = census_part(lines);
      expect_census_lines(census, want.census, false);
      censuses.push_back(census);

      args.insert(args.begin(), "--json");
      const run_result as_json = run_areas_tool(args);
      ASSERT_EQ(as_json.exit_status, 0) << as_json.err;
      const nlohmann::json j = nlohmann::json::parse(as_json.out, nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << as_json.out;
      EXPECT_EQ(j["removed"], removed);
      EXPECT_FALSE(j.contains("built"));
      // Without lists only air and ignore are natural.
      EXPECT_EQ(j["census"], census_json(want.census));
      EXPECT_TRUE(read_file(map.path) == map.bytes) << "a census changed the map";
    }
    ASSERT_EQ(censuses.size(), 2u);
    EXPECT_EQ(censuses[0], censuses[1]);
  }
}

// A block the run read as natural, built in by another connection that commits
// while the run waits for the write lock, must not go on that stale reading: the
// run reads the map again once it holds the lock, and keeps what is built now.
// A WAL map, as a running server keeps it: there the run reads beside the
// writer's open transaction, and gets the lock the moment the writer commits.
TEST(ContentAgreementRaceTest, ABlockBuiltInWhileTheRunWaitsForTheLockIsKept) {
  scratch_dir dir;
  const generated_pair pair(dir, "6");
  natural_set natural;
  natural.add_text(read_file(pair.list));
  const auto is_built = [&natural](const map_row& b) {
    return b.fault == block_fault::none && !natural.all_natural(b);
  };
  const auto is_natural = [&natural](const map_row& b) {
    return b.fault == block_fault::none && natural.all_natural(b);
  };
  for (const layout_map& map : pair.maps) {
    SCOPED_TRACE(map_kind_name(map.kind));
    map.restore();
    run_sql(map.path, "PRAGMA journal_mode = WAL");
    const auto natural_row = std::find_if(map.blocks.begin(), map.blocks.end(), is_natural);
    const auto built_row = std::find_if(map.blocks.begin(), map.blocks.end(), is_built);
    ASSERT_NE(natural_row, map.blocks.end());
    ASSERT_NE(built_row, map.blocks.end());
    const auto nth_rowid = [](std::ptrdiff_t n) {
      return "(SELECT rowid FROM blocks ORDER BY rowid LIMIT 1 OFFSET " + std::to_string(n) + ")";
    };
    // The writer holds its change uncommitted: the run reads the map beside it,
    // then waits for the lock until the writer commits.
    lock_holder writer(map.path, "BEGIN IMMEDIATE; UPDATE blocks SET data = (SELECT data FROM "
                                 "blocks WHERE rowid = " +
                                     nth_rowid(built_row - map.blocks.begin()) +
                                     ") WHERE rowid = " +
                                     nth_rowid(natural_row - map.blocks.begin()));
    const running_program run = start_program(AREAS_PATH, {"--natural", pair.list, map.path});
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(writer.finish("COMMIT"), SQLITE_OK);
    const run_result r = finish_program_within(run, std::chrono::seconds(60));
    ASSERT_EQ(r.exit_status, 0) << r.err;

    std::vector<map_row> committed = map.blocks;
    committed[static_cast<std::size_t>(natural_row - map.blocks.begin())].names = built_row->names;
    const expected_outcome want = brute_force(committed, false, {}, natural);
    std::string report = map.path + ": removed " + std::to_string(want.counts.natural) + " of " +
                         std::to_string(want.total) + " blocks (kept what is built)\n";
    if (want.counts.unreadable > 0) {
      report += map.path + ": kept " + std::to_string(want.counts.unreadable) +
                " unreadable blocks (" + reasons_text(want.counts) + ")\n";
    }
    EXPECT_EQ(r.out, report);
    EXPECT_EQ(stored_positions(map.path), want.kept);
    EXPECT_NE(std::find(want.kept.begin(), want.kept.end(), natural_row->pos), want.kept.end());
  }
}

}  // namespace
