// The sample-map generator behind the demo, the fault tests and the benchmark.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/block_geometry.h"
#include "block_data/block_decoder.h"
#include "block_data/block_verdict.h"
#include "block_data/natural_names.h"
#include "block_data/node_census.h"
#include "gtest/gtest.h"
#include "support/test_support.h"

namespace {

// The command line knows the packed layout as pos; the word packed is refused, as the
// UnknownLayout case expects.
const char* layout_arg(map_kind kind) { return kind == map_kind::packed ? "pos" : "split"; }

// The block's packed position, computed in SQL from either layout's columns.
const char* position_sql(map_kind kind) {
  // The sum is signed, so a negative field lowers the one above it: x = -1, y = 1, z = 0 gives
  // 4095, which decode_pos has to turn back into those coordinates.
  return kind == map_kind::packed ? "pos" : "x + 4096 * y + 16777216 * z";
}

// Runs the generator with the options nearly every test needs; whatever is in more follows them,
// and the output path comes last.
run_result generate(const std::string& path, map_kind kind, const std::string& blocks,
                    const std::string& seed, const std::vector<std::string>& more = {}) {
  std::vector<std::string> args = {"--blocks", blocks,     "--seed",
                                   seed,       "--layout", layout_arg(kind)};
  args.insert(args.end(), more.begin(), more.end());
  args.push_back(path);
  return run_program(GENMAP_PATH, args);
}

class GenmapLayoutTest : public ::testing::TestWithParam<map_kind> {};

TEST_P(GenmapLayoutTest, SameSeedGivesTheSameFile) {
  scratch_dir dir;
  ASSERT_EQ(generate(dir.file("a.sqlite"), GetParam(), "3000", "5").exit_status, 0);
  ASSERT_EQ(generate(dir.file("b.sqlite"), GetParam(), "3000", "5").exit_status, 0);
  ASSERT_EQ(generate(dir.file("c.sqlite"), GetParam(), "3000", "6").exit_status, 0);
  // Compared inside EXPECT_TRUE, so that a failure does not print the bytes of two whole
  // databases.
  EXPECT_TRUE(read_file(dir.file("a.sqlite")) == read_file(dir.file("b.sqlite")));
  EXPECT_FALSE(read_file(dir.file("a.sqlite")) == read_file(dir.file("c.sqlite")));
}

TEST_P(GenmapLayoutTest, WritesTheServersSchemaAndNothingElse) {
  scratch_dir dir;
  const std::string map = dir.file("map.sqlite");
  ASSERT_EQ(generate(map, GetParam(), "100", "1").exit_status, 0);
  std::string schema = blocks_schema(GetParam());
  schema.pop_back();  // sqlite_master keeps the statement without its ";".
  // The comparison runs inside SQL and yields one row for each table, so a single 1 means both
  // that the text matches and that there is no second table. The schema goes between single quotes
  // and must therefore contain none.
  EXPECT_EQ(
      query_ints(map, "SELECT sql = '" + schema + "' FROM sqlite_master WHERE type = 'table'"),
      std::vector<std::int64_t>{1});
}

TEST_P(GenmapLayoutTest, LooksLikeAnExploredWorld) {
  scratch_dir dir;
  const std::string map = dir.file("map.sqlite");
  const run_result r = generate(map, GetParam(), "20000", "1");
  ASSERT_EQ(r.exit_status, 0) << r.err;

  // If pos were an alias of the rowid, this query would come back sorted and the check below would
  // fail.
  const std::vector<std::int64_t> in_row_order = query_ints(
      map, std::string("SELECT ") + position_sql(GetParam()) + " FROM blocks ORDER BY rowid");
  ASSERT_EQ(in_row_order.size(), 20000u);
  EXPECT_FALSE(std::is_sorted(in_row_order.begin(), in_row_order.end()))
      << "rows must not be stored in position order";
  for (const std::int64_t p : in_row_order) {
    const block_coords c = decode_pos(p);
    // The region when neither --spread nor --height is given: 400 * 64 * 400 = 10240000 places for
    // 20000 blocks. The upper bounds are exclusive, so x = 199 passes and x = 200 does not.
    ASSERT_TRUE(c.x >= -200 && c.x < 200 && c.z >= -200 && c.z < 200 && c.y >= -32 && c.y < 32)
        << p;
  }
  const std::int64_t mean = query_ints(map, "SELECT avg(length(data)) FROM blocks").at(0);
  EXPECT_GT(mean, 650);
  EXPECT_LT(mean, 750);
  EXPECT_GE(query_ints(map, "SELECT min(length(data)) FROM blocks").at(0), 40);
  const std::int64_t over_a_page =
      query_ints(map, "SELECT count(*) FROM blocks WHERE length(data) > 4096").at(0);
  // At least one blob must be longer than 4096 bytes, but fewer than one in a hundred: 200 of
  // 20000.
  EXPECT_GT(over_a_page, 0);
  EXPECT_LT(over_a_page, 200);
}

INSTANTIATE_TEST_SUITE_P(Layouts, GenmapLayoutTest,
                         ::testing::Values(map_kind::packed, map_kind::split),
                         [](const ::testing::TestParamInfo<map_kind>& p) {
                           // The returned text becomes part of the test's name, where gtest does
                           // not accept spaces or punctuation.
                           return std::string(map_kind_name(p.param));
                         });

TEST(GenmapTest, PosIsTheDefaultLayout) {
  scratch_dir dir;
  ASSERT_EQ(run_program(GENMAP_PATH, {"--blocks", "3000", "--seed", "5", dir.file("a.sqlite")})
                .exit_status,
            0);
  ASSERT_EQ(generate(dir.file("b.sqlite"), map_kind::packed, "3000", "5").exit_status, 0);
  EXPECT_TRUE(read_file(dir.file("a.sqlite")) == read_file(dir.file("b.sqlite")));
}

struct same_blocks_case {
  const char* name;
  std::vector<std::string> options;
};
// gtest finds this overload by the argument's type and prints the case's name in messages instead
// of the raw bytes of the struct.
void PrintTo(const same_blocks_case& c, std::ostream* os) { *os << c.name; }

class GenmapSameBlocksTest : public ::testing::TestWithParam<same_blocks_case> {};

// Row by row in insertion order: the pos map's key is the position the split
// map's coordinates pack to, and the blobs are equal.
TEST_P(GenmapSameBlocksTest, BothLayoutsHoldTheSameBlocksInTheSameOrder) {
  scratch_dir dir;
  const std::string packed = dir.file("packed.sqlite");
  const std::string split = dir.file("split.sqlite");
  ASSERT_EQ(generate(packed, map_kind::packed, "3000", "9", GetParam().options).exit_status, 0);
  ASSERT_EQ(generate(split, map_kind::split, "3000", "9", GetParam().options).exit_status, 0);
  // Copies the split rows into the packed map's own file, because an attachment ends with its
  // connection and the queries below are separate calls. The copy keeps the old rowid as r and the
  // packed position as p, ready for the join.
  run_sql(packed, "ATTACH '" + split +
                      "' AS s; CREATE TABLE split_rows AS"
                      " SELECT rowid AS r, x + 4096 * y + 16777216 * z AS p, data FROM s.blocks;");
  // Counted on its own because surplus split rows would merely find no partner in the join and go
  // unnoticed there.
  EXPECT_EQ(query_ints(packed, "SELECT count(*) FROM split_rows"), std::vector<std::int64_t>{3000});
  // A rowid is unique on either side, so a row can pair at most once, and 3000 pairs mean that
  // each split row met its equal in place, position and data.
  EXPECT_EQ(
      query_ints(packed,
                 "SELECT count(*) FROM blocks JOIN split_rows"
                 " ON blocks.rowid = split_rows.r AND pos = p AND blocks.data = split_rows.data"),
      std::vector<std::int64_t>{3000});
}

INSTANTIATE_TEST_SUITE_P(
    Regions, GenmapSameBlocksTest,
    ::testing::Values(same_blocks_case{"Default", {}},
                      // Coordinates out to -2048 and 2047, where negative ones borrow
                      // from the field above them in the packed key.
                      same_blocks_case{"WholeRange", {"--spread", "2048", "--height", "2048"}},
                      same_blocks_case{"Crowded", {"--spread", "8", "--height", "16"}},
                      same_blocks_case{"Content", {"--content"}},
                      same_blocks_case{"CrowdedContent",
                                       {"--content", "--spread", "8", "--height", "16"}}),
    [](const ::testing::TestParamInfo<same_blocks_case>& p) { return p.param.name; });

struct rejected_case {
  const char* name;
  std::vector<std::string> args;
  const char* message;
};
void PrintTo(const rejected_case& c, std::ostream* os) { *os << c.name; }

class GenmapRejectsTest : public ::testing::TestWithParam<rejected_case> {};

// A refusal has to show in three ways: exit status 1, the expected words somewhere in the error
// output, and no map on disk. The message is searched for as a substring, so a case may give just
// the part that does not vary.
TEST_P(GenmapRejectsTest, RefusesAndWritesNothing) {
  scratch_dir dir;
  std::vector<std::string> args = GetParam().args;
  args.push_back(dir.file("m.sqlite"));
  const run_result r = run_program(GENMAP_PATH, args);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  // This covers the unwritable natural list as well: a failure on that second file must not leave
  // a map behind.
  EXPECT_FALSE(file_exists(dir.file("m.sqlite")));
}

// In the first case coordinates run from -2 to 1 on each axis, which gives 4 * 4 * 4 = 64 places,
// too few for 100 blocks.
INSTANTIATE_TEST_SUITE_P(
    Arguments, GenmapRejectsTest,
    ::testing::Values(
        rejected_case{"MoreBlocksThanTheRegionHolds",
                      {"--blocks", "100", "--spread", "2", "--height", "2"},
                      "too many blocks"},
        rejected_case{
            "UnknownLayout", {"--layout", "packed"}, "unknown layout: packed (pos or split)"},
        // The output file's name then stands where the layout belongs.
        rejected_case{"LayoutWithoutValue", {"--layout"}, "unknown layout: /"},
        rejected_case{"NoThreads", {"--threads", "0"}, "--threads must be at least 1"},
        rejected_case{"UnwritableNaturalList",
                      {"--content", "--natural-list", "/nonexistent/natural.txt"},
                      "/nonexistent/natural.txt: No such file or directory"}),
    [](const ::testing::TestParamInfo<rejected_case>& p) { return p.param.name; });

// Maps whose blobs are stored blocks, read back with the project's decoder.

struct stored_block {
  block_coords at;
  std::string data;
};

// Every row of the map in insertion order.
std::vector<stored_block> read_blocks(const std::string& path, map_kind kind) {
  // On failure the list stays empty and the test is marked as failed. ADD_FAILURE is used because
  // gtest's ASSERT macros work only in functions that return void.
  std::vector<stored_block> blocks;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // Takes the handle before rc is looked at: SQLite usually hands one out even when opening fails,
  // and it is needed for the error text and must still be closed.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  const std::string sql =
      std::string("SELECT ") + position_sql(kind) + ", data FROM blocks ORDER BY rowid";
  sqlite3_stmt* stmt = nullptr;
  if (rc != SQLITE_OK ||
      sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << path << ": " << sqlite3_errmsg(db.get());
    return blocks;
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, 1));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1));
    // SQLite returns a null pointer for a blob of length zero, which becomes an empty string here.
    // The bytes are copied because the pointer is good only until the next step.
    blocks.push_back({decode_pos(sqlite3_column_int64(stmt, 0)),
                      data == nullptr ? std::string() : std::string(data, size)});
  }
  // Must come before the handle is closed on return, since sqlite3_close refuses to close a
  // connection that still has an open statement.
  sqlite3_finalize(stmt);
  return blocks;
}

