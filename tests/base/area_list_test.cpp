// An area's text, alone and as the lines of an areas file.
#include "base/area_list.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();

// Boxes are compared through limits_text, so one EXPECT_EQ covers a box and a failure prints
// limits rather than raw bytes.
std::string box_text(const limit_box& b) { return limits_text(b); }

// The name is what stands before "=" in the text or, without "=", the default made from the number
// given to parse_area.
struct good_case {
  std::string text;
  std::string name;
  limit_box box;
};

// The corner form is sorted on each axis, so x 4 and 1 become 1..4. The radius form becomes
// X-R..X+R, clamped rather than wrapped: with the largest radius, x 0 gives lo + 1..hi, y -1 gives
// exactly lo..hi - 1, and z 1 would pass the top and stays at hi.
TEST(ParseAreaTest, ReadsBothFormsNormalisedAndClamped) {
  // 64 characters is the longest name allowed; the 65 in the bad cases is the first length
  // refused.
  const std::string longest(64, 'n');
  static const good_case cases[] = {
      {"1,2,3,4,5,6", "area 3", {1, 2, 3, 4, 5, 6}},
      // The corners in any order on each axis.
      {"4,-5,6,1,2,-3", "area 3", {1, -5, -3, 4, 2, 6}},
      {"+7,-0,007,7,0,7", "area 3", {7, 0, 7, 7, 0, 7}},
      {"town=0,0,0:100", "town", {-100, -100, -100, 100, 100, 100}},
      {"a.B_9-=1,-1,1:0", "a.B_9-", {1, -1, 1, 1, -1, 1}},
      {"123=5,6,7:+1", "123", {4, 5, 6, 6, 7, 8}},
      {longest + "=0,0,0,1,1,1", longest, {0, 0, 0, 1, 1, 1}},
      {"-9223372036854775808,0,9223372036854775807,9223372036854775807,0,-9223372036854775808",
       "area 3",
       {lo, 0, lo, hi, 0, hi}},
      // X-R and X+R stop at the ends of the 64-bit range.
      {"9223372036854775807,-9223372036854775808,0:1", "area 3", {hi - 1, lo, -1, hi, lo + 1, 1}},
      {"0,-1,1:9223372036854775807", "area 3", {lo + 1, lo, lo + 2, hi, hi - 1, hi}},
      {"-9223372036854775808,9223372036854775807,5:9223372036854775807",
       "area 3",
       {lo, 0, 5 - hi, -1, hi, hi}},
  };
  for (const auto& c : cases) {
    // The 3 supplies the default name "area 3". The last argument is only the place named in an
    // error, though it happens to read the same here.
    const area_parse p = parse_area(c.text, 3, "area 3");
    EXPECT_EQ(p.error, "") << c.text;
    EXPECT_EQ(p.value.name, c.name) << c.text;
    EXPECT_EQ(box_text(p.value.box), box_text(c.box)) << c.text;
  }
}

// Only the part after the quoted text is stored, since the test rebuilds the common front of the
// message for each case.
struct bad_case {
  std::string text;
  std::string problem;  // After `WHERE: "TEXT": `.
};

// The order of checks decides which problem is reported. The name ends at the first "=" and is
// judged first, so "a/b=x" complains of the name and not of "x". The numbers come next, split at
// the first ":", which leaves "4:5" as one bad number in "1,2,3:4:5". The count follows, and the
// radius's sign comes last.
TEST(ParseAreaTest, SaysWhereWhatAndWhyForEveryProblem) {
  const std::string forms = ", where an area is X1,Y1,Z1,X2,Y2,Z2 or X,Y,Z:R";
  const std::string name_rule = " is not 1 to 64 letters, digits, \"_\", \".\" or \"-\"";
  static const bad_case cases[] = {
      {"1,2,x,4,5,6", "\"x\" is not a number"},
      {"1,2,,4,5,6", "\"\" is not a number"},
      {"1,2,3,4,5,6,", "\"\" is not a number"},
      {"1.5,2,3:4", "\"1.5\" is not a number"},
      {"0x10,2,3:4", "\"0x10\" is not a number"},
      {"--1,2,3:4", "\"--1\" is not a number"},
      // Nothing is trimmed; a file's line is trimmed before it gets here.
      {" 1,2,3:4", "\" 1\" is not a number"},
      {"1,2,3:4:5", "\"4:5\" is not a number"},
      {"spawn", "\"spawn\" is not a number"},
      {"x=y=1,2,3:4", "\"y=1\" is not a number"},
      // The first problem from the left decides.
      {"1,2,3;4,5,6", "\"3;4\" is not a number"},
      {"1,2,3,4,5,9223372036854775808", "\"9223372036854775808\" is out of the 64-bit range"},
      {"1,2,-9223372036854775809:1", "\"-9223372036854775809\" is out of the 64-bit range"},
      {"99999999999999999999999,x", "\"99999999999999999999999\" is out of the 64-bit range"},
      {"1,2,3:-1", "the radius \"-1\" is negative"},
      {"1,2,3:-9223372036854775808", "the radius \"-9223372036854775808\" is negative"},
      {"1,2,3,4,5", "5 numbers" + forms},
      {"1,2,3,4,5,6,7", "7 numbers" + forms},
      {"1,2,3", "3 numbers" + forms},
      {"1", "1 number" + forms},
      {"", "0 numbers" + forms},
      {"town=", "0 numbers" + forms},
      {"1,2:3", "2 numbers before \":\"" + forms},
      {":3", "0 numbers before \":\"" + forms},
      {"1,2,3:", "0 numbers after \":\"" + forms},
      {"1,2,3:4,5", "2 numbers after \":\"" + forms},
      // The count is judged before the sign of the radius.
      {"1,2:-3", "2 numbers before \":\"" + forms},
      {"=1,2,3:4", "the name \"\"" + name_rule},
      {"a b=1,2,3:4", "the name \"a b\"" + name_rule},
      {"caf\xc3\xa9=1,2,3:4", "the name \"caf\xc3\xa9\"" + name_rule},
      {std::string(65, 'n') + "=1,2,3:4", "the name \"" + std::string(65, 'n') + "\"" + name_rule},
      {"a/b=x", "the name \"a/b\"" + name_rule},
  };
  for (const auto& c : cases) {
    const area_parse p = parse_area(c.text, 3, "area 3");
    // The expected message holds the text unescaped, so a case here must use text that quoting
    // leaves alone, as it does the UTF-8 bytes of the accented name.
    EXPECT_EQ(p.error, "area 3: \"" + c.text + "\": " + c.problem) << c.text;
  }
}

