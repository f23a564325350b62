#include "base/quote.h"

#include "gtest/gtest.h"

namespace {

struct quote_case {
  std::string text;
  std::string quoted;
};

TEST(QuoteTextTest, EscapesEverythingThatIsNotPrintable) {
  static const quote_case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {" 5", R"(" 5")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x01\x06\x0e\x1b\x1f", R"("\x01\x06\x0e\x1b\x1f")"},
      {"\x7f", R"("\u007f")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},              // é: a letter
      {"\xe2\x88\x92" "5", "\"\xe2\x88\x92" "5\""},     // U+2212 minus sign: a symbol
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},     // U+1F600: a symbol
      {"\xcc\x81", "\"\xcc\x81\""},                     // U+0301: a mark
      {"\xc2\xa0", R"("\u00a0")"},                      // no-break space: not the ASCII blank
      {"\xe3\x80\x80", R"("\u3000")"},                  // ideographic space
      {"\xe2\x80\xa8", R"("\u2028")"},                  // line separator
      {"\xc2\x85", R"("\u0085")"},                      // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},                  // zero width space: a format char
      {"\xee\x80\x80", R"("\ue000")"},                  // private use
      {"\xef\xbf\xbe", R"("\ufffe")"},                  // noncharacter
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},          // language tag: a format char
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},          // unassigned, highest code point
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_text(c.text), c.quoted) << c.quoted;
  }
}

TEST(QuoteTextTest, EscapesEachByteThatDoesNotBeginWellFormedUtf8) {
  static const quote_case cases[] = {
      {"\xff", R"("\xff")"},
      {"\x80", R"("\x80")"},
      {"\xe2\x82", R"("\xe2\x82")"},                   // truncated sequence at the end
      {"\xe2\x82x", R"("\xe2\x82x")"},                 // truncated, then ASCII
      {"\xe2\x82\xe2\x82\xac", "\"\\xe2\\x82\xe2\x82\xac\""},  // truncated, then a whole €
      {"\xc0\x80", R"("\xc0\x80")"},                   // overlong NUL
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},           // overlong slash
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},           // UTF-16 surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},   // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", R"("\xf8\x88\x80\x80\x80")"},
      {"1\xc3", R"("1\xc3")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_text(c.text), c.quoted) << c.quoted;
  }
}

}  // namespace
