// The preview's options in front of mapprune's own arguments.
#include "mapprune-preview/preview_command_line.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// Checks how the preview's leading options are separated from the arguments passed on to mapprune.
// A table of argument lists goes through split_preview_options, whose result carries either an
// error text or the parsed options and the remaining arguments. The death tests run
// read_preview_request instead, which ends the process itself, so they check exit status and
// standard error.
struct options_case {
  std::vector<std::string> args;  // After the program name.
  bool json;
  std::string picture;
  std::vector<std::string> rest;  // After the program name.
  std::string error;
};

TEST(PreviewOptionsTest, OptionsComeBeforeThePath) {
  const options_case cases[] = {
      {{"m", "1"}, false, "", {"m", "1"}, ""},
      {{"--json", "m", "1"}, true, "", {"m", "1"}, ""},
      {{"-o", "p.png", "--json", "m", "1", "2"}, true, "p.png", {"m", "1", "2"}, ""},
      // After the path every argument is mapprune's, even one that looks like an option.
      {{"m", "--json", "-o"}, false, "", {"m", "--json", "-o"}, ""},
      {{"--", "--json", "1"}, false, "", {"--json", "1"}, ""},
      {{"-", "1"}, false, "", {"-", "1"}, ""},
      {{"-o", "-", "m"}, false, "-", {"m"}, ""},
      {{}, false, "", {}, ""},
      {{"-x", "m", "1"}, false, "", {}, "unknown option \"-x\""},
      {{"--json=1", "m"}, true, "", {}, "unknown option \"--json=1\""},
      {{"-o"}, false, "", {}, "option -o needs a file name"},
      {{"-o", "", "m"}, false, "", {}, "option -o needs a file name"},
      {{"-\x1b[2J", "m"}, false, "", {}, "unknown option \"-\\x1b[2J\""},
  };
  for (const auto& c : cases) {
    // The pointers borrow from c.args, and no null ends the array, so argc is its only bound.
    std::vector<const char*> argv{"mapprune-preview"};
    for (const auto& a : c.args) argv.push_back(a.c_str());
    const preview_options o = split_preview_options(static_cast<int>(argv.size()), argv.data());
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(o.error, c.error) << what;
    // Rows that expect an error leave json, picture and rest unchecked, so their values there are
    // only fillers.
    if (!c.error.empty()) continue;
    EXPECT_EQ(o.json, c.json) << what;
    EXPECT_EQ(o.picture, c.picture) << what;
    // rest keeps the program name in front, hence the extra one. A wrong size must stop the test
    // here, before the loop indexes past the end.
    ASSERT_EQ(o.rest.size(), c.rest.size() + 1) << what;
    EXPECT_STREQ(o.rest[0], "mapprune-preview");
    for (std::size_t i = 0; i < c.rest.size(); ++i) EXPECT_EQ(o.rest[i + 1], c.rest[i]) << what;
  }
}

TEST(PreviewOptionsDeathTest, MisuseEndsWithTheUsage) {
  const char* bad[] = {"mapprune-preview", "--verbose", "m", "1"};
  EXPECT_EXIT(read_preview_request(4, bad), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} unknown option \"--verbose\"; usage: "
              "mapprune-preview \\[--json\\]");
  // The box is refused in mapprune's words, numbered as mapprune numbers it.
  const char* box[] = {"mapprune-preview", "--json", "-o", "p.png", "m", "1", "x"};
  // With the options taken out, "x" moves from argv index 6 to index 3, the number reported.
  EXPECT_EXIT(read_preview_request(7, box), testing::ExitedWithCode(1),
              "Error parsing argument: 3: parse_int64: parsing \"x\": invalid syntax\n$");
  const char* help[] = {"mapprune-preview", "--help"};
  // The empty pattern matches whatever is printed, so only status 0 is checked.
  EXPECT_EXIT(read_preview_request(2, help), testing::ExitedWithCode(0), "");
}

}  // namespace