// The escape byte must come out as \x1b both in the whole text and in the bad number, so an error
// can't send control sequences to a terminal. The place is already quoted by the caller and is
// copied as it is: its \n must not be escaped again.
TEST(ParseAreaTest, QuotesTheTextWithTheProjectsRule) {
  const area_parse p = parse_area("1,2,\x1b[2J,4,5,6", 1, "\"f\\n\":2");
  EXPECT_EQ(p.error, "\"f\\n\":2: \"1,2,\\x1b[2J,4,5,6\": \"\\x1b[2J\" is not a number");
}

TEST(ParseAreaLinesTest, SkipsCommentsAndBlanksAndNumbersAfterEarlierAreas) {
  // Two areas already in the list make the next one number 3. Named areas use up a number too:
  // "home" is the fourth, so the last line becomes "area 5".
  std::vector<area> areas(2);
  const std::string text =
      "  # a comment\n"
      "\n"
      "\t1,2,3:4  \r\n"
      "home=1,1,1,2,2,2\n"
      " \t \r\n"
      "#0,0,0:0\n"
      "5,5,5:0";  // No newline at the end.
  // An empty result means success. The areas are appended to the list, and what it held before
  // stays.
  EXPECT_EQ(parse_area_lines(text, "f", areas), "");
  ASSERT_EQ(areas.size(), 5u);
  EXPECT_EQ(areas[2].name, "area 3");
  // Tabs, spaces and the carriage return are trimmed before parsing, and radius 4 around 1,2,3
  // gives -3..5, -2..6 and -1..7.
  EXPECT_EQ(box_text(areas[2].box), box_text({-3, -2, -1, 5, 6, 7}));
  EXPECT_EQ(areas[3].name, "home");
  EXPECT_EQ(areas[4].name, "area 5");
  EXPECT_EQ(box_text(areas[4].box), box_text({5, 5, 5, 5, 5, 5}));

  std::vector<area> none;
  EXPECT_EQ(parse_area_lines("", "f", none), "");
  EXPECT_EQ(parse_area_lines("\n\n# only comments\n", "f", none), "");
  EXPECT_TRUE(none.empty());
}

struct lines_case {
  std::string text;
  std::string error;
  std::size_t read;  // Areas appended before the error.
};

TEST(ParseAreaLinesTest, StopsAtTheFirstBadLineNamingFileAndLine) {
  static const lines_case cases[] = {
      {"1,2,3:4\n#x\nbad\n1,2,3:4\n", "\"f.txt\":3: \"bad\": \"bad\" is not a number", 1},
      // A comment is a whole line; after an area it is part of the area.
      {"1,2,3:4 # spawn\n", "\"f.txt\":1: \"1,2,3:4 # spawn\": \"4 # spawn\" is not a number", 0},
      {"\n\n  1, 2,3:4\n", "\"f.txt\":3: \"1, 2,3:4\": \" 2\" is not a number", 0},
      {"a=1,2,3:4\r\nb=1,2\r\n",
       "\"f.txt\":2: \"b=1,2\": 2 numbers, where an area is X1,Y1,Z1,X2,Y2,Z2 or X,Y,Z:R", 1},
  };
  for (const auto& c : cases) {
    // A fresh list for each case makes its final size the number of areas read before the error.
    std::vector<area> areas;
    EXPECT_EQ(parse_area_lines(c.text, "\"f.txt\"", areas), c.error) << c.text;
    EXPECT_EQ(areas.size(), c.read) << c.text;
  }
}

}  // namespace
