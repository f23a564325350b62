// mapprune-areas itself on a map held by the server: the same blocks in a file
// and on the server, cut by the same areas, give the same report and leave the
// same blocks, whichever way the keys travel, and no password ever shows.
#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "pg/pg_fixture.h"
#include "support/test_support.h"

namespace {

// The report line without its "PATH: " head, which names the map differently.
std::string after_path(const std::string& line) {
  const std::size_t at = line.find(": ");
  return at == std::string::npos ? line : line.substr(at + 2);
}

// `count` random boxes over the generated map's extent (blocks -40..39 on x
// and z with --spread 40, -32..31 on y), each written as the program reads it.
std::vector<std::string> random_areas(int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> corner(-700, 700), height(-520, 520), size(0, 400);
  std::vector<std::string> areas;
  for (int i = 0; i < count; ++i) {
    const int x = corner(rng), y = height(rng), z = corner(rng);
    areas.push_back("a" + std::to_string(i) + "=" + std::to_string(x) + "," + std::to_string(y) +
                    "," + std::to_string(z) + "," + std::to_string(x + size(rng)) + "," +
                    std::to_string(y + size(rng)) + "," + std::to_string(z + size(rng)));
  }
  return areas;
}

std::vector<std::string> joined(std::vector<std::string> head,
                                const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The dry run's lines about blocks and their data, overall and per area, which
// a file and a server holding the same blocks must share; their size lines
// differ.
// So are the content rule's counts and the census, which comes last.
std::vector<std::string> block_figures(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  bool census = false;
  while (std::getline(in, line)) {
    census = census || line.rfind("# census", 0) == 0;
    for (const char* head : {"blocks kept:", "block data kept:", "block data removed:", "area ",
                             "built, kept:", "natural, removed:", "unreadable, kept:"}) {
      if (census || line.rfind(head, 0) == 0) {
        lines.push_back(line);
        break;
      }
    }
  }
  return lines;
}

// A run's report lines, each after its path.
std::string report_without_paths(const std::string& out) {
  std::istringstream in(out);
  std::string line, text;
  while (std::getline(in, line)) text += after_path(line) + "\n";
  return text;
}

// The first line of the dry run, then of the run, after their paths, with the
// dry run's "would remove" made the run's "removed".
std::string first_line(const run_result& r) {
  const std::string line = after_path(r.out.substr(0, r.out.find('\n') + 1));
  const std::string would = "would remove";
  return line.rfind(would, 0) == 0 ? "removed" + line.substr(would.size()) : line;
}

// Runs the dry run and the run of the same areas on the server and on the file
// and checks that they report the same; the caller compares what is left.
void expect_same_reports(const std::string& what, const pg_database& db, const std::string& file,
                         const std::vector<std::string>& mode, const std::vector<std::string>& areas,
                         bool dry_runs_only = false) {
  db.wait_until_alone();
  if (dry_runs_only) {
    const run_result on_server = run_program(AREAS_PATH, joined(joined(mode, {db.map_text()}), areas));
    ASSERT_EQ(on_server.exit_status, 0) << what << ": " << on_server.err;
    const run_result in_file = run_program(AREAS_PATH, joined(joined(mode, {file}), areas));
    ASSERT_EQ(in_file.exit_status, 0) << what << ": " << in_file.err;
    EXPECT_EQ(first_line(on_server), first_line(in_file)) << what;
    EXPECT_EQ(block_figures(on_server.out), block_figures(in_file.out)) << what;
    EXPECT_NE(in_file.out.find("\n# census: "), std::string::npos) << what << ": " << in_file.out;
    return;
  }
  const run_result dry =
      run_program(AREAS_PATH, joined(joined(mode, {"--dry-run", db.map_text()}), areas));
  ASSERT_EQ(dry.exit_status, 0) << what << ": " << dry.err;
  const run_result file_dry =
      run_program(AREAS_PATH, joined(joined(mode, {"--dry-run", file}), areas));
  ASSERT_EQ(file_dry.exit_status, 0) << what << ": " << file_dry.err;
  db.wait_until_alone();
  const run_result on_server =
      run_program(AREAS_PATH, joined(joined(mode, {db.map_text()}), areas));
  ASSERT_EQ(on_server.exit_status, 0) << what << ": " << on_server.err;
  const run_result in_file = run_program(AREAS_PATH, joined(joined(mode, {file}), areas));
  ASSERT_EQ(in_file.exit_status, 0) << what << ": " << in_file.err;

  EXPECT_EQ(report_without_paths(on_server.out), report_without_paths(in_file.out)) << what;
  EXPECT_EQ(first_line(dry), first_line(on_server)) << what;
  EXPECT_EQ(block_figures(dry.out), block_figures(file_dry.out)) << what;
  EXPECT_FALSE(block_figures(dry.out).empty()) << what << ": " << dry.out;
}

// Three areas the server may test itself, and forty it may not, in both modes;
// and the same with the content rule on blocks of real block data, whose dry run
// takes the census too, and with natural lists alone.
TEST(AreasServerTest, CutsAsTheSameBlocksInAFileAreCut) {
  struct area_case {
    int areas;
    unsigned seed;
    bool remove;
    bool natural;
  };
  static const area_case cases[] = {{3, 1, false, false}, {3, 2, true, false},
                                    {40, 3, false, false}, {40, 4, true, false},
                                    {3, 5, false, true},   {40, 6, true, true},
                                    {0, 7, false, true}};
  for (const area_case& c : cases) {
    const std::string what = std::to_string(c.areas) + " areas, seed " + std::to_string(c.seed) +
                             (c.remove ? ", --remove" : "") + (c.natural ? ", --natural" : "");
    scratch_dir dir;
    const pg_database db;
    const std::string file = dir.file("map.sqlite");
    const std::string natural = dir.file("natural.txt");
    std::vector<std::string> generate = {"--blocks", "4000", "--spread", "40", "--seed", "5"};
    std::vector<std::string> mode;
    if (c.natural) {
      generate = joined(generate, {"--content", "--natural-list", natural});
      mode = {"--natural", natural};
    }
    if (c.remove) mode.push_back("--remove");
    make_generated_maps(db, file, generate);
    const std::vector<std::string> areas = random_areas(c.areas, c.seed);

    if (c.natural) {
      // The census reads every block on both sides before anything is cut.
      expect_same_reports(what + ", census", db, file, joined(mode, {"--dry-run", "--census"}),
                          areas, true);
    }
    expect_same_reports(what, db, file, mode, areas);
    EXPECT_EQ(db.positions(), stored_positions(file)) << what;
  }
}

using block_key = std::array<std::int64_t, 3>;

// The blocks of a split file, sorted.
std::vector<block_key> file_blocks(const std::string& file) {
  std::vector<std::vector<std::int64_t>> axes;
  for (const char* axis : {"x", "y", "z"}) {
    axes.push_back(
        query_ints(file, std::string("SELECT ") + axis + " FROM blocks ORDER BY x, y, z"));
  }
  std::vector<block_key> blocks;
  for (std::size_t i = 0; i < axes[0].size() && i < axes[1].size() && i < axes[2].size(); ++i) {
    blocks.push_back({axes[0][i], axes[1][i], axes[2][i]});
  }
  return blocks;
}

std::vector<block_key> blocks_of(const std::vector<pg_row>& rows) {
  std::vector<block_key> blocks;
  for (const pg_row& r : rows) blocks.push_back({r.block.x, r.block.y, r.block.z});
  return blocks;
}

// Blocks far beyond the packed range, on the server in its smallint columns and
// in a split file, are cut alike by the same areas: a few the server tests, more
// than it takes, in both modes; the blocks left are those a brute force keeps.
TEST(AreasServerTest, CutsBlocksBeyondThePackedRangeAsASplitFileIsCut) {
  const std::vector<block_coords> blocks = {
      {0, 0, 0},     {1, 0, 0},        {-1, -1, -1},   {5000, 0, 0},         {5000, 3, -7},
      {5001, 0, 0},  {-30000, 0, 0},   {2048, 0, 0},   {-2048, 1, 0},        {-2049, 5, 5},
      {32767, 0, 0}, {-32768, -1, -1}, {-100, 20, 55}, {32767, 32767, 32767}};
  const std::vector<limit_box> boxes = {
      {80000, 0, -112, 80015, 63, 15},     // (5000, 0..3, -7..0)
      {32768, 0, 0, 32783, 15, 15},        // (2048, 0, 0), not (-2048, 1, 0)
      {-524288, -16, -16, -480000, 0, 0},  // x -32768..-30000, y and z -1..0
      {0, 0, 0, 15, 15, 15},
      {-16, -16, -16, -1, -1, -1},
      {-1600, 320, 880, -1585, 335, 895},
  };
  std::vector<pg_row> rows;
  for (const block_coords& b : blocks) {
    // Every third row's data is NULL on the server, empty in the file, as the
    // split layout wants data; either weighs nothing.
    const std::int64_t n = static_cast<std::int64_t>(rows.size());
    rows.push_back({b, n % 3 == 2 ? -1 : 30 + n});
  }
  for (const std::size_t few : {std::size_t{3}, boxes.size()}) {
    for (const bool remove : {false, true}) {
      const std::string what = std::to_string(few) + " areas" + (remove ? ", --remove" : "");
      const std::vector<limit_box> used(boxes.begin(), boxes.begin() + static_cast<long>(few));
      std::vector<std::string> areas;
      for (const limit_box& b : used) {
        areas.push_back("a" + std::to_string(areas.size()) + "=" + std::to_string(b.min_x) + "," +
                        std::to_string(b.min_y) + "," + std::to_string(b.min_z) + "," +
                        std::to_string(b.max_x) + "," + std::to_string(b.max_y) + "," +
                        std::to_string(b.max_z));
      }
      scratch_dir dir;
      const std::string file = dir.file("map.sqlite");
      std::ostringstream sql;
      sql << blocks_schema(map_kind::split);
      for (const pg_row& r : rows) {
        sql << "INSERT INTO blocks VALUES (" << r.block.x << ", " << r.block.y << ", " << r.block.z
            << ", zeroblob(" << std::max<std::int64_t>(r.data_bytes, 0) << "));";
      }
      run_sql(file, sql.str());
      const pg_database db;
      make_pg_map(db, rows);
      const std::vector<std::string> mode =
          remove ? std::vector<std::string>{"--remove"} : std::vector<std::string>{};
      expect_same_reports(what, db, file, mode, areas);
      const std::vector<pg_row> kept = rows_kept(rows, used, remove);
      EXPECT_EQ(db.rows(), kept) << what;
      EXPECT_EQ(file_blocks(file), blocks_of(kept)) << what;
      EXPECT_GT(kept.size(), 0u) << what;
      EXPECT_LT(kept.size(), rows.size()) << what;
    }
  }
}

// The password given in the map's text, in either form, shows in no output,
// whether the run succeeds or the server refuses it.
TEST(AreasServerTest, APasswordShowsNowhere) {
  const pg_database db;
  make_pg_map(db, {0, 1, 4096});
  // Roles belong to the whole server: one named after this test's database.
  const std::string role = "keeper_" + db.name();
  db.exec("CREATE ROLE " + role + " LOGIN PASSWORD 'sekrit-77'; GRANT SELECT ON blocks TO " + role);
  db.wait_until_alone();
  const std::string dir = pg_socket_dir();
  const std::string good_uri = "postgresql://" + role + ":sekrit-77@/" + db.name() + "?host=" + dir;
  const std::string bad_words =
      "pg:host=" + dir + " user=" + role + " dbname=" + db.name() + " password='wrong-sekrit-77'";
  struct password_case {
    std::vector<std::string> args;
    int exit_status;
  };
  const password_case cases[] = {
      {{"--dry-run", good_uri, "0,0,0:100"}, 0},
      {{"--dry-run", "--json", good_uri, "0,0,0:100"}, 0},
      {{"--dry-run", bad_words, "0,0,0:100"}, 1},
      {{bad_words, "0,0,0:100"}, 1},
  };
  for (const password_case& c : cases) {
    const run_result r = run_program(AREAS_PATH, c.args);
    EXPECT_EQ(r.exit_status, c.exit_status) << c.args[c.args.size() - 2] << ": " << r.err;
    EXPECT_EQ((r.out + r.err).find("sekrit-77"), std::string::npos) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("***"), std::string::npos) << r.out << r.err;
    db.wait_until_alone();
  }
  db.exec("REVOKE ALL ON blocks FROM " + role);
  pg_exec(pg_admin("postgres").get(), "DROP ROLE " + role);
}

}  // namespace
