// The few areas a server can test itself: each box as the range of block
// coordinates it touches on every axis (block_range_of, the one overlap rule),
// and the SQL that tests the stored coordinates against them. Pure. The server
// then only compares integers with integers, which it does exactly, so its
// answer is the removal decision itself.
#ifndef MAPPRUNE_PG_RANGES_H_
#define MAPPRUNE_PG_RANGES_H_

#include <string>
#include <vector>

#include "base/block_geometry.h"

// Whether a block lies in one of the boxes, as touches_sql() decides it.
bool touches(const std::vector<block_range>& boxes, int x, int y, int z);

// "((posx BETWEEN lo AND hi AND posy ... AND posz ...) OR ...)", the same
// decision on a row's stored coordinates; "false" when no box holds a block.
std::string touches_sql(const std::vector<block_range>& boxes);

// The SQL test that a row's coordinates can be packed into a position.
inline constexpr const char* packable_sql =
    "(posx BETWEEN -2048 AND 2047 AND posy BETWEEN -2048 AND 2047 AND posz BETWEEN -2048 AND "
    "2047)";

#endif  // MAPPRUNE_PG_RANGES_H_
