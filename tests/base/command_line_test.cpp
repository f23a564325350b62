/*
 * Checks how the command line becomes a file name and a limit box, and how misuse ends the
 * process. The cases go through read, which puts a program name in front and calls read_limits as
 * main would. One limit serves all three axes, two give x and z the first and y the second, and
 * three give each axis its own, with the minima negated from the maxima. Six give the maxima and
 * then the minima. Because misuse exits instead of returning, those cases run as death tests.
 */
#include "base/command_line.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// The added program name shifts each entry by one, so args[1] is argument 2 in an error message.
prune_request read(const std::vector<const char*>& args) {
  std::vector<const char*> argv{"mapprune"};
  argv.insert(argv.end(), args.begin(), args.end());
  return read_limits(static_cast<int>(argv.size()), argv.data());
}

struct shape_case {
  std::vector<const char*> args;
  limit_box want;
};

// Numbers may be hexadecimal or octal: "0x10" is 16 and "010" is 8. Explicit minima may equal the
// maxima, which leaves a box one unit wide.
TEST(ReadLimitsTest, DerivesTheBoxFromEachArgumentShape) {
  static const shape_case cases[] = {
      {{"m.sqlite", "100"}, {-100, -100, -100, 100, 100, 100}},
      {{"m.sqlite", "100", "50"}, {-100, -50, -100, 100, 50, 100}},
      {{"m.sqlite", "1", "2", "3"}, {-1, -2, -3, 1, 2, 3}},
      {{"m.sqlite", "0x10", "010", "+7"}, {-16, -8, -7, 16, 8, 7}},
      {{"m.sqlite", "9223372036854775807"},
       {-9223372036854775807, -9223372036854775807, -9223372036854775807,
        9223372036854775807, 9223372036854775807, 9223372036854775807}},
      {{"m.sqlite", "10", "20", "30", "-1", "-2", "-3"}, {-1, -2, -3, 10, 20, 30}},
      {{"m.sqlite", "5", "5", "5", "5", "5", "5"}, {5, 5, 5, 5, 5, 5}},
      {{"m.sqlite", "-5", "-5", "-5", "-9223372036854775808", "-6", "-7"},
       {INT64_MIN, -6, -7, -5, -5, -5}},
      // Eight or more entries after the name: only the maxima are read.
      {{"m.sqlite", "3", "4", "5", "x", "y", "z", "w"}, {-3, -4, -5, 3, 4, 5}},
      {{"m.sqlite", "3", "4", "5", "1", "2", "3", "4", "5"}, {-3, -4, -5, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    const prune_request r = read(c.args);
    // Reads args[1], so each case needs at least a file name and one limit.
    const std::string where = std::to_string(c.args.size()) + " args, first limit " + c.args[1];
    EXPECT_EQ(r.sqlite_file, "m.sqlite") << where;
    EXPECT_EQ(r.limits.min_x, c.want.min_x) << where;
    EXPECT_EQ(r.limits.min_y, c.want.min_y) << where;
    EXPECT_EQ(r.limits.min_z, c.want.min_z) << where;
    EXPECT_EQ(r.limits.max_x, c.want.max_x) << where;
    EXPECT_EQ(r.limits.max_y, c.want.max_y) << where;
    EXPECT_EQ(r.limits.max_z, c.want.max_z) << where;
  }
}

// The path is neither trimmed nor taken for an option, even when it starts with dashes.
TEST(ReadLimitsTest, PassesThePathOnUnchanged) {
  EXPECT_EQ(read({" odd path\n", "1"}).sqlite_file, " odd path\n");
  EXPECT_EQ(read({"--help", "1"}).sqlite_file, "--help");
}

struct misuse_case {
  std::vector<const char*> args;
  const char* message_regex;
};

// A wrong count is reported before the entries are parsed, which is why "a" and "b" bring the
// count message and not a parsing error.
TEST(ReadLimitsDeathTest, EndsTheProcessOnMisuse) {
  static const misuse_case cases[] = {
      {{}, "Not enough arguments"},
      {{"m.sqlite", "1", "2", "3", "4"}, "Argument count must be 4 or 7"},
      {{"m.sqlite", "1", "2", "0", "a", "b"}, "Argument count must be 4 or 7"},
      {{"m.sqlite", "x"}, "Error parsing argument: 2: parse_int64"},
      {{"m.sqlite", "1", "2", "3", "4", "5", "x"}, "Error parsing argument: 7: parse_int64"},
      {{"m.sqlite", "1", "-1"}, "Limits should be positive"},
      {{"m.sqlite", "0"}, "Limits should be max_x max_y max_z BEFORE"},
      {{"m.sqlite", "1", "1", "1", "0", "0", "2"}, "Limits should be max_x max_y max_z BEFORE"},
  };
  for (const auto& c : cases) {
    // EXPECT_EXIT runs the call in a child process, so the exit doesn't end the test run, and
    // looks for the pattern anywhere in the child's stderr.
    EXPECT_EXIT(read(c.args), testing::ExitedWithCode(1), c.message_regex) << c.message_regex;
  }
}

}  // namespace
