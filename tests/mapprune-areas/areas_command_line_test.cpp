// The options of mapprune-areas and the areas it reads from files and arguments.
#include "mapprune-areas/areas_command_line.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace {

// An argument vector that owns its strings, with the program name first.
class arg_vector {
 public:
  // The pointers are taken from args_ after the move, because they must point into the strings
  // this object keeps. A copy would still point into the original's strings, so each test builds
  // its vector in place and keeps it alive for the call.
  explicit arg_vector(std::vector<std::string> args) : args_(std::move(args)) {
    pointers_.push_back("mapprune-areas");
    for (const auto& a : args_) pointers_.push_back(a.c_str());
  }
  // Counts the program name, so an empty argument list gives 1. No null pointer ends the array,
  // unlike main's argv, so a reader has to stop at this count.
  int argc() const { return static_cast<int>(pointers_.size()); }
  const char* const* argv() const { return pointers_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<const char*> pointers_;
};

// The argument vector is destroyed on return, so callers rely on the options owning their text
// rather than pointing into it.
areas_options split(const std::vector<std::string>& args) {
  const arg_vector a(args);
  return split_areas_options(a.argc(), a.argv());
}

struct options_case {
  std::vector<std::string> args;  // After the program name.
  // The letters stand in the order flags_of appends them, whatever the order on the command line.
  std::string flags;  // d, r, j, a, h, c: --dry-run, --remove, --json, --allow-..., --help, --census
  std::string picture;
  std::vector<std::string> files;
  std::string map;
  std::vector<std::string> areas;
  // Empty when the arguments must be accepted. Otherwise it is the only field compared.
  std::string error;
  // This field and the next have defaults, so that a row without natural lists or a page can end
  // at its error.
  std::vector<std::string> natural_files = {};
  std::string page = "";
};

// Folds the switches into one string, so that a row also checks that no switch it leaves out was
// set: "drc" fails if json is set too.
std::string flags_of(const areas_options& o) {
  std::string f;
  if (o.dry_run) f += 'd';
  if (o.remove) f += 'r';
  if (o.json) f += 'j';
  if (o.allow_other_clients) f += 'a';
  if (o.help) f += 'h';
  if (o.census) f += 'c';
  return f;
}

// Each row is one command line with its whole outcome. --help lifts the need for a map, but an
// unknown option after it is still refused, and a lone "-" is taken as the map, not as an option.
TEST(AreasOptionsTest, OptionsComeBeforeTheMap) {
  static const options_case cases[] = {
      {{"m", "1,2,3:4"}, "", "", {}, "m", {"1,2,3:4"}, ""},
      {{"--dry-run", "--remove", "--json", "--allow-other-clients", "-o", "p.png", "-f", "a.txt",
        "-f", "-", "m", "a", "b"},
       "drja",
       "p.png",
       {"a.txt", "-"},
       "m",
       {"a", "b"},
       ""},
      {{"-f", "b", "-f", "a", "m"}, "", "", {"b", "a"}, "m", {}, ""},
      // After the map every argument is an area, even one that looks like an option.
      {{"m", "--json", "-3,-3,-3:1"}, "", "", {}, "m", {"--json", "-3,-3,-3:1"}, ""},
      {{"--", "--json", "x"}, "", "", {}, "--json", {"x"}, ""},
      {{"-", "1,2,3:4"}, "", "", {}, "-", {"1,2,3:4"}, ""},
      {{"--help"}, "h", "", {}, "", {}, ""},
      {{"--help", "-o", "p.png"}, "h", "p.png", {}, "", {}, ""},
      {{"-o", "p.png", "m", "x"}, "", "", {}, "", {}, "option -o goes only with --dry-run"},
      {{"--dry-run", "-o"}, "", "", {}, "", {}, "option -o needs a file name"},
      {{"-f"}, "", "", {}, "", {}, "option -f needs a file name"},
      {{"-f", "", "m"}, "", "", {}, "", {}, "option -f needs a file name"},
      {{"-f", "-", "-f", "a", "-f", "-", "m"},
       "",
       "",
       {},
       "",
       {},
       "standard input can be read by one -f or --natural only"},
      // Natural lists stand in for the areas in keep mode, and a census alone needs none.
      {{"--natural", "n", "--natural", "-", "-f", "a", "m"}, "", "", {"a"}, "m", {}, "", {"n", "-"}},
      {{"--natural", "n", "m"}, "", "", {}, "m", {}, "", {"n"}},
      {{"--dry-run", "--census", "m"}, "dc", "", {}, "m", {}, ""},
      {{"--dry-run", "--remove", "--census", "m"}, "drc", "", {}, "m", {}, ""},
      {{"--dry-run", "--census", "--natural", "n", "m", "x"}, "dc", "", {}, "m", {"x"}, "", {"n"}},
      {{"--remove", "--natural", "n", "m"}, "", "", {}, "", {}, "no area given"},
      {{"--dry-run", "--remove", "--census", "--natural", "n", "m"}, "", "", {}, "", {}, "no area given"},
      {{"--census", "m", "x"}, "", "", {}, "", {}, "option --census goes only with --dry-run"},
      // The page goes with a dry run of any kind.
      {{"--dry-run", "--html", "p.html", "-o", "p.png", "m", "x"}, "d", "p.png", {}, "m", {"x"}, "",
       {}, "p.html"},
      {{"--dry-run", "--remove", "--census", "--html", "-", "--natural", "n", "m", "x"}, "drc", "", {},
       "m", {"x"}, "", {"n"}, "-"},
      {{"--html", "p.html", "m", "x"}, "", "", {}, "", {}, "option --html goes only with --dry-run"},
      {{"--dry-run", "--html"}, "", "", {}, "", {}, "option --html needs a file name"},
      {{"--dry-run", "--html", "", "m", "x"}, "", "", {}, "", {}, "option --html needs a file name"},
      {{"--natural", "m"}, "", "", {}, "", {}, "no map given"},
      {{"--natural", "-", "-f", "-", "m"}, "", "", {}, "", {}, "standard input can be read by one -f or --natural only"},
      {{}, "", "", {}, "", {}, "no map given"},
      {{"--json", "--"}, "", "", {}, "", {}, "no map given"},
      {{"m"}, "", "", {}, "", {}, "no area given"},
      {{"-x", "m", "1,2,3:4"}, "", "", {}, "", {}, "unknown option \"-x\""},
      {{"--dry-run=1", "m"}, "", "", {}, "", {}, "unknown option \"--dry-run=1\""},
      {{"--help", "--bogus"}, "", "", {}, "", {}, "unknown option \"--bogus\""},
      {{"-\x1b[2J", "m"}, "", "", {}, "", {}, "unknown option \"-\\x1b[2J\""},
  };
  for (const auto& c : cases) {
    const areas_options o = split(c.args);
    // Labels a failure with the first and last argument, as in "m .. 1,2,3:4". The empty row needs
    // its own label, since an empty vector has no first or last element.
    const std::string what = c.args.empty() ? "(none)" : c.args[0] + " .. " + c.args.back();
    EXPECT_EQ(o.error, c.error) << what;
    // A refused row says nothing about what was parsed before the error: {"--dry-run", "-o"} lists
    // no flags although --dry-run came first. Comparing further would test values the row doesn't
    // mean.
    if (!c.error.empty()) continue;
    EXPECT_EQ(flags_of(o), c.flags) << what;
    EXPECT_EQ(o.picture, c.picture) << what;
    EXPECT_EQ(o.files, c.files) << what;
    EXPECT_EQ(o.map, c.map) << what;
    EXPECT_EQ(o.areas, c.areas) << what;
    EXPECT_EQ(o.natural_files, c.natural_files) << what;
    EXPECT_EQ(o.page, c.page) << what;
  }
}

// A fresh folder of areas files under the test's temporary directory.
class AreasFilesTest : public testing::Test {
 protected:
  // The folder carries the running test's name, so tests of this fixture don't share files. It is
  // emptied first because a run that died before the destructor may have left some behind.
  AreasFilesTest()
      : dir_(testing::TempDir() + "areas_files_" +
             testing::UnitTest::GetInstance()->current_test_info()->name()) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~AreasFilesTest() override { std::filesystem::remove_all(dir_); }

