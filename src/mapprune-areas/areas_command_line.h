// The command line of mapprune-areas: `[--dry-run] [--remove] [--json]
// [--allow-other-clients] [-o PICTURE.png] [--html PAGE.html] [-f AREAS_FILE]...
// [--natural FILE]... [--census] [--] MAP [AREA]...`, the areas it names, read from the files and the
// arguments, and the natural lists of the content rule.
#ifndef MAPPRUNE_AREAS_COMMAND_LINE_H_
#define MAPPRUNE_AREAS_COMMAND_LINE_H_

#include <string>
#include <vector>

#include "base/area_list.h"
#include "block_data/natural_names.h"

struct areas_options {
  bool dry_run = false;
  bool remove = false;
  bool json = false;
  bool allow_other_clients = false;  // Meant for a map on a PostgreSQL server.
  bool help = false;
  bool census = false;  // Only with --dry-run.
  std::string picture;             // Empty: no picture.
  std::string page;                // The --html page, as given; empty: none.
  std::vector<std::string> files;  // The -f names in order; "-" is standard input.
  std::vector<std::string> natural_files;  // The --natural names in order; "-" likewise.
  std::string map;                 // Passed on exactly as given.
  std::vector<std::string> areas;  // The AREA arguments, as given.
  std::string error;               // Non-empty: the command line is misused, and this says how.
};

// Splits the argument vector. Pure. With --help the map and the areas are not
// required; any other misuse, including no map, or no area and no areas file
// when neither a natural list (in keep mode) nor a census stands in for them, is
// the error of the result.
areas_options split_areas_options(int argc, const char* const* argv);

// The usage line, ending in a newline.
std::string areas_usage();

// Reads every -f file in order and then the AREA arguments, appending the areas to
// `areas` numbered from 1 in that order. "-" reads `standard_input` (a descriptor).
// Returns the first unreadable file or bad area as a whole diagnostic, or "".
std::string gather_areas(const areas_options& options, int standard_input,
                         std::vector<area>& areas);

// Reads every --natural list in order into `natural`. "-" reads `standard_input`.
// Returns the first unreadable file or refused line as a whole diagnostic, or "".
std::string gather_natural_names(const areas_options& options, int standard_input,
                                 natural_names& natural);

struct areas_request {
  bool dry_run = false;
  bool remove = false;
  bool json = false;
  bool allow_other_clients = false;
  bool census = false;
  std::string picture;
  std::string page;
  std::string map;
  // At least one, except in keep mode with natural lists, and in a census.
  std::vector<area> areas;
  // The content rule: whether natural lists were given, their names as given,
  // and what they hold.
  bool content_rule = false;
  std::vector<std::string> natural_files;
  natural_names natural;
};

// split_areas_options, then gather_areas and gather_natural_names on standard
// input, before the map is touched. --help prints the usage on standard output
// and ends the process with status 0; a misuse, an unreadable file, a bad area or
// natural line, or no area where one is needed ends it through fatal().
areas_request read_areas_request(int argc, const char* const* argv);

#endif  // MAPPRUNE_AREAS_COMMAND_LINE_H_
