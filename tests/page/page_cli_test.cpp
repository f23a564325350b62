// The page the built mapprune-areas writes, read back as the page reads it,
// against a brute force over generated maps of real-format blocks in both
// layouts: every row, its data bytes and its kind; the header's areas, counts
// and census as the dry run's JSON has them, and that very object; counts per
// column beyond the exact limit; and a page that cannot be written.
#include <algorithm>
#include <cstdint>
#include <ctime>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "mapprune-areas/content_brute_force.h"
#include "page/page_reader.h"
#include "support/test_support.h"

namespace {

// These are kept as decimal text because they are pasted into area arguments. page_cases builds
// its strings from them while the program starts, so they must stay defined above it.
const std::string lowest = std::to_string(std::numeric_limits<std::int64_t>::min());
const std::string highest = std::to_string(std::numeric_limits<std::int64_t>::max());

// One way of calling the tool. The label also ends the test's name, the two flags turn into
// options, and the areas follow the map path unchanged.
struct page_case {
  const char* label;
  bool remove;
  std::vector<std::string> areas;
  bool natural;  // With the generator's natural list.
};

// GoogleTest finds this by the argument's namespace, so it must stay in the same namespace as
// page_case. Without it a failure would show the struct's raw bytes instead of the label.
void PrintTo(const page_case& c, std::ostream* os) { *os << c.label; }

// The generated maps hold x and z blocks in -24..23, y in -8..7.
const page_case page_cases[] = {
    {"KeepWithAreasAndList",
     false,
     {"west=-384,-128,-384,-1,127,383", "100,50,100,-100,-50,-100"},
     true},
    {"RemoveWithList", true, {"east=0,-128,-384,383,127,383"}, true},
    {"ListAlone", false, {}, true},
    {"AreasAlone", false, {"-200,-128,-50,57,60,90"}, false},
    // Corners beyond what a number of the page's code holds: they travel as text.
    {"SixtyFourBitCorners",
     true,
     {"all=" + lowest + "," + lowest + "," + lowest + "," + highest + "," + highest + "," + highest,
      "edge=" + highest + ",0,0:1"},
     false},
};

// A row as the page must carry it, by the brute force.
read_row expected_row(const map_row& b, bool natural_rule, const natural_set& natural) {
  std::uint8_t kind = 0;
  // A fault is looked at first, so all_natural is asked only about blocks without one. A faulty
  // block gives 2, a block that is all natural 0, any other 1. Without a natural list the kind
  // stays 0, even for a faulty block.
  if (natural_rule) kind = b.fault != block_fault::none ? 2 : natural.all_natural(b) ? 0 : 1;
  return {static_cast<std::int16_t>(b.at[0]), static_cast<std::int16_t>(b.at[1]),
          static_cast<std::int16_t>(b.at[2]), static_cast<std::uint32_t>(b.data_bytes), kind};
}

// Every row in the page's order, (x, z, y).
std::vector<read_row> expected_rows(const std::vector<map_row>& blocks, bool natural_rule,
                                    const natural_set& natural) {
  std::vector<read_row> rows;
  for (const map_row& b : blocks) rows.push_back(expected_row(b, natural_rule, natural));
  // The order is x, then z, then y, unlike the x, y, z in which coordinates are written elsewhere:
  // (x 1, y 5, z 0) comes before (x 1, y 0, z 1).
  std::sort(rows.begin(), rows.end(), [](const read_row& a, const read_row& b) {
    return std::tie(a.x, a.z, a.y) < std::tie(b.x, b.z, b.y);
  });
  return rows;
}

// With exceptions turned off, bad text gives a discarded value instead of a throw, so a caller has
// to ask is_discarded() before relying on the result.
nlohmann::ordered_json parsed(const std::string& text) {
  return nlohmann::ordered_json::parse(text, nullptr, false);
}

// The header's areas as the dry run's JSON has them, the corners as numbers.
nlohmann::ordered_json areas_as_numbers(const nlohmann::ordered_json& header) {
  // Started as an array, so that a run without areas gives [] and not null, which would not
  // compare equal to an empty list.
  nlohmann::ordered_json areas = nlohmann::ordered_json::array();
  for (const auto& a : header.at("areas")) {
    nlohmann::ordered_json one = {{"name", a.at("name")}};
    for (const char* corner : {"min", "max"}) {
      // Reading the corner as a string makes a corner written as a number throw. stoll covers the
      // full 64-bit range, and the first push_back turns the new null member into an array.
      for (const auto& v : a.at(corner)) one[corner].push_back(std::stoll(v.get<std::string>()));
    }
    areas.push_back(one);
  }
  return areas;
}

// The dry run's areas without their counts.
nlohmann::ordered_json areas_without_counts(const nlohmann::ordered_json& dry_run) {
  nlohmann::ordered_json areas = nlohmann::ordered_json::array();
  for (const auto& a : dry_run.at("areas")) {
    // ordered_json compares objects in key order, so name, min and max have to go in here in the
    // same order as in areas_as_numbers.
    areas.push_back({{"name", a.at("name")}, {"min", a.at("min")}, {"max", a.at("max")}});
  }
  return areas;
}

// The dry run's lines, but those that say how much room is free, which the
// runs before may have changed.
std::vector<std::string> without_free_space(const std::string& out) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < out.size();) {
    // A last line without a newline makes find return npos, which min cuts to the text's length.
    // For "a\nb" the ends are 1 and 3, and then at becomes 4 and the loop stops.
    const std::size_t end = std::min(out.find('\n', at), out.size());
    const std::string line = out.substr(at, end - at);
    if (line.find(", free ") == std::string::npos) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

class PageCliTest : public ::testing::TestWithParam<page_case> {};

// Runs the built tool on each layout of one generated map and checks the page twice over: against
// the dry run's JSON from the same run, and against rows worked out here. Agreement with the JSON
// alone would not show a mistake common to both outputs.
TEST_P(PageCliTest, ThePageCarriesEveryRowAndTheDryRunAsTheBruteForceFindsThem) {
  const page_case& c = GetParam();
  scratch_dir dir;
  const generated_pair pair(dir, "7");
  natural_set natural;
  // The brute force reads the very list file that --natural hands to the tool, so both judge
  // blocks by the same list.
  natural.add_text(read_file(pair.list));
  std::vector<std::string> options;
  if (c.remove) options.push_back("--remove");
  if (c.natural) options.insert(options.end(), {"--natural", pair.list});
  for (const layout_map& map : pair.maps) {
    SCOPED_TRACE(map_kind_name(map.kind));
    const std::string page_path = dir.file("page.html");
    // Takes its list by value and builds the whole command line: the run's own options, the case's
    // options, the map path, then the areas. RemoveWithList with only --dry-run gives --dry-run
    // --remove --natural LIST MAP east=...
    const auto args = [&](std::vector<std::string> front) {
      front.insert(front.end(), options.begin(), options.end());
      front.push_back(map.path);
      front.insert(front.end(), c.areas.begin(), c.areas.end());
      return front;
    };
    const run_result r = run_areas_tool(args({"--dry-run", "--json", "--html", page_path}));
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const nlohmann::ordered_json dry_run = parsed(r.out);
    ASSERT_FALSE(dry_run.is_discarded()) << r.out;
    const read_page page = read_page_text(read_file(page_path));
    ASSERT_EQ(page.error, "");
    const nlohmann::ordered_json& h = page.header;
    // Key order counts in this comparison too, so the page has to hold the object just as it was
    // printed.
    EXPECT_EQ(h["dry_run"], dry_run);
    EXPECT_EQ(h["format"], 1);
    EXPECT_EQ(h["program"], "mapprune-areas");
    EXPECT_EQ(h["map"], map.path);
    EXPECT_EQ(h["mode"], c.remove ? "remove" : "keep");
    // The braces make an array of one path; parentheses would make a bare string, which would not
    // equal the header's list.
    EXPECT_EQ(h["natural_files"],
              c.natural ? nlohmann::ordered_json{pair.list} : nlohmann::ordered_json::array());
    EXPECT_EQ(areas_as_numbers(h), areas_without_counts(dry_run));
    EXPECT_EQ(h["blocks"], dry_run["total"]);
    // The header's bytes cover the whole map, so the kept and removed shares are added, which
    // gives the same total in either mode.
    EXPECT_EQ(h["bytes"], dry_run["data_bytes_kept"].get<std::int64_t>() +
                              dry_run["data_bytes_removed"].get<std::int64_t>());
    EXPECT_EQ(h["exact"], true);
    EXPECT_EQ(h["exact_limit"], 5000000);

    const std::vector<read_row> want = expected_rows(map.blocks, c.natural, natural);
    std::uint64_t bytes = 0;
    // Starting from the first row rather than from 0 keeps the bounds right even if an axis never
    // reaches 0. This needs a map with at least one block.
    std::vector<std::int64_t> least = {want[0].x, want[0].y, want[0].z}, most = least;
    for (const read_row& w : want) {
      bytes += w.bytes;
      // Put back into x, y, z, the order of the header's bounds, since the rows themselves sort by
      // x, z, y.
      const std::int64_t at[3] = {w.x, w.y, w.z};
      for (std::size_t axis = 0; axis < 3; ++axis) {
        least[axis] = std::min(least[axis], at[axis]);
        most[axis] = std::max(most[axis], at[axis]);
      }
    }
    EXPECT_EQ(h["blocks"], map.blocks.size());
    EXPECT_EQ(h["bytes"], bytes);
    EXPECT_EQ(h["bounds"], (nlohmann::ordered_json{{"min", least}, {"max", most}}));
    ASSERT_EQ(page.rows.size(), want.size());
    // A plain == inside EXPECT_TRUE keeps a mismatch from printing both whole lists; the size
    // check before it already reports a differing count.
    EXPECT_TRUE(page.rows == want);
    if (c.natural) {
      // Every kind comes up, so that none of them is vacuous.
      for (const int kind : {0, 1, 2}) {
        EXPECT_GT(std::count_if(want.begin(), want.end(),
                                [kind](const read_row& w) { return w.kind == kind; }),
                  0)
            << kind;
      }
      // The census the page shows is the one --census prints.
      const run_result census = run_areas_tool(args({"--dry-run", "--json", "--census"}));
      ASSERT_EQ(census.exit_status, 0) << census.err;
      const nlohmann::ordered_json cj = parsed(census.out);
      // Each entry also carries the line the dry run prints for it, to show as it is.
      const run_result census_text = run_areas_tool(args({"--dry-run", "--census"}));
      ASSERT_EQ(census_text.exit_status, 0) << census_text.err;
      std::vector<std::string> printed;
      bool in_census = false;
      std::istringstream lines(census_text.out);
      for (std::string line; std::getline(lines, line);) {
        // rfind with position 0 tests for a prefix. A line starting "# census: " switches
        // collecting on, any other line starting "# census" switches it off, and neither is
        // collected itself.
        if (line.rfind("# census", 0) == 0) {
          in_census = line.rfind("# census: ", 0) == 0;
        } else if (in_census) {
          printed.push_back(line);
        }
      }
      // A copy, because the loop removes "line" from each entry after noting it. What is left must
      // equal the entries of --census, which have no such member.
      nlohmann::ordered_json entries = h["census"];
      std::vector<std::string> shown;
      for (nlohmann::ordered_json& e : entries) {
        shown.push_back(e["line"].get<std::string>());
        e.erase("line");
      }
      EXPECT_EQ(shown, printed);
      EXPECT_EQ(entries, cj["census"]);
      EXPECT_EQ(h["census_unlisted"], cj["census_unlisted"]);
      EXPECT_FALSE(dry_run.contains("census")) << "a census in the dry run unasked for";
    } else {
      EXPECT_FALSE(h.contains("census"));
    }
    // This holds for the --remove case as well: together with --dry-run it must leave the file's
    // bytes as generated.
    EXPECT_TRUE(read_file(map.path) == map.bytes) << "a dry run changed the map";

    // Without --json the dry run's text goes to standard output as ever.
    const run_result text = run_areas_tool(args({"--dry-run", "--html", page_path}));
    ASSERT_EQ(text.exit_status, 0) << text.err;
    const run_result plain = run_areas_tool(args({"--dry-run"}));
    ASSERT_EQ(plain.exit_status, 0) << plain.err;
    // Asking for a page must not alter the text report, so the runs with and without --html are
    // compared line by line.
    EXPECT_EQ(without_free_space(text.out), without_free_space(plain.out));
    EXPECT_EQ(text.out.rfind(map.path + ": would remove " + dry_run["removed"].dump() + " of ", 0),
              0u)
        << text.out;
    // The run without --json wrote the page again at the same path, and the rows must come out the
    // same.
    EXPECT_TRUE(read_page_text(read_file(page_path)).rows == want);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PageCliTest, ::testing::ValuesIn(page_cases),
                         [](const ::testing::TestParamInfo<page_case>& param) {
                           // GoogleTest accepts only letters, digits and underscores here and
                           // wants each name once, so a new label has to keep to that.
                           return std::string(param.param.label);
                         });

TEST(PageCliColumnsTest, BeyondTheLoweredLimitThePageCountsByColumns) {
  scratch_dir dir;
  const generated_pair pair(dir, "8");
  natural_set natural;
  natural.add_text(read_file(pair.list));
  for (const layout_map& map : pair.maps) {
    SCOPED_TRACE(map_kind_name(map.kind));
    const std::size_t n = map.blocks.size();
    // Keyed by (x, z) and (x, y). std::map walks its keys in ascending order, so the lists made
    // from these maps are already in the order the page must have.
    std::map<std::pair<int, int>, read_column> columns;
    std::map<std::pair<int, int>, std::uint32_t> sides;
    for (const map_row& b : map.blocks) {
      const read_row w = expected_row(b, true, natural);
      read_column& col = columns[{w.x, w.z}];
      // A new map entry has count 0, which marks the first block of a column. Its y sets both
      // ends; otherwise a column with y 3 and 5 would keep a ymin of 0.
      if (col.count == 0) col = {w.x, w.z, w.y, w.y, 0, 0, 0};
      col.ymin = std::min(col.ymin, w.y);
      col.ymax = std::max(col.ymax, w.y);
      ++col.count;
      col.bytes += w.bytes;
      // Kind 0 has no counter of its own: it is what remains of count after built and unreadable.
      col.built += w.kind == 1 ? 1 : 0;
      col.unreadable += w.kind == 2 ? 1 : 0;
      ++sides[{w.x, w.y}];
    }
    std::vector<read_column> want_columns;
    for (const auto& [at, col] : columns) want_columns.push_back(col);
    std::vector<read_side_cell> want_sides;
    for (const auto& [at, count] : sides) {
      want_sides.push_back(
          {static_cast<std::int16_t>(at.first), static_cast<std::int16_t>(at.second), count});
    }
    // The two sides of the boundary: with n - 1 the map has one block too many and is counted by
    // columns, with n it just fits and its rows are carried.
    for (const std::size_t limit : {n - 1, n}) {
      SCOPED_TRACE(limit);
      run_options o;
      o.env = {"MAPPRUNE_PAGE_EXACT_LIMIT=" + std::to_string(limit)};
      const run_result r = run_areas_tool(
          {"--dry-run", "--html", dir.file("p.html"), "--natural", pair.list, map.path}, o);
      ASSERT_EQ(r.exit_status, 0) << r.err;
      const read_page page = read_page_text(read_file(dir.file("p.html")));
      ASSERT_EQ(page.error, "");
      EXPECT_EQ(page.header["exact_limit"], limit);
      EXPECT_EQ(page.header["blocks"], n);
      if (limit == n) {
        EXPECT_EQ(page.header["exact"], true);
        EXPECT_EQ(page.rows.size(), n);
        continue;
      }
      EXPECT_EQ(page.header["exact"], false);
      EXPECT_TRUE(page.rows.empty());
      EXPECT_EQ(page.header["columns"], want_columns.size());
      EXPECT_EQ(page.header["side_cells"], want_sides.size());
      EXPECT_TRUE(page.columns == want_columns);
      EXPECT_TRUE(page.side_cells == want_sides);
      std::uint64_t blocks = 0, side_blocks = 0;
      double bytes = 0;
      // The comma joins both additions into one loop body, so each column adds to the blocks and
      // to the bytes.
      for (const read_column& col : page.columns) blocks += col.count, bytes += col.bytes;
      for (const read_side_cell& s : page.side_cells) side_blocks += s.count;
      EXPECT_EQ(blocks, n);
      EXPECT_EQ(side_blocks, n);
      // Byte counts are whole numbers, which doubles add exactly up to 2^53, so plain equality is
      // enough whatever the order of adding.
      EXPECT_EQ(bytes, page.header["bytes"].get<double>());
    }
  }
}

// Each case makes a different step of writing the page fail through the fault library, then checks
// the exit status, both output streams and the whole directory.
TEST(PageCliFailureTest, AFailedWriteIsOneLineAndLeavesNoFileAndTheMapAlone) {
  const struct {
    std::vector<std::string> env;
    std::string cause;
  } cases[] = {
      {{"MAPPRUNE_FAIL_WRITE=1"}, "No space left on device"},
      {{"MAPPRUNE_FAIL_WRITE_ONCE=1", "MAPPRUNE_FAIL_ERRNO=EIO"}, "Input/output error"},
      {{"MAPPRUNE_FAIL_SYNC=1"}, "Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env[0]);
    scratch_dir dir;
    const std::string map = dir.file("world.sqlite"), page = dir.file("p.html");
    generate_map(map, 3000);
    // An earlier page is in place, so the snapshot also shows whether a failed write cut short,
    // replaced or removed it.
    write_file(page, "the page before");
    const auto before = snapshot_dir(dir.path());
    // Whole seconds taken just before and just after the run, which is_diagnostic gets as the span
    // the run fell in.
    const std::int64_t from = static_cast<std::int64_t>(std::time(nullptr));
    const run_result r = run_areas_tool({"--dry-run", "--html", page, map, "0,0,0:100"},
                                        fault_library_options(c.env));
    const std::int64_t to = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_EQ(r.exit_status, 1);
    // Nothing of the dry run's report may appear when the page fails, so no output can be taken
    // for a finished run.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(
        is_diagnostic(r.err, "cannot write the page \"" + page + "\": " + c.cause, from, to))
        << r.err;
    EXPECT_TRUE(snapshot_dir(dir.path()) == before) << "a file changed, appeared or went away";
  }
}

}  // namespace
