// The run and the dry run on a map held by the throwaway server, through the
// driver: the counts and the kept set against a brute-force check and against
// mapprune on the same blocks in SQLite, the size estimate against the size
// the run leaves, and a run killed during its deletions.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/block_geometry.h"
#include "gtest/gtest.h"
#include "pg/pg_fixture.h"
#include "pg/pg_prune.h"

namespace {

struct counts {
  bool ok = false;
  std::uint64_t removed = 0, total = 0;
};

// The counts of the driver's first line, "...: [would ]remove[d] R of T blocks".
counts first_line_counts(const run_result& r) {
  static const std::regex line(R"(^[^\n]*: (?:would remove|removed) (\d+) of (\d+) blocks)");
  std::smatch m;
  counts c;
  if (r.exit_status != 0 || !std::regex_search(r.out, m, line)) return c;
  c.ok = true;
  c.removed = std::stoull(m[1]);
  c.total = std::stoull(m[2]);
  return c;
}

void write_boxes(const std::string& path, const std::vector<limit_box>& boxes) {
  std::ofstream out(path);
  for (const limit_box& b : boxes) {
    out << b.min_x << ' ' << b.min_y << ' ' << b.min_z << ' ' << b.max_x << ' ' << b.max_y << ' '
        << b.max_z << '\n';
  }
}

// Boxes of 16 to 300 world units anywhere around a map of `spread` blocks
// each way, and one at a block's very edge.
std::vector<limit_box> random_boxes(std::mt19937_64& rng, int n, std::int64_t spread) {
  std::uniform_int_distribution<std::int64_t> size(16, 300);
  std::uniform_int_distribution<std::int64_t> at(-16 * spread - 100, 16 * spread + 100);
  std::vector<limit_box> boxes;
  for (int i = 0; i < n; ++i) {
    std::int64_t lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
      lo[a] = at(rng);
      hi[a] = lo[a] + size(rng) - 1;
    }
    boxes.push_back({lo[0], lo[1], lo[2], hi[0], hi[1], hi[2]});
  }
  return boxes;
}

// "data bytes kept K removed R" of a dry run; -1 each when it is not there.
std::pair<std::int64_t, std::int64_t> dry_run_data_bytes(const run_result& dry) {
  static const std::regex figures(R"(\ndata bytes kept (\d+) removed (\d+)\n)");
  std::smatch m;
  if (!std::regex_search(dry.out, m, figures)) return {-1, -1};
  return {std::stoll(m[1]), std::stoll(m[2])};
}

// Runs the driver's dry run, then its run, over `boxes` on db's map, and checks
// both against rows_kept on the rows the map held: the counts, the dry run's
// data bytes, the rows left, and where the run decided (on the server for up
// to four boxes, unless `rows_here`).
void expect_driver_agrees(const pg_database& db, const scratch_dir& dir,
                          const std::vector<limit_box>& boxes, bool remove, bool rows_here) {
  const std::vector<pg_row> original = db.rows();
  const std::vector<pg_row> kept = rows_kept(original, boxes, remove);
  write_boxes(dir.file("boxes"), boxes);
  std::vector<std::string> args{"--boxes", dir.file("boxes"), db.map_text()};
  if (remove) args.insert(args.begin(), "--remove");
  if (rows_here) args.insert(args.begin(), "--rows-here");
  db.wait_until_alone();

  args.insert(args.begin(), "--dry-run");
  const run_result dry = run_driver(args);
  args.erase(args.begin());
  const run_result run = run_driver(args);
  const bool on_server = !rows_here && boxes.size() <= 4;
  EXPECT_NE(run.out.find(on_server ? "\ndecided on the server\n" : "\ndecided here\n"),
            std::string::npos)
      << run.out;
  for (const run_result* r : {&dry, &run}) {
    const counts got = first_line_counts(*r);
    EXPECT_TRUE(got.ok) << r->out << r->err;
    EXPECT_EQ(got.removed, original.size() - kept.size());
    EXPECT_EQ(got.total, original.size());
    EXPECT_EQ(r->err, "");
  }
  const std::int64_t all_bytes = data_bytes_of(original);
  const std::int64_t kept_bytes = data_bytes_of(kept);
  EXPECT_EQ(dry_run_data_bytes(dry), std::make_pair(kept_bytes, all_bytes - kept_bytes)) << dry.out;
  EXPECT_EQ(db.rows(), kept);
}

