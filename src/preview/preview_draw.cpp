#include "preview/preview_draw.h"

#include <cairo.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/number_text.h"
#include "base/quote.h"
#include "preview/png_file.h"

namespace {

// Room around the plots for the title, tick labels, panel titles and legend.
constexpr int margin_left = 96, margin_right = 40, title_height = 116;
constexpr int panel_gap = 84, legend_height = 132;
constexpr int min_side = 640, max_side = 2048;
// Wide enough for the legend's two ramps side by side.
constexpr int min_width = 960;
// The largest plot, so that the picture stays within max_side.
constexpr int plot_max_w = 960, top_max_h = 900, side_min_h = 140, side_max_h = 560;

constexpr std::uint32_t background = 0xf4f4f4, plot_background = 0xffffff;
constexpr std::uint32_t ink = 0x202020, frame = 0x808080, box_ink = 0x000000;

constexpr char font[] = "DejaVu Sans";

struct surface_closer {
  void operator()(cairo_surface_t* s) const noexcept { cairo_surface_destroy(s); }
};
struct context_closer {
  void operator()(cairo_t* c) const noexcept { cairo_destroy(c); }
};

void set_colour(cairo_t* cr, std::uint32_t rgb) {
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0,
                       (rgb & 0xff) / 255.0);
}

// The colour of a cell holding `count` of at most `max` blocks: the logarithm of
// the count places it between the pale and the full shade.
std::uint32_t shade(std::uint32_t pale, std::uint32_t full, std::uint32_t count,
                    std::uint32_t max) {
  const double t = max <= 1 ? 1.0 : std::log1p(count) / std::log1p(max);
  std::uint32_t rgb = 0;
  for (int shift = 16; shift >= 0; shift -= 8) {
    const double a = (pale >> shift) & 0xff, b = (full >> shift) & 0xff;
    rgb |= static_cast<std::uint32_t>(std::lround(a + (b - a) * t)) << shift;
  }
  return rgb;
}

enum class align { left, centre, right };

