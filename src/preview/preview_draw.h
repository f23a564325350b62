// The preview's picture: a top view and a side view of a summary's columns, kept
// blocks in blue and removed ones in orange on a logarithmic scale, the box
// outlined, with a title, ticks in world coordinates and a legend. It only draws
// what the summary holds, with cairo, into a PNG file.
#ifndef MAPPRUNE_PREVIEW_DRAW_H_
#define MAPPRUNE_PREVIEW_DRAW_H_

#include <cstdint>
#include <string>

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

struct picture_layout {
  int width = 0, height = 0;  // Each between 640 and 2048.
  panel_layout top, side;
};

// Where everything goes for this summary. Pure.
picture_layout layout_picture(const preview_summary& s);

// The pixels of cell (i, j) of a panel. Pure.
pixel_rect cell_rect(const panel_layout& panel, const count_grid& grid, int i, int j);

// The colours, as 0xRRGGBB: kept blocks shade from kept_pale (one block) to
// kept_full (the fullest cell), removed ones likewise; both pairs are of the
// Okabe-Ito palette's blue and orange, which colour-blind readers tell apart.
constexpr std::uint32_t kept_pale = 0xa6cfea, kept_full = 0x0072b2;
constexpr std::uint32_t removed_pale = 0xf9dc9c, removed_full = 0xd98c00;

// Draws the summary of the map named `title_path` and writes it as a PNG file to
// `png_path`. Returns "" on success, else a message naming the failure.
std::string draw_picture(const preview_summary& s, const std::string& title_path,
                         const std::string& png_path);

#endif  // MAPPRUNE_PREVIEW_DRAW_H_
