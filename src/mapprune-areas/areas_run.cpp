#include "mapprune-areas/areas_run.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/area_index.h"
#include "base/fatal.h"
#include "base/quote.h"
#include "mapprune-areas/areas_page.h"
#include "mapprune-areas/content_rule_run.h"
#include "pg/pg_prune.h"
#include "pg/pg_survey.h"
#include "pg/pg_target.h"
#include "preview/areas_report.h"
#include "preview/preview.h"
#include "preview/preview_draw.h"
#include "prune/prune.h"

namespace {

std::vector<area_figures> figures_of(const std::vector<area>& areas) {
  std::vector<area_figures> figures;
  figures.reserve(areas.size());
  for (const area& a : areas) figures.push_back({a.name, a.box, 0, 0});
  return figures;
}

void print(const std::string& text) {
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
}

// A time-stamped line on standard error that ends nothing: what a finished run
// could not do.
void note(const std::string& message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string line = diagnostic_line(local, message);
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

std::vector<shown_box> shown_boxes(const std::vector<area>& areas) {
  std::vector<shown_box> boxes;
  boxes.reserve(areas.size());
  for (const area& a : areas) boxes.push_back({a.name, a.box});
  return boxes;
}

// Counts, for each area, the blocks that touch it and their data, one row at a
// time, so that an area touching nothing (a typo in its coordinates, usually)
// shows before anything is cut.
class area_counter {
 public:
  area_counter(const std::vector<area>& areas, const area_index& index)
      : figures_(figures_of(areas)), index_(index) {}

  void restart() {
    for (area_figures& f : figures_) f.blocks = 0, f.data_bytes = 0;
  }
  void add(const block_coords& block, std::int64_t data_bytes) {
    index_.touched_areas(block, touched_);
    for (const std::uint32_t i : touched_) {
      ++figures_[i].blocks;
      figures_[i].data_bytes += std::max<std::int64_t>(data_bytes, 0);
    }
  }
  const std::vector<area_figures>& figures() const { return figures_; }

 private:
  std::vector<area_figures> figures_;
  const area_index& index_;
  std::vector<std::uint32_t> touched_;
};

// The dry run of a map file: the preview's survey and estimates, with the areas'
// figures counted in the same reading, and what the page carries gathered there
// too.
void dry_run(const areas_request& request, const area_index& index, area_mode mode,
             const removal_test& removed, const content_rule_run& content) {
  // As for the picture: a slip of the fingers must not put a page where the map is.
  if (!request.page.empty() && would_overwrite_map(request.page, request.map)) {
    fatal("the page " + quote_text(request.page) + " would overwrite the map");
  }
  area_counter counter(request.areas, index);
  std::optional<areas_page> page;
  if (!request.page.empty()) page.emplace(request, content);
  const std::vector<area_figures>& figures = counter.figures();
  dry_run_request d;
  d.path = request.map;
  d.removed = removed;
  d.observer.start = [&counter, &page] {
    counter.restart();
    if (page) page->start();
  };
  d.observer.row = [&counter, &page](const block_coords& block, std::int64_t data_bytes) {
    counter.add(block, data_bytes);
    if (page) page->row(block, data_bytes);
  };
  d.boxes = shown_boxes(request.areas);
  d.view = view_rule::everything;
  d.picture = request.picture;
  d.check = content.check();
  d.program = "mapprune-areas";
  d.caption = areas_rule_text(mode, request.areas.size(), request.content_rule);
  run_dry_run(d, [&](const preview_summary& s, const scratch_space& room) {
    const content_figures c = content.figures();
    std::string json;
    if (request.json || page) json = areas_dry_run_json(request.map, mode, figures, s, room, &c);
    if (page) page->write(request.map, json);
    return request.json ? json : areas_dry_run_text(request.map, mode, figures, s, room, &c);
  });
}

// The areas as a server may test them itself, when the removal test is theirs.
pg_areas server_areas(const areas_request& request, area_mode mode) {
  pg_areas areas;
  for (const area& a : request.areas) areas.boxes.push_back(a.box);
  areas.remove = mode == area_mode::remove;
  return areas;
}

// The dry run of a map on a PostgreSQL server: the server's reading of every
// row, counted and drawn here as a file's rows are, and the table's sizes.
void server_dry_run(const areas_request& request, const area_index& index, area_mode mode,
                    const removal_test& removed, const content_rule_run& content) {
  const std::string shown = shown_map_text(request.map);
  area_counter counter(request.areas, index);
  std::optional<areas_page> page;
  if (!request.page.empty()) page.emplace(request, content);
  block_tally tally(removed, page_facts{}.usable_size, table_layout::rowid, coordinate_reach::wide);
  const pg_areas areas = server_areas(request, mode);
  const pg_survey_result r = pg_survey_map(
      request.map, removed,
      [&](const block_coords& block, std::int64_t data_bytes, bool gone) {
        tally.add_decided(block, data_bytes, gone);
        counter.add(block, data_bytes);
        if (page) page->row(block, data_bytes);
      },
      content.check(), &areas);
  const preview_summary s = summarize(tally, page_facts{}, preview_max_cells,
                                      shown_boxes(request.areas), view_rule::everything);
  if (!request.picture.empty()) {
    const std::string error = draw_picture(
        s,
        {"mapprune-areas", shown, areas_rule_text(mode, request.areas.size(), request.content_rule)},
        request.picture);
    if (!error.empty()) fatal(error);
  }
  const server_figures server{
      r.table_bytes,     r.table_bytes_after,
      r.vacuum_bytes,    r.vacuum_wal_bytes,
      r.compact_refusal, r.other_clients.empty() ? "" : sessions_text(r.other_clients)};
  const content_figures c = content.figures();
  std::string json;
  if (request.json || page) {
    json = areas_server_dry_run_json(shown, mode, counter.figures(), s, server, &c);
  }
  if (page) page->write(shown, json);
  print(request.json ? json
                     : areas_server_dry_run_text(shown, mode, counter.figures(), s, server, &c));
}

// The cut of a map on a PostgreSQL server, by its own engine over the same
// decision; a few areas the server may test itself as the same block ranges.
void server_run(const areas_request& request, area_mode mode, const removal_test& removed,
                const content_rule_run& content) {
  const pg_areas areas = server_areas(request, mode);
  const pg_prune_outcome outcome =
      pg_prune_map(request.map, removed, request.allow_other_clients, &areas, content.check());
  const std::string shown = shown_map_text(request.map);
  const area_run_figures run{outcome.removed, outcome.total, outcome.table_bytes_before,
                             outcome.table_bytes_after};
  const content_figures c = content.figures();
  print(request.json ? areas_run_json(shown, mode, figures_of(request.areas), run, &c)
                     : areas_run_line(shown, mode, request.areas.size(), run, &c));
  if (outcome.space_held_back) {
    note(
        "older transactions on the server still saw some removed rows, so VACUUM (FULL) kept "
        "them; run VACUUM (FULL) blocks once they have ended to give that space back");
  }
}

}  // namespace

void run_areas(const areas_request& request) {
  const area_mode mode = request.remove ? area_mode::remove : area_mode::keep;
  const area_index index(request.areas);
  // A census with neither areas nor natural lists only looks: it removes nothing.
  const bool looks_only = request.areas.empty() && !request.content_rule;
  const removal_test removed = [&index, mode, looks_only](const block_coords& block) {
    return !looks_only && index.removed(block, mode);
  };
  const content_rule_run content(request);
  if (names_server(request.map)) {
    if (request.dry_run) {
      server_dry_run(request, index, mode, removed, content);
    } else {
      server_run(request, mode, removed, content);
    }
    return;
  }
  if (request.dry_run) {
    dry_run(request, index, mode, removed, content);
    return;
  }
  const prune_outcome outcome = prune_blocks(request.map, removed, content.check());
  const area_run_figures run{outcome.removed, outcome.total, outcome.file_bytes_before,
                             outcome.file_bytes_after};
  const content_figures c = content.figures();
  print(request.json ? areas_run_json(request.map, mode, figures_of(request.areas), run, &c)
                     : areas_run_line(request.map, mode, request.areas.size(), run, &c));
}
