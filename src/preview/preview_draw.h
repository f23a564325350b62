// The preview's picture: a top view and a side view of a summary's columns, kept
// blocks in blue and removed ones in orange on a logarithmic scale, the boxes
// outlined (areas thin and labelled with their names), with a title, ticks in
// world coordinates and a legend. It only draws what the summary holds, with
// cairo, into a PNG file.
#ifndef MAPPRUNE_PREVIEW_DRAW_H_
#define MAPPRUNE_PREVIEW_DRAW_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "preview/preview_summary.h"

struct pixel_rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// One panel: its plot area and the size of one cell in pixels. Cell (i, j) of
// its grid lies i cells right of the plot's left edge and j cells above its
// bottom edge.
struct panel_layout {
  pixel_rect plot;
  int cell_w = 1, cell_h = 1;
};

// An area's name placed near its outline in one view.
struct placed_label {
  std::size_t outline = 0;  // Its box: an index into the summary's outlines.
  bool side = false;        // In the side view, else in the top view.
  pixel_rect rect;          // The pixels its text and the pale backing take.
};

struct picture_layout {
  int width = 0, height = 0;  // Each between 640 and 2048.
  panel_layout top, side;
  // The labels drawn: each lies inside its view's plot and overlaps no other.
  // Larger areas are placed first; a label that finds no free spot near its
  // outline is left out, and counted.
  std::vector<placed_label> labels;
  std::size_t labels_left_out = 0;
};

// Where everything goes for this summary. Pure but for measuring the labels'
// text with cairo's fonts.
picture_layout layout_picture(const preview_summary& s);

// The pixels of cell (i, j) of a panel. Pure.
pixel_rect cell_rect(const panel_layout& panel, const count_grid& grid, int i, int j);

// The pixels that the outline of the blocks `a` x `b` runs along in a panel: the
// first and last columns and rows of the pixels those blocks cover, whole pixels
// even where a box's edge falls inside a cell. Not cut at the plot's frame; the
// drawing is. REQUIRES: neither span is empty.
pixel_rect outline_rect(const panel_layout& panel, const count_grid& grid, const block_span& a,
                        const block_span& b);

// The colours, as 0xRRGGBB: kept blocks shade from kept_pale (one block) to
// kept_full (the fullest cell), removed ones likewise; both pairs are of the
// Okabe-Ito palette's blue and orange, which colour-blind readers tell apart.
constexpr std::uint32_t kept_pale = 0xa6cfea, kept_full = 0x0072b2;
constexpr std::uint32_t removed_pale = 0xf9dc9c, removed_full = 0xd98c00;
// The areas' outlines and names: black stands out from the darkest blue (4.2:1)
// and the orange (7.6:1) as from the white plot, and stays a one-pixel line.
constexpr std::uint32_t area_ink = 0x000000;

// The words above the panels.
struct picture_heading {
  std::string program;   // The title's first word: the program's name.
  std::string map_path;  // The map as the user named it, quoted in the title.
  std::string caption;   // The line under the counts: the box, or the areas.
};

// mapprune-preview's caption: "box (world units): x A..B, y C..D, z E..F". Pure.
std::string box_caption(const limit_box& limits);

// Draws the summary under `heading` and writes it as a PNG file to `png_path`.
// Returns "" on success, else a message naming the failure.
std::string draw_picture(const preview_summary& s, const picture_heading& heading,
                         const std::string& png_path);

#endif  // MAPPRUNE_PREVIEW_DRAW_H_
