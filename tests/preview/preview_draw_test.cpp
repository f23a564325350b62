// The picture, decoded again: its size, the hues inside the panels, and where a
// lone block lands.
#include "preview/preview_draw.h"

#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "gtest/gtest.h"
#include "preview/preview.h"
#include "support/test_support.h"

namespace {

struct rgb {
  int r, g, b;
};

// The value none stands for greys and also for colours outside the two bands that hue_of accepts.
enum class hue { none, kept, removed };

// Kept blocks are blue, removed ones orange; text, frames, the outline and the
// backgrounds are grey, which has no hue at all.
hue hue_of(const rgb& c) {
  // Works out the hue angle as in HSV, from the largest and smallest channel.
  const int hi = std::max({c.r, c.g, c.b}), lo = std::min({c.r, c.g, c.b});
  // Colours with a saturation below 20 percent count as grey: for (200, 190, 180) the spread gives
  // 20 * 100 = 2000, less than 200 * 20 = 4000. Black needs its own test, as 0 < 0 is false and
  // the spread of 0 would then be divided by.
  if (hi == 0 || (hi - lo) * 100 < hi * 20) return hue::none;
  double h = 0;
  const double d = hi - lo;
  // The largest channel picks the third of the colour circle. (240, 160, 60) gives 60 * (100 /
  // 180), about 33 degrees, which is removed; (60, 140, 220) gives 60 * (-80 / 160 + 4) = 210,
  // which is kept.
  if (hi == c.r) {
    h = 60 * ((c.g - c.b) / d);
  } else if (hi == c.g) {
    h = 60 * ((c.b - c.r) / d + 2);
  } else {
    h = 60 * ((c.r - c.g) / d + 4);
  }
  // Only the red branch can go below zero, when blue exceeds green: (200, 100, 150) gives -30,
  // which becomes 330.
  if (h < 0) h += 360;
  if (h >= 180 && h <= 230) return hue::kept;
  if (h >= 20 && h <= 50) return hue::removed;
  return hue::none;
}

struct decoded {
  int width = 0, height = 0;
  std::vector<rgb> pixels;
  // Pixels are stored row by row from the top, so the index is y * width + x. Nothing checks the
  // range; callers first compare the picture's size with the layout's.
  rgb at(int x, int y) const {
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
  }
};

// Reads the PNG back through cairo. If that fails, the test is marked failed and a picture of 0 by
// 0 is returned, so a caller's ASSERT on the width stops it before it reads a pixel.
decoded decode(const std::string& path) {
  decoded d;
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  EXPECT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS) << path;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    d.width = cairo_image_surface_get_width(s);
    d.height = cairo_image_surface_get_height(s);
    // A row in memory may be longer than 4 * width bytes, so rows are stepped by the stride.
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    for (int y = 0; y < d.height; ++y) {
      for (int x = 0; x < d.width; ++x) {
        std::uint32_t v;
        // Cairo keeps such a pixel as one 32-bit number in the machine's own byte order, with red
        // in bits 16 to 23. Copying the whole number and shifting gives the right channels on
        // either byte order; the top byte is dropped.
        std::memcpy(&v, data + static_cast<std::ptrdiff_t>(y) * stride + 4 * x, 4);
        d.pixels.push_back({static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff),
                            static_cast<int>(v & 0xff)});
      }
    }
  }
  // Needed on failure too: cairo then returns a surface in an error state, not a null pointer.
  cairo_surface_destroy(s);
  return d;
}

// Packs block coordinates into the map's single key: (1, 2, -1) gives 1 + 8192 - 16777216 =
// -16769023. Each factor is widened first, because -2048 * 16777216 does not fit in a 32-bit int.
std::int64_t pos_of(int x, int y, int z) {
  return std::int64_t{x} + 4096 * std::int64_t{y} + 16777216 * std::int64_t{z};
}

// The range is worked out once and held by value in the lambda, so the returned test does not
// depend on the box staying alive.
removal_test outside(const limit_box& box) {
  return [range = block_range_of(box)](const block_coords& b) { return block_removed(b, range); };
}