  // Returns the path, ready to pass as an argument. Binary mode keeps the bytes as given, and the
  // temporary stream closes at the end of its statement, so the file is complete before anyone
  // reads it. Inside the fixture this name hides the system call, which is therefore written
  // ::write.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // gather_areas over `args`, with `input` waiting on standard input.
  std::string gather(const std::vector<std::string>& args, const std::string& input,
                     std::vector<area>& areas) {
    const areas_options o = split(args);
    // EXPECT_ and not ASSERT_, here and below: a fatal assertion returns without a value, which a
    // function returning a string can't do.
    EXPECT_EQ(o.error, "");
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // The whole input is written before anything reads it, so it must fit in the pipe's buffer or
    // this call would block for good. Closing the write end afterwards lets the reader see the end
    // of the input.
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    const std::string error = gather_areas(o, fds[0], areas);
    ::close(fds[0]);
    return error;
  }

  std::string dir_;
};

// The number in a default name is the area's place among all areas, named ones included: farm is
// fourth, so the unnamed argument after it is "area 5". The comment line in a.txt takes no number.
TEST_F(AreasFilesTest, ReadsFilesFirstThenArgumentsNumberingThemAll) {
  const std::string a = write("a.txt", "# two unnamed\n1,1,1:1\n2,2,2,3,3,3\n");
  const std::string b = write("b.txt", "farm=10,0,10:5\n");
  std::vector<area> areas;
  EXPECT_EQ(
      gather({"-f", a, "-f", "-", "-f", b, "m", "9,9,9:0", "x=0,0,0,1,1,1"}, "  4,4,4:0\n", areas),
      "");
  std::vector<std::string> names;
  for (const area& r : areas) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"area 1", "area 2", "area 3", "farm", "area 5", "x"}));
  // The third area came from standard input, between the two files, with blanks before it. A
  // radius of 0 gives a box of a single node.
  EXPECT_EQ(limits_text(areas[2].box), "[4, 4, 4]-[4, 4, 4]");
  EXPECT_EQ(limits_text(areas[4].box), "[9, 9, 9]-[9, 9, 9]");
}

