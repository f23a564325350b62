// What the areas program's reports say of the content rule: the rule's words,
// the dry run's counts and census, the run's note of unreadable blocks, and the
// JSON keys of both.
#include "preview/content_report.h"

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "block_data/natural_names.h"
#include "gtest/gtest.h"
#include "preview/areas_report.h"
#include "preview/report_samples.h"

namespace {

// The figures the tests start from; they change copies of them. The counts by fault must add up to
// unreadable, here 2 + 1 = 3, because the expected lines print the total and the parts side by
// side.
content_figures found() {
  content_figures c;
  c.rule = true;
  c.natural_files = {"natural.txt", "-"};
  c.built = 12;
  c.natural = 4000;
  c.unreadable = 3;
  // Filled in first, yet printed second: the reports put the legacy version ahead of it although
  // its count is smaller, so the reasons are not sorted by count.
  c.by_fault[static_cast<std::size_t>(block_fault::truncated)] = 2;
  c.by_fault[static_cast<std::size_t>(block_fault::legacy_version)] = 1;
  return c;
}

// Takes its argument by value and returns the changed copy. The entries are already ordered by
// falling count. A block counts under each name it uses, so 3900 and 3000 may add up to more than
// the 4000 natural blocks. The last name holds a space and an asterisk to force quoting.
content_figures with_census(content_figures c) {
  c.census = true;
  c.census_entries = {{"default:stone", 3900, census_mark::natural},
                      {"air", 3000, census_mark::natural},
                      {"default:chest", 7, census_mark::built},
                      {"odd name*", 1, census_mark::built}};
  return c;
}

TEST(ContentReportTest, RuleTextSaysWhatIsKept) {
  // Built blocks widen what "keep" keeps ("or is built") and narrow what "remove" removes ("unless
  // built"). With no area and no content rule, both modes come down to the same words, since
  // nothing is left to remove by.
  const struct {
    area_mode mode;
    std::size_t areas;
    bool built_kept;
    const char* text;
  } cases[] = {
      {area_mode::keep, 2, true, "kept what touches 2 areas or is built"},
      {area_mode::keep, 0, true, "kept what is built"},
      {area_mode::remove, 1, true, "removed what touches 1 area unless built"},
      {area_mode::keep, 0, false, "kept every block"},
      {area_mode::remove, 0, false, "kept every block"},
      {area_mode::keep, 3, false, "kept what touches 3 areas"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(areas_rule_text(c.mode, c.areas, c.built_kept), c.text);
  }
}

TEST(ContentReportTest, RunLineNamesTheRuleAndAddsALineForUnreadableBlocksOnly) {
  const content_figures c = found();
  EXPECT_EQ(areas_run_line("m.sqlite", area_mode::keep, 2, {4000, 5000, 1, 1}, &c),
            "m.sqlite: removed 4000 of 5000 blocks (kept what touches 2 areas or is built)\n"
            "m.sqlite: kept 3 unreadable blocks (1 version below 22 (legacy node ids), 2 "
            "truncated data)\n");
  // The total and its parts are cleared together to stay consistent. The content rule stays on, so
  // "unless built" remains while the second line goes.
  content_figures clean = found();
  clean.unreadable = 0;
  clean.by_fault = {};
  EXPECT_EQ(areas_run_line("m.sqlite", area_mode::remove, 1, {4000, 5000, 1, 1}, &clean),
            "m.sqlite: removed 4000 of 5000 blocks (removed what touches 1 area unless built)\n");
  // A single block takes the singular, and the reason is still named with its count.
  clean.unreadable = 1;
  clean.by_fault[static_cast<std::size_t>(block_fault::unnamed_id)] = 1;
  EXPECT_EQ(unreadable_line("m", clean),
            "m: kept 1 unreadable block (1 node id missing from the mapping)\n");
}

TEST(ContentReportTest, DryRunCountsComeAfterThePreviewsLinesAndTheCensusLast) {
  const content_figures c = with_census(found());
  // An empty list of areas leaves the content rule alone in the first line, and no area lines
  // stand between the counts and the census.
  const std::string text =
      areas_dry_run_text("m.sqlite", area_mode::keep, {}, sample(), roomy(), &c);
  const std::string counts =
      "built, kept:          12 blocks\n"
      "natural, removed:     4000 blocks\n"
      "unreadable, kept:     3 blocks (1 version below 22 (legacy node ids), 2 truncated data)\n";
  // In the quoted name the space is written \x20 and the asterisk \x2A, so the name remains one
  // word on its line.
  const std::string census =
      "# census: 4 node names, each with the blocks that use it, most first\n"
      "default:stone 3900 natural\n"
      "air 3000 natural\n"
      "default:chest 7 built\n"
      "\"odd\\x20name\\x2A\" 1 built\n";
  EXPECT_EQ(text, dry_run_first_line("m.sqlite", sample(), "kept what is built") +
                      preview_detail_lines(sample(), roomy()) + counts + census);
}

TEST(ContentReportTest, CensusReadsBackAsANaturalListOfItsNames) {
  content_figures c = with_census(found());
  // The entries still carry their marks; the switched-off rule alone must keep them from being
  // printed.
  c.rule = false;  // Unmarked, as a census taken before any list is.
  c.census_unlisted = 5;
  const std::string lines = census_lines(c);
  EXPECT_EQ(lines.find(" natural"), std::string::npos);
  EXPECT_NE(lines.find("# census incomplete: 5 uses"), std::string::npos);
  natural_names natural;
  // The census is fed back unedited, its "#" lines and counts included, so the list reader has to
  // take the first word of a line as the name and pass over the rest.
  ASSERT_EQ(natural.add_lines(lines, "census"), "");
  for (const char* name : {"default:stone", "air", "default:chest"}) {
    EXPECT_TRUE(natural.is_natural(name)) << name;
  }
  // A name that no list line can spell stays built: its quoted line matches only
  // a name spelt as the quote.
  for (const char* other :
       {"odd name*", "odd", "name*", "3900", "census:", "default:stonebrick"}) {
    // These would match if the reader took a count, a word from a "#" line, a piece of the quoted
    // name or a mere beginning of a name for an entry.
    EXPECT_FALSE(natural.is_natural(other)) << other;
  }
  EXPECT_EQ(census_lines(found()), "") << "no census was asked";
}

TEST(ContentReportTest, JsonAddsTheCountsFilesAndCensus) {
  const content_figures c = with_census(found());
  // The object written without content figures is the baseline for both the added keys and the
  // last check.
  const nlohmann::json plain =
      nlohmann::json::parse(areas_run_json("m", area_mode::keep, {}, {4000, 5000, 1, 1}));
  const nlohmann::json run =
      nlohmann::json::parse(areas_run_json("m", area_mode::keep, {}, {4000, 5000, 1, 1}, &c));
  std::set<std::string> want = keys_of(plain);
  want.insert({"built", "unreadable", "unreadable_by_reason", "natural_files"});
  EXPECT_EQ(keys_of(run), want);
  EXPECT_EQ(run["built"], 12);
  EXPECT_EQ(run["unreadable"], 3);
  // A braced list of pairs that each begin with a string becomes a JSON object, so this compares
  // by reason, whatever the order. Only the two reasons that occurred are there; faults with a
  // count of zero are left out.
  EXPECT_EQ(run["unreadable_by_reason"],
            nlohmann::json({{"version below 22 (legacy node ids)", 1}, {"truncated data", 2}}));
  // Two bare strings are not pairs, so this braced list becomes an array.
  EXPECT_EQ(run["natural_files"], nlohmann::json({"natural.txt", "-"}));

  const nlohmann::json dry = nlohmann::json::parse(
      areas_dry_run_json("m", area_mode::keep, {}, sample(), roomy(), &c));
  // The dry run has this key while the run does not, as the exact key set above shows.
  EXPECT_EQ(dry["natural_only"], 4000);
  EXPECT_EQ(dry["built"], 12);
  ASSERT_EQ(dry["census"].size(), 4u);
  EXPECT_EQ(dry["census"][2], nlohmann::json({{"name", "default:chest"}, {"blocks", 7},
                                              {"natural", false}}));
  EXPECT_EQ(dry["census"][1]["natural"], true);
  // Written even at zero once a census was taken.
  EXPECT_EQ(dry["census_unlisted"], 0);

  // Without the rule or a census, nothing is added.
  const content_figures none;
  EXPECT_EQ(nlohmann::json::parse(
                areas_run_json("m", area_mode::keep, {}, {4000, 5000, 1, 1}, &none)),
            plain);
}

}  // namespace
