/*
 * Checks the conversion between text and signed 64-bit integers in both directions. parse_int64
 * takes its base from the prefix, parse_decimal_int64 reads base 10 alone, and decimal_text writes
 * a number back. Both parsers return a status with a value, and they must consume the whole text:
 * spaces, separators and trailing characters are errors.
 */
#include "base/number_text.h"

#include <cstdint>
#include <limits>

#include "gtest/gtest.h"

namespace {

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();

// One table row serves both parsers, but the value of a failing row counts only where the test
// compares it.
struct parse_case {
  const char* text;
  parse_status status;
  std::int64_t value;
};

// After an optional sign, "0x" or "0X" means base 16, another leading "0" means base 8, and the
// rest is base 10. So "0755" is 7*64 + 5*8 + 5 = 493. The magnitude 2^63 is accepted only with a
// minus sign, in each base.
TEST(ParseInt64Test, AcceptsEveryBaseAndBothEnds) {
  static const parse_case cases[] = {
      {"100", parse_status::ok, 100},
      {"+100", parse_status::ok, 100},
      {"-100", parse_status::ok, -100},
      {"0", parse_status::ok, 0},
      {"-0", parse_status::ok, 0},
      {"+0", parse_status::ok, 0},
      {"00", parse_status::ok, 0},
      {"010", parse_status::ok, 8},
      {"0755", parse_status::ok, 493},
      {"-017", parse_status::ok, -15},
      {"0x10", parse_status::ok, 16},
      {"0X1f", parse_status::ok, 31},
      {"0xfF", parse_status::ok, 255},
      {"-0x1F", parse_status::ok, -31},
      {"0x0", parse_status::ok, 0},
      {"0x7fffffffffffffff", parse_status::ok, int64_max},
      {"9223372036854775807", parse_status::ok, int64_max},
      {"0777777777777777777777", parse_status::ok, int64_max},
      {"-9223372036854775808", parse_status::ok, int64_min},
      {"-0x8000000000000000", parse_status::ok, int64_min},
      {"-01000000000000000000000", parse_status::ok, int64_min},
      {"000000000000000000000000000001", parse_status::ok, 1},
  };
  for (const auto& c : cases) {
    const parse_result r = parse_int64(c.text);
    EXPECT_EQ(r.status, c.status) << c.text;
    EXPECT_EQ(r.value, c.value) << c.text;
  }
}

// Digits are read from the left into an unsigned 64-bit range, and the signed range is judged only
// at the end. "99999999999999999999x" passes 2^64 - 1 before the "x" is met and is out of range.
// "18446744073709551615x" just fits, so reading goes on to the "x" and the syntax is at fault.
TEST(ParseInt64Test, RejectsWithTheFirstProblemMet) {
  static const parse_case cases[] = {
      {"", parse_status::invalid_syntax, 0},
      {"08", parse_status::invalid_syntax, 0},
      {"019", parse_status::invalid_syntax, 0},
      {"0x", parse_status::invalid_syntax, 0},
      {"0X", parse_status::invalid_syntax, 0},
      {"-0x", parse_status::invalid_syntax, 0},
      {"0x-1F", parse_status::invalid_syntax, 0},
      {"0xg", parse_status::invalid_syntax, 0},
      {"+", parse_status::invalid_syntax, 0},
      {"-", parse_status::invalid_syntax, 0},
      {"+-5", parse_status::invalid_syntax, 0},
      {"--5", parse_status::invalid_syntax, 0},
      {"++5", parse_status::invalid_syntax, 0},
      {" 5", parse_status::invalid_syntax, 0},
      {"5 ", parse_status::invalid_syntax, 0},
      {"0b101", parse_status::invalid_syntax, 0},
      {"0o17", parse_status::invalid_syntax, 0},
      {"1_000", parse_status::invalid_syntax, 0},
      {"1.5", parse_status::invalid_syntax, 0},
      {"1e3", parse_status::invalid_syntax, 0},
      {"abc", parse_status::invalid_syntax, 0},
      {"12a", parse_status::invalid_syntax, 0},
      {"1\xc2\xb2", parse_status::invalid_syntax, 0},
      {"9223372036854775808", parse_status::out_of_range, 0},
      {"-9223372036854775809", parse_status::out_of_range, 0},
      {"0x8000000000000000", parse_status::out_of_range, 0},
      {"0xffffffffffffffff", parse_status::out_of_range, 0},
      {"18446744073709551615", parse_status::out_of_range, 0},
      {"18446744073709551616", parse_status::out_of_range, 0},
      {"0x10000000000000000", parse_status::out_of_range, 0},
      {"99999999999999999999x", parse_status::out_of_range, 0},
      {"9223372036854775808x", parse_status::invalid_syntax, 0},
      {"18446744073709551615x", parse_status::invalid_syntax, 0},
  };
  for (const auto& c : cases) {
    // Only the status is compared here; the zeros in the table are not checked.
    EXPECT_EQ(parse_int64(c.text).status, c.status) << c.text;
  }
}

TEST(ParseInt64Test, ReadsEmbeddedNulAsInvalid) {
  // The explicit length of 2 keeps the NUL in the view. Built from the pointer alone, the view
  // would stop before it and read as a valid "1".
  EXPECT_EQ(parse_int64(std::string_view("1\0", 2)).status, parse_status::invalid_syntax);
}

// Leading zeros carry no meaning here: "010" is 10, where parse_int64 gives 8, and "0x10" fails at
// the "x".
TEST(ParseDecimalInt64Test, AcceptsOnlySignedDecimal) {
  static const parse_case cases[] = {
      {"4096", parse_status::ok, 4096},
      {"+5", parse_status::ok, 5},
      {"-16777216", parse_status::ok, -16777216},
      {"010", parse_status::ok, 10},
      {"0009223372036854775807", parse_status::ok, int64_max},
      {"-9223372036854775808", parse_status::ok, int64_min},
      {"", parse_status::invalid_syntax, 0},
      {"-", parse_status::invalid_syntax, 0},
      {"0x10", parse_status::invalid_syntax, 0},
      {" 5", parse_status::invalid_syntax, 0},
      {"5\n", parse_status::invalid_syntax, 0},
      {"1e3", parse_status::invalid_syntax, 0},
      {"--1", parse_status::invalid_syntax, 0},
      {"9223372036854775808", parse_status::out_of_range, 0},
      {"-9223372036854775809", parse_status::out_of_range, 0},
  };
  for (const auto& c : cases) {
    const parse_result r = parse_decimal_int64(c.text);
    EXPECT_EQ(r.status, c.status) << c.text;
    // The value is compared for failing rows as well, so a failed decimal parse must return 0.
    EXPECT_EQ(r.value, c.value) << c.text;
  }
}

TEST(DecimalTextTest, WritesPlainSignedDecimal) {
  EXPECT_EQ(decimal_text(0), "0");
  EXPECT_EQ(decimal_text(-16777216), "-16777216");
  EXPECT_EQ(decimal_text(int64_max), "9223372036854775807");
  // The lowest value has no positive counterpart in 64 bits, so a writer that negates first would
  // overflow on it.
  EXPECT_EQ(decimal_text(int64_min), "-9223372036854775808");
}

}  // namespace
