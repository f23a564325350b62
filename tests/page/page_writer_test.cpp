// Writing the page: the template's data line replaced and every other byte kept,
// the header's text safe inside its element and exact at 64-bit extremes, the
// arrays read back as the page reads them, and a page that cannot be written
// leaving no file behind.
#include "page/page_writer.h"

#include <sys/stat.h>

#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "page/page_reader.h"
#include "support/test_support.h"

namespace {

// Ends of the 64-bit range, far beyond 2^53, where a double stops holding every integer. The
// header test expects them as decimal strings.
constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();

// The '<' in the area's name checks that JSON embedded in the header is escaped like the header's
// own strings.
const char dry_run[] = R"({"path": "m.sqlite", "total": 3, "areas": [{"name": "a<b"}]})";

page_header header_of(std::vector<area> areas = {}) {
  page_header h;
  h.map = "m.sqlite";
  h.areas = std::move(areas);
  h.dry_run_json = dry_run;
  return h;
}

// Two blocks of 30 bytes together. finish() follows the last add, before the data is used for a
// page.
page_data few_rows() {
  page_data data(page_exact_limit);
  data.add({1, 2, 3}, 10, page_kind::by_place);
  data.add({-1, 0, 3}, 20, page_kind::built);
  data.finish();
  return data;
}

// `between` is not part of the template: it is the line break and indent that the writer puts
// between the two elements.
struct template_case {
  const char* what;
  std::string text;
  std::string before, between, after;  // What the page must hold around the elements.
};

TEST(PageWriterTest, TheDataLineIsReplacedAndEveryOtherByteKept) {
  // In the CRLF case the indent stays in `before`, the two blanks after the marker go with the
  // line, and "\r\n" plus the indent is repeated between the elements. A marker that ends the text
  // without a line break gets "\n" after the elements.
  const template_case cases[] = {
      {"lines", "<html>\n<!--MAPPRUNE-DATA-->\n</html>\n", "<html>\n", "\n", "\n</html>\n"},
      {"CRLF and an indent", "<p>\r\n  \t<!--MAPPRUNE-DATA-->  \r\n<script>x</script>",
       "<p>\r\n  \t", "\r\n  \t", "\r\n<script>x</script>"},
      {"the last line", "a\n<!--MAPPRUNE-DATA-->", "a\n", "\n", "\n"},
      {"the only line", "<!--MAPPRUNE-DATA-->\n", "", "\n", "\n"},
  };
  scratch_dir dir;
  const page_data data = few_rows();
  for (const template_case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("p.html");
    ASSERT_EQ(write_page(path, header_of(), data, c.text), "");
    const read_page page = read_page_text(read_file(path));
    ASSERT_EQ(page.error, "");
    EXPECT_EQ(page.before, c.before);
    EXPECT_EQ(page.between, c.between);
    EXPECT_EQ(page.after, c.after);
    EXPECT_EQ(page.header["blocks"], 2);
  }
}

TEST(PageWriterTest, TheBuiltInTemplateHasOneDataLine) {
  const std::string_view text = page_template();
  std::size_t lines = 0;
  // Steps on by one character, not by the marker's length, so no occurrence is passed over.
  for (std::size_t at = text.find(page_data_marker); at != std::string_view::npos;
       at = text.find(page_data_marker, at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u);
  scratch_dir dir;
  // Without a fourth argument write_page uses the built-in template.
  ASSERT_EQ(write_page(dir.file("p.html"), header_of(), few_rows()), "");
  const read_page page = read_page_text(read_file(dir.file("p.html")));
  ASSERT_EQ(page.error, "");
  const std::size_t marker = text.find(page_data_marker);
  EXPECT_EQ(page.before, text.substr(0, marker));
  // What follows the elements starts at the marker line's own line break. The template must have
  // one there: with npos, substr would throw.
  EXPECT_EQ(page.after, text.substr(text.find('\n', marker)));
}

TEST(PageWriterTest, ATemplateWithoutOneDataLineWritesNothing) {
  // No marker, two markers, and one that shares its line with other text all give the same
  // message.
  for (const std::string text : {"<html></html>\n", "<!--MAPPRUNE-DATA-->\n<!--MAPPRUNE-DATA-->\n",
                                 "<p><!--MAPPRUNE-DATA--></p>\n"}) {
    SCOPED_TRACE(text);
    // A new folder for each case, so an empty snapshot proves that this call left nothing, not
    // even a partial file.
    scratch_dir dir;
    EXPECT_EQ(write_page(dir.file("p.html"), header_of(), few_rows(), text),
              "cannot write the page \"" + dir.file("p.html") +
                  "\": the built-in template has no line <!--MAPPRUNE-DATA-->");
    EXPECT_TRUE(snapshot_dir(dir.path()).empty());
  }
}

TEST(PageWriterTest, TheHeaderHasNoLessThanAndCarriesCornersAsExactText) {
  page_header h = header_of(
      {{"far", {lowest, lowest, -1, highest, highest, 0}}, {"area 2", {0, -64, 0, 15, 64, 15}}});
  // "</script>" would end the element early if written as it is. The byte 0xFF is not valid UTF-8
  // and is expected back as U+FFFD, the bytes EF BF BD.
  h.map = "m</script><!--\xff.sqlite";
  h.remove = true;
  h.natural_files = {"n<1>.txt"};
  h.census = true;
  h.census_entries = {{"default:stone", 7, census_mark::natural},
                      {"x<y", 2, census_mark::built},
                      {"odd name*", 1, census_mark::built}};
  h.census_unlisted = 3;
  page_data data(page_exact_limit);
  // The bounds are taken axis by axis, so they mix the two blocks: y runs from -8 of the second to
  // 5 of the first, giving min (-4, -8, 6) and max (7, 5, 9).
  data.add({-4, 5, 6}, 1, page_kind::by_place);
  data.add({7, -8, 9}, 2, page_kind::by_place);
  data.finish();
  const std::string text = page_header_text(h, data);
  // Holds for the whole text, yet the parsed strings below contain '<' again, so it has to be
  // written as a JSON escape.
  EXPECT_EQ(text.find('<'), std::string::npos) << text;
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(text);
  // An ordered_json object compares its keys in order, so this fixes their sequence as well as
  // their values. dry_run is expected as a nested object, not as a string of JSON.
  const nlohmann::ordered_json want = {
      {"format", 1},
      {"program", "mapprune-areas"},
      {"map", "m</script><!--\xef\xbf\xbd.sqlite"},
      {"mode", "remove"},
      {"natural_files", {"n<1>.txt"}},
      {"areas",
       {{{"name", "far"},
         {"min", {"-9223372036854775808", "-9223372036854775808", "-1"}},
         {"max", {"9223372036854775807", "9223372036854775807", "0"}}},
        {{"name", "area 2"}, {"min", {"0", "-64", "0"}}, {"max", {"15", "64", "15"}}}}},
      {"blocks", 2},
      {"bytes", 3},
      {"bounds", {{"min", {-4, -8, 6}}, {"max", {7, 5, 9}}}},
      {"exact", true},
      {"exact_limit", 5000000},
      {"census",
       {{{"name", "default:stone"}, {"blocks", 7}, {"natural", true}, {"line", "default:stone 7 natural"}},
        {{"name", "x<y"}, {"blocks", 2}, {"natural", false}, {"line", "x<y 2 built"}},
        // The line as the dry run prints it, a name no list could spell quoted.
        {{"name", "odd name*"},
         {"blocks", 1},
         {"natural", false},
         {"line", "\"odd\\x20name\\x2A\" 1 built"}}}},
      {"census_unlisted", 3},
      {"dry_run", nlohmann::ordered_json::parse(dry_run)}};
  EXPECT_EQ(j, want);
}

TEST(PageWriterTest, AMapWithoutBlocksHasNoBoundsAndNotExactOneHasItsCounts) {
  const page_data none = [] {
    page_data d(page_exact_limit);
    d.finish();
    return d;
  }();
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(page_header_text(header_of(), none));
  EXPECT_EQ(j["blocks"], 0);
  // With no blocks the bounds are left out, not written as zeros. The census and the columns are
  // missing too, as neither applies here.
  EXPECT_FALSE(j.contains("bounds"));
  EXPECT_FALSE(j.contains("census"));
  EXPECT_FALSE(j.contains("columns"));

  // Three blocks against a limit of 1, so the page is not exact.
  page_data columns(1);
  columns.add({1, 2, 3}, 10, page_kind::by_place);
  columns.add({1, 5, 3}, 10, page_kind::by_place);
  columns.add({1, 5, 4}, 10, page_kind::by_place);
  columns.finish();
  j = nlohmann::ordered_json::parse(page_header_text(header_of(), columns));
  EXPECT_EQ(j["exact"], false);
  EXPECT_EQ(j["exact_limit"], 1);
  // Columns group by (x, z): (1, 3) holds two blocks and (1, 4) one. Side cells group by (x, y):
  // (1, 2) holds one block and (1, 5) two.
  EXPECT_EQ(j["columns"], 2);
  EXPECT_EQ(j["side_cells"], 2);
}

TEST(PageWriterTest, TheArraysReadBackAsTheyWereGathered) {
  // Coordinates at both ends of 16 bits, so that the deltas wrap, and a row
  // of every kind.
  page_data exact(page_exact_limit);
  // Listed by x, then z, then y, the order in which they must read back. From the first row to the
  // second z steps by 65535 and y by 1, which wraps 32767 to -32768. 0xffffffff is the most a
  // row's bytes can hold.
  const std::vector<read_row> rows = {{-32768, 32767, -32768, 0, 0},
                                      {-32768, -32768, 32767, 1, 1},
                                      {0, 0, 0, 0xffffffffu, 2},
                                      {32767, 32767, -32768, 7, 0},
                                      {32767, -32768, 32767, 300, 1}};
  for (const read_row& r : rows) {
    exact.add({r.x, r.y, r.z}, r.bytes, static_cast<page_kind>(r.kind));
  }
  exact.finish();
  scratch_dir dir;
  ASSERT_EQ(write_page(dir.file("p.html"), header_of(), exact), "");
  read_page page = read_page_text(read_file(dir.file("p.html")));
  ASSERT_EQ(page.error, "");
  EXPECT_EQ(page.rows, rows);

  // Enough rows for several of the writer's buffers, as columns.
  page_data columns(10);
  // x and z together spell out i, so each block has a column of its own: 300000 columns of 28
  // bytes. Since 1000 and 37 share no factor, all 37000 side cells occur, 8 bytes each, making
  // 8696000 bytes in all. For i = 1234 the block is (-266, -5, 1).
  for (int i = 0; i < 300000; ++i) {
    columns.add({i % 1000 - 500, i % 37 - 18, i / 1000}, i % 5000, static_cast<page_kind>(i % 3));
  }
  columns.finish();
  ASSERT_EQ(write_page(dir.file("p.html"), header_of(), columns), "");
  page = read_page_text(read_file(dir.file("p.html")));
  ASSERT_EQ(page.error, "");
  // The sizes are compared first, as the loop indexes both vectors by the page's size.
  ASSERT_EQ(page.columns.size(), columns.columns().size());
  for (std::size_t i = 0; i < page.columns.size(); ++i) {
    const page_column& c = columns.columns()[i];
    // The expected values come from page_data itself, so this checks the trip through the page,
    // not the gathering. ASSERT stops at the first difference instead of reporting thousands.
    ASSERT_EQ(page.columns[i], (read_column{c.x, c.z, c.ymin, c.ymax, c.count, c.bytes, c.built, c.unreadable}))
        << i;
  }
  ASSERT_EQ(page.side_cells.size(), columns.side_cells().size());
  for (std::size_t i = 0; i < page.side_cells.size(); ++i) {
    const page_side_cell& s = columns.side_cells()[i];
    ASSERT_EQ(page.side_cells[i], (read_side_cell{s.x, s.y, s.count})) << i;
  }
}

TEST(PageWriterTest, APageThatCannotBeWrittenLeavesNoFileAndTheOldPageWhole) {
  scratch_dir dir;
  // A plain file used as a folder in the first case's path, which is what makes that open fail
  // with ENOTDIR.
  write_file(dir.file("file"), "not a folder");
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
  write_file(dir.file("folder/old.html"), "the page before");
  const struct {
    std::string path;
    std::string cause;
  } cases[] = {
      {dir.file("file/p.html"), "Not a directory"},
      {dir.file("missing/p.html"), "No such file or directory"},
      {dir.file("folder"), "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Taken anew for each case and compared after the failed write, so a temporary file left
    // behind would show.
    const auto before = snapshot_dir(dir.path());
    EXPECT_EQ(write_page(c.path, header_of(), few_rows()),
              "cannot write the page \"" + c.path + "\": " + c.cause);
    EXPECT_TRUE(snapshot_dir(dir.path()) == before) << "a file changed, appeared or went away";
    EXPECT_EQ(read_file(dir.file("folder/old.html")), "the page before");
  }
  // A page written over an old one replaces it whole.
  ASSERT_EQ(write_page(dir.file("folder/old.html"), header_of(), few_rows()), "");
  // The old text has no data elements and would give an error, so an empty one proves that the new
  // page is there.
  EXPECT_EQ(read_page_text(read_file(dir.file("folder/old.html"))).error, "");
}

}  // namespace
