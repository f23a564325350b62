// The areas program's printed forms: the run's line and object, the dry run's
// lines and object, checked against mapprune-preview's where they share them.
#include "preview/areas_report.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "preview/report_samples.h"

namespace {

// The tests below pick these entries by index and expect "3 areas", so their order and number must
// stay. They cover a plain name, a name that already begins with "area" and so is printed without
// a second one, and a box that no block touches. 2202009 bytes divided by 1048576 is just under
// 2.1, printed as 2.1 MiB.
const std::vector<area_figures> areas = {
    {"town", {-100, 0, -100, 100, 64, 100}, 1234, 2202009},
    {"area 2", {5000, -64, 5000, 5100, 64, 5100}, 1, 700},
    {"farm.north-2", {-32768, -32768, -32768, 32767, 32767, 32767}, 0, 0},
};

TEST(AreasReportTest, RunLineNamesTheRuleAndCountsAreasInTheRightNumber) {
  const struct {
    area_mode mode;
    std::size_t areas;
    // Given in the order removed, total, file bytes before, file bytes after. The line shows only
    // the first two, so the sizes are fillers of 1. The last case uses the largest unsigned 64-bit
    // number, which a signed conversion on the way to the text would print as -1.
    area_run_figures run;
    const char* line;
  } cases[] = {
      {area_mode::keep,
       3,
       {4531, 5000, 1, 1},
       "world/map.sqlite: removed 4531 of 5000 blocks (kept what touches 3 areas)\n"},
      {area_mode::remove,
       1,
       {12, 5000, 1, 1},
       "world/map.sqlite: removed 12 of 5000 blocks (removed what touches 1 area)\n"},
      {area_mode::keep,
       1,
       {0, 0, 1, 1},
       "world/map.sqlite: removed 0 of 0 blocks (kept what touches 1 area)\n"},
      {area_mode::remove,
       100000,
       {18446744073709551615u, 18446744073709551615u, 1, 1},
       "world/map.sqlite: removed 18446744073709551615 of 18446744073709551615 blocks (removed "
       "what touches 100000 areas)\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(areas_run_line("world/map.sqlite", c.mode, c.areas, c.run), c.line);
  }
}

TEST(AreasReportTest, AreaLinesGiveCornersBlocksAndDataOrSayNothingTouches) {
  // One block takes the singular, and no block at all takes a different sentence with a hint
  // instead of figures. Three blocks with 0 bytes still print their size, so it is the block count
  // that picks the sentence. The last box has the ends of the signed 64-bit range as corners,
  // which any narrower type would cut.
  const struct {
    area_figures area;
    const char* line;
  } cases[] = {
      {areas[0],
       "area town: [-100, 0, -100]-[100, 64, 100]: touched by 1234 blocks, 2.1 MiB (2202009 "
       "bytes) of block data"},
      {areas[1],
       "area 2: [5000, -64, 5000]-[5100, 64, 5100]: touched by 1 block, 700 bytes (700 "
       "bytes) of block data"},
      {areas[2],
       "area farm.north-2: [-32768, -32768, -32768]-[32767, 32767, 32767]: touches no block "
       "(check its coordinates)"},
      {{"big", {INT64_MIN, INT64_MIN, INT64_MIN, INT64_MAX, INT64_MAX, INT64_MAX}, 3, 0},
       "area big: [-9223372036854775808, -9223372036854775808, -9223372036854775808]-"
       "[9223372036854775807, 9223372036854775807, 9223372036854775807]: touched by 3 blocks, "
       "0 bytes (0 bytes) of block data"},
  };
  for (const auto& c : cases) EXPECT_EQ(area_line(c.area), c.line);
}

TEST(AreasReportTest, DryRunTextIsThePreviewsLinesThenALinePerArea) {
  // The preview needs some box, but only its first line speaks of the rule, and that line is cut
  // off below, so the values here do not matter.
  const limit_box any_box{0, 0, 0, 1, 1, 1};
  const std::string preview = preview_text("m.sqlite", sample(), any_box, roomy());
  // Keeps what follows the first newline: the detail lines that both programs must print alike.
  const std::string details = preview.substr(preview.find('\n') + 1);
  // Shows that the remainder really holds the detail lines. Without this, a preview that had lost
  // them would still agree with an areas text that had lost them too.
  ASSERT_NE(details.find("journal beside map:"), std::string::npos) << details;
  const struct {
    area_mode mode;
    std::vector<area_figures> areas;
    const char* first;
  } cases[] = {
      {area_mode::keep, areas,
       "m.sqlite: would remove 3 of 10 blocks (kept what touches 3 areas)\n"},
      {area_mode::remove,
       {areas[1]},
       "m.sqlite: would remove 3 of 10 blocks (removed what touches 1 area)\n"},
  };
  // The 3 of 10 in the first line come from sample(), not from the areas' own block counts such as
  // 1234, so the two sets of figures need not agree here.
  for (const auto& c : cases) {
    std::string want = std::string(c.first) + details;
    for (const area_figures& a : c.areas) want += area_line(a) + "\n";
    EXPECT_EQ(areas_dry_run_text("m.sqlite", c.mode, c.areas, sample(), roomy()), want);
  }
}

// A map on a server shows the table's sizes where a file's show, and says who
// else is connected only when someone is.
TEST(AreasReportTest, ServerDryRunShowsTheTablesSizesAndWhoElseIsThere) {
  // The sizes stand for the table now, the table after, the room the compaction needs and its
  // write-ahead log. 4096000 / 1048576 is 3.906, printed as 3.9 MiB; 409600 / 1024 is 400.0 KiB
  // and 819200 / 1024 is 800.0 KiB.
  const server_figures alone{4096000, 409600, 409600, 819200, "", ""};
  // Copied from the first, so the two texts may differ only by the lines for these two fields.
  server_figures crowded = alone;
  crowded.other_clients = "world (10.0.0.5)";
  crowded.compact_refusal = "only the owner of the table blocks may compact it";
  const std::string counts = preview_count_lines(sample());
  const std::string sizes =
      "table now:            3.9 MiB (4096000 bytes)\n"
      "table after, about:   400.0 KiB (409600 bytes)\n"
      "VACUUM on the server: needs about 400.0 KiB beside the table, and 800.0 KiB of "
      "write-ahead log\n";
  std::string want =
      "pg:x: would remove 3 of 10 blocks (kept what touches 3 areas)\n" + counts + sizes;
  // Kept apart from the shared beginning because the optional lines about clients and compaction
  // go between the sizes and the areas.
  std::string lines;
  for (const area_figures& a : areas) lines += area_line(a) + "\n";
  EXPECT_EQ(areas_server_dry_run_text("pg:x", area_mode::keep, areas, sample(), alone),
            want + lines);
  EXPECT_EQ(areas_server_dry_run_text("pg:x", area_mode::keep, areas, sample(), crowded),
            want +
                "other clients:        world (10.0.0.5) (the run refuses beside them unless "
                "--allow-other-clients)\n"
                "cannot compact:       only the owner of the table blocks may compact it\n" +
                lines);

  const nlohmann::json j = nlohmann::json::parse(
      areas_server_dry_run_json("pg:x", area_mode::remove, areas, sample(), crowded));
  // The whole key set is compared, so a key that is added, lost or renamed fails here even if no
  // value below looks at it.
  EXPECT_EQ(keys_of(j),
            (std::set<std::string>{"path", "mode", "areas", "total", "removed", "kept",
                                   "data_bytes_kept", "data_bytes_removed", "table_bytes",
                                   "table_bytes_after", "vacuum_bytes", "vacuum_wal_bytes",
                                   "other_clients", "compact_refusal"}));
  EXPECT_EQ(j["mode"], "remove");
  EXPECT_EQ(j["removed"], 3);
  EXPECT_EQ(j["table_bytes_after"], 409600);
  EXPECT_EQ(j["vacuum_wal_bytes"], 819200);
  EXPECT_EQ(j["other_clients"], "world (10.0.0.5)");
}

// Checks the "areas" list of either object against the shared areas, in their order. A dry run's
// entries carry block and byte figures; a run's entries have the name and corners only, and the
// exact key set proves the figures absent. A failed ASSERT leaves this helper only, and the
// calling test goes on.
void expect_areas(const nlohmann::json& list, bool with_figures) {
  ASSERT_TRUE(list.is_array());
  // Must hold before the loop, which indexes the list by the positions in areas.
  ASSERT_EQ(list.size(), areas.size());
  for (std::size_t i = 0; i < areas.size(); ++i) {
    const nlohmann::json& a = list[i];
    const limit_box& b = areas[i].box;
    const std::set<std::string> want =
        with_figures ? std::set<std::string>{"name", "min", "max", "blocks", "data_bytes"}
                     : std::set<std::string>{"name", "min", "max"};
    EXPECT_EQ(keys_of(a), want) << i;
    EXPECT_EQ(a["name"], areas[i].name);
    // Corners are arrays in the order x, y, z, not objects with named members.
    EXPECT_EQ(a["min"], nlohmann::json::array({b.min_x, b.min_y, b.min_z})) << i;
    EXPECT_EQ(a["max"], nlohmann::json::array({b.max_x, b.max_y, b.max_z})) << i;
    if (with_figures) {
      EXPECT_EQ(a["blocks"], areas[i].blocks) << i;
      EXPECT_EQ(a["data_bytes"], areas[i].data_bytes) << i;
    }
  }
}

TEST(AreasJsonTest, RunObjectHasExactlyItsKeys) {
  const struct {
    area_mode mode;
    const char* word;
  } modes[] = {{area_mode::keep, "keep"}, {area_mode::remove, "remove"}};
  for (const auto& m : modes) {
    // The four figures are removed, total, file bytes before and file bytes after. The object also
    // gives "kept", which is worked out as 10 - 3 = 7.
    const std::string out =
        areas_run_json("world/map.sqlite", m.mode, areas, {3, 10, 81920, 12288});
    // Checked on the raw text, because the parser skips white space and would not notice a missing
    // newline.
    ASSERT_EQ(out.back(), '\n');
    const nlohmann::json j = nlohmann::json::parse(out);
    EXPECT_EQ(keys_of(j), (std::set<std::string>{"path", "mode", "areas", "total", "removed",
                                                 "kept", "file_bytes_before", "file_bytes_after"}));
    EXPECT_EQ(j["path"], "world/map.sqlite");
    EXPECT_EQ(j["mode"], m.word);
    EXPECT_EQ(j["total"], 10);
    EXPECT_EQ(j["removed"], 3);
    EXPECT_EQ(j["kept"], 7);
    EXPECT_EQ(j["file_bytes_before"], 81920);
    EXPECT_EQ(j["file_bytes_after"], 12288);
    expect_areas(j["areas"], false);
  }
}

TEST(AreasJsonTest, DryRunObjectIsThePreviewsWithoutLimitsPlusModeAndAreas) {
  const nlohmann::json preview =
      nlohmann::json::parse(preview_json("m.sqlite", sample(), {0, 0, 0, 1, 1, 1}, roomy()));
  const std::string out =
      areas_dry_run_json("m.sqlite", area_mode::remove, areas, sample(), roomy());
  ASSERT_EQ(out.back(), '\n');
  const nlohmann::json j = nlohmann::json::parse(out);
  // The expected keys are derived from the preview's own object, so a key added there must appear
  // here as well. Only "limits", which describes the preview's single box, gives way to the mode
  // and the list of areas.
  std::set<std::string> want = keys_of(preview);
  want.erase("limits");
  want.insert({"mode", "areas"});
  EXPECT_EQ(keys_of(j), want);
  // Equal keys are not enough: each shared value must be the same too, since both objects are made
  // from the same sample.
  for (const auto& item : preview.items()) {
    if (item.key() == "limits") continue;
    EXPECT_EQ(j[item.key()], item.value()) << item.key();
  }
  EXPECT_EQ(j["mode"], "remove");
  expect_areas(j["areas"], true);
}

TEST(AreasJsonTest, IllFormedUtf8BecomesReplacementCharacters) {
  // A stray byte and a cut-off sequence in the path; a name is checked by its
  // parser, but the object must not throw whatever it is given.
  const std::string path = std::string("maps/\xff\xe2\x82 \xc3\xa9\".sqlite");
  // The byte 0xfe occurs nowhere in well-formed UTF-8, so the name needs replacing as the path
  // does.
  std::vector<area_figures> odd = {{std::string("t\xfe"), {0, 0, 0, 1, 1, 1}, 1, 1}};
  // The stray 0xff becomes one U+FFFD, and the cut-off pair e2 82 becomes one as well, not one for
  // each byte. The well-formed c3 a9 passes unchanged, and the quote mark survives being escaped
  // and parsed again.
  const std::string want_path = "maps/\xef\xbf\xbd\xef\xbf\xbd \xc3\xa9\".sqlite";
  std::string run, dry;
  // nlohmann::json throws by default when it writes out a string that is not UTF-8, so both
  // writers have to ask for replacement instead.
  ASSERT_NO_THROW(run = areas_run_json(path, area_mode::keep, odd, {}));
  ASSERT_NO_THROW(dry = areas_dry_run_json(path, area_mode::keep, odd, sample(), roomy()));
  for (const std::string& out : {run, dry}) {
    const nlohmann::json j = nlohmann::json::parse(out);
    EXPECT_EQ(j["path"], want_path);
    EXPECT_EQ(j["areas"][0]["name"], "t\xef\xbf\xbd");
  }
}

}  // namespace
