// The few areas a server can test itself: each box as the range of block
// coordinates it touches on every axis (block_range_of, the one overlap rule),
// and the SQL that tests the stored coordinates against them. Pure. The server
// then only compares integers with integers, which it does exactly, so its
// answer is the removal decision itself.
#ifndef MAPPRUNE_PG_RANGES_H_
#define MAPPRUNE_PG_RANGES_H_

#include <cstddef>
#include <string>
#include <vector>

#include "base/block_geometry.h"

// The areas in world coordinates from which the caller built its removal test,
// and which way round: `remove` true removes what touches a box, false removes
// what touches none.
struct pg_areas {
  std::vector<limit_box> boxes;
  bool remove = false;
};

// Whether a block lies in one of the boxes, as touches_sql() decides it.
bool touches(const std::vector<block_range>& boxes, const block_coords& block);

// "((posx BETWEEN lo AND hi AND posy ... AND posz ...) OR ...)", the same
// decision on a row's stored coordinates; "false" when no box holds a block.
std::string touches_sql(const std::vector<block_range>& boxes);

// The SQL that is true for a row `removed` removes, when `removed` is the
// overlap rule over `areas`: it must agree with them at every edge of every
// box, so that a test built from other areas is never replaced by these. ""
// when it does not, or when there are no areas or more than `max_boxes`.
std::string areas_rule_sql(const pg_areas* areas, const removal_test& removed,
                           std::size_t max_boxes);

#endif  // MAPPRUNE_PG_RANGES_H_