// mapprune-preview's summary: its one box, unlabelled, and its view.
preview_summary summary_of(const std::vector<std::int64_t>& positions, const limit_box& box) {
  block_tally tally(outside(box), 4096);
  for (const std::int64_t p : positions) tally.add(p, 100);
  return summarize(tally, page_facts{}, preview_max_cells, {{"", box}},
                   view_rule::map_near_the_boxes);
}

picture_heading heading(const std::string& path) { return {"mapprune-preview", path, "box"}; }

// How many pixels of each hue lie inside the two plots.
struct hue_counts {
  long kept = 0, removed = 0;
};

// Looks at the two plots only, leaving out titles, legends and frames around them. Right and
// bottom ends are exclusive, as for the other rectangles here.
hue_counts count_hues(const decoded& d, const picture_layout& l) {
  hue_counts n;
  for (const pixel_rect& r : {l.top.plot, l.side.plot}) {
    for (int y = r.y; y < r.y + r.h; ++y) {
      for (int x = r.x; x < r.x + r.w; ++x) {
        const hue h = hue_of(d.at(x, y));
        n.kept += h == hue::kept ? 1 : 0;
        n.removed += h == hue::removed ? 1 : 0;
      }
    }
  }
  return n;
}

// A cloud of blocks over a few hundred columns and a few dozen layers.
std::vector<std::int64_t> cloud() {
  std::vector<std::int64_t> p;
  // The multipliers share no factor with their moduli, so x runs over -150 to 149, y over -20 to
  // 19 and z over -130 to 129. The pattern repeats only after 7800 steps, so the 4000 positions
  // are all different, and the same on each run.
  for (int i = 0; i < 4000; ++i) {
    p.push_back(pos_of((i * 37) % 300 - 150, (i * 11) % 40 - 20, (i * 53) % 260 - 130));
  }
  return p;
}

struct hue_case {
  const char* what;
  limit_box box;
  bool kept_expected, removed_expected;
};

TEST(PreviewDrawTest, PanelsShowOnlyTheHuesOfWhatTheBoxDoes) {
  // Boxes are in nodes, 16 to a block, while the cloud is in blocks. 5000 nodes reach block 312,
  // beyond the cloud's 150; 20000 begins at block 1250, past all of it; a box from x = 0 splits it
  // in the middle.
  const hue_case cases[] = {
      {"all kept", {-5000, -5000, -5000, 5000, 5000, 5000}, true, false},
      {"all removed", {20000, 20000, 20000, 30000, 30000, 30000}, false, true},
      {"half and half", {0, -5000, -5000, 5000, 5000, 5000}, true, true},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    const preview_summary s = summary_of(cloud(), c.box);
    const std::string png = dir.file("p.png");
    ASSERT_EQ(draw_picture(s, heading("world/map.sqlite"), png), "");
    const decoded d = decode(png);
    const picture_layout l = layout_picture(s);
    // The layout is computed a second time from the same summary. If it did not match the drawn
    // picture, its rectangles would point at the wrong pixels or past the end.
    ASSERT_EQ(d.width, l.width);
    ASSERT_EQ(d.height, l.height);
    const hue_counts n = count_hues(d, l);
    EXPECT_EQ(n.kept > 0, c.kept_expected) << c.what << ": " << n.kept << " kept pixels";
    EXPECT_EQ(n.removed > 0, c.removed_expected) << c.what << ": " << n.removed << " removed pixels";
  }
}

// The pixels of hue `h` in the top view, inside and outside `cell`.
std::pair<long, long> hue_pixels(const decoded& d, const panel_layout& p, const pixel_rect& cell,
                                 hue h) {
  // Serves either view: the panel and the cell passed in must belong to the same one. Only pixels
  // of the asked hue are counted, so the other block and the grey parts do not disturb the result.
  long inside = 0, outside = 0;
  for (int y = p.plot.y; y < p.plot.y + p.plot.h; ++y) {
    for (int x = p.plot.x; x < p.plot.x + p.plot.w; ++x) {
      const bool in_cell = x >= cell.x && x < cell.x + cell.w && y >= cell.y && y < cell.y + cell.h;
      if (hue_of(d.at(x, y)) == h) (in_cell ? inside : outside) += 1;
    }
  }
  return {inside, outside};
}