// Writes one line of text with its baseline at y.
void text(cairo_t* cr, double x, double y, const std::string& s, double size, align a,
          bool bold = false) {
  cairo_select_font_face(cr, font, CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t e;
  cairo_text_extents(cr, s.c_str(), &e);
  const double dx = a == align::left ? 0 : a == align::centre ? e.x_advance / 2 : e.x_advance;
  cairo_move_to(cr, x - dx, y);
  cairo_show_text(cr, s.c_str());
}

// A step of 1, 2 or 5 times a power of ten giving about `ticks` ticks over span.
std::int64_t tick_step(std::int64_t span, int ticks) {
  std::int64_t step = 1;
  for (;;) {
    for (const std::int64_t m : {1, 2, 5}) {
      if (span / (step * m) <= ticks) return step * m;
    }
    step *= 10;
  }
}

// Ticks along one axis of a panel. World coordinate w sits at pixel
// origin + dir * (w - w0) * px_per_unit.
struct axis {
  std::int64_t w0, w1;  // World range shown, w1 exclusive.
  double origin, dir, px_per_unit;
  double at(std::int64_t w) const {
    return origin + dir * static_cast<double>(w - w0) * px_per_unit;
  }
};

void draw_ticks(cairo_t* cr, const axis& ax, bool horizontal, double edge, int ticks) {
  const std::int64_t step = tick_step(ax.w1 - ax.w0, ticks);
  std::int64_t first = ax.w0 / step * step;
  if (first < ax.w0) first += step;
  set_colour(cr, ink);
  cairo_set_line_width(cr, 1);
  for (std::int64_t w = first; w <= ax.w1; w += step) {
    const double p = std::floor(ax.at(w)) + 0.5;
    if (horizontal) {
      cairo_move_to(cr, p, edge);
      cairo_line_to(cr, p, edge + 6);
      cairo_stroke(cr);
      text(cr, p, edge + 21, decimal_text(w), 12, align::centre);
    } else {
      cairo_move_to(cr, edge, p);
      cairo_line_to(cr, edge - 6, p);
      cairo_stroke(cr);
      text(cr, edge - 9, p + 4, decimal_text(w), 12, align::right);
    }
  }
}

// One panel: cells, frame, box outline, ticks and titles. `box_a` and `box_b` are
// the box's blocks along the panel's axes.
void draw_panel(cairo_t* cr, const panel_layout& p, const count_grid& g, const block_span& box_a,
                const block_span& box_b, const std::string& title, const std::string& a_name,
                const std::string& b_name, bool map_empty) {
  const pixel_rect& r = p.plot;
  set_colour(cr, plot_background);
  cairo_rectangle(cr, r.x, r.y, r.w, r.h);
  cairo_fill(cr);

  // The cells are a picture of their own, a pixel each, enlarged onto the plot
  // without smoothing: every cell shows its own colour edge to edge, and the
  // grid, up to hundreds of thousands of cells, costs one paint rather than a
  // fill each.
  if (g.na > 0 && g.nb > 0) {
    const std::unique_ptr<cairo_surface_t, surface_closer> cells(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, g.na, g.nb));
    cairo_surface_flush(cells.get());
    unsigned char* const data = cairo_image_surface_get_data(cells.get());
    if (data != nullptr) {
      const int stride = cairo_image_surface_get_stride(cells.get());
      for (int j = 0; j < g.nb; ++j) {
        // The first row of the picture is the panel's top, the cells' last.
        auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(stride) *
                                                                (g.nb - 1 - j));
        for (int i = 0; i < g.na; ++i) {
          const std::uint32_t kept = g.kept[g.index(i, j)], removed = g.removed[g.index(i, j)];
          row[i] = kept > 0      ? shade(kept_pale, kept_full, kept, g.max_kept)
                   : removed > 0 ? shade(removed_pale, removed_full, removed, g.max_removed)
                                 : plot_background;
        }
      }
      cairo_surface_mark_dirty(cells.get());
      cairo_save(cr);
      cairo_translate(cr, r.x, r.y);
      cairo_scale(cr, p.cell_w, p.cell_h);
      cairo_set_source_surface(cr, cells.get(), 0, 0);
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
      cairo_rectangle(cr, 0, 0, g.na, g.nb);
      cairo_fill(cr);
      cairo_restore(cr);
    }
  }

  // World coordinates: a cell of cell_a blocks is 16 * cell_a units wide.
  const axis ax{std::int64_t{16} * g.a0, std::int64_t{16} * (g.a0 + g.na * g.cell_a),
                static_cast<double>(r.x), 1, static_cast<double>(p.cell_w) / (16.0 * g.cell_a)};
  const axis ay{std::int64_t{16} * g.b0, std::int64_t{16} * (g.b0 + g.nb * g.cell_b),
                static_cast<double>(r.y + r.h), -1,
                static_cast<double>(p.cell_h) / (16.0 * g.cell_b)};

  if (!box_a.empty() && !box_b.empty()) {
    // The outline runs along the box's outermost blocks, cut at the frame.
    cairo_save(cr);
    cairo_rectangle(cr, r.x, r.y, r.w, r.h);
    cairo_clip(cr);
    const double x0 = ax.at(std::int64_t{16} * box_a.lo),
                 x1 = ax.at(std::int64_t{16} * (box_a.hi + 1));
    const double y0 = ay.at(std::int64_t{16} * (box_b.hi + 1)),
                 y1 = ay.at(std::int64_t{16} * box_b.lo);
    set_colour(cr, box_ink);
    cairo_set_line_width(cr, 2);
    cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
    cairo_stroke(cr);
    cairo_restore(cr);
  }

  set_colour(cr, frame);
  cairo_set_line_width(cr, 1);
  cairo_rectangle(cr, r.x - 0.5, r.y - 0.5, r.w + 1, r.h + 1);
  cairo_stroke(cr);
  draw_ticks(cr, ax, true, r.y + r.h, std::max(2, r.w / 110));
  draw_ticks(cr, ay, false, r.x, std::max(2, r.h / 60));

  set_colour(cr, ink);
  text(cr, r.x, r.y - 10, title, 14, align::left, true);
  text(cr, r.x + r.w, r.y - 10, a_name + " \u2192   " + b_name + " \u2191", 12, align::right);
  if (map_empty) {
    text(cr, r.x + r.w / 2.0, r.y + r.h / 2.0, "the map holds no blocks", 16, align::centre);
  }
}

// A ramp of the shades from one block to the fullest cell, with its labels.
void draw_ramp(cairo_t* cr, double x, double y, std::uint32_t pale, std::uint32_t full,
               std::uint32_t max, const std::string& label) {
  constexpr int width = 180, height = 16, steps = 36;
  for (int k = 0; k < steps; ++k) {
    const double t = (k + 0.5) / steps;
    const auto count = static_cast<std::uint32_t>(
        std::lround(std::expm1(t * std::log1p(std::max<std::uint32_t>(max, 1)))));
    set_colour(
        cr, shade(pale, full, std::max<std::uint32_t>(count, 1), std::max<std::uint32_t>(max, 1)));
    cairo_rectangle(cr, x + k * width / steps, y, width / steps + 1, height);
    cairo_fill(cr);
  }
  set_colour(cr, ink);
  text(cr, x, y + height + 15, "1", 11, align::left);
  text(cr, x + width, y + height + 15, std::to_string(std::max<std::uint32_t>(max, 1)), 11,
       align::right);
  text(cr, x + width + 12, y + height - 3, label, 13, align::left);
}

std::string blocks_text(std::uint64_t n) {
  return std::to_string(n) + (n == 1 ? " block" : " blocks");
}

int clamp_side(int v) { return std::min(max_side, std::max(min_side, v)); }

