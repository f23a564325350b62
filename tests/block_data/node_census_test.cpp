#include "block_data/node_census.h"

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"

// Found by argument-dependent lookup, so it lives beside census_entry.
static void PrintTo(const census_entry& e, std::ostream* os) { *os << census_line(e); }

namespace {

using block_names = std::vector<std::string_view>;

void add(node_census& c, const block_names& names) {
  c.add_block(name_list(names.data(), names.size()));
}

// Blocks of a small world: names repeat across blocks, a few counts tie, and
// names differ only in case or by a byte above 0x7F,
// which sorts after every ASCII one.
const std::vector<block_names> world = {
    {"air", "default:stone"},
    {"air", "default:dirt", "default:stone"},
    {"air", "default:brick", "default:stone"},
    {"default:stone"},
    {"Default:stone", "air", "default:dirt"},
    {"air", "default:\xC3\xA9", "default:brick"},
    {},
    {"air", "doors:door", "default:z"},
};

TEST(NodeCensusTest, CountsBlocksPerNameMostFirstThenByName) {
  node_census c;
  for (const block_names& b : world) add(c, b);
  const std::vector<census_entry> expected = {
      {"air", 6},           {"default:stone", 4}, {"default:brick", 2},    {"default:dirt", 2},
      {"Default:stone", 1}, {"default:z", 1},     {"default:\xC3\xA9", 1}, {"doors:door", 1},
  };
  EXPECT_EQ(c.entries(), expected);
  EXPECT_EQ(c.unlisted(), 0u);
}

TEST(NodeCensusTest, MergedCensusesEqualOneOverAllBlocks) {
  node_census whole;
  for (const block_names& b : world) add(whole, b);
  // Every way of dealing the blocks out to three threads by a rule of their index.
  for (std::size_t shift = 0; shift < 3; ++shift) {
    node_census parts[3];
    for (std::size_t i = 0; i < world.size(); ++i)
      add(parts[(i * (shift + 1) + shift) % 3], world[i]);
    node_census merged;
    for (const node_census& p : parts) merged.merge(p);
    EXPECT_EQ(merged.entries(), whole.entries()) << shift;
  }
}

TEST(NodeCensusTest, MarksEachNameWhenGivenANaturalList) {
  natural_names natural;
  ASSERT_EQ(natural.add_lines("default:stone\ndefault:d*\n", "natural.txt"), "");
  node_census c;
  add(c, {"air", "default:stone", "default:brick", "default:dirt"});
  const std::vector<census_entry> expected = {
      {"air", 1, census_mark::natural},
      {"default:brick", 1, census_mark::built},
      {"default:dirt", 1, census_mark::natural},
      {"default:stone", 1, census_mark::natural},
  };
  EXPECT_EQ(c.entries(&natural), expected);
  EXPECT_EQ(census_line(expected[0]), "air 1 natural");
  EXPECT_EQ(census_line(expected[1]), "default:brick 1 built");
  EXPECT_EQ(census_line({"x", 18446744073709551615u}), "x 18446744073709551615");
}

// Past its bound a census still counts the names it holds, and says how many uses
// of the others it left out; merging keeps the bound of the census merged into.
TEST(NodeCensusTest, ListsNoMoreNamesThanItsBound) {
  node_census c(2 * (census_entry_charge + 3));
  add(c, {"aaa", "bbb", "ccc"});
  add(c, {"aaa", "ddd"});
  add(c, {"bbb", "ccc"});
  EXPECT_EQ(c.entries(), (std::vector<census_entry>{{"aaa", 2}, {"bbb", 2}}));
  EXPECT_EQ(c.unlisted(), 3u);

  node_census other;
  add(other, {"aaa", "eee"});
  c.merge(other);
  EXPECT_EQ(c.entries(), (std::vector<census_entry>{{"aaa", 3}, {"bbb", 2}}));
  EXPECT_EQ(c.unlisted(), 4u);

  node_census none(0);
  add(none, {"x"});
  EXPECT_TRUE(none.entries().empty());
  EXPECT_EQ(none.unlisted(), 1u);
}

TEST(NodeCensusTest, WritesNamesThatReadBackAsThemselves) {
  const struct {
    std::string name, text;
  } cases[] = {
      {"default:stone", "default:stone"},
      {"a.b+[c]\\d\"", "a.b+[c]\\d\""},
      {"with space", "\"with\\x20space\""},
      {"*", "\"\\x2A\""},
      {"mod:*_slab", "\"mod:\\x2A_slab\""},
      {"#comment", "\"#comment\""},
      {"\"quoted\"", "\"\\\"quoted\\\"\""},
      {"", "\"\""},
      {"a\tb", "\"a\\tb\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(census_name(c.name), c.text) << c.name;
}

// A saved census read back as a natural list makes natural exactly the names it
// lists that a natural line can name, and no others: an odd name, however it is
// spelt, never turns into a pattern or a second line.
TEST(NodeCensusTest, ItsTextReadsBackAsANaturalList) {
  const std::vector<std::string> odd = {"*",       "with space", "#comment",           "",
                                        "line\n*", "\"q\"",      std::string("n\0", 2)};
  const std::vector<std::string> plain = {"default:stone", "default:dirt", "mod:a.b+[c]", "x\\y"};
  std::vector<std::string_view> names(plain.begin(), plain.end());
  names.insert(names.end(), odd.begin(), odd.end());
  node_census c;
  c.add_block(name_list(names.data(), names.size()));
  c.add_block(name_list(names.data(), 2));

  natural_names marks;
  std::string text;
  for (const census_entry& e : c.entries(&marks)) text += census_line(e) + "\n";
  natural_names back;
  ASSERT_EQ(back.add_lines(text, "census.txt"), "") << text;
  for (const std::string& n : plain) EXPECT_TRUE(back.is_natural(n)) << n;
  for (const std::string& n : odd) EXPECT_FALSE(back.is_natural(n)) << testing::PrintToString(n);
  for (const char* n : {"default:brick", "2", "1", "built", "with", "line", "\"with"}) {
    EXPECT_FALSE(back.is_natural(n)) << n;
  }
  EXPECT_EQ(back.pattern_count(), 0u);
  EXPECT_EQ(back.exact_count(), 2 + plain.size() + odd.size());
}

}  // namespace
