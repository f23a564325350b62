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
// The areas' names: small type, with room around it for the pale backing.
constexpr double label_size = 11;
constexpr int label_pad = 2;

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

// The label font's height above and below the baseline.
struct label_font {
  double ascent = 0, descent = 0;
};

label_font label_font_of(cairo_t* cr) {
  cairo_select_font_face(cr, font, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, label_size);
  cairo_font_extents_t e;
  cairo_font_extents(cr, &e);
  return {e.ascent, e.descent};
}

// floor(n / d) and its ceiling, for d > 0 and n of either sign.
std::int64_t floor_div(std::int64_t n, std::int64_t d) {
  return n / d - (n % d != 0 && n < 0 ? 1 : 0);
}
std::int64_t ceil_div(std::int64_t n, std::int64_t d) { return -floor_div(-n, d); }

bool overlap(const pixel_rect& a, const pixel_rect& b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// The spots taken by labels within one plot, sorted into square buckets so that
// a new label is checked only against those near it: with thousands of areas,
// checking each against every label placed would take seconds.
class label_spots {
 public:
  explicit label_spots(const pixel_rect& area)
      : area_(area),
        cols_(area.w / bucket + 1),
        buckets_(static_cast<std::size_t>(cols_) * static_cast<std::size_t>(area.h / bucket + 1)) {}

  // True when `r` lies inside the plot and overlaps no label taken.
  bool free(const pixel_rect& r) const {
    if (r.x < area_.x || r.y < area_.y || r.x + r.w > area_.x + area_.w ||
        r.y + r.h > area_.y + area_.h) {
      return false;
    }
    for (const std::size_t b : buckets_of(r)) {
      for (const pixel_rect& t : buckets_[b]) {
        if (overlap(r, t)) return false;
      }
    }
    return true;
  }
  // REQUIRES: free(r).
  void take(const pixel_rect& r) {
    for (const std::size_t b : buckets_of(r)) buckets_[b].push_back(r);
  }

 private:
  static constexpr int bucket = 64;

  // The buckets that a rectangle inside the plot reaches into.
  std::vector<std::size_t> buckets_of(const pixel_rect& r) const {
    std::vector<std::size_t> out;
    for (int row = (r.y - area_.y) / bucket; row <= (r.y + r.h - 1 - area_.y) / bucket; ++row) {
      for (int col = (r.x - area_.x) / bucket; col <= (r.x + r.w - 1 - area_.x) / bucket; ++col) {
        out.push_back(static_cast<std::size_t>(row) * static_cast<std::size_t>(cols_) +
                      static_cast<std::size_t>(col));
      }
    }
    return out;
  }

  pixel_rect area_;
  int cols_;
  std::vector<std::vector<pixel_rect>> buckets_;
};

// Places the names of a panel's labelled outlines, the largest outline first:
// at the first free spot of a few around its outline (inside its top left
// corner where the name fits in, else above, below or beside it), or nowhere.
void place_labels(cairo_t* cr, const preview_summary& s, const panel_layout& p, const count_grid& g,
                  block_span box_outline::*b_of, bool side, picture_layout& l) {
  struct shown {
    std::size_t index;
    pixel_rect outline;
  };
  std::vector<shown> boxes;
  for (std::size_t i = 0; i < s.outlines.size(); ++i) {
    const box_outline& o = s.outlines[i];
    if (o.label.empty() || o.x.empty() || (o.*b_of).empty()) continue;
    boxes.push_back({i, outline_rect(p, g, o.x, o.*b_of)});
  }
  const auto size = [](const pixel_rect& r) { return std::int64_t{r.w} * r.h; };
  std::stable_sort(boxes.begin(), boxes.end(), [&](const shown& a, const shown& b) {
    return size(a.outline) > size(b.outline);
  });
  const label_font f = label_font_of(cr);
  const int h = static_cast<int>(std::ceil(f.ascent + f.descent)) + 2 * label_pad;
  label_spots spots(p.plot);
  for (const shown& b : boxes) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.outlines[b.index].label.c_str(), &e);
    const int w = static_cast<int>(std::ceil(e.x_advance)) + 2 * label_pad;
    const pixel_rect& o = b.outline;
    const bool fits_inside = w + 4 <= o.w && h + 4 <= o.h;
    const pixel_rect spots_near[] = {
        fits_inside ? pixel_rect{o.x + 2, o.y + 2, w, h} : pixel_rect{o.x, o.y - h, w, h},
        {o.x, o.y - h, w, h},
        {o.x, o.y + o.h, w, h},
        {o.x + o.w - w, o.y - h, w, h},
        {o.x + o.w - w, o.y + o.h, w, h},
        {o.x + o.w + 1, o.y, w, h},
        {o.x - w - 1, o.y, w, h},
    };
    bool placed = false;
    for (const pixel_rect& r : spots_near) {
      if (!spots.free(r)) continue;
      spots.take(r);
      l.labels.push_back({b.index, side, r});
      placed = true;
      break;
    }
    if (!placed) ++l.labels_left_out;
  }
}