std::string span_text(std::int64_t lo, std::int64_t hi) {
  return decimal_text(lo) + ".." + decimal_text(hi);
}

}  // namespace

picture_layout layout_picture(const preview_summary& s) {
  picture_layout l;
  const count_grid& top = s.top;
  const count_grid& side = s.side;
  const int cell =
      std::max(1, std::min(plot_max_w / std::max(1, top.na), top_max_h / std::max(1, top.nb)));
  l.top.cell_w = l.top.cell_h = cell;
  l.side.cell_w = cell;
  // The side view keeps the top view's scale where that leaves it readable.
  const double same_scale = static_cast<double>(cell) * side.cell_b / side.cell_a;
  const int nb = std::max(1, side.nb);
  int cell_h = static_cast<int>(std::lround(same_scale));
  cell_h = std::max(cell_h, (side_min_h + nb - 1) / nb);
  cell_h = std::max(1, std::min(cell_h, side_max_h / nb));
  l.side.cell_h = cell_h;

  l.top.plot = {margin_left, title_height, top.na * cell, top.nb * cell};
  l.side.plot = {margin_left, l.top.plot.y + l.top.plot.h + panel_gap, side.na * cell,
                 side.nb * cell_h};
  l.width = clamp_side(std::max(min_width, margin_left + l.top.plot.w + margin_right));
  l.height = clamp_side(l.side.plot.y + l.side.plot.h + legend_height);
  return l;
}

pixel_rect cell_rect(const panel_layout& p, const count_grid& g, int i, int j) {
  return {p.plot.x + i * p.cell_w, p.plot.y + (g.nb - 1 - j) * p.cell_h, p.cell_w, p.cell_h};
}

std::string draw_picture(const preview_summary& s, const std::string& title_path,
                         const std::string& png_path) {
  const picture_layout l = layout_picture(s);
  const std::unique_ptr<cairo_surface_t, surface_closer> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, l.width, l.height));
  const std::unique_ptr<cairo_t, context_closer> context(cairo_create(surface.get()));
  cairo_t* cr = context.get();

  set_colour(cr, background);
  cairo_paint(cr);

  // The path is quoted as in diagnostics, which also makes it valid UTF-8.
  set_colour(cr, ink);
  text(cr, margin_left, 32, "mapprune-preview " + quote_text(title_path), 18, align::left, true);
  text(cr, margin_left, 56,
       "would remove " + std::to_string(s.removed) + " of " + std::to_string(s.total) +
           " blocks, keeping " + std::to_string(s.kept),
       14, align::left);
  const limit_box& b = s.limits;
  text(cr, margin_left, 76,
       "box (world units): x " + span_text(b.min_x, b.max_x) + ", y " +
           span_text(b.min_y, b.max_y) + ", z " + span_text(b.min_z, b.max_z),
       13, align::left);

  draw_panel(cr, l.top, s.top, s.box_x, s.box_z, "Top view", "x east", "z north", s.map_empty);
  draw_panel(cr, l.side, s.side, s.box_x, s.box_y, "Side view", "x east", "y up", s.map_empty);

  const double legend_y = l.side.plot.y + l.side.plot.h + 44;
  draw_ramp(cr, margin_left, legend_y, kept_pale, kept_full,
            std::max(s.top.max_kept, s.side.max_kept), "kept: " + blocks_text(s.kept));
  draw_ramp(cr, margin_left + 440, legend_y, removed_pale, removed_full,
            std::max(s.top.max_removed, s.side.max_removed), "removed: " + blocks_text(s.removed));
  set_colour(cr, ink);
  std::string note = "blocks per cell, logarithmic; a cell is " + std::to_string(s.top.cell_a) +
                     "\u00d7" + std::to_string(s.top.cell_a) +
                     " map-block columns; a cell with any kept block is blue";
  text(cr, margin_left, legend_y + 56, note, 12, align::left);
  std::string warning;
  if (s.box_x.empty() || s.box_y.empty() || s.box_z.empty()) {
    warning = "The box holds no block position at all: a run would remove every block.";
  } else if (!s.box_beyond_axes.empty()) {
    warning = "The box reaches beyond the view on " + s.box_beyond_axes +
              "; its outline is cut at the frame.";
  }
  if (!warning.empty()) text(cr, margin_left, legend_y + 74, warning, 12, align::left, true);

  cairo_surface_flush(surface.get());
  if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
    return std::string("cannot draw the picture: ") + cairo_status_to_string(cairo_status(cr));
  }
  return write_png({cairo_image_surface_get_data(surface.get()), l.width, l.height,
                    cairo_image_surface_get_stride(surface.get())},
                   png_path);
}

// fontconfig, which cairo finds fonts with, keeps a few hundred bytes it never
// frees; the leak checker of a sanitizer build is told so, and still watches all
// of the tool's own memory.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
