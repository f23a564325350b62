// The preview run: survey the map read-only, sum it up, draw the picture if one
// is asked for, and print the figures.
#ifndef MAPPRUNE_PREVIEW_H_
#define MAPPRUNE_PREVIEW_H_

#include <string>

#include "base/command_line.h"

// What a preview is asked for: the map and the box, and how to show the result.
struct preview_request {
  bool json = false;
  std::string picture;  // Empty: no picture.
  prune_request map;    // The path and the box, as mapprune reads them.
};

// Cells along a panel's longer axis at most; the picture gives each 2 pixels or more.
constexpr int preview_max_cells = 450;

// Runs the preview and writes its output to standard output. Never writes to the
// map or beside it. Every failure ends the process through fatal(); returns
// only on success.
void run_preview(const preview_request& request);

#endif  // MAPPRUNE_PREVIEW_H_
