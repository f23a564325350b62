// Black-box tests of the built mapprune-areas: areas given on the command line,
// in files and on standard input, the report line and object, and every refusal
// in its exact words, before the map is opened and with the map left alone.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "support/test_support.h"

namespace {

// Blocks around the -100..100 box, each pair straddling one of its faces, and
// the two corners of the block grid.
const std::vector<std::int64_t> edge_positions = {
    0,              // (0, 0, 0)
    6,              // x block 6, world 96..111
    7,              // x block 7, world 112..127
    -7,             // x block -7, world -112..-97
    -8,             // x block -8, world -128..-113
    6 * 4096,       // y block 6
    7 * 4096,       // y block 7
    -8 * 4096,      // y block -8
    6 * 16777216,   // z block 6
    -7 * 16777216,  // z block -7
    -8 * 16777216,  // z block -8
    34351347711,    // (2047, 2047, 2047), world 32752..32767
    -34368129024,   // (-2048, -2048, -2048), world -32768..-32753
};

const std::vector<std::int64_t> in_100 = {0, 6, -7, 6 * 4096, 6 * 16777216, -7 * 16777216};

const std::string usage =
    "usage: mapprune-areas [--dry-run] [--remove] [--json] [--allow-other-clients] "
    "[-o PICTURE.png] [--html PAGE.html] [-f AREAS_FILE]... [--natural FILE]... [--census] [--] "
    "MAP [AREA]...";
const std::string forms = ", where an area is X1,Y1,Z1,X2,Y2,Z2 or X,Y,Z:R";
const std::string name_rule = " is not 1 to 64 letters, digits, \"_\", \".\" or \"-\"";
const std::string lowest = "-9223372036854775808";
const std::string highest = "9223372036854775807";

std::int64_t now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::vector<std::int64_t> sorted(std::vector<std::int64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The stored positions not in `gone`, sorted.
std::vector<std::int64_t> all_but(const std::vector<std::int64_t>& gone) {
  std::vector<std::int64_t> left;
  for (const std::int64_t p : edge_positions) {
    if (std::find(gone.begin(), gone.end(), p) == gone.end()) left.push_back(p);
  }
  return sorted(left);
}

// Runs mapprune-areas in `dir` with `stdin_text` as its standard input, which is
// kept elsewhere so that `dir` holds only what the test put there.
run_result run_in(const scratch_dir& dir, const std::vector<std::string>& args,
                  const std::string& stdin_text = "") {
  const scratch_dir elsewhere;
  const std::string input = elsewhere.file("stdin");
  write_file(input, stdin_text);
  run_options o;
  o.cwd = dir.path();
  o.in_child = [input] {
    const int fd = ::open(input.c_str(), O_RDONLY);
    ::dup2(fd, STDIN_FILENO);
  };
  return run_areas_tool(args, o);
}

// The areas of a JSON object, each as "NAME=MIN_X,MIN_Y,MIN_Z,MAX_X,MAX_Y,MAX_Z".
std::vector<std::string> areas_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> areas;
  for (const auto& a : j.at("areas")) {
    std::string text = a.at("name").get<std::string>() + "=";
    for (const char* corner : {"min", "max"}) {
      for (const auto& v : a.at(corner)) text += std::to_string(v.get<std::int64_t>()) + ",";
    }
    text.pop_back();
    areas.push_back(text);
  }
  return areas;
}

struct run_case {
  std::vector<std::string> args;             // MAP stands for the map's name.
  std::map<std::string, std::string> files;  // Areas files written beside the map.
  std::string stdin_text;
  std::string report;              // The line after "MAP: ".
  std::vector<std::string> areas;  // As areas_of() shows them.
  std::vector<std::int64_t> kept;
  std::string map = "world.sqlite";  // As given, relative to the run's directory.
};

TEST(AreasCliTest, KeepsWhatTheAreasTouchWhereverTheyAreGiven) {
  const std::string hundred = "-100,-100,-100,100,100,100";
  const std::string longest(64, 'n');
  const run_case cases[] = {
      {{"MAP", "town=-100,-100,-100,100,100,100"},
       {},
       "",
       "removed 7 of 13 blocks (kept what touches 1 area)",
       {"town=" + hundred},
       in_100},
      // The corners in any order on each axis, and the cube form of the same box.
      {{"MAP", "100,-100,100,-100,100,-100"},
       {},
       "",
       "removed 7 of 13 blocks (kept what touches 1 area)",
       {"area 1=" + hundred},
       in_100},
      {{"MAP", "0,0,0:100"},
       {},
       "",
       "removed 7 of 13 blocks (kept what touches 1 area)",
       {"area 1=" + hundred},
       in_100},
      // Single points keep the one block holding them, the grid's corners too.
      {{"MAP", "a=0,0,0:0", "far=32767,32767,32767:0"},
       {},
       "",
       "removed 11 of 13 blocks (kept what touches 2 areas)",
       {"a=0,0,0,0,0,0", "far=32767,32767,32767,32767,32767,32767"},
       {0, 34351347711}},
      {{"MAP", "-32768,-32768,-32768:0"},
       {},
       "",
       "removed 12 of 13 blocks (kept what touches 1 area)",
       {"area 1=-32768,-32768,-32768,-32768,-32768,-32768"},
       {-34368129024}},
      // The 64-bit edges: the whole range keeps everything, and a cube's ends
      // stop at the range's ends rather than wrapping.
      {{"MAP",
        lowest + "," + lowest + "," + lowest + "," + highest + "," + highest + "," + highest},
       {},
       "",
       "removed 0 of 13 blocks (kept what touches 1 area)",
       {"area 1=" + lowest + "," + lowest + "," + lowest + "," + highest + "," + highest + "," +
        highest},
       edge_positions},
      {{"MAP", highest + ",0,0:" + highest},
       {},
       "",
       "removed 3 of 13 blocks (kept what touches 1 area)",
       {"area 1=0,-" + highest + ",-" + highest + "," + highest + "," + highest + "," + highest},
       all_but({-7, -8, -34368129024})},
      {{"--remove", "MAP", "edge=" + lowest + ",0,0:1"},
       {},
       "",
       "removed 0 of 13 blocks (removed what touches 1 area)",
       {"edge=" + lowest + ",-1,-1,-9223372036854775807,1,1"},
       edge_positions},
      {{"--remove", "MAP", "0,0,0:100"},
       {},
       "",
       "removed 6 of 13 blocks (removed what touches 1 area)",
       {"area 1=" + hundred},
       all_but(in_100)},
      // A file's comments, blank lines, blanks and CRLF line ends; an argument's
      // area is numbered after the file's.
      {{"-f", "places.txt", "MAP", "-100,-100,-100:0"},
       {{"places.txt", "# places\n\n  home=0,0,0:0  \r\n\tfar=32767,32767,32767:0\r\n   \n"}},
       "",
       "removed 11 of 13 blocks (kept what touches 3 areas)",
       {"home=0,0,0,0,0,0", "far=32767,32767,32767,32767,32767,32767",
        "area 3=-100,-100,-100,-100,-100,-100"},
       {0, 34351347711}},
      // Files in the order given, standard input among them, then the arguments.
      {{"-f", "a.txt", "-f", "-", "-f", "b.txt", "MAP", "96,0,0:0"},
       {{"a.txt", "-128,0,0:0"}, {"b.txt", "named=0,0,-97:0\n0,0,96:0\n"}},
       "0,112,0:0\n",
       "removed 8 of 13 blocks (kept what touches 5 areas)",
       {"area 1=-128,0,0,-128,0,0", "area 2=0,112,0,0,112,0", "named=0,0,-97,0,0,-97",
        "area 4=0,0,96,0,0,96", "area 5=96,0,0,96,0,0"},
       {-8, 7 * 4096, -7 * 16777216, 6 * 16777216, 6}},
      {{"-f", "-", "MAP"},
       {},
       "0,0,0:0",
       "removed 12 of 13 blocks (kept what touches 1 area)",
       {"area 1=0,0,0,0,0,0"},
       {0}},
      // After the map every argument is an area, one starting with "-" too; names
      // may repeat and reach 64 characters.
      {{"MAP", "-3,-3,-3:3", "spawn=-112,0,0:0", "spawn=" + lowest + ",0,0:1",
        longest + "=32767,32767,32767:0"},
       {},
       "",
       "removed 10 of 13 blocks (kept what touches 4 areas)",
       {"area 1=-6,-6,-6,0,0,0", "spawn=-112,0,0,-112,0,0",
        "spawn=" + lowest + ",-1,-1,-9223372036854775807,1,1",
        longest + "=32767,32767,32767,32767,32767,32767"},
       {0, -7, 34351347711}},
      // The path as given, a "-" name after "--" included.
      {{"--", "MAP", "+0,-0,+00:+100"},
       {},
       "",
       "removed 7 of 13 blocks (kept what touches 1 area)",
       {"area 1=" + hundred},
       in_100,
       "-map"},
      {{"MAP", "0,0,0:100"},
       {},
       "",
       "removed 7 of 13 blocks (kept what touches 1 area)",
       {"area 1=" + hundred},
       in_100,
       "./w.sqlite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back() + ": " + c.report);
    scratch_dir dir;
    make_map(dir.file(c.map), edge_positions);
    for (const auto& [name, content] : c.files) write_file(dir.file(name), content);
    std::vector<std::string> args = c.args;
    std::replace(args.begin(), args.end(), std::string("MAP"), c.map);

    std::vector<std::string> dry = args;
    dry.insert(dry.begin(), {"--dry-run", "--json"});
    const run_result counted = run_in(dir, dry, c.stdin_text);
    ASSERT_EQ(counted.exit_status, 0) << counted.err;
    EXPECT_EQ(areas_of(nlohmann::ordered_json::parse(counted.out)), c.areas);

    const run_result r = run_in(dir, args, c.stdin_text);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.map + ": " + c.report + "\n");
    EXPECT_EQ(stored_positions(dir.file(c.map)), sorted(c.kept));
    EXPECT_EQ(query_ints(dir.file(c.map), "PRAGMA freelist_count"), std::vector<std::int64_t>{0});
  }
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  return keys;
}

TEST(AreasCliTest, JsonReportsTheAreasAndTheFigures) {
  for (const auto& [kind, remove] :
       {std::pair{map_kind::packed, false}, std::pair{map_kind::packed, true},
        std::pair{map_kind::split, false}, std::pair{map_kind::split, true}}) {
    SCOPED_TRACE(std::string(map_kind_name(kind)) + (remove ? ", remove" : ", keep"));
    scratch_dir dir;
    const std::string map = dir.file("w\xff.sqlite");
    make_map(map, edge_positions, kind);
    // Blocks of a few pages each, so that the cut shrinks the file.
    run_sql(map, "UPDATE blocks SET data = randomblob(12000)");
    const auto bytes_before = static_cast<std::int64_t>(read_file(map).size());
    std::vector<std::string> args = {"--json", map, "town=100,100,100,-100,-100,-100",
                                     "32767,32767,32767:0"};
    if (remove) args.insert(args.begin(), "--remove");
    const run_result r = run_areas_tool(args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(r.out);
    EXPECT_EQ(keys_of(j),
              (std::vector<std::string>{"path", "mode", "areas", "total", "removed", "kept",
                                        "file_bytes_before", "file_bytes_after"}));
    EXPECT_EQ(j["path"], dir.file("w\xef\xbf\xbd.sqlite"));
    EXPECT_EQ(j["mode"], remove ? "remove" : "keep");
    ASSERT_EQ(j["areas"].size(), 2u);
    for (const auto& a : j["areas"]) EXPECT_EQ(a.size(), 3u) << a.dump();
    EXPECT_EQ(areas_of(j),
              (std::vector<std::string>{"town=-100,-100,-100,100,100,100",
                                        "area 2=32767,32767,32767,32767,32767,32767"}));
    EXPECT_EQ(j["total"], 13);
    EXPECT_EQ(j["removed"], remove ? 7 : 6);
    EXPECT_EQ(j["kept"], remove ? 6 : 7);
    EXPECT_EQ(stored_positions(map).size(), j["kept"].get<std::size_t>());
    EXPECT_EQ(j["file_bytes_before"], bytes_before);
    EXPECT_EQ(j["file_bytes_after"], static_cast<std::int64_t>(read_file(map).size()));
    EXPECT_LT(j["file_bytes_after"].get<std::int64_t>(), bytes_before);
  }
}

TEST(AreasCliTest, DryRunOfASplitMapHasThePackedOnesKeysAndDrawsBlocksBeyondThePackedRange) {
  scratch_dir dir;
  const std::string packed = dir.file("packed.sqlite"), split = dir.file("split.sqlite");
  make_map(packed, edge_positions);
  make_map(split, edge_positions, map_kind::split);
  // Far beyond the packed range: two in the quadrant x >= 0, z < 0 (the last
  // block there whose units a 64-bit area reaches, and one past the packed
  // range), two at the 64-bit ends outside it. Of the others, (0, 0, -7) and
  // (0, 0, -8) lie in it.
  run_sql(split,
          "INSERT INTO blocks VALUES (576460752303423487, 0, -1, randomblob(10)),"
          " (3000, 7, -100000, randomblob(20)), (9223372036854775807, 0, 0, randomblob(30)),"
          " (-9223372036854775808, 0, -9223372036854775808, randomblob(40));");
  const std::string quadrant = "q=" + highest + ",0," + lowest + ":" + highest;
  std::vector<std::string> keys;
  for (const auto& [map, total, touched, bytes] : {std::tuple{packed, 13, 2, std::int64_t{600}},
                                                   std::tuple{split, 17, 4, std::int64_t{630}}}) {
    SCOPED_TRACE(map);
    const std::string picture = dir.file("p.png");
    std::remove(picture.c_str());
    const run_result r = run_areas_tool({"--dry-run", "--json", "-o", picture, map, quadrant});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(r.out);
    if (keys.empty()) keys = keys_of(j);
    EXPECT_EQ(keys_of(j), keys);
    EXPECT_EQ(j["total"], total);
    EXPECT_EQ(j["kept"], touched);
    EXPECT_EQ(j["removed"], total - touched);
    ASSERT_EQ(j["areas"].size(), 1u);
    EXPECT_EQ(j["areas"][0]["blocks"], touched);
    EXPECT_EQ(j["areas"][0]["data_bytes"], bytes);
    EXPECT_EQ(read_file(picture).substr(1, 3), "PNG");
    // The run keeps what its dry run counted.
    const run_result cut = run_areas_tool({map, quadrant});
    ASSERT_EQ(cut.exit_status, 0) << cut.err;
    EXPECT_EQ(cut.out, map + ": removed " + std::to_string(total - touched) + " of " +
                           std::to_string(total) + " blocks (kept what touches 1 area)\n");
    EXPECT_EQ(query_ints(map, "SELECT count(*) FROM blocks").at(0), touched);
  }
}

struct refusal_case {
  std::vector<std::string> args;  // MAP stands for the map.
  std::map<std::string, std::string> files;
  std::string stdin_text;
  std::string message;         // After the time stamp.
  bool opens_the_map = false;  // Otherwise it is refused before the map is opened.
};

TEST(AreasCliTest, RefusesEveryBadAreaInItsWordsAndLeavesTheMapAlone) {
  const std::string open = "unable to open database file";
  const refusal_case cases[] = {
      {{"MAP", "x"}, {}, "", R"(area 1: "x": "x" is not a number)"},
      {{"MAP", "0,0,0:1", "1,2,0x3,4,5,6"},
       {},
       "",
       R"(area 2: "1,2,0x3,4,5,6": "0x3" is not a number)"},
      {{"MAP", "1,2,3:4", "1.5,2,3:4"}, {}, "", R"(area 2: "1.5,2,3:4": "1.5" is not a number)"},
      {{"MAP", "1,,3:4"}, {}, "", R"(area 1: "1,,3:4": "" is not a number)"},
      {{"MAP", "0,0,9223372036854775808:1"},
       {},
       "",
       R"(area 1: "0,0,9223372036854775808:1": "9223372036854775808" is out of the 64-bit range)"},
      {{"MAP", "0,0,0,1,1,-9223372036854775809"},
       {},
       "",
       R"(area 1: "0,0,0,1,1,-9223372036854775809": "-9223372036854775809" is out of the 64-bit range)"},
      {{"MAP", "1,2,3:-1"}, {}, "", R"(area 1: "1,2,3:-1": the radius "-1" is negative)"},
      {{"MAP", "1,2,3,4,5"}, {}, "", R"(area 1: "1,2,3,4,5": 5 numbers)" + forms},
      {{"MAP", "1,2,3,4,5,6,7"}, {}, "", R"(area 1: "1,2,3,4,5,6,7": 7 numbers)" + forms},
      {{"MAP", "1"}, {}, "", R"(area 1: "1": 1 number)" + forms},
      {{"MAP", ""}, {}, "", R"(area 1: "": 0 numbers)" + forms},
      {{"MAP", "1,2:3"}, {}, "", R"(area 1: "1,2:3": 2 numbers before ":")" + forms},
      {{"MAP", "1,2,3:"}, {}, "", R"(area 1: "1,2,3:": 0 numbers after ":")" + forms},
      {{"MAP", "1,2,3:4,5"}, {}, "", R"(area 1: "1,2,3:4,5": 2 numbers after ":")" + forms},
      {{"MAP", "a b=1,2,3:4"}, {}, "", R"(area 1: "a b=1,2,3:4": the name "a b")" + name_rule},
      {{"MAP", "=1,2,3:4"}, {}, "", R"(area 1: "=1,2,3:4": the name "")" + name_rule},
      {{"MAP", std::string(65, 'n') + "=1,2,3:4"},
       {},
       "",
       "area 1: \"" + std::string(65, 'n') + "=1,2,3:4\": the name \"" + std::string(65, 'n') +
           "\"" + name_rule},
      // The user's text is quoted with the project's rule.
      {{"MAP", "caf\xc3\xa9\t=\x1b[2J"},
       {},
       "",
       R"(area 1: "café\t=\x1b[2J": the name "café\t")" + name_rule},
      // Files name the line, counted with blanks and comments; arguments count
      // after the files' areas.
      {{"-f", "bad.txt", "MAP"},
       {{"bad.txt", "# places\n0,0,0:1\n\n  town=1,2\r\n"}},
       "",
       R"("bad.txt":4: "town=1,2": 2 numbers)" + forms},
      {{"-f", "-", "MAP"},
       {},
       "0,0,0:1\n1,2,3:-5\n",
       R"(standard input:2: "1,2,3:-5": the radius "-5" is negative)"},
      {{"-f", "good.txt", "MAP", "0,0,0:1", "bad"},
       {{"good.txt", "0,0,0:1\n"}},
       "",
       R"(area 3: "bad": "bad" is not a number)"},
      // The first bad area from the left: files before arguments.
      {{"-f", "bad.txt", "MAP", "bad"},
       {{"bad.txt", "x\n"}},
       "",
       R"("bad.txt":1: "x": "x" is not a number)"},
      {{"-f", "none.txt", "MAP", "0,0,0:1"},
       {},
       "",
       R"(cannot read "none.txt": No such file or directory)"},
      {{"-f", ".", "MAP", "0,0,0:1"}, {}, "", R"(cannot read ".": Is a directory)"},
      {{"-f", "empty.txt", "-f", "-", "MAP"},
       {{"empty.txt", "# nothing yet\n"}},
       "\n",
       "no area given: the areas files hold none; " + usage},
      // The command line itself.
      {{}, {}, "", "no map given; " + usage},
      {{"--dry-run", "--"}, {}, "", "no map given; " + usage},
      {{"MAP"}, {}, "", "no area given; " + usage},
      {{"--verbose", "MAP", "0,0,0:1"}, {}, "", R"(unknown option "--verbose"; )" + usage},
      {{"-x", "MAP", "0,0,0:1"}, {}, "", R"(unknown option "-x"; )" + usage},
      {{"-o", "p.png", "MAP", "0,0,0:1"}, {}, "", "option -o goes only with --dry-run; " + usage},
      {{"--dry-run", "-o"}, {}, "", "option -o needs a file name; " + usage},
      {{"-f"}, {}, "", "option -f needs a file name; " + usage},
      {{"-f", "", "MAP", "0,0,0:1"}, {}, "", "option -f needs a file name; " + usage},
      {{"-f", "-", "-f", "-", "MAP"},
       {},
       "0,0,0:1",
       "standard input can be read by one -f or --natural only; " + usage},
      // The content rule's options and lists.
      {{"--census", "MAP", "0,0,0:1"}, {}, "", "option --census goes only with --dry-run; " + usage},
      {{"--remove", "--natural", "n.txt", "MAP"},
       {{"n.txt", "default:stone\n"}},
       "",
       "no area given; " + usage},
      {{"--natural"}, {}, "", "option --natural needs a file name; " + usage},
      {{"--natural", "none.txt", "MAP"},
       {},
       "",
       R"(cannot read "none.txt": No such file or directory)"},
      {{"--natural", "n.txt", "MAP"},
       {{"n.txt", "default:stone\ndefault:\x1b[2Jdirt 12\n"}},
       "",
       R"("n.txt":2: "default:\x1b[2Jdirt 12": a control character, which no list of node names holds)"},
      {{"-f", "-", "--natural", "-", "MAP"},
       {},
       "0,0,0:1",
       "standard input can be read by one -f or --natural only; " + usage},
      // Good areas, and then the map is opened: a missing one is not created.
      {{"missing.sqlite", "0,0,0:1"}, {}, "", open, true},
      {{"--dry-run", "missing.sqlite", "0,0,0:1"}, {}, "", open, true},
      {{"--dry-run", "-o", "world.sqlite", "MAP", "0,0,0:1"},
       {},
       "",
       R"(the picture "world.sqlite" would overwrite the map)",
       true},
      {{"--dry-run", "-o", "no/p.png", "MAP", "0,0,0:1"},
       {},
       "",
       R"(cannot write "no/p.png": No such file or directory)",
       true},
      // The page likewise; a page that cannot be written leaves no file behind,
      // not even the one it is first written to.
      {{"--html", "p.html", "MAP", "0,0,0:1"},
       {},
       "",
       "option --html goes only with --dry-run; " + usage},
      {{"--dry-run", "--html"}, {}, "", "option --html needs a file name; " + usage},
      {{"--dry-run", "--html", "world.sqlite", "MAP", "0,0,0:1"},
       {},
       "",
       R"(the page "world.sqlite" would overwrite the map)",
       true},
      {{"--dry-run", "--html", "world.sqlite-wal", "MAP", "0,0,0:1"},
       {},
       "",
       R"(the page "world.sqlite-wal" would overwrite the map)",
       true},
      {{"--dry-run", "--html", "no/p.html", "MAP", "0,0,0:1"},
       {},
       "",
       R"(cannot write the page "no/p.html": No such file or directory)",
       true},
      {{"--dry-run", "--json", "--html", "world.sqlite/p.html", "MAP", "0,0,0:1"},
       {},
       "",
       R"(cannot write the page "world.sqlite/p.html": Not a directory)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    scratch_dir dir;
    make_map(dir.file("world.sqlite"), edge_positions);
    for (const auto& [name, content] : c.files) write_file(dir.file(name), content);
    // What is refused before the map is opened is refused in the same words when
    // the map is missing, and no file of that name appears.
    const bool names_the_map = std::count(c.args.begin(), c.args.end(), "MAP") > 0;
    for (const std::string map : {"world.sqlite", "missing.sqlite"}) {
      if (map == "missing.sqlite" && (c.opens_the_map || !names_the_map)) continue;
      SCOPED_TRACE(map);
      std::vector<std::string> args = c.args;
      std::replace(args.begin(), args.end(), std::string("MAP"), map);
      const auto before = snapshot_dir(dir.path());
      const std::int64_t from = now();
      const run_result r = run_in(dir, args, c.stdin_text);
      const std::int64_t to = now();
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(is_diagnostic(r.err, c.message, from, to)) << r.err;
      EXPECT_TRUE(snapshot_dir(dir.path()) == before) << "a file changed, appeared or went away";
    }
  }
}

TEST(AreasCliTest, HelpPrintsTheUsageAndReadsNothing) {
  scratch_dir dir;
  make_map(dir.file("world.sqlite"), edge_positions);
  const auto before = snapshot_dir(dir.path());
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--help"},
                                             {"--help", "world.sqlite", "bad"},
                                             {"--remove", "--help", "-f", "none.txt"}}) {
    SCOPED_TRACE(args.back());
    const run_result r = run_in(dir, args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, usage + "\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(snapshot_dir(dir.path()) == before);
}

}  // namespace