// One block after decoding, free of references to the blob it came from, so it can outlive the
// list that read_blocks returned.
struct judged_block {
  block_coords at;
  int version;  // The blob's first byte.
  block_verdict verdict;
  std::vector<std::string> names;  // verdict.names, kept.
};

std::vector<judged_block> judge_map(const std::string& path, map_kind kind,
                                    const natural_names& natural) {
  std::vector<judged_block> judged;
  // One scratch serves every block in turn, so what a verdict refers to has to be copied out
  // before the next call to judge_block.
  block_scratch scratch;
  for (const stored_block& b : read_blocks(path, kind)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(b.data.data());
    // An empty blob has no first byte to read and gets version -1, a value no stored byte can
    // take.
    judged_block j{b.at,
                   b.data.empty() ? -1 : data[0],
                   judge_block(data, b.data.size(), natural, scratch),
                   {}};
    // The names are copied into strings the block owns, and the verdict's own list is then
    // emptied, so that nobody follows it to memory that ends with this function. Read names, not
    // verdict.names, afterwards.
    j.names.assign(j.verdict.names.begin(), j.verdict.names.end());
    j.verdict.names = name_list();
    judged.push_back(std::move(j));
  }
  return judged;
}

std::vector<census_entry> census_of(const std::vector<judged_block>& blocks,
                                    const natural_names& natural) {
  node_census census;
  for (const judged_block& b : blocks) {
    // The views point into b.names and the name_list into views, so both must stay in place until
    // add_block returns.
    const std::vector<std::string_view> views(b.names.begin(), b.names.end());
    // Unreadable blocks are left out, so they add to no name's count.
    if (b.verdict.kind != block_kind::unreadable)
      census.add_block(name_list(views.data(), views.size()));
  }
  return census.entries(&natural);
}