TEST(PreviewDrawTest, LoneBlocksLandInTheirCells) {
  // Two blocks far apart on every axis, the box around the first only: each
  // shows its hue in its own cell and nowhere else, which a view turned over on
  // either axis would not.
  struct lone {
    int x, y, z;
    hue h;
  };
  const lone blocks[] = {{-300, 12, 500, hue::kept}, {200, -30, -400, hue::removed}};
  // Its outline stays clear of both cells.
  const limit_box box{-6000, 0, 5000, 0, 1000, 10000};
  scratch_dir dir;
  // In blocks the box spans x -375 to 0, y 0 to 62 and z 312 to 625. That takes in (-300, 12, 500)
  // and leaves out (200, -30, -400).
  const preview_summary s =
      summary_of({pos_of(blocks[0].x, blocks[0].y, blocks[0].z),
                  pos_of(blocks[1].x, blocks[1].y, blocks[1].z)},
                 box);
  ASSERT_EQ(s.kept, 1);
  const std::string png = dir.file("lone.png");
  ASSERT_EQ(draw_picture(s, heading("lone.sqlite"), png), "");
  const decoded d = decode(png);
  const picture_layout l = layout_picture(s);
  for (const lone& b : blocks) {
    SCOPED_TRACE(b.x);
    int i = -1, j = -1;
    ASSERT_TRUE(s.top.cell_of(b.x, b.z, i, j));
    const pixel_rect cell = cell_rect(l.top, s.top, i, j);
    // An empty cell would make the expected pixel count 0 and let the check below pass without
    // anything drawn.
    ASSERT_GT(cell.w, 0);
    const auto [inside, outside] = hue_pixels(d, l.top, cell, b.h);
    // The cell must be filled to its last pixel, not merely touched.
    EXPECT_EQ(inside, static_cast<long>(cell.w) * cell.h);
    EXPECT_EQ(outside, 0);
    // The side view shows x across and y upwards, so the same block is looked up again and i and j
    // are overwritten.
    ASSERT_TRUE(s.side.cell_of(b.x, b.y, i, j));
    const pixel_rect side = cell_rect(l.side, s.side, i, j);
    const auto [side_inside, side_outside] = hue_pixels(d, l.side, side, b.h);
    EXPECT_EQ(side_inside, static_cast<long>(side.w) * side.h);
    EXPECT_EQ(side_outside, 0);
  }
}

