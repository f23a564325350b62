// The command line of mapprune-areas: `[--dry-run] [--remove] [--json]
// [--allow-other-clients] [-o PICTURE.png] [-f AREAS_FILE]... [--] MAP [AREA]...`,
// and the areas it names, read from the files and the arguments.
#ifndef MAPPRUNE_AREAS_COMMAND_LINE_H_
#define MAPPRUNE_AREAS_COMMAND_LINE_H_

#include <string>
#include <vector>

#include "base/area_list.h"

struct areas_options {
  bool dry_run = false;
  bool remove = false;
  bool json = false;
  bool allow_other_clients = false;  // Meant for a map on a PostgreSQL server.
  bool help = false;
  std::string picture;             // Empty: no picture.
  std::vector<std::string> files;  // The -f names in order; "-" is standard input.
  std::string map;                 // Passed on exactly as given.
  std::vector<std::string> areas;  // The AREA arguments, as given.
  std::string error;               // Non-empty: the command line is misused, and this says how.
};

// Splits the argument vector. Pure. With --help the map and the areas are not
// required; any other misuse, including no map or no area and no file at all,
// is the error of the result.
areas_options split_areas_options(int argc, const char* const* argv);

// The usage line, ending in a newline.
std::string areas_usage();

// Reads every -f file in order and then the AREA arguments, appending the areas to
// `areas` numbered from 1 in that order. "-" reads `standard_input` (a descriptor).
// Returns the first unreadable file or bad area as a whole diagnostic, or "".
std::string gather_areas(const areas_options& options, int standard_input,
                         std::vector<area>& areas);

struct areas_request {
  bool dry_run = false;
  bool remove = false;
  bool json = false;
  bool allow_other_clients = false;
  std::string picture;
  std::string map;
  std::vector<area> areas;  // At least one.
};

// split_areas_options, then gather_areas on standard input, before the map is
// touched. --help prints the usage on standard output and ends the process with
// status 0; a misuse, an unreadable file, a bad area or no area at all ends it
// through fatal(). Returns only with a request that names at least one area.
areas_request read_areas_request(int argc, const char* const* argv);

#endif  // MAPPRUNE_AREAS_COMMAND_LINE_H_
