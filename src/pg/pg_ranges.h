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
bool touches(const std::vector<block_range>& boxes, const block_coords& block);

// "((posx BETWEEN lo AND hi AND posy ... AND posz ...) OR ...)", the same
// decision on a row's stored coordinates; "false" when no box holds a block.
std::string touches_sql(const std::vector<block_range>& boxes);

#endif  // MAPPRUNE_PG_RANGES_H_