struct agreement_case {
  const char* what;
  bool remove;
  std::vector<limit_box> boxes;
  bool rows_here = false;  // Keeps the boxes from the server even when few.
};

TEST(PgRunTest, AgreesWithABruteForceCheckInBothModes) {
  scratch_dir dir;
  const std::vector<std::string> genmap = {"--blocks", "3000", "--spread", "24",
                                           "--height", "8",    "--seed",   "5"};
  std::mt19937_64 rng(11);
  std::vector<agreement_case> cases = {
      {"one box", false, random_boxes(rng, 1, 24)},
      {"one box, read out", false, random_boxes(rng, 1, 24), true},
      {"one box, removed", true, random_boxes(rng, 1, 24)},
      {"two boxes, removed, read out", true, random_boxes(rng, 2, 24), true},
      {"a block's edges", false, {{-16, -16, -16, 15, 0, -1}, {31, 100, 31, 31, 100, 31}}},
      {"the whole 64-bit range",
       false,
       {{INT64_MIN, INT64_MIN, INT64_MIN, INT64_MAX, INT64_MAX, INT64_MAX}}},
      {"nothing near", false, {{100000, 0, 0, 100100, 10, 10}}},
      {"nothing near, removed", true, {{100000, 0, 0, 100100, 10, 10}}},
  };
  for (int n : {5, 40}) {
    cases.push_back({"random boxes", false, random_boxes(rng, n, 24)});
    cases.push_back({"random boxes, removed", true, random_boxes(rng, n, 24)});
  }
  for (const agreement_case& c : cases) {
    SCOPED_TRACE(c.what);
    pg_database db;
    make_generated_maps(db, dir.file("map.sqlite"), genmap);
    expect_driver_agrees(db, dir, c.boxes, c.remove, c.rows_here);
  }
}

// World coordinates 16 lo .. 16 hi + 15 on every axis: the blocks lo..hi.
// REQUIRES: every block given lies within int64 / 16 of zero.
limit_box blocks_box(const block_coords& lo, const block_coords& hi) {
  return {16 * lo.x, 16 * lo.y, 16 * lo.z, 16 * hi.x + 15, 16 * hi.y + 15, 16 * hi.z + 15};
}

// Blocks at the far ends of what a map's columns hold, beside their neighbours,
// and a few boxes that reach some of them and miss their neighbours.
struct far_case {
  pg_columns columns;
  std::vector<block_coords> blocks;
  std::vector<limit_box> boxes;  // At most four: few enough for the server.
};