TEST(PreviewDrawTest, BlocksFarBeyondThePackedRangeLandAtTheEdgeOfTheWideView) {
  // A split map's blocks at the origin and at the 64-bit ends: the removed one
  // is drawn in the corner cell, east and south, and the kept one in its own,
  // which the box's outline crosses at this scale.
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  const limit_box box{-100, -100, -100, 100, 100, 100};
  // The split layout is given its coordinates directly instead of one packed key, which could not
  // hold the 64-bit ends added below.
  block_tally tally(outside(box), 4096, table_layout::split, coordinate_reach::wide);
  tally.add({0, 0, 0}, 1, 100);
  tally.add({hi, lo, lo}, 2, 100);
  const preview_summary s =
      summarize(tally, page_facts{}, preview_max_cells, {{"", box}}, view_rule::map_near_the_boxes);
  scratch_dir dir;
  const std::string png = dir.file("far.png");
  ASSERT_EQ(draw_picture(s, heading("far.sqlite"), png), "");
  const decoded d = decode(png);
  const picture_layout l = layout_picture(s);
  ASSERT_EQ(d.width, l.width);
  // The view ends at the limits of the wide reach, so the far block is looked up there, not at its
  // true coordinates. These limits fit the int that cell_of takes.
  const int east = static_cast<int>(reach_highest(coordinate_reach::wide));
  const int south = static_cast<int>(reach_lowest(coordinate_reach::wide));
  const struct {
    int x, y, z;
    hue h;
  } blocks[] = {{0, 0, 0, hue::kept}, {east, south, south, hue::removed}};
  for (const auto& b : blocks) {
    SCOPED_TRACE(b.x);
    int i = -1, j = -1;
    ASSERT_TRUE(s.top.cell_of(b.x, b.z, i, j));
    if (b.h == hue::removed) {
      // East is the last column, and south is row 0 because rows count upwards from the lowest z.
      EXPECT_EQ(i, s.top.na - 1);
      EXPECT_EQ(j, 0);
    }
    const pixel_rect cell = cell_rect(l.top, s.top, i, j);
    const auto [inside, outside] = hue_pixels(d, l.top, cell, b.h);
    ASSERT_TRUE(s.side.cell_of(b.x, b.y, i, j));
    const pixel_rect side = cell_rect(l.side, s.side, i, j);
    const auto [side_inside, side_outside] = hue_pixels(d, l.side, side, b.h);
    // The removed block's cell is clear of the outline and must be filled completely. The kept one
    // shares its cell with the outline's grey, so it is only required to show some of its hue.
    if (b.h == hue::removed) {
      EXPECT_EQ(inside, static_cast<long>(cell.w) * cell.h);
      EXPECT_EQ(side_inside, static_cast<long>(side.w) * side.h);
    } else {
      EXPECT_GT(inside, 0);
      EXPECT_GT(side_inside, 0);
    }
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(side_outside, 0);
  }
}

struct size_case {
  const char* what;
  std::vector<std::int64_t> positions;
};

TEST(PreviewDrawTest, StaysWithinTheSizeLimitsForEveryShapeOfMap) {
  std::vector<std::int64_t> thin_tall, wide_flat;
  // Steps of 7 from -2048 end exactly on 2047, as 4095 = 585 * 7, so both lines reach the two ends
  // of the packed range.
  for (int z = -2048; z < 2048; z += 7) thin_tall.push_back(pos_of(0, 0, z));
  for (int x = -2048; x < 2048; x += 7) wide_flat.push_back(pos_of(x, 0, 0));
  const size_case cases[] = {
      {"empty map", {}},
      {"single block", {pos_of(0, 0, 0)}},
      {"the ends of the range", {pos_of(-2048, -2048, -2048), pos_of(2047, 2047, 2047)}},
      {"one long column north", thin_tall},
      {"one long row east", wide_flat},
      {"the usual cloud", cloud()},
  };
  for (const auto& c : cases) {
    scratch_dir dir;
    const preview_summary s = summary_of(c.positions, {-1000, -1000, -1000, 1000, 1000, 1000});
    const std::string png = dir.file("p.png");
    ASSERT_EQ(draw_picture(s, heading("m.sqlite"), png), "") << c.what;
    const decoded d = decode(png);
    // The limits of 640 and 2048 hold for each side separately, however long and thin the map is.
    EXPECT_GE(d.width, 640) << c.what;
    EXPECT_LE(d.width, 2048) << c.what;
    EXPECT_GE(d.height, 640) << c.what;
    EXPECT_LE(d.height, 2048) << c.what;
    const picture_layout l = layout_picture(s);
    // Even the empty map must get plots with some area, and they must lie within the picture.
    for (const pixel_rect& r : {l.top.plot, l.side.plot}) {
      EXPECT_GT(r.w, 0) << c.what;
      EXPECT_GT(r.h, 0) << c.what;
      EXPECT_LE(r.x + r.w, d.width) << c.what;
      EXPECT_LE(r.y + r.h, d.height) << c.what;
    }
    // The side view stands below the top view, and the two may touch but not overlap.
    EXPECT_LE(l.top.plot.y + l.top.plot.h, l.side.plot.y) << c.what;
  }
}

