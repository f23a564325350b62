// The picture, decoded again: its size, the hues inside the panels, and where a
// lone block lands.
#include "preview/preview_draw.h"

#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "preview/preview.h"
#include "base/quote.h"
#include "support/test_support.h"

namespace {

struct rgb {
  int r, g, b;
};

enum class hue { none, kept, removed };

// Kept blocks are blue, removed ones orange; text, frames, the outline and the
// backgrounds are grey, which has no hue at all.
hue hue_of(const rgb& c) {
  const int hi = std::max({c.r, c.g, c.b}), lo = std::min({c.r, c.g, c.b});
  if (hi == 0 || (hi - lo) * 100 < hi * 20) return hue::none;
  double h = 0;
  const double d = hi - lo;
  if (hi == c.r) {
    h = 60 * ((c.g - c.b) / d);
  } else if (hi == c.g) {
    h = 60 * ((c.b - c.r) / d + 2);
  } else {
    h = 60 * ((c.r - c.g) / d + 4);
  }
  if (h < 0) h += 360;
  if (h >= 180 && h <= 230) return hue::kept;
  if (h >= 20 && h <= 50) return hue::removed;
  return hue::none;
}

struct decoded {
  int width = 0, height = 0;
  std::vector<rgb> pixels;
  rgb at(int x, int y) const {
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)];
  }
};

decoded decode(const std::string& path) {
  decoded d;
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  EXPECT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS) << path;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    d.width = cairo_image_surface_get_width(s);
    d.height = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    for (int y = 0; y < d.height; ++y) {
      for (int x = 0; x < d.width; ++x) {
        std::uint32_t v;
        std::memcpy(&v, data + static_cast<std::ptrdiff_t>(y) * stride + 4 * x, 4);
        d.pixels.push_back({static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff),
                            static_cast<int>(v & 0xff)});
      }
    }
  }
  cairo_surface_destroy(s);
  return d;
}

std::int64_t pos_of(int x, int y, int z) {
  return std::int64_t{x} + 4096 * std::int64_t{y} + 16777216 * std::int64_t{z};
}

removal_test outside(const limit_box& box) {
  return [box](std::int64_t pos) { return position_removed(pos, box); };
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
    ASSERT_GT(cell.w, 0);
    const auto [inside, outside] = hue_pixels(d, l.top, cell, b.h);
    EXPECT_EQ(inside, static_cast<long>(cell.w) * cell.h);
    EXPECT_EQ(outside, 0);
    ASSERT_TRUE(s.side.cell_of(b.x, b.y, i, j));
    const pixel_rect side = cell_rect(l.side, s.side, i, j);
    const auto [side_inside, side_outside] = hue_pixels(d, l.side, side, b.h);
    EXPECT_EQ(side_inside, static_cast<long>(side.w) * side.h);
    EXPECT_EQ(side_outside, 0);
  }
}

struct size_case {
  const char* what;
  std::vector<std::int64_t> positions;
};

TEST(PreviewDrawTest, StaysWithinTheSizeLimitsForEveryShapeOfMap) {
  std::vector<std::int64_t> thin_tall, wide_flat;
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
    EXPECT_GE(d.width, 640) << c.what;
    EXPECT_LE(d.width, 2048) << c.what;
    EXPECT_GE(d.height, 640) << c.what;
    EXPECT_LE(d.height, 2048) << c.what;
    const picture_layout l = layout_picture(s);
    for (const pixel_rect& r : {l.top.plot, l.side.plot}) {
      EXPECT_GT(r.w, 0) << c.what;
      EXPECT_GT(r.h, 0) << c.what;
      EXPECT_LE(r.x + r.w, d.width) << c.what;
      EXPECT_LE(r.y + r.h, d.height) << c.what;
    }
    EXPECT_LE(l.top.plot.y + l.top.plot.h, l.side.plot.y) << c.what;
  }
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
    EXPECT_EQ(error, "cannot write " + quote_text(c.path) + ": " + c.cause);
  }
}

}  // namespace
