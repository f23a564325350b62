// The areas of mapprune-areas as text: one area, `[NAME=]X1,Y1,Z1,X2,Y2,Z2` or
// `[NAME=]X,Y,Z:R`, and the lines of an areas file. Pure text to values, no I/O.
#ifndef MAPPRUNE_AREA_LIST_H_
#define MAPPRUNE_AREA_LIST_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/block_geometry.h"

// One area in world coordinates. Two areas may share a name: a place built of
// several boxes can be called by one name in every one of them.
struct area {
  std::string name;  // As given, or "area N" when none was given.
  limit_box box;     // Inclusive, and normalised: each minimum at most its maximum.
};

// What parse_area found: the area, or what is wrong with the text.
struct area_parse {
  area value;         // Meaningful only when error is empty.
  std::string error;  // Empty on success; else a whole diagnostic line without newline.
};

// The name of an unnamed area: "area N". It holds a blank, which no given name can,
// so an unnamed area can never be mistaken for a named one.
std::string unnamed_area_name(std::size_t number);

// Reads `text` as one area, nothing trimmed; `number` (from 1) names it when it has
// no name. A failure reads `WHERE: "TEXT": PROBLEM`, the first problem from left to
// right: the name, each number, then their count, then the sign of the radius. Pure.
area_parse parse_area(std::string_view text, std::size_t number, std::string_view where);

// Reads an areas file's text line by line and appends its areas to `areas`, numbered
// after those already there. Blank lines and `#` lines are skipped and blanks around
// an area dropped. Returns the first error, placed `LABEL:LINE`, or "" when all read.
std::string parse_area_lines(std::string_view text, std::string_view label,
                             std::vector<area>& areas);

#endif  // MAPPRUNE_AREA_LIST_H_