// The areas program's summary: every block kept, the areas labelled, every one
// of them in view.
preview_summary areas_summary_of(const std::vector<std::int64_t>& positions,
                                 const std::vector<shown_box>& areas) {
  // The removal test answers false for each block, so nothing is orange and the areas matter only
  // as outlines and names.
  block_tally tally([](const block_coords&) { return false; }, 4096);
  for (const std::int64_t p : positions) tally.add(p, 100);
  return summarize(tally, page_facts{}, preview_max_cells, areas, view_rule::everything);
}

bool inside(const pixel_rect& r, int x, int y) {
  return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
}

// Labels of both views are in the same list, with rectangles in pixels of the whole picture, so no
// view has to be chosen. The outline checks use this to excuse pixels that a name covers.
bool under_a_label(const picture_layout& l, int x, int y) {
  for (const placed_label& label : l.labels) {
    if (inside(label.rect, x, y)) return true;
  }
  return false;
}

// The ink is packed as red, green, blue from the high byte down. The match is exact, so a pixel
// blended with its background does not count.
bool is_area_ink(const rgb& c) {
  return c.r == static_cast<int>(area_ink >> 16) &&
         c.g == static_cast<int>((area_ink >> 8) & 0xff) &&
         c.b == static_cast<int>(area_ink & 0xff);
}

// Darker than any cell's shade or the plot's white: a pixel the outline's ink
// fell on, even in part.
bool darkened(const rgb& c) { return std::max({c.r, c.g, c.b}) < 0xa0; }

TEST(PreviewDrawTest, AreaOutlinesRunAlongTheirOutermostBlocksInBothViews) {
  // A block a cell, so each outline's place follows from the cells alone.
  std::vector<std::int64_t> map;
  for (int i = 0; i < 400; ++i)
    map.push_back(pos_of((i * 37) % 80 - 40, (i * 11) % 20 - 10, (i * 53) % 80 - 40));
  // In blocks, "west" covers x -20 to -11 and z 10 to 19. "one" is a single block seen from above
  // but two high, as 100 / 16 and 115 / 16 round down to 6 and 7. "east" starts off the block
  // grid: -600 / 16 is -37.5, which rounds down to -38.
  const std::vector<shown_box> areas = {
      {"west", {-320, 0, 160, -161, 63, 319}},
      {"one", {0, 100, 0, 15, 115, 15}},
      {"east", {200, -160, -600, 500, -1, -300}},
  };
  const preview_summary s = areas_summary_of(map, areas);
  // Guards the premise of the test: with several blocks to a cell the edges worked out below would
  // not be those of the areas' own blocks.
  ASSERT_EQ(s.top.cell_a, 1);
  ASSERT_EQ(s.side.cell_b, 1);
  scratch_dir dir;
  const std::string png = dir.file("areas.png");
  ASSERT_EQ(draw_picture(s, {"mapprune-areas", "m.sqlite", "kept what touches 3 areas"}, png), "");
  const decoded d = decode(png);
  const picture_layout l = layout_picture(s);
  ASSERT_EQ(d.width, l.width);
  const auto ink_at = [&](int x, int y) { return is_area_ink(d.at(x, y)); };
  for (const bool side : {false, true}) {
    const panel_layout& p = side ? l.side : l.top;
    const count_grid& g = side ? s.side : s.top;
    for (const box_outline& o : s.outlines) {
      SCOPED_TRACE(o.label + (side ? " side" : " top"));
      // Both views share x across; the upward axis is y in the side view and z in the top view.
      const block_span& b = side ? o.y : o.z;
      int i0 = 0, j0 = 0, i1 = 0, j1 = 0;
      ASSERT_TRUE(g.cell_of(static_cast<int>(o.x.lo), static_cast<int>(b.lo), i0, j0));
      ASSERT_TRUE(g.cell_of(static_cast<int>(o.x.hi), static_cast<int>(b.hi), i1, j1));
      const pixel_rect low = cell_rect(p, g, i0, j0), high = cell_rect(p, g, i1, j1);
      // Cells count upwards while pixel rows count downwards, so the top edge comes from the high
      // cell and the bottom edge from the low one. The -1 gives the last pixel that belongs to the
      // cell.
      const int left = low.x, right = high.x + high.w - 1, top = high.y, bottom = low.y + low.h - 1;
      for (int x = left; x <= right; ++x) {
        for (const int y : {top, bottom}) {
          EXPECT_TRUE(under_a_label(l, x, y) || ink_at(x, y)) << x << "," << y;
        }
      }
      for (int y = top; y <= bottom; ++y) {
        for (const int x : {left, right}) {
          EXPECT_TRUE(under_a_label(l, x, y) || ink_at(x, y)) << x << "," << y;
        }
      }
      // One pixel wide: the pixels beside each edge's middle, outside and inside,
      // are not darkened by it (every shade of the palette is lighter).
      const int mx = (left + right) / 2, my = (top + bottom) / 2;
      const std::pair<int, int> beside[] = {{mx, top - 1},   {mx, bottom + 1}, {left - 1, my},
                                            {right + 1, my}, {mx, top + 1},    {mx, bottom - 1},
                                            {left + 1, my},  {right - 1, my}};
      // Takes the neighbours on both sides of each edge, so a line that is too thick in either
      // direction, or blurred over two pixels, shows up.
      for (const auto& [x, y] : beside) {
        EXPECT_TRUE(under_a_label(l, x, y) || !darkened(d.at(x, y))) << x << "," << y;
      }
    }
  }
  // Room enough for every name in both views.
  EXPECT_EQ(l.labels.size(), 2 * areas.size());
  EXPECT_EQ(l.labels_left_out, 0u);
}

