// The preview's command line: `[--json] [-o PICTURE.png] [--] sqlite_file max_x
// [max_y [max_z [min_x min_y min_z]]]`. The options come first; the rest is
// mapprune's own command line, read by the same code.
#ifndef MAPPRUNE_PREVIEW_COMMAND_LINE_H_
#define MAPPRUNE_PREVIEW_COMMAND_LINE_H_

#include <string>
#include <vector>

#include "preview/preview.h"

struct preview_options {
  bool json = false;
  bool help = false;
  std::string picture;  // Empty: no picture.
  // The program name, then everything after the options: mapprune's argument
  // vector, so that its argument numbers are the ones mapprune would report.
  std::vector<const char*> rest;
  std::string error;  // Non-empty: the options are misused, and this says how.
};

// Splits off the options. Pure; the entries of `rest` point into argv.
preview_options split_preview_options(int argc, const char* const* argv);

// The usage line, ending in a newline.
std::string preview_usage();

// split_preview_options, then read_limits on the rest. --help prints the usage on
// standard output and ends the process with status 0; a misused option ends it
// through fatal() with the problem and the usage, a misused box as mapprune does.
preview_request read_preview_request(int argc, const char* const* argv);

#endif  // MAPPRUNE_PREVIEW_COMMAND_LINE_H_