// A content map of `blocks` blocks with the generator's natural list beside it.
struct content_map {
  std::string path;
  natural_names natural;
  std::vector<judged_block> blocks;
};

// Generates the map, loads the natural list written beside it, and only then judges the blocks,
// because a verdict depends on that list. File names are fixed, so a scratch_dir has room for one
// such map. A failure here does not stop the caller, which has to check the block count or the
// results itself.
content_map make_content_map(const scratch_dir& dir, const std::string& blocks,
                             const std::string& seed, const std::vector<std::string>& more = {}) {
  content_map m;
  m.path = dir.file("content.sqlite");
  const std::string list = dir.file("natural.txt");
  std::vector<std::string> args = {"--content", "--natural-list", list};
  args.insert(args.end(), more.begin(), more.end());
  const run_result r = generate(m.path, map_kind::packed, blocks, seed, args);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // add_lines returns its error as text, and an empty string means that the whole list was taken.
  EXPECT_EQ(m.natural.add_lines(read_file(list), list), "");
  m.blocks = judge_map(m.path, map_kind::packed, m.natural);
  return m;
}

double share(std::size_t part, std::size_t whole) {
  // An empty whole counts as share 0, so a lower bound in a test fails plainly instead of
  // comparing with the result of 0 / 0.
  return whole == 0 ? 0 : static_cast<double>(part) / static_cast<double>(whole);
}

