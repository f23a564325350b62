#include "base/number_text.h"

#include <charconv>
#include <limits>

namespace {

constexpr std::uint64_t int64_min_magnitude = std::uint64_t{1} << 63;

// Digit value of a character in bases up to 36, or 36 for a non-digit. Written
// out rather than using isalnum/tolower so the locale can never widen the set.
unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a') + 10;
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A') + 10;
  return 36;
}

// Builds the magnitude from left to right so that the first problem met decides:
// a bad character is invalid syntax, passing 2^64-1 is out of range at once.
parse_result parse_magnitude(std::string_view digits, unsigned base, bool negative) {
  if (digits.empty()) return {parse_status::invalid_syntax, 0};
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t magnitude = 0;
  for (const char c : digits) {
    const unsigned d = digit_value(c);
    if (d >= base) return {parse_status::invalid_syntax, 0};
    if (magnitude > (max - d) / base) return {parse_status::out_of_range, 0};
    magnitude = magnitude * base + d;
  }
  if (!negative) {
    if (magnitude >= int64_min_magnitude) return {parse_status::out_of_range, 0};
    return {parse_status::ok, static_cast<std::int64_t>(magnitude)};
  }
  if (magnitude > int64_min_magnitude) return {parse_status::out_of_range, 0};
  if (magnitude == int64_min_magnitude) {
    return {parse_status::ok, std::numeric_limits<std::int64_t>::min()};
  }
  return {parse_status::ok, -static_cast<std::int64_t>(magnitude)};
}

// Drops one leading sign; reports whether it was a minus.
bool take_sign(std::string_view& text) {
  if (text.empty()) return false;
  const char first = text.front();
  if (first != '+' && first != '-') return false;
  text.remove_prefix(1);
  return first == '-';
}

}  // namespace

const char* parse_status_text(parse_status status) {
  return status == parse_status::out_of_range ? "value out of range" : "invalid syntax";
}

parse_result parse_int64(std::string_view text) {
  const bool negative = take_sign(text);
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (!text.empty() && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
    if (text.empty()) return {parse_status::ok, 0};
  }
  return parse_magnitude(text, base, negative);
}

parse_result parse_decimal_int64(std::string_view text) {
  const bool negative = take_sign(text);
  return parse_magnitude(text, 10, negative);
}

std::string decimal_text(std::int64_t value) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  return std::string(buf, end);
}