// A few hundred areas strewn over the map, overlapping one another.
std::vector<shown_box> strewn_areas(int n) {
  std::vector<shown_box> areas;
  // A fixed seed and plain integer arithmetic give the same areas on each run and platform. The
  // unsigned product wraps by definition, and the shift keeps the upper bits, which vary better
  // than the low ones in such a generator.
  std::uint64_t seed = 12345;
  const auto next = [&seed](std::int64_t below) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::int64_t>((seed >> 33) % static_cast<std::uint64_t>(below));
  };
  for (int i = 0; i < n; ++i) {
    const std::int64_t x = next(6000) - 3000, y = next(800) - 400, z = next(6000) - 3000;
    // Sizes run from 16 to 315 nodes, and for each tenth area up to 2015, so large areas lie over
    // small ones. The height is a quarter of that.
    const std::int64_t size = 16 + next(i % 10 == 0 ? 2000 : 300);
    areas.push_back({i % 3 == 0 ? "area " + std::to_string(i + 1) : "place_" + std::to_string(i),
                     {x, y, z, x + size, y + size / 4, z + size}});
  }
  return areas;
}

TEST(PreviewDrawTest, LabelsOfManyAreasNeverOverlapAndStayInTheirViews) {
  const std::vector<shown_box> areas = strewn_areas(300);
  const preview_summary s = areas_summary_of(cloud(), areas);
  const picture_layout l = layout_picture(s);
  scratch_dir dir;
  const std::string png = dir.file("many.png");
  ASSERT_EQ(draw_picture(s, {"mapprune-areas", "m.sqlite", "kept what touches 300 areas"}, png),
            "");
  const decoded d = decode(png);
  ASSERT_EQ(d.width, l.width);
  // Every area had a try in each view; crowded ones went without.
  EXPECT_EQ(l.labels.size() + l.labels_left_out, 2 * areas.size());
  // Together these two bounds show that the sample is crowded enough to lose labels, yet leaves
  // plenty to check in the loop below.
  EXPECT_GT(l.labels.size(), 40u);
  EXPECT_GT(l.labels_left_out, 0u);
  for (std::size_t i = 0; i < l.labels.size(); ++i) {
    const placed_label& a = l.labels[i];
    const pixel_rect& plot = a.side ? l.side.plot : l.top.plot;
    EXPECT_GE(a.rect.x, plot.x) << i;
    EXPECT_GE(a.rect.y, plot.y) << i;
    EXPECT_LE(a.rect.x + a.rect.w, plot.x + plot.w) << i;
    EXPECT_LE(a.rect.y + a.rect.h, plot.y + plot.h) << i;
    // Starting at i + 1 compares each pair once. Labels of different views are compared as well,
    // which holds because the plots themselves do not overlap.
    for (std::size_t k = i + 1; k < l.labels.size(); ++k) {
      const pixel_rect& b = l.labels[k].rect;
      // Two rectangles are apart if they are clear of each other along either axis; sharing an
      // edge is allowed.
      const bool apart = a.rect.x + a.rect.w <= b.x || b.x + b.w <= a.rect.x ||
                         a.rect.y + a.rect.h <= b.y || b.y + b.h <= a.rect.y;
      EXPECT_TRUE(apart) << s.outlines[a.outline].label << " and "
                         << s.outlines[l.labels[k].outline].label;
    }
    // The name is drawn where the layout put it: dark text on its pale backing.
    long dark = 0;
    // Counts pixels whose brightest channel is below 0x60. More than 10 of them means letters were
    // drawn, not just the backing.
    for (int y = a.rect.y; y < a.rect.y + a.rect.h; ++y) {
      for (int x = a.rect.x; x < a.rect.x + a.rect.w; ++x) {
        const rgb c = d.at(x, y);
        dark += std::max({c.r, c.g, c.b}) < 0x60 ? 1 : 0;
      }
    }
    EXPECT_GT(dark, 10) << s.outlines[a.outline].label;
  }
}