TEST(GenmapContentTest, BlobsAreBlocksOfTheVersionsALongLivedMapHolds) {
  scratch_dir dir;
  const content_map m = make_content_map(dir, "20000", "3");
  ASSERT_EQ(m.blocks.size(), 20000u);
  std::map<int, std::size_t> versions;
  std::map<block_fault, std::size_t> faults;
  for (const judged_block& b : m.blocks) {
    ++versions[b.version];
    ++faults[b.verdict.fault];
    // Legacy blocks are exactly those below version 22, and nothing else fails
    // for a reason a well-made block could have.
    EXPECT_EQ(b.verdict.fault == block_fault::legacy_version, b.version < 22) << b.version;
    EXPECT_NE(b.verdict.fault, block_fault::too_large);
  }
  struct expected_share {
    int version;
    double low, high;
  };
  // Shares of all 20000 blocks, both ends allowed. For version 30 the range 0.00001 to 0.001 is
  // 0.2 to 20 blocks, so at least one has to be there and at most 20 may be.
  const expected_share shares[] = {
      {29, 0.84, 0.865},  {28, 0.07, 0.09},    {27, 0.015, 0.025},
      {25, 0.025, 0.035}, {24, 0.0005, 0.005}, {23, 0.001, 0.006},
      {22, 0.007, 0.013}, {20, 0.0002, 0.003}, {30, 0.00001, 0.001},
  };
  std::size_t listed = 0;
  for (const expected_share& e : shares) {
    // Indexing adds a zero for a version that never occurred, so a missing version fails its lower
    // bound.
    const double got = share(versions[e.version], m.blocks.size());
    EXPECT_GE(got, e.low) << "version " << e.version;
    EXPECT_LE(got, e.high) << "version " << e.version;
    listed += versions[e.version];
  }
  EXPECT_EQ(listed, m.blocks.size()) << "a version outside the list";
  // The broken blocks: a few of each kind, and no more than were broken on purpose.
  std::size_t broken = 0;
  for (const block_fault f :
       {block_fault::truncated, block_fault::bad_compression, block_fault::unnamed_id,
        block_fault::newer_version, block_fault::bad_field}) {
    EXPECT_GT(faults[f], 0u) << block_fault_text(f);
    broken += faults[f];
  }
  // The sum comes out right only if no block has a fault other than these, since any further kind
  // would leave it short.
  EXPECT_EQ(broken + faults[block_fault::none] + faults[block_fault::legacy_version],
            m.blocks.size());
  // At 20000 blocks this allows 80 broken ones.
  EXPECT_LE(share(broken, m.blocks.size()), 0.004);
}