std::vector<far_case> far_cases() {
  constexpr std::int64_t i32_min = INT32_MIN, i32_max = INT32_MAX;
  constexpr std::int64_t reach_min = INT64_MIN / 16, reach_max = INT64_MAX / 16;
  return {
      {pg_columns::smallint,
       // (2048, 0, 0) and (-2048, 1, 0) share the position x + 4096 y + 16777216 z.
       {{5000, 0, 0},
        {5000, 3, -7},
        {5001, 0, 0},
        {-30000, 0, 0},
        {-30000, -30000, -30000},
        {2047, 0, 0},
        {2048, 0, 0},
        {-2048, 1, 0},
        {-2049, 0, 0},
        {32767, 32767, 32767},
        {-32768, -32768, -32768},
        {32767, -32768, 0}},
       {blocks_box({5000, 0, -7}, {5000, 3, 0}),
        blocks_box({2047, 0, 0}, {2048, 0, 0}),
        {-480000, -480000, -480000, -479985, INT64_MAX, -479985},
        {16 * 32767, INT64_MIN, -16, INT64_MAX, -16 * 32768, 15}}},
      {pg_columns::integer,
       {{i32_max, 0, 0},
        {i32_max - 1, 0, 0},
        {i32_min, i32_min, i32_min},
        {i32_min + 1, 0, 0},
        {0, i32_max, 0},
        {i32_max / 16, 0, 0},
        {i32_max / 16 + 1, 0, 0},
        {40000, 0, 0}},
       {blocks_box({i32_max, 0, 0}, {i32_max, 0, 0}),
        {INT64_MIN, INT64_MIN, INT64_MIN, 16 * i32_min + 15, 16 * i32_min + 15, 16 * i32_min + 15},
        blocks_box({i32_max / 16, 0, 0}, {i32_max / 16, 0, 0}),
        blocks_box({40000, 0, 0}, {40000, 0, 0})}},
      {pg_columns::bigint,
       {{INT64_MAX, 0, 0},
        {INT64_MIN, 0, 0},
        {reach_max, 0, 0},
        {reach_max + 1, 0, 0},
        {reach_min, 0, 0},
        {reach_min - 1, 0, 0},
        {0, INT64_MAX, INT64_MIN},
        {i32_max + 1, 0, 0}},
       {{INT64_MAX - 15, 0, 0, INT64_MAX, 15, 15},
        {INT64_MIN, 0, 0, INT64_MIN + 15, 15, 15},
        {0, INT64_MIN, INT64_MIN, 15, INT64_MAX, INT64_MAX},
        blocks_box({i32_max + 1, 0, 0}, {i32_max + 1, 0, 0})}},
  };
}

TEST(PgRunTest, BlocksBeyondThePackedRangeAreJudgedLikeAnyOther) {
  // Blocks of the packed range beside the far ones, and boxes about some of them.
  const std::vector<block_coords> near_blocks = {
      {0, 0, 0},   {1, 0, 0},      {-1, -1, -1},       {0, 1, 0},
      {10, -3, 7}, {-100, 20, 55}, {2047, 2047, 2047}, {-2048, -2048, -2048}};
  const std::vector<limit_box> near_boxes = {blocks_box({0, 0, 0}, {0, 0, 0}),
                                             blocks_box({-1, -1, -1}, {-1, -1, -1}),
                                             blocks_box({-100, 20, 55}, {-100, 20, 55})};
  scratch_dir dir;
  for (const far_case& c : far_cases()) {
    std::vector<pg_row> rows;
    for (const std::vector<block_coords>* blocks : {&near_blocks, &c.blocks}) {
      for (const block_coords& b : *blocks) {
        // Every third row's data is NULL, as the server allows.
        const std::int64_t n = static_cast<std::int64_t>(rows.size());
        rows.push_back({b, n % 3 == 2 ? -1 : 20 + n});
      }
    }
    std::vector<limit_box> many = c.boxes;
    many.insert(many.end(), near_boxes.begin(), near_boxes.end());
    for (const bool remove : {false, true}) {
      // The server's test, the rows read here for the same boxes, and more
      // boxes than the server takes.
      for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(std::string(pg_columns_name(c.columns)) + (remove ? ", removed" : ", kept") +
                     ", way " + std::to_string(way));
        pg_database db;
        make_pg_map(db, rows, c.columns);
        expect_driver_agrees(db, dir, way == 2 ? many : c.boxes, remove, way == 1);
      }
    }
  }
}

