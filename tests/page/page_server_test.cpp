// The page of a dry run on a map held by a PostgreSQL server: the same blocks
// in a file and on the server give the same page, the server's own dry run
// object in it.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "page/page_reader.h"
#include "pg/pg_fixture.h"
#include "support/test_support.h"

namespace {

// Makes four pages, file and server each without and with the list, and compares the two of each
// pair.
TEST(PageServerTest, AMapOnAServerGivesThePageItsFileGives) {
  pg_database db;
  scratch_dir dir;
  const std::string file = dir.file("w.sqlite"), list = dir.file("natural.txt");
  make_generated_maps(
      db, file,
      {"--blocks", "3000", "--spread", "24", "--height", "8", "--content", "--natural-list", list});
  for (const bool natural : {false, true}) {
    SCOPED_TRACE(natural ? "with the list" : "without a list");
    read_page pages[2];
    std::string dry_run_path;
    // The file goes first, into pages[0], then the server into pages[1]. Both runs write p.html,
    // so it is read before the next run replaces it.
    for (const bool on_server : {false, true}) {
      std::vector<std::string> args = {"--dry-run", "--json", "--html", dir.file("p.html")};
      if (natural) args.insert(args.end(), {"--natural", list});
      args.insert(args.end(), {on_server ? db.map_text() : file, "town=-100,-50,-100,100,50,100"});
      db.wait_until_alone();
      const run_result r = run_program(AREAS_PATH, args);
      ASSERT_EQ(r.exit_status, 0) << r.err;
      read_page& page = pages[on_server ? 1 : 0];
      page = read_page_text(read_file(dir.file("p.html")));
      ASSERT_EQ(page.error, "");
      const nlohmann::ordered_json dry_run = nlohmann::ordered_json::parse(r.out);
      // The header must embed the same object that this run printed to standard output.
      EXPECT_EQ(page.header["dry_run"], dry_run);
      EXPECT_EQ(page.header["map"], dry_run["path"]);
    }
    const nlohmann::ordered_json &in_file = pages[0].header, &on_server = pages[1].header;
    // "map" and "dry_run" are not compared across the pair: they carry each run's own path and
    // were checked against its output above.
    for (const char* key : {"mode", "natural_files", "areas", "blocks", "bytes", "bounds", "exact",
                            "census", "census_unlisted"}) {
      // Checked apart from the value, so a key found on only one side fails instead of being
      // skipped.
      EXPECT_EQ(on_server.contains(key), in_file.contains(key)) << key;
      if (in_file.contains(key)) {
        EXPECT_EQ(on_server.at(key), in_file.at(key)) << key;
      }
    }
    EXPECT_EQ(on_server.contains("census"), natural);
    // Rows are filled only for an exact page, so this also shows that the page was one.
    ASSERT_EQ(pages[1].rows.size(), 3000u);
    EXPECT_TRUE(pages[1].rows == pages[0].rows);
    std::size_t built = 0;
    for (const read_row& row : pages[1].rows) built += row.kind != 0 ? 1 : 0;
    // Without the list every row must have kind 0; with it at least one must not.
    EXPECT_EQ(built > 0, natural) << built;
  }
}

}  // namespace
