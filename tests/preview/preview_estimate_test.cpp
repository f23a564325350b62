// The preview's estimates against real runs of mapprune on generated maps, with
// boxes that keep from about 1% to about 90% of the blocks. The journal and the
// temporary copy are measured by the fault library, which records the largest
// size each reaches. Preview and run see the same presented memory: a small one
// makes VACUUM's copy outgrow its cache, so that it is really written to disk, and
// the cache spill often; a large one lets the copy stay in memory.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "gtest/gtest.h"
#include "support/test_support.h"

namespace {

constexpr std::int64_t small_memory = std::int64_t{8} << 20;
constexpr std::int64_t large_memory = std::int64_t{1} << 30;

struct box_case {
  const char* what;
  std::vector<std::string> limits;
  double kept_lo, kept_hi;  // The share of blocks the box keeps on this map.
  std::int64_t memory = small_memory;  // Presented to preview and run alike.
  bool copy_in_memory = false;         // What the preview must then say of the copy.
};

struct measured {
  std::int64_t file_after = 0, journal = 0, temp = 0;
  std::string cut;  // The way the run cut (MAPPRUNE_CUT_PATH_LOG).
};

measured prune_and_measure(const std::string& map, const std::vector<std::string>& limits,
                           std::int64_t memory, const scratch_dir& dir) {
  const std::string log = dir.file("sizes"), cut_log = dir.file("cut");
  run_options o;
  o.env = {"LD_PRELOAD=" WRITE_FAULT_PATH ":" MEMORY_SHIM_PATH,
           "MAPPRUNE_PHYS_BYTES=" + std::to_string(memory), "MAPPRUNE_SIZE_LOG=" + log,
           "MAPPRUNE_CUT_PATH_LOG=" + cut_log,
           "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
  std::vector<std::string> args{map};
  args.insert(args.end(), limits.begin(), limits.end());
  const run_result r = run_tool(args, o);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  measured m;
  long long journal = -1, temp = -1;
  EXPECT_EQ(std::sscanf(read_file(log).c_str(), "%lld %lld", &journal, &temp), 2);
  m.journal = journal;
  m.temp = temp;
  m.file_after = static_cast<std::int64_t>(read_file(map).size());
  m.cut = read_file(cut_log);
  return m;
}

// What the preview says of one box, checked against a run on the same map.
// `tight_journal` asks for the journal bound to stay within 1.5 times the real
// journal; without it the bound only has to cover it. Returns the file's size
// after the run and the preview's estimate of it.
// The ways the runs of the checks below cut, each with its count.
std::map<std::string, int> cuts_seen;
// The way the last of them cut.
std::string last_cut;

std::pair<std::int64_t, std::int64_t> check_estimates(const std::string& source_bytes,
                                                      const box_case& c, bool tight_journal,
                                                      const scratch_dir& dir) {
  const std::string map = dir.file("map.sqlite");
  write_file(map, source_bytes);
  std::vector<std::string> args{"--json", map};
  args.insert(args.end(), c.limits.begin(), c.limits.end());
  const run_result preview = run_preview(args, {"", presented_memory_env(c.memory), nullptr});
  EXPECT_EQ(preview.exit_status, 0) << preview.err;
  if (preview.exit_status != 0) return {0, -1};
  const nlohmann::json e = nlohmann::json::parse(preview.out);
  const double kept = e["kept"].get<double>() / e["total"].get<double>();
  EXPECT_GE(kept, c.kept_lo);
  EXPECT_LE(kept, c.kept_hi);

  const measured m = prune_and_measure(map, c.limits, c.memory, dir);
  ++cuts_seen[m.cut];
  last_cut = m.cut;
  const auto after = e["file_bytes_after"].get<std::int64_t>();
  const auto journal = e["journal_bytes"].get<std::int64_t>();
  const auto temp = e["temp_bytes"].get<std::int64_t>();
  std::printf("%s, cut %s: kept %.3f; file after %lld, estimated %lld (%+.2f%%); journal %lld, bound %lld "
              "(%.2fx); temporary copy %lld, bound %lld\n",
              c.what, m.cut.substr(0, m.cut.size() - 1).c_str(), kept,
              static_cast<long long>(m.file_after), static_cast<long long>(after),
              100.0 * (static_cast<double>(after) / static_cast<double>(m.file_after) - 1),
              static_cast<long long>(m.journal), static_cast<long long>(journal),
              static_cast<double>(journal) / static_cast<double>(m.journal),
              static_cast<long long>(m.temp), static_cast<long long>(temp));
  EXPECT_LE(static_cast<double>(after), 1.1 * static_cast<double>(m.file_after));
  EXPECT_GE(static_cast<double>(after), 0.9 * static_cast<double>(m.file_after));
  EXPECT_GE(journal, m.journal);
  if (tight_journal) {
    EXPECT_LE(static_cast<double>(journal), 1.5 * static_cast<double>(m.journal));
  }
  EXPECT_GE(temp, m.temp);
  // The copy is said to need no disk exactly when the run keeps it in memory.
  EXPECT_EQ(temp == 0, c.copy_in_memory);
  EXPECT_EQ(m.temp == 0, c.copy_in_memory);
  EXPECT_GT(m.journal, 0) << "the journal was not measured";
  return {m.file_after, after};
}

std::string generated_map(const scratch_dir& dir) {
  const std::string source = dir.file("source.sqlite");
  // Blocks over x and z in -3200..3199 and y in -512..511 world units.
  const run_result gen = run_program(GENMAP_PATH, {"--blocks", "20000", "--seed", "4", source});
  EXPECT_EQ(gen.exit_status, 0) << gen.err;
  return source;
}

// Boxes over the generated map, with the memory each run gets.
const box_case generated_map_cases[] = {
    {"about 1%", {"320", "600", "320"}, 0.005, 0.02, small_memory, true},
    {"about 10%", {"1000", "600", "1000"}, 0.07, 0.13},
    {"about 50%", {"2263", "600", "2263"}, 0.45, 0.55},
    {"about 90%", {"3036", "600", "3036"}, 0.87, 0.93},
    {"off-centre, about 17%", {"3200", "0", "1000", "-100", "-512", "-3200"}, 0.14, 0.20},
    {"about 10%, copy in memory", {"1000", "600", "1000"}, 0.07, 0.13, large_memory, true},
    {"about 90%, large cache", {"3036", "600", "3036"}, 0.87, 0.93, large_memory, false},
};

TEST(PreviewEstimateTest, EstimatesHoldAgainstRealRuns) {
  scratch_dir dir;
  const std::string bytes = read_file(generated_map(dir));
  cuts_seen.clear();
  for (const auto& c : generated_map_cases) {
    SCOPED_TRACE(c.what);
    check_estimates(bytes, c, true, dir);
  }
  // The boxes that remove most of the map are carried, the others deleted by row,
  // and the estimates of both ways are held to the runs.
  EXPECT_GT(cuts_seen["carry\n"], 0);
  EXPECT_GT(cuts_seen["by_row\n"], 0);
}

// The same rows keyed as the table itself: `pos` as the rowid (negative ones
// take nine bytes there), or a table without rowids, whose rows overflow sooner.
// The deletions in a table without rowids are not replayed, so its journal bound
// only has to cover the journal.
TEST(PreviewEstimateTest, EstimatesHoldForEachKeyLayout) {
  scratch_dir dir;
  const std::string source = generated_map(dir);
  const struct {
    const char* table;
    bool tight_journal;
  } layouts[] = {
      {"CREATE TABLE blocks (pos INTEGER PRIMARY KEY, data BLOB)", true},
      {"CREATE TABLE blocks (pos INT PRIMARY KEY, data BLOB) WITHOUT ROWID", false},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.table);
    const std::string keyed = dir.file("keyed.sqlite");
    std::remove(keyed.c_str());
    run_sql(keyed, std::string(layout.table) + "; ATTACH '" + source +
                       "' AS g; INSERT INTO blocks SELECT pos, data FROM g.blocks ORDER BY rowid;");
    const std::string bytes = read_file(keyed);
    const box_case cases[] = {
        {"about 10%", {"1000", "600", "1000"}, 0.07, 0.13},
        {"about 90%", {"3036", "600", "3036"}, 0.87, 0.93},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      check_estimates(bytes, c, layout.tight_journal, dir);
    }
  }
}

// The generated blocks in the split layout the world's server makes today, its
// rows in the generator's order: with the generator's rowids, and with the large
// ones of a map whose rows the server rewrote many times (it replaces a row to
// save a block), which take a byte more in each cell and each key entry. The
// estimate of the file must come within two pages of it where VACUUM builds the
// file: the rows and the table's key index are modelled entry by entry, and the
// key's order only shifts where its leaves break. A carried cut builds the file
// itself, its key index filled in the rows' rowid order, not the key's, which
// leaves a few of its pages less full than VACUUM's: within 0.5% there.
TEST(PreviewEstimateTest, EstimatesHoldForSplitMapsWithinTwoPages) {
  scratch_dir dir;
  const std::string source = generated_map(dir);
  for (const char* rowid : {"rowid", "rowid * 7 + 5000000"}) {
    SCOPED_TRACE(rowid);
    const std::string split = dir.file("split.sqlite");
    std::remove(split.c_str());
    run_sql(split,
            blocks_schema(map_kind::split) + "ATTACH '" + source +
                "' AS g; INSERT INTO blocks (rowid, x, y, z, data) SELECT " + rowid +
                ", (pos + 34368129024) % 4096 - 2048, (pos + 34368129024) / 4096 % 4096 - 2048,"
                " (pos + 34368129024) / 16777216 - 2048, data FROM g.blocks ORDER BY rowid;");
    const std::string bytes = read_file(split);
    for (const auto& c : generated_map_cases) {
      SCOPED_TRACE(c.what);
      const auto [real, estimated] = check_estimates(bytes, c, true, dir);
      const bool carried = last_cut == "carry\n";
      const std::int64_t slack =
          carried ? std::max<std::int64_t>(2 * 4096, real / 200) : std::int64_t{2} * 4096;
      EXPECT_LE(estimated - real, slack);
      EXPECT_LE(real - estimated, slack);
    }
  }
}

}  // namespace