TEST(PgRunTest, MatchesMappruneOnTheSameBlocks) {
  scratch_dir dir;
  pg_database db;
  const std::string sqlite_map = dir.file("map.sqlite");
  make_generated_maps(db, sqlite_map, {"--blocks", "5000", "--spread", "30", "--seed", "9"});
  db.wait_until_alone();
  const run_result pg = run_driver({db.map_text(), "300"});
  const run_result sqlite = run_tool({sqlite_map, "300"});
  const counts from_pg = first_line_counts(pg);
  const counts from_sqlite = first_line_counts(sqlite);
  ASSERT_TRUE(from_pg.ok) << pg.err;
  ASSERT_TRUE(from_sqlite.ok) << sqlite.err;
  EXPECT_EQ(from_pg.removed, from_sqlite.removed);
  EXPECT_EQ(from_pg.total, from_sqlite.total);
  EXPECT_GT(from_pg.removed, 0u);
  EXPECT_EQ(db.positions(), stored_positions(sqlite_map));
}

TEST(PgRunTest, AnOlderTransactionElsewhereHoldsTheSpaceBackAndIsSaidTo) {
  pg_database db, elsewhere;
  make_pg_map(db, {0, 1, 2, 3, 100000, 200000});
  db.wait_until_alone();
  const pg_conn_handle writer = elsewhere.connect();
  pg_exec(writer.get(), "BEGIN; SELECT pg_current_xact_id()");
  const auto start = std::chrono::steady_clock::now();
  const run_result run = run_driver({db.map_text(), "100"});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(run.out.find("removed 2 of 6 blocks"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("(space held back by older transactions)"), std::string::npos) << run.out;
  EXPECT_GE(seconds, 5.0);
  pg_exec(writer.get(), "COMMIT");
  EXPECT_EQ(db.positions(), (std::vector<std::int64_t>{0, 1, 2, 3}));
}

// The rule the areas make, as the server would test it.
removal_test areas_rule(const pg_areas& areas) {
  return [areas](const block_coords& b) { return touches_any(areas.boxes, b) == areas.remove; };
}

bool in_packed_range(const block_coords& b) {
  for (const std::int64_t c : {b.x, b.y, b.z}) {
    if (c < packed_lowest_block || c > packed_highest_block) return false;
  }
  return true;
}

struct spot_case {
  const char* what;
  pg_areas areas;
  removal_test removed;
  bool on_server;
};

// The server tests the areas only where the caller's test is their rule; any
// other test decides every block itself, as it is.
TEST(PgRunTest, AreasThatDoNotMatchTheTestAreNotGivenToTheServer) {
  const pg_areas beyond{{{0, 0, 0, 80015, 15, 15}}, false};  // Blocks x 0..5000.
  const pg_areas everything{{{INT64_MIN, INT64_MIN, INT64_MIN, INT64_MAX, INT64_MAX, INT64_MAX}},
                            false};
  const pg_areas one_block{{{0, 0, 0, 15, 15, 15}}, true};
  const spot_case cases[] = {
      {"the areas' own rule", beyond, areas_rule(beyond), true},
      {"the rule over the whole 64-bit range", everything, areas_rule(everything), true},
      {"the rule, removing", one_block, areas_rule(one_block), true},
      {"the rule cut to the packed range", beyond,
       [rule = areas_rule(beyond)](const block_coords& b) {
         return rule(b) || !in_packed_range(b);
       },
       false},
      {"the rule, keeping whatever lies beyond the packed range", beyond,
       [rule = areas_rule(beyond)](const block_coords& b) { return rule(b) && in_packed_range(b); },
       false},
      {"the other mode", beyond,
       [rule = areas_rule(beyond)](const block_coords& b) { return !rule(b); }, false},
      {"other areas", one_block,
       [](const block_coords& b) { return b.x == 1 && b.y == 0 && b.z == 0; }, false},
  };
  std::vector<pg_row> rows;
  for (const std::int64_t x : {0, 1, 100, 2048, 5000, 5001, -30000})
    rows.push_back({{x, 0, 0}, 40});
  rows.push_back({{0, 1, 0}, 40});
  rows.push_back({{32767, 32767, 32767}, -1});
  for (const spot_case& c : cases) {
    SCOPED_TRACE(c.what);
    pg_database db;
    make_pg_map(db, rows);
    db.wait_until_alone();
    std::vector<pg_row> kept;
    for (const pg_row& r : rows) {
      if (!c.removed(r.block)) kept.push_back(r);
    }
    std::sort(kept.begin(), kept.end());
    const pg_prune_outcome o = pg_prune_map(db.map_text(), c.removed, false, &c.areas);
    EXPECT_EQ(o.tested_on_server, c.on_server);
    EXPECT_EQ(o.removed, rows.size() - kept.size());
    EXPECT_EQ(db.rows(), kept);
  }
}

// "table bytes T heap H after about A ..." of a dry run.
std::int64_t estimated_after(const run_result& dry) {
  static const std::regex figures(R"(after about (\d+) vacuum needs (\d+))");
  std::smatch m;
  if (!std::regex_search(dry.out, m, figures)) return -1;
  return std::stoll(m[1]);
}

// The table's size after the run. Tests beside this one may hold transactions
// longer than the run waits for, which keep the removed rows' space; then the
// table is compacted again once they are over, as the next VACUUM would.
std::int64_t bytes_after(const run_result& run, const pg_database& db) {
  static const std::regex sizes(R"(\((\d+) -> (\d+) bytes\))");
  std::smatch m;
  if (!std::regex_search(run.out, m, sizes)) return -1;
  if (run.out.find("held back") == std::string::npos) return std::stoll(m[2]);
  const pg_conn_handle conn = db.connect();
  const std::string now = pg_text(conn.get(), "SELECT pg_current_snapshot()");
  const std::string wait = "SELECT pg_snapshot_xmin(pg_current_snapshot()) >= pg_snapshot_xmax('" +
                           now + "'::pg_snapshot)";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pg_text(conn.get(), wait) != "t" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  pg_exec(conn.get(), "VACUUM (FULL) blocks");
  return std::stoll(pg_text(conn.get(), "SELECT pg_total_relation_size('blocks')"));
}

TEST(PgRunTest, TheDryRunForeseesTheSizeTheRunLeaves) {
  scratch_dir dir;
  // Long data as well as short: a few blocks go out of line into the TOAST table.
  for (const char* limit : {"2000", "600", "1"}) {
    SCOPED_TRACE(limit);
    pg_database db;
    make_generated_maps(db, dir.file("map.sqlite"), {"--blocks", "30000", "--seed", "4"});
    db.wait_until_alone();
    const run_result dry = run_driver({"--dry-run", db.map_text(), limit});
    const run_result run = run_driver({db.map_text(), limit});
    const std::int64_t estimate = estimated_after(dry);
    const std::int64_t actual = bytes_after(run, db);
    ASSERT_GT(actual, 0) << run.out << run.err;
    EXPECT_NEAR(static_cast<double>(estimate), static_cast<double>(actual),
                0.005 * static_cast<double>(actual))
        << dry.out;
  }
}

// Every width of coordinate column the survey knows, and NULL data among the rows.
TEST(PgRunTest, TheDryRunForeseesTheSizeOfShortRowsToThePage) {
  std::vector<pg_row> rows;
  for (std::int64_t x = 0; x < 40; ++x) {
    for (std::int64_t z = 0; z < 60; ++z) rows.push_back({{x, 0, z}, (x + z) % 7 == 0 ? -1 : 60});
  }
  for (const pg_columns columns : {pg_columns::smallint, pg_columns::integer, pg_columns::bigint}) {
    SCOPED_TRACE(pg_columns_name(columns));
    pg_database db;
    make_pg_map(db, rows, columns);
    db.wait_until_alone();
    const run_result dry = run_driver({"--dry-run", db.map_text(), "300"});
    const run_result run = run_driver({db.map_text(), "300"});
    EXPECT_EQ(first_line_counts(run).removed, 40u * 60u - 19u * 19u) << run.out << run.err;
    EXPECT_EQ(estimated_after(dry), bytes_after(run, db)) << dry.out;
  }
}

TEST(PgRunTest, EverythingRemovedLeavesTheIndexesMetapages) {
  pg_database db;
  make_pg_map(db, {{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}, {{0, 0, -1}}, {{5, 5, 5}, -1}});
  db.wait_until_alone();
  scratch_dir dir;
  write_boxes(dir.file("all"),
              {{INT64_MIN, INT64_MIN, INT64_MIN, INT64_MAX, INT64_MAX, INT64_MAX}});
  const run_result survey =
      run_driver({"--dry-run", "--remove", "--boxes", dir.file("all"), db.map_text()});
  const run_result run = run_driver({"--remove", "--boxes", dir.file("all"), db.map_text()});
  EXPECT_EQ(first_line_counts(run).removed, 5u) << run.err;
  EXPECT_EQ(estimated_after(survey), bytes_after(run, db)) << survey.out << run.out;
  EXPECT_EQ(db.rows(), std::vector<pg_row>{});
}

// The statement the driver's session runs now and when it began, asked from
// another database so that the asking is no client of the map's.
std::string running_query(PGconn* admin, const std::string& database) {
  const pg_result_handle r(
      PQexec(admin, ("SELECT query_start || ' ' || query FROM pg_stat_activity WHERE datname = '" +
                     database + "' AND application_name = 'mapprune-areas' AND state = 'active'")
                        .c_str()));
  return PQntuples(r.get()) == 1 ? PQgetvalue(r.get(), 0, 0) : "";
}

bool is_deletion(const std::string& running) {
  return running.find(" DELETE FROM blocks") != std::string::npos;
}

TEST(PgRunTest, AKilledRunLeavesTheMapWholeOrExactlyPruned) {
  scratch_dir dir;
  pg_database source;
  const std::vector<std::int64_t> original =
      make_generated_maps(source, dir.file("map.sqlite"), {"--blocks", "200000", "--seed", "2"});
  std::vector<std::int64_t> pruned;
  const limit_box box{-1000, -1000, -1000, 1000, 1000, 1000};
  for (const std::int64_t pos : original) {
    if (!position_removed(pos, box)) pruned.push_back(pos);
  }
  source.wait_until_alone();
  std::mt19937_64 rng(3);
  int in_deletions = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    pg_database db;
    {
      const pg_conn_handle admin = pg_admin("postgres");
      pg_exec(admin.get(), "DROP DATABASE " + db.name());
      pg_exec(admin.get(), "CREATE DATABASE " + db.name() + " TEMPLATE " + source.name());
    }
    // Both ways of deleting: by the rows' addresses, and by the server's test.
    std::vector<std::string> args{db.map_text(), "1000"};
    if (round % 2 == 0) args.insert(args.begin(), "--rows-here");
    const pg_conn_handle admin = pg_admin("postgres");
    const running_program child = start_driver(args);
    // Waits for the first, second or third of the deleting statements (the
    // map takes three or more), then lets a random part of it run.
    const int statements = static_cast<int>(rng() % 3) + 1;
    SCOPED_TRACE(statements);
    std::string last;
    int seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen < statements && std::chrono::steady_clock::now() < deadline) {
      const std::string now = running_query(admin.get(), db.name());
      if (is_deletion(now) && now != last) ++seen;
      last = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));
    const bool deleting = is_deletion(running_query(admin.get(), db.name()));
    kill(child.pid, SIGKILL);
    const run_result r = finish_program(child);
    EXPECT_TRUE(r.signal == SIGKILL || r.exit_status == 0) << r.out << r.err;
    const std::vector<std::int64_t> now = db.positions();
    if (deleting) {
      // Killed among the deletions: the server rolls them back.
      EXPECT_EQ(now, original) << now.size() << " rows";
      ++in_deletions;
    } else {
      EXPECT_TRUE(now == original || now == pruned) << now.size() << " rows";
    }
  }
  EXPECT_GE(in_deletions, 4);
}

}  // namespace
