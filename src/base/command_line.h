// The command line: `sqlite_file max_x [max_y [max_z [min_x min_y min_z]]]`.
#ifndef MAPPRUNE_COMMAND_LINE_H_
#define MAPPRUNE_COMMAND_LINE_H_

#include <cstdint>
#include <string>

#include "base/block_geometry.h"

struct prune_request {
  std::string sqlite_file;  // Passed on exactly as given.
  limit_box limits;
};

// Turns the argument vector into the map path and the limit box. On any misuse it
// ends the process through fatal() before the map is touched; never returns then.
prune_request read_limits(int argc, const char* const* argv);

// Reads argv[index] as a signed 64-bit integer, or ends the process through fatal()
// with "Error parsing argument: <index>: parse_int64: parsing "<text>": <reason>".
// REQUIRES: index < argc.
std::int64_t parse_arg(const char* const* argv, int index);

#endif  // MAPPRUNE_COMMAND_LINE_H_