TEST_F(AreasFilesTest, ReadsAFileLargerThanOneReadWhole) {
  std::string text;
  // Lines run from 8 bytes ("0,0,0:1" and its newline) to 12, which makes 228890 bytes in all.
  for (int i = 0; i < 20000; ++i) text += std::to_string(i) + ",0,0:1\n";
  const std::string big = write("big.txt", text);
  // Guards the premise: if the text were made shorter, the test would still pass but no longer
  // show that reading goes on past the first chunk.
  ASSERT_GT(text.size(), 2u * 65536);
  std::vector<area> areas;
  EXPECT_EQ(gather({"-f", big, "m"}, "", areas), "");
  ASSERT_EQ(areas.size(), 20000u);
  // The last line is "19999,0,0:1", and its radius reaches one node each way on every axis. A text
  // cut short or joined wrongly between reads would show here or in the count.
  EXPECT_EQ(limits_text(areas.back().box), "[19998, -1, -1]-[20000, 1, 1]");
}

struct gather_case {
  std::vector<std::string> args;  // DIR stands for the test's folder.
  std::string input;
  std::string error;  // DIR likewise.
};

// The search resumes after the inserted folder, so a folder whose own path contains "DIR" isn't
// expanded again without end. With "/t/x", "DIR/a" becomes "/t/x/a" and the search goes on from
// offset 4.
std::string with_dir(std::string text, const std::string& dir) {
  for (std::size_t at = text.find("DIR"); at != std::string::npos; at = text.find("DIR", at)) {
    text.replace(at, 3, dir);
    at += dir.size();
  }
  return text;
}

