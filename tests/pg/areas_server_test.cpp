// mapprune-areas itself on a map held by the server: the same blocks in a file
// and on the server, cut by the same areas, give the same report and leave the
// same blocks, whichever way the keys travel, and no password ever shows.
#include <cstdint>
#include <random>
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

// Three areas the server may test itself, and forty it may not, in both modes.
TEST(AreasServerTest, CutsAsTheSameBlocksInAFileAreCut) {
  struct area_case {
    int areas;
    unsigned seed;
    bool remove;
  };
  static const area_case cases[] = {{3, 1, false}, {3, 2, true}, {40, 3, false}, {40, 4, true}};
  for (const area_case& c : cases) {
    const std::string what = std::to_string(c.areas) + " areas, seed " + std::to_string(c.seed) +
                             (c.remove ? ", --remove" : "");
    scratch_dir dir;
    const pg_database db;
    const std::string file = dir.file("map.sqlite");
    make_generated_maps(db, file, {"--blocks", "4000", "--spread", "40", "--seed", "5"});
    db.wait_until_alone();
    const std::vector<std::string> mode =
        c.remove ? std::vector<std::string>{"--remove"} : std::vector<std::string>{};
    const std::vector<std::string> areas = random_areas(c.areas, c.seed);

    const run_result dry =
        run_program(AREAS_PATH, joined(joined(mode, {"--dry-run", db.map_text()}), areas));
    ASSERT_EQ(dry.exit_status, 0) << what << ": " << dry.err;
    db.wait_until_alone();
    const run_result on_server =
        run_program(AREAS_PATH, joined(joined(mode, {db.map_text()}), areas));
    ASSERT_EQ(on_server.exit_status, 0) << what << ": " << on_server.err;
    const run_result in_file = run_program(AREAS_PATH, joined(joined(mode, {file}), areas));
    ASSERT_EQ(in_file.exit_status, 0) << what << ": " << in_file.err;

    EXPECT_EQ(after_path(on_server.out), after_path(in_file.out)) << what;
    const std::string first = dry.out.substr(0, dry.out.find('\n') + 1);
    // "removed R of T blocks (...)" the run says, "would remove R of T ..." the dry run.
    EXPECT_EQ(after_path(first),
              "would remove" + after_path(on_server.out).substr(std::string("removed").size()))
        << what;
    EXPECT_EQ(db.positions(), stored_positions(file)) << what;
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
