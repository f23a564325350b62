/*
 * Feeds short texts to add_lines and asks the resulting list which names it takes as natural. An
 * empty return means that the whole text was read; otherwise the string says where and why reading
 * stopped. Names without a star count as exact and names with one as patterns, so the tests check
 * both tallies as well as the matching. A list grows from call to call, which is why table rows
 * that must not affect each other each get a fresh one.
 */
#include "block_data/natural_names.h"

#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"

namespace {

// The gtest ASSERT macros return without a value, so a helper that returns a list has to use
// EXPECT. After a failed read the test is marked failed but goes on with whatever was read.
natural_names list_of(std::string_view text) {
  natural_names n;
  const std::string error = n.add_lines(text, "natural.txt");
  EXPECT_EQ(error, "") << text;
  return n;
}

struct match_case {
  const char* line;
  std::string name;
  bool natural;
};

// Two rows traced: in "mod:stone_slab" the ends "mod:" and "_slab" leave "stone", which has no
// underscore for the middle piece of "mod:*_*_slab". In "abaabab" the infix "abab" fails at index
// 3 after matching "aba", yet it is found starting at that same index.
TEST(NaturalNamesTest, MatchesLinesWithAndWithoutStars) {
  const match_case cases[] = {
      {"default:stone", "default:stone", true},
      {"default:stone", "default:ston", false},
      {"default:stone", "default:stone2", false},
      {"default:stone", "Default:stone", false},
      {"default:stone", "", false},
      // At the end, a star matches any run, the empty one too.
      {"default:*", "default:dirt_with_grass", true},
      {"default:*", "default:", true},
      {"default:*", "default", false},
      {"default:*", "xdefault:dirt", false},
      // At the start.
      {"*:stone", "default:stone", true},
      {"*:stone", ":stone", true},
      {"*:stone", "default:stone_with_coal", false},
      // In the middle, and the literal ends may not share characters.
      {"default:*_with_coal", "default:stone_with_coal", true},
      {"default:*_with_coal", "default:_with_coal", true},
      {"default:*_with_coal", "default:stone_with_iron", false},
      {"ab*ba", "abba", true},
      {"ab*ba", "aba", false},
      {"ab*ba", "abxxba", true},
      // Several stars: the pieces in order, none overlapping another.
      {"*a*b*c*", "xaybzc", true},
      {"*a*b*c*", "abc", true},
      {"*a*b*c*", "cba", false},
      {"*a*b*c*", "acb", false},
      {"*aa*aa*", "aaa", false},
      {"*aa*aa*", "aaaa", true},
      {"x*y*z", "xzyz", true},
      {"x*y*z", "xzzy", false},
      {"mod:*_*_slab", "mod:stone_brick_slab", true},
      {"mod:*_*_slab", "mod:stone_slab", false},
      // An infix whose start recurs inside it: a search that restarts after a
      // partial match at the wrong place misses these.
      {"*aab*", "aaab", true},
      {"*abac*", "ababac", true},
      {"*abab*", "abaabab", true},
      {"*abab*", "abaaba", false},
      // A star alone, or stars alone, match every name.
      {"*", "anything:at_all", true},
      {"*", "", true},
      {"***", "x", true},
      {"a**b", "ab", true},
      {"a**b", "a", false},
      // Nothing but the star is special.
      {"default.stone", "defaultXstone", false},
      {"default.stone", "default.stone", true},
      {"a+", "aa", false},
      {"a+", "a+", true},
      {"[ab]", "a", false},
      {"[ab]", "[ab]", true},
      {"mod:x?", "mod:xy", false},
      {"^mod$", "mod", false},
      {"^mod$", "^mod$", true},
      {"mod:(.*)", "mod:(.stone)", true},
      {"mod:(.*)", "mod:stone", false},
      {"a\\*", "a\\z", true},
      {"a\\*", "a*", false},
      {"\xC3\xA4*", "\xC3\xA4rger", true},
  };
  for (const match_case& c : cases) {
    // The line is the whole text and has no newline, and a new list for each row keeps an earlier
    // pattern such as "*" from matching later names.
    const natural_names n = list_of(c.line);
    EXPECT_EQ(n.is_natural(c.name), c.natural) << c.line << " against " << c.name;
  }
}

TEST(NaturalNamesTest, AirAndIgnoreAreAlwaysNatural) {
  const char* const lists[] = {"", "default:stone\n", "default:*\n", "# nothing\n"};
  for (const char* text : lists) {
    const natural_names n = list_of(text);
    EXPECT_TRUE(n.is_natural("air")) << text;
    EXPECT_TRUE(n.is_natural("ignore")) << text;
    EXPECT_FALSE(n.is_natural("Air")) << text;
    EXPECT_FALSE(n.is_natural("unknown")) << text;
    // Blanks are trimmed from the lines of a list, not from the name asked about.
    EXPECT_FALSE(n.is_natural("air ")) << text;
  }
  EXPECT_TRUE(natural_names().is_natural("air"));
  // These two names are the base that the exact counts of the line tests start from.
  EXPECT_EQ(natural_names().exact_count(), 2u);
}

struct lines_case {
  const char* what;
  std::string text;
  // Names asked of the same list. The second group holds leftovers that would match if a count,
  // blank, carriage return or comment were taken into a name.
  std::vector<std::string> natural, not_natural;
  std::size_t exact, patterns;  // exact counts air and ignore.
};

TEST(NaturalNamesTest, ReadsOneNameALine) {
  // The byte order mark is a literal of its own because a hex escape takes in all hex digits that
  // follow, and "default" begins with three. In the repeats row "a", "a 5" and "air" add one exact
  // name to the two built in, giving 3, and the two "*b" lines give one pattern.
  const lines_case cases[] = {
      {"a census pasted in",
       "default:stone 12345\ndefault:dirt\t77 natural\n",
       {"default:stone", "default:dirt"},
       {"12345", "77", "natural", "default:stone 12345"},
       4,
       0},
      {"comments and blank lines",
       "# default:stone\n\n   \n\t\n  # default:dirt\ndefault:sand\n",
       {"default:sand"},
       {"default:stone", "default:dirt", "# default:stone", "#"},
       3,
       0},
      {"a hash inside a name is part of it", "default:x#y\n", {"default:x#y"}, {"default:x"}, 3, 0},
      {"blanks around a name",
       "   default:sand   \n\t*:tree\t\n",
       {"default:sand", "mod:tree"},
       {"   default:sand"},
       3,
       1},
      {"CRLF line ends",
       "default:water\r\ndefault:*_leaves\r\n",
       {"default:water", "default:oak_leaves"},
       {"default:water\r"},
       3,
       1},
      {"a byte order mark",
       "\xEF\xBB\xBF"
       "default:tree\n",
       {"default:tree"},
       {"\xEF\xBB\xBF"
        "default:tree"},
       3,
       0},
      {"the last line without a newline", "a\nb", {"a", "b"}, {"a\nb"}, 4, 0},
      {"repeats count once", "a\na 5\n*b\n*b\nair\n", {"a", "xb"}, {"bx"}, 3, 1},
      {"nothing but blanks", "\n\n \t \r\n", {"air"}, {"", " "}, 2, 0},
  };
  for (const lines_case& c : cases) {
    const natural_names n = list_of(c.text);
    for (const std::string& name : c.natural)
      EXPECT_TRUE(n.is_natural(name)) << c.what << ": " << name;
    for (const std::string& name : c.not_natural)
      EXPECT_FALSE(n.is_natural(name)) << c.what << ": " << name;
    // The counts catch what matching can't, such as a repeat stored twice or a stray entry from a
    // blank line.
    EXPECT_EQ(n.exact_count(), c.exact) << c.what;
    EXPECT_EQ(n.pattern_count(), c.patterns) << c.what;
  }
}

TEST(NaturalNamesTest, AddsTheLinesOfEveryList) {
  natural_names n;
  EXPECT_EQ(n.add_lines("default:stone\n", "first.txt"), "");
  EXPECT_EQ(n.add_lines("moreores:*\n", "second.txt"), "");
  EXPECT_TRUE(n.is_natural("default:stone"));
  EXPECT_TRUE(n.is_natural("moreores:mineral_tin"));
  EXPECT_FALSE(n.is_natural("default:dirt"));
}

struct refusal_case {
  // A std::string, since a text may hold a NUL byte, where a plain C string would end.
  std::string text;
  std::string error;
};

TEST(NaturalNamesTest, RefusesControlCharactersNamingFileLineAndText) {
  // The explicit length 16 keeps the NUL after the 15 visible characters. Of these 116 bytes the
  // expected message quotes the first 80, which are 15, the NUL and 64 of the x's, and then marks
  // the cut with dots.
  const std::string binary = std::string("SQLite format 3\0", 16) + std::string(100, 'x');
  const refusal_case cases[] = {
      {"default:stone\nbad\x01name\n",
       "natural.txt:2: \"bad\\x01name\": a control character, which no list of node names holds"},
      {std::string("a\0b", 3),
       "natural.txt:1: \"a\\x00b\": a control character, which no list of node names holds"},
      {"# fine\ndefault:stone 12\x1B[0m\n",
       "natural.txt:2: \"default:stone 12\\x1b[0m\": a control character, which no list of node "
       "names holds"},
      {"x\x7F\n",
       "natural.txt:1: \"x\\u007f\": a control character, which no list of node names holds"},
      {"a\fb\n",
       "natural.txt:1: \"a\\fb\": a control character, which no list of node names holds"},
      {binary, "natural.txt:1: \"SQLite format 3\\x00" + std::string(64, 'x') +
                   "\"...: a control character, which no list of node names holds"},
  };
  for (const refusal_case& c : cases) {
    natural_names n;
    EXPECT_EQ(n.add_lines(c.text, "natural.txt"), c.error) << c.text;
  }
}

TEST(NaturalNamesTest, KeepsTheLinesBeforeARefusal) {
  natural_names n;
  // Reading stops at the second line, so the third is not taken in although it is well formed. A
  // caller that gets an error is left with a partly filled list.
  EXPECT_NE(n.add_lines("default:stone\nbad\x02\ndefault:dirt\n", "list"), "");
  EXPECT_TRUE(n.is_natural("default:stone"));
  EXPECT_FALSE(n.is_natural("default:dirt"));
}

}  // namespace
