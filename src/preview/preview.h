// The dry runs: survey the map read-only, sum it up, draw the picture if one is
// asked for, and print the figures. mapprune-preview's run with its box, and the
// same steps for any removal rule and boxes to show.
#ifndef MAPPRUNE_PREVIEW_H_
#define MAPPRUNE_PREVIEW_H_

#include <functional>
#include <string>
#include <vector>

#include "base/block_geometry.h"
#include "base/command_line.h"
#include "preview/map_survey.h"
#include "preview/preview_report.h"
#include "preview/preview_summary.h"

// What a preview is asked for: the map and the box, and how to show the result.
struct preview_request {
  bool json = false;
  std::string picture;  // Empty: no picture.
  prune_request map;    // The path and the box, as mapprune reads them.
};

// Cells along a panel's longer axis at most; the picture gives each 2 pixels or more.
constexpr int preview_max_cells = 450;

// Runs mapprune-preview's dry run and writes its output to standard output.
// Never writes to the map or beside it. Every failure ends the process through
// fatal(); returns only on success.
void run_preview(const preview_request& request);

// A dry run of any removal rule.
struct dry_run_request {
  std::string path;       // The map as the user named it.
  removal_test removed;   // The run's decision, asked once per row.
  row_observer observer;  // Sees every row of the same reading; may be empty.
  // A second look at the data of the blocks `removed` picks, as survey_map takes
  // it; null: none.
  data_check* check = nullptr;
  // What the picture outlines and how it frames them.
  std::vector<shown_box> boxes;
  view_rule view = view_rule::map_near_the_boxes;
  std::string picture;  // The PNG file to write; empty: none.
  std::string program;  // The picture's title names it...
  std::string caption;  // ...and this line says what is kept.
};

// True when writing `file` would overwrite the map at `path` (as the user named
// it) or one of the files SQLite keeps beside it, under any of their names.
bool would_overwrite_map(const std::string& file, const std::string& path);

// Turns the finished summary and the scratch space into the text printed.
using dry_run_printer =
    std::function<std::string(const preview_summary& s, const scratch_space& room)>;

// The dry run's steps: refuse a picture that would overwrite the map, survey
// the map (the observer seeing each row as the tally does), sum it up, measure
// the scratch space, draw the picture, then write print(...) to standard output.
// The printer runs after the survey, so what the observer gathered is complete
// then. The areas program, for one, calls it as
//   figures = one area_figures per area;
//   request.observer = {reset the figures, add each row to the areas it touches};
//   request.removed = the areas' decision; request.boxes = the areas, labelled;
//   request.view = view_rule::everything;
//   run_dry_run(request, [&](s, room) { return areas_dry_run_text(..., figures, s, room); });
// Never writes to the map or beside it. Every failure ends the process through
// fatal(); returns only on success.
void run_dry_run(const dry_run_request& request, const dry_run_printer& print);

#endif  // MAPPRUNE_PREVIEW_H_