TEST(PreviewDrawTest, LargerAreasAreNamedFirst) {
  // A large area strewn inside with single-block ones, each of whose names would
  // take a spot within the large one: named first, it keeps the spot inside its
  // own top left corner.
  std::vector<shown_box> areas;
  // Makes 50 by 50 = 2500 areas of one block each, with a gap of one block between neighbours.
  for (int x = 0; x < 1600; x += 32) {
    for (int z = 0; z < 1600; z += 32) {
      areas.push_back({"s" + std::to_string(areas.size()), {x, 0, z, x + 15, 15, z + 15}});
    }
  }
  // Added last on purpose of the check: if names were placed in the order given, the small areas
  // would have taken the spots first.
  areas.push_back({"large", {0, 0, 0, 1599, 15, 1599}});
  const preview_summary s = areas_summary_of(cloud(), areas);
  const picture_layout l = layout_picture(s);
  // Relies on the summary keeping the outlines in the order of the areas, as the index comparison
  // below does too.
  const box_outline& large = s.outlines.back();
  const pixel_rect outline = outline_rect(l.top, s.top, large.x, large.z);
  int named = 0;
  for (const placed_label& label : l.labels) {
    if (label.outline != areas.size() - 1 || label.side) continue;
    ++named;
    // The comparisons are strict, so the name must stay clear of the area's own outline on all
    // four sides.
    EXPECT_GT(label.rect.x, outline.x);
    EXPECT_GT(label.rect.y, outline.y);
    EXPECT_LT(label.rect.x + label.rect.w, outline.x + outline.w);
    EXPECT_LT(label.rect.y + label.rect.h, outline.y + outline.h);
  }
  // Without this count the loop would pass just as well if the large area had no name in the top
  // view.
  EXPECT_EQ(named, 1);
  EXPECT_GT(l.labels_left_out, 0u);
}

TEST(PreviewDrawTest, UnwritableFileIsReported) {
  scratch_dir dir;
  const preview_summary s = summary_of(cloud(), {-100, -100, -100, 100, 100, 100});
  const struct {
    std::string path;
    const char* cause;
  } cases[] = {
      {dir.file("no/such/dir.png"), "No such file or directory"},
      // Opens, then refuses every write: the failure comes from within the encoder.
      {"/dev/full", "No space left on device"},
  };
  for (const auto& c : cases) {
    const std::string error = draw_picture(s, heading("m"), c.path);
    // The failure comes back as text, not as an exception. The whole message is compared, with the
    // path quoted by quote_text and the system's own words for the cause, so an error met while
    // writing has to keep its reason as one met on opening does.
    EXPECT_EQ(error, "cannot write " + quote_text(c.path) + ": " + c.cause);
  }
}

}  // namespace
