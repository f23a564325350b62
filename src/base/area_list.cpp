#include "base/area_list.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "base/number_text.h"
#include "base/quote.h"

namespace {

constexpr std::size_t max_name_length = 64;
constexpr char forms[] = ", where an area is X1,Y1,Z1,X2,Y2,Z2 or X,Y,Z:R";
// A carriage return counts as a blank so that a file saved with CRLF line ends
// reads the same as one saved with LF.
constexpr char blanks[] = " \t\r";

// Written out rather than using isalnum so that the locale can never widen the set.
bool name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-';
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > max_name_length) return false;
  for (const char c : name) {
    if (!name_character(c)) return false;
  }
  return true;
}

std::string count_text(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " number" : " numbers");
}

// Reads a comma-separated list of numbers into `out`; an empty list holds none, so
// that "1,2,3:" is short of a radius rather than holding an empty one. Returns the
// problem with the first field that is no 64-bit decimal integer, or "".
std::string read_numbers(std::string_view list, std::vector<std::int64_t>& out) {
  if (list.empty()) return {};
  for (;;) {
    const std::size_t comma = list.find(',');
    const std::string_view field = list.substr(0, comma);
    const parse_result r = parse_decimal_int64(field);
    if (r.status == parse_status::invalid_syntax) return quote_text(field) + " is not a number";
    if (r.status == parse_status::out_of_range) {
      return quote_text(field) + " is out of the 64-bit range";
    }
    out.push_back(r.value);
    if (comma == std::string_view::npos) return {};
    list.remove_prefix(comma + 1);
  }
}

// The ends of center - radius .. center + radius, each clamped to the 64-bit range.
// REQUIRES: radius >= 0, so that neither bound below can overflow.
void set_cube_axis(std::int64_t center, std::int64_t radius, std::int64_t& min, std::int64_t& max) {
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
  min = center < lowest + radius ? lowest : center - radius;
  max = center > highest - radius ? highest : center + radius;
}

void set_box_axis(std::int64_t a, std::int64_t b, std::int64_t& min, std::int64_t& max) {
  min = a < b ? a : b;
  max = a < b ? b : a;
}

std::string_view trim_blanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string unnamed_area_name(std::size_t number) { return "area " + std::to_string(number); }

area_parse parse_area(std::string_view text, std::size_t number, std::string_view where) {
  area_parse r;
  const auto fail = [&](const std::string& problem) {
    r.error = std::string(where) + ": " + quote_text(text) + ": " + problem;
    return r;
  };

  std::string_view body = text;
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    r.value.name = unnamed_area_name(number);
  } else {
    const std::string_view name = text.substr(0, equals);
    if (!valid_name(name)) {
      return fail("the name " + quote_text(name) +
                  " is not 1 to 64 letters, digits, \"_\", \".\" or \"-\"");
    }
    r.value.name = std::string(name);
    body.remove_prefix(equals + 1);
  }

  // Every number is read before the count is judged, so that "1,2,3;4,5,6" is
  // blamed on "3;4" rather than on having five numbers.
  const std::size_t colon = body.find(':');
  const bool cube = colon != std::string_view::npos;
  std::vector<std::int64_t> corners;
  std::vector<std::int64_t> radius;
  std::string problem = read_numbers(body.substr(0, colon), corners);
  if (problem.empty() && cube) problem = read_numbers(body.substr(colon + 1), radius);
  if (!problem.empty()) return fail(problem);

  limit_box& b = r.value.box;
  if (!cube) {
    if (corners.size() != 6) return fail(count_text(corners.size()) + forms);
    set_box_axis(corners[0], corners[3], b.min_x, b.max_x);
    set_box_axis(corners[1], corners[4], b.min_y, b.max_y);
    set_box_axis(corners[2], corners[5], b.min_z, b.max_z);
    return r;
  }
  if (corners.size() != 3) return fail(count_text(corners.size()) + " before \":\"" + forms);
  if (radius.size() != 1) return fail(count_text(radius.size()) + " after \":\"" + forms);
  if (radius[0] < 0)
    return fail("the radius " + quote_text(body.substr(colon + 1)) + " is negative");
  set_cube_axis(corners[0], radius[0], b.min_x, b.max_x);
  set_cube_axis(corners[1], radius[0], b.min_y, b.max_y);
  set_cube_axis(corners[2], radius[0], b.min_z, b.max_z);
  return r;
}

std::string parse_area_lines(std::string_view text, std::string_view label,
                             std::vector<area>& areas) {
  std::size_t line_number = 0;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::string_view line = trim_blanks(text.substr(0, newline));
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    ++line_number;
    if (line.empty() || line.front() == '#') continue;
    const std::string where = std::string(label) + ":" + std::to_string(line_number);
    area_parse p = parse_area(line, areas.size() + 1, where);
    if (!p.error.empty()) return p.error;
    areas.push_back(std::move(p.value));
  }
  return {};
}