// One panel: cells, box outlines, labels, frame, ticks and titles. `b_of` picks
// the outlines' spans along the panel's vertical axis; `labels` are the panel's.
void draw_panel(cairo_t* cr, const panel_layout& p, const count_grid& g,
                const std::vector<box_outline>& outlines, block_span box_outline::*b_of,
                const std::vector<const placed_label*>& labels, const std::string& title,
                const std::string& a_name, const std::string& b_name, bool map_empty) {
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

  bool thin = false;
  for (const box_outline& o : outlines) {
    const block_span& box_a = o.x;
    const block_span& box_b = o.*b_of;
    if (box_a.empty() || box_b.empty()) continue;
    if (!o.label.empty()) {
      // An area's outline is one whole pixel wide on the pixels of its outermost
      // blocks; all of them go into one path, stroked once below.
      const pixel_rect e = outline_rect(p, g, box_a, box_b);
      if (!thin) {
        cairo_save(cr);
        cairo_rectangle(cr, r.x, r.y, r.w, r.h);
        cairo_clip(cr);
        cairo_new_path(cr);
        thin = true;
      }
      cairo_rectangle(cr, e.x + 0.5, e.y + 0.5, e.w - 1, e.h - 1);
      continue;
    }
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
  if (thin) {
    set_colour(cr, area_ink);
    cairo_set_line_width(cr, 1);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    cairo_stroke(cr);
    cairo_restore(cr);
  }
  const label_font f = label_font_of(cr);
  for (const placed_label* label : labels) {
    // A pale backing keeps the name readable on the darkest cells and over
    // other outlines.
    const pixel_rect& e = label->rect;
    cairo_set_source_rgba(cr, 1, 1, 1, 0.8);
    cairo_rectangle(cr, e.x, e.y, e.w, e.h);
    cairo_fill(cr);
    set_colour(cr, area_ink);
    text(cr, e.x + label_pad, e.y + label_pad + f.ascent, outlines[label->outline].label,
         label_size, align::left);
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

  const bool any_label = std::any_of(s.outlines.begin(), s.outlines.end(),
                                     [](const box_outline& o) { return !o.label.empty(); });
  if (any_label) {
    // The text is measured on a scratch surface with the font it is drawn in.
    const std::unique_ptr<cairo_surface_t, surface_closer> scratch(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1));
    const std::unique_ptr<cairo_t, context_closer> context(cairo_create(scratch.get()));
    place_labels(context.get(), s, l.top, s.top, &box_outline::z, false, l);
    place_labels(context.get(), s, l.side, s.side, &box_outline::y, true, l);
  }
  return l;
}

pixel_rect cell_rect(const panel_layout& p, const count_grid& g, int i, int j) {
  return {p.plot.x + i * p.cell_w, p.plot.y + (g.nb - 1 - j) * p.cell_h, p.cell_w, p.cell_h};
}

pixel_rect outline_rect(const panel_layout& p, const count_grid& g, const block_span& a,
                        const block_span& b) {
  // Block k along an axis starts (k - first block) * cell pixels / cell blocks
  // from the plot's edge, the vertical axis counting up from the bottom; an edge
  // inside a pixel takes in the whole pixel.
  const pixel_rect& r = p.plot;
  const std::int64_t left = r.x + floor_div(std::int64_t{a.lo - g.a0} * p.cell_w, g.cell_a);
  const std::int64_t right = r.x + ceil_div(std::int64_t{a.hi + 1 - g.a0} * p.cell_w, g.cell_a);
  const std::int64_t bottom = r.y + r.h - floor_div(std::int64_t{b.lo - g.b0} * p.cell_h, g.cell_b);
  const std::int64_t top = r.y + r.h - ceil_div(std::int64_t{b.hi + 1 - g.b0} * p.cell_h, g.cell_b);
  return {static_cast<int>(left), static_cast<int>(top), static_cast<int>(right - left),
          static_cast<int>(bottom - top)};
}

std::string box_caption(const limit_box& b) {
  return "box (world units): x " + span_text(b.min_x, b.max_x) + ", y " +
         span_text(b.min_y, b.max_y) + ", z " + span_text(b.min_z, b.max_z);
}

std::string draw_picture(const preview_summary& s, const picture_heading& heading,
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
  text(cr, margin_left, 32, heading.program + " " + quote_text(heading.map_path), 18, align::left,
       true);
  text(cr, margin_left, 56,
       "would remove " + std::to_string(s.removed) + " of " + std::to_string(s.total) +
           " blocks, keeping " + std::to_string(s.kept),
       14, align::left);
  text(cr, margin_left, 76, heading.caption, 13, align::left);

  std::vector<const placed_label*> top_labels, side_labels;
  for (const placed_label& label : l.labels) {
    (label.side ? side_labels : top_labels).push_back(&label);
  }
  draw_panel(cr, l.top, s.top, s.outlines, &box_outline::z, top_labels, "Top view", "x east",
             "z north", s.map_empty);
  draw_panel(cr, l.side, s.side, s.outlines, &box_outline::y, side_labels, "Side view", "x east",
             "y up", s.map_empty);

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
  const bool box_misses =
      std::any_of(s.outlines.begin(), s.outlines.end(),
                  [](const box_outline& o) { return o.label.empty() && o.empty(); });
  if (box_misses) {
    warning = "The box holds no block position at all: a run would remove every block.";
  } else if (!s.box_beyond_axes.empty()) {
    warning = "The box reaches beyond the view on " + s.box_beyond_axes +
              "; its outline is cut at the frame.";
  } else if (l.labels_left_out > 0) {
    warning = "Labels that would overlap another or leave the view are left out: " +
              std::to_string(l.labels_left_out) + " of " +
              std::to_string(l.labels_left_out + l.labels.size()) + ".";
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
