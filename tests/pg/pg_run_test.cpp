// The run and the dry run on a map held by the throwaway server, through the
// driver: the counts and the kept set against a brute-force check and against
// mapprune on the same blocks in SQLite, the size estimate against the size
// the run leaves, and a run killed during its deletions.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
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
    const std::vector<std::int64_t> original =
        make_generated_maps(db, dir.file("map.sqlite"), genmap);
    std::vector<std::int64_t> kept;
    for (const std::int64_t pos : original) {
      const block_coords b = decode_pos(pos);
      bool touches = false;
      for (const limit_box& box : c.boxes) touches = touches || block_in_limits(b.x, b.y, b.z, box);
      if (touches != c.remove) kept.push_back(pos);
    }
    write_boxes(dir.file("boxes"), c.boxes);
    std::vector<std::string> args{"--boxes", dir.file("boxes"), db.map_text()};
    if (c.remove) args.insert(args.begin(), "--remove");
    if (c.rows_here) args.insert(args.begin(), "--rows-here");
    db.wait_until_alone();

    args.insert(args.begin(), "--dry-run");
    const run_result dry = run_driver(args);
    args.erase(args.begin());
    const run_result run = run_driver(args);
    const bool on_server = !c.rows_here && c.boxes.size() <= 4;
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
    EXPECT_EQ(db.positions(), kept);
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

TEST(PgRunTest, AreasThatDoNotMatchTheTestAreNotGivenToTheServer) {
  pg_database db;
  make_pg_map(db, {0, 1, 4096, 100000});
  db.wait_until_alone();
  // Areas that would remove every block, beside a test that removes one.
  const pg_areas areas{{{0, 0, 0, 15, 15, 15}}, true};
  const pg_prune_outcome o = pg_prune_map(
      db.map_text(), [](const block_coords& b) { return b.x == 1 && b.y == 0 && b.z == 0; },
      false, &areas);
  EXPECT_FALSE(o.tested_on_server);
  EXPECT_EQ(o.removed, 1u);
  EXPECT_EQ(db.positions(), (std::vector<std::int64_t>{0, 4096, 100000}));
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

TEST(PgRunTest, TheDryRunForeseesTheSizeOfShortRowsToThePage) {
  pg_database db;
  std::vector<std::int64_t> positions;
  for (std::int64_t x = 0; x < 40; ++x) {
    for (std::int64_t z = 0; z < 60; ++z) positions.push_back(x + 16777216 * z);
  }
  make_pg_map(db, positions, 60);
  db.wait_until_alone();
  const run_result dry = run_driver({"--dry-run", db.map_text(), "300"});
  const run_result run = run_driver({db.map_text(), "300"});
  EXPECT_EQ(first_line_counts(run).removed, 40u * 60u - 19u * 19u) << run.out << run.err;
  EXPECT_EQ(estimated_after(dry), bytes_after(run, db)) << dry.out;
}

TEST(PgRunTest, EverythingRemovedLeavesTheIndexesMetapages) {
  pg_database db;
  make_pg_map(db, {0, 1, 4096, -16777216});
  db.exec("INSERT INTO blocks VALUES (5, 5, 5, NULL)");
  db.wait_until_alone();
  scratch_dir dir;
  write_boxes(dir.file("all"),
              {{INT64_MIN, INT64_MIN, INT64_MIN, INT64_MAX, INT64_MAX, INT64_MAX}});
  const run_result survey =
      run_driver({"--dry-run", "--remove", "--boxes", dir.file("all"), db.map_text()});
  const run_result run = run_driver({"--remove", "--boxes", dir.file("all"), db.map_text()});
  EXPECT_EQ(first_line_counts(run).removed, 5u) << run.err;
  EXPECT_EQ(estimated_after(survey), bytes_after(run, db)) << survey.out << run.out;
  EXPECT_EQ(db.positions(), std::vector<std::int64_t>{});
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
