// libFuzzer target over the area parser, alone and as the lines of an areas file:
// no crash, no sanitizer report, every refusal names the place and the quoted
// text, every accepted area is normalised, and an accepted area written out
// again as its two corners reads back as the same area.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/area_list.h"
#include "base/quote.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "%s: %s\n", what, quote_text(input).c_str());
  std::abort();
}

bool same_box(const limit_box& a, const limit_box& b) {
  return a.min_x == b.min_x && a.min_y == b.min_y && a.min_z == b.min_z && a.max_x == b.max_x &&
         a.max_y == b.max_y && a.max_z == b.max_z;
}

void check_normalised(const area& a, std::string_view input) {
  const limit_box& b = a.box;
  if (b.min_x > b.max_x || b.min_y > b.max_y || b.min_z > b.max_z) fail("min above max", input);
}

// NAME=X1,Y1,Z1,X2,Y2,Z2 with the minima first; an unnamed area's "area N" holds
// a blank no name may hold, so it is written without a name and numbered again.
std::string corners_text(const area& a, bool named) {
  const limit_box& b = a.box;
  std::string text = named ? a.name + "=" : "";
  for (const std::int64_t v : {b.min_x, b.min_y, b.min_z, b.max_x, b.max_y, b.max_z}) {
    text += std::to_string(v) + ",";
  }
  text.pop_back();
  return text;
}

void check_one_area(std::string_view text) {
  const area_parse p = parse_area(text, 7, "area 7");
  if (!p.error.empty()) {
    const std::string head = "area 7: " + quote_text(text) + ": ";
    if (p.error.compare(0, head.size(), head) != 0 || p.error.size() == head.size()) {
      fail("refusal without its place, its text or its reason", text);
    }
    return;
  }
  check_normalised(p.value, text);
  const bool named = text.find('=') != std::string_view::npos;
  if (!named && p.value.name != unnamed_area_name(7)) fail("unnamed area misnamed", text);
  const area_parse again = parse_area(corners_text(p.value, named), 7, "area 7");
  if (!again.error.empty() || again.value.name != p.value.name ||
      !same_box(again.value.box, p.value.box)) {
    fail("corners do not read back", text);
  }
}

void check_lines(std::string_view text) {
  std::vector<area> areas(2);
  const std::string error = parse_area_lines(text, "\"f\"", areas);
  if (!error.empty() && error.compare(0, 4, "\"f\":") != 0) fail("refusal without its line", text);
  for (std::size_t i = 2; i < areas.size(); ++i) check_normalised(areas[i], text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_one_area(text);
  check_lines(text);
  return 0;
}
