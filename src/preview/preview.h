// The preview run: survey the map read-only, sum it up, draw the picture if one
// is asked for, and print the figures.
#ifndef MAPPRUNE_PREVIEW_H_
#define MAPPRUNE_PREVIEW_H_

#include "preview_command_line.h"

// Cells along a panel's longer axis at most; the picture gives each 2 pixels or more.
constexpr int preview_max_cells = 450;

// Runs the preview and writes its output to standard output. Never writes to the
// map or beside it. Every failure ends the process through fatal(); returns
// only on success.
void run_preview(const preview_request& request);

#endif  // MAPPRUNE_PREVIEW_H_