TEST_F(AreasFilesTest, StopsAtTheFirstUnreadableFileOrBadArea) {
  write("good.txt", "1,1,1:1\n2,2,2:2\n");
  write("bad.txt", "1,1,1:1\n\n1,2\n");
  static const gather_case cases[] = {
      {{"-f", "DIR/missing.txt", "m"},
       "",
       "cannot read \"DIR/missing.txt\": No such file or directory"},
      {{"-f", "DIR", "m"}, "", "cannot read \"DIR\": Is a directory"},
      {{"-f", "DIR/bad.txt", "m", "x"},
       "",
       "\"DIR/bad.txt\":3: \"1,2\": 2 numbers, where an area is X1,Y1,Z1,X2,Y2,Z2 or X,Y,Z:R"},
      {{"-f", "DIR/good.txt", "m", "1,1,1:1", "1,2,3:-1"},
       "",
       "area 4: \"1,2,3:-1\": the radius \"-1\" is negative"},
      {{"-f", "-", "m"},
       "1,1,1:1\nbad=name=1\n",
       "standard input:2: \"bad=name=1\": \"name=1\" is not a number"},
      // The files are read before any argument is looked at.
      {{"-f", "DIR/good.txt", "-f", "DIR/missing.txt", "m", "x"},
       "",
       "cannot read \"DIR/missing.txt\": No such file or directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(with_dir(a, dir_));
    std::vector<area> areas;
    // What the areas hold after an error is left unchecked. The label reads the second argument,
    // so every row needs at least two.
    EXPECT_EQ(gather(args, c.input, areas), with_dir(c.error, dir_)) << c.args[1];
  }
}

TEST_F(AreasFilesTest, NaturalListsAreReadInOrderAndStopAtTheFirstRefusal) {
  const std::string census = write("census.txt", "# census: 2 node names\ndefault:stone 120\n");
  const std::string pattern = write("pattern.txt", "default:dirt*\n");
  // The tab and the bell character must come out as \t and \a in the message, so that the quoted
  // line can't disturb a terminal.
  const std::string bad = write("bad.txt", "default:sand\nbad\tline\x07\n");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string input = "flowers:rose\n";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  natural_names natural;
  EXPECT_EQ(gather_natural_names(split({"--natural", census, "--natural", "-", "--natural",
                                        pattern, "m"}),
                                 fds[0], natural),
            "");
  ::close(fds[0]);
  // One name from each of the three lists, and air, which none of them names.
  for (const char* name : {"air", "default:stone", "flowers:rose", "default:dirt_with_grass"}) {
    EXPECT_TRUE(natural.is_natural(name)) << name;
  }
  // The count and the comment of the census must not become names, a name without * matches only
  // in full, and default:sand stands only in the list not read here.
  for (const char* name : {"120", "census:", "default:stonebrick", "default:sand"}) {
    EXPECT_FALSE(natural.is_natural(name)) << name;
  }

  natural_names partial;
  // No list here is standard input, so -1 serves as its descriptor.
  EXPECT_EQ(gather_natural_names(split({"--natural", bad, "--natural", census, "m"}), -1, partial),
            "\"" + bad + "\":2: \"bad\\tline\\a\": a control character, which no list of node "
            "names holds");
  EXPECT_FALSE(partial.is_natural("default:stone")) << "a list after the refused one was read";
  natural_names none;
  EXPECT_EQ(gather_natural_names(split({"--natural", dir_ + "/missing", "m"}), -1, none),
            "cannot read \"" + dir_ + "/missing\": No such file or directory");
}

TEST(AreasInputTest, AnUnreadableStandardInputIsNamed) {
  const areas_options o = split({"-f", "-", "m"});
  std::vector<area> areas;
  // The descriptor -1 is never open, so reading it fails at once with a known system error.
  EXPECT_EQ(gather_areas(o, -1, areas), "cannot read standard input: Bad file descriptor");
}

TEST(AreasRequestTest, CarriesTheOptionsAndTheAreas) {
  const arg_vector a({"--dry-run", "--remove", "-o", "p.png", "--html", "p.html",
                      "--allow-other-clients", "w.sqlite", "home=0,0,0:16", "1,2,3,4,5,6"});
  const areas_request r = read_areas_request(a.argc(), a.argv());
  EXPECT_TRUE(r.dry_run && r.remove && r.allow_other_clients && !r.json);
  EXPECT_EQ(r.picture, "p.png");
  EXPECT_EQ(r.page, "p.html");
  EXPECT_EQ(r.map, "w.sqlite");
  // Fatal, because the lines below index both areas.
  ASSERT_EQ(r.areas.size(), 2u);
  EXPECT_EQ(r.areas[0].name, "home");
  // The second area is unnamed and takes number 2 even though the first has a name.
  EXPECT_EQ(r.areas[1].name, "area 2");
}

// Anchored at the start, so nothing may be printed to standard error before the stamp. The eight
// characters of digits and colons match a time such as 12:34:56.
const char stamp[] = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} ";

struct death_case {
  std::vector<std::string> args;
  // Brackets and dots of the usage text are escaped to match literally. Rows ending in a newline
  // and $ also prove that nothing follows, so a bad area or an unreadable file brings no usage
  // text.
  std::string message;  // A regex after the time stamp.
};

TEST(AreasRequestDeathTest, EveryFailureEndsTheProcessBeforeTheMap) {
  static const death_case cases[] = {
      {{"--verbose", "m", "x"},
       "unknown option \"--verbose\"; usage: mapprune-areas \\[--dry-run\\]"},
      {{"m"}, "no area given; usage: mapprune-areas .* MAP \\[AREA\\]\\.\\.\\.\n$"},
      {{"-f", "/dev/null", "m"},
       "no area given: the areas files hold none; usage: mapprune-areas "},
      {{"m", "1,2,3:4", "1,x,3:4"}, "area 2: \"1,x,3:4\": \"x\" is not a number\n$"},
      {{"-f", "/nonexistent/a", "m"},
       "cannot read \"/nonexistent/a\": No such file or directory\n$"},
  };
  for (const auto& c : cases) {
    const arg_vector a(c.args);
    // The call runs in a child process, since it ends the process it runs in. The exit status and
    // the child's standard error are checked, and the loop goes on in the parent.
    EXPECT_EXIT(read_areas_request(a.argc(), a.argv()), testing::ExitedWithCode(1),
                std::string(stamp) + c.message)
        << c.args[0];
  }
  const arg_vector help({"--help"});
  // Help is a success, and the empty pattern requires that nothing goes to standard error.
  EXPECT_EXIT(read_areas_request(help.argc(), help.argv()), testing::ExitedWithCode(0), "^$");
}

}  // namespace