TEST(GenmapContentTest, GroundLiesBetweenStoneBelowAndAirAbove) {
  scratch_dir dir;
  const content_map m = make_content_map(dir, "8000", "4");
  std::size_t deep = 0, deep_stone = 0, high = 0, high_air = 0;
  for (const judged_block& b : m.blocks) {
    // Skips built and unreadable blocks, whose names say nothing about the untouched ground.
    if (b.verdict.kind != block_kind::natural) continue;
    const auto has = [&](const char* name) {
      return std::find(b.names.begin(), b.names.end(), name) != b.names.end();
    };
    // Heights from -4 to 3 belong to neither group, as the surface runs through there and a block
    // may hold both stone and air.
    if (b.at.y <= -5) {
      ++deep;
      deep_stone += has("default:stone");
    } else if (b.at.y >= 4) {
      ++high;
      // Air must be the only name in the block, whereas the deep blocks merely need stone among
      // theirs.
      high_air += b.names == std::vector<std::string>{"air"};
    }
  }
  EXPECT_GT(deep, 2000u);
  EXPECT_GT(high, 2000u);
  EXPECT_GE(share(deep_stone, deep), 0.95);
  EXPECT_EQ(high_air, high);
  // Every name of the natural list is placed somewhere, air the most.
  const std::vector<census_entry> census = census_of(m.blocks, m.natural);
  // Stops the test before front() is called on an empty list.
  ASSERT_FALSE(census.empty());
  EXPECT_EQ(census.front().name, "air");
  const std::string list = read_file(dir.file("natural.txt"));
  std::size_t lines = 0;
  // Walks the list by its newlines; a name counts only if its line is ended by one.
  for (std::size_t at = 0, end; (end = list.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string name = list.substr(at, end - at);
    ++lines;
    EXPECT_TRUE(std::any_of(census.begin(), census.end(), [&](const census_entry& e) {
      return e.name == name;
    })) << name;
  }
  EXPECT_EQ(m.natural.exact_count(), lines + 1) << "ignore, and each line once";
  EXPECT_EQ(m.natural.pattern_count(), 0u);
}

TEST(GenmapContentTest, PlayersBuildInTownsScatteredOverTheMap) {
  scratch_dir dir;
  // A small region, so that most blocks have neighbours.
  const content_map m = make_content_map(dir, "20000", "1", {"--spread", "40", "--height", "16"});
  // Keyed by coordinates so that the neighbours of a block can be looked up directly; row order
  // plays no part.
  std::map<std::tuple<std::int64_t, std::int64_t, std::int64_t>, block_kind> kind_at;
  std::size_t readable = 0, built = 0;
  for (const judged_block& b : m.blocks) {
    kind_at[{b.at.x, b.at.y, b.at.z}] = b.verdict.kind;
    readable += b.verdict.kind != block_kind::unreadable;
    built += b.verdict.kind == block_kind::built;
  }
  // Measured against readable blocks only, since an unreadable one cannot be told to be built or
  // not.
  const double built_share = share(built, readable);
  EXPECT_GE(built_share, 0.015);
  EXPECT_LE(built_share, 0.06);

  // Next to a built block, built blocks are many times more common than on the
  // whole map.
  std::size_t neighbours = 0, built_neighbours = 0;
  for (const auto& [at, kind] : kind_at) {
    if (kind != block_kind::built) continue;
    const auto [x, y, z] = at;
    for (std::int64_t dx = -1; dx <= 1; ++dx)
      for (std::int64_t dy = -1; dy <= 1; ++dy)
        for (std::int64_t dz = -1; dz <= 1; ++dz) {
          const auto it = kind_at.find({x + dx, y + dy, z + dz});
          // Leaves out the block itself, which is built and would raise the share, and places
          // where the map has no block. Up to 26 neighbours remain. Two adjacent built blocks are
          // counted twice, once from each side, in both totals.
          if ((dx == 0 && dy == 0 && dz == 0) || it == kind_at.end()) continue;
          ++neighbours;
          built_neighbours += it->second == block_kind::built;
        }
  }
  EXPECT_GT(neighbours, 500u);
  // If 3 in 100 blocks are built overall, at least 24 in 100 of the neighbours must be. Were built
  // blocks strewn evenly, the two shares would be about equal.
  EXPECT_GE(share(built_neighbours, neighbours), 8 * built_share);

  // What makes them built is what players place, houses and mines among it.
  const std::set<std::string> placed = {"default:cobble",    "default:brick", "default:stonebrick",
                                        "default:wood",      "default:glass", "default:torch",
                                        "doors:door_wood_a", "default:chest", "default:furnace",
                                        "default:fence_wood"};
  std::set<std::string> seen_built;
  for (const census_entry& e : census_of(m.blocks, m.natural)) {
    if (e.mark == census_mark::built) seen_built.insert(e.name);
  }
  // The sets must be equal, so a name that players place but that never turned up fails the test
  // just as a stray one does.
  EXPECT_EQ(seen_built, placed);
}

TEST(GenmapContentTest, SameSeedSameMapWhateverTheThreads) {
  scratch_dir dir;
  const std::string one = dir.file("one.sqlite"), four = dir.file("four.sqlite");
  const std::string other = dir.file("other.sqlite");
  ASSERT_EQ(
      generate(one, map_kind::packed, "3000", "5", {"--content", "--threads", "1"}).exit_status, 0);
  ASSERT_EQ(
      generate(four, map_kind::packed, "3000", "5", {"--content", "--threads", "4"}).exit_status,
      0);
  ASSERT_EQ(generate(other, map_kind::packed, "3000", "6", {"--content"}).exit_status, 0);
  EXPECT_TRUE(read_file(one) == read_file(four));
  // No list is loaded, so the three maps are judged alike, without the help of the generator's own
  // list.
  const natural_names natural;
  const std::vector<census_entry> census =
      census_of(judge_map(one, map_kind::packed, natural), natural);
  // Guards the comparison after it: two maps that could not be read would both give an empty
  // census and pass as equal.
  EXPECT_GT(census.size(), 10u);
  EXPECT_EQ(census_of(judge_map(four, map_kind::packed, natural), natural), census);
  // Another seed has to change the tally of names itself, not just the places of the blocks.
  EXPECT_NE(census_of(judge_map(other, map_kind::packed, natural), natural), census);
}

// The blocks sit where the same seed puts them without --content; only their
// blobs change. The natural list alone changes nothing in the map.
TEST(GenmapContentTest, BlocksLandWhereTheyLandWithoutContent) {
  scratch_dir dir;
  const std::string plain = dir.file("plain.sqlite"), content = dir.file("content.sqlite");
  const std::string listed = dir.file("listed.sqlite");
  ASSERT_EQ(generate(plain, map_kind::packed, "3000", "7").exit_status, 0);
  ASSERT_EQ(generate(content, map_kind::packed, "3000", "7", {"--content"}).exit_status, 0);
  ASSERT_EQ(
      generate(listed, map_kind::packed, "3000", "7", {"--natural-list", dir.file("natural.txt")})
          .exit_status,
      0);
  EXPECT_TRUE(read_file(plain) == read_file(listed));
  EXPECT_FALSE(read_file(dir.file("natural.txt")).empty());
  const std::vector<stored_block> a = read_blocks(plain, map_kind::packed);
  const std::vector<stored_block> b = read_blocks(content, map_kind::packed);
  // Must hold before the loop, which uses the index of a for b as well.
  ASSERT_EQ(a.size(), b.size());
  std::size_t same_blobs = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_TRUE(a[i].at.x == b[i].at.x && a[i].at.y == b[i].at.y && a[i].at.z == b[i].at.z) << i;
    same_blobs += a[i].data == b[i].data;
  }
  // Even one blob left as it was without --content fails the test.
  EXPECT_EQ(same_blobs, 0u);
}

}  // namespace
