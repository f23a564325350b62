#include "mapprune-areas/areas_run.h"

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/area_index.h"
#include "preview/areas_report.h"
#include "preview/preview.h"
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

// The dry run counts, in the survey's one reading, the blocks that touch each
// area and their data, so that an area touching nothing (a typo in its
// coordinates, usually) shows before anything is cut.
void dry_run(const areas_request& request, const area_index& index, area_mode mode,
             const removal_test& removed) {
  std::vector<area_figures> figures = figures_of(request.areas);
  std::vector<std::uint32_t> touched;
  dry_run_request d;
  d.path = request.map;
  d.removed = removed;
  d.observer.start = [&figures] {
    for (area_figures& f : figures) f.blocks = 0, f.data_bytes = 0;
  };
  d.observer.row = [&](std::int64_t pos, std::int64_t data_bytes) {
    index.touched_areas(pos, touched);
    for (const std::uint32_t i : touched) {
      ++figures[i].blocks;
      figures[i].data_bytes += data_bytes;
    }
  };
  for (const area& a : request.areas) d.boxes.push_back({a.name, a.box});
  d.view = view_rule::everything;
  d.picture = request.picture;
  d.program = "mapprune-areas";
  d.caption = areas_rule_text(mode, request.areas.size());
  run_dry_run(d, [&](const preview_summary& s, const scratch_space& room) {
    return request.json ? areas_dry_run_json(request.map, mode, figures, s, room)
                        : areas_dry_run_text(request.map, mode, figures, s, room);
  });
}

}  // namespace

void run_areas(const areas_request& request) {
  const area_mode mode = request.remove ? area_mode::remove : area_mode::keep;
  const area_index index(request.areas);
  const removal_test removed = [&index, mode](std::int64_t pos) {
    return index.removed(pos, mode);
  };
  if (request.dry_run) {
    dry_run(request, index, mode, removed);
    return;
  }
  const prune_outcome outcome = prune_blocks(request.map, removed);
  const area_run_figures run{outcome.removed, outcome.total, outcome.file_bytes_before,
                             outcome.file_bytes_after};
  print(request.json ? areas_run_json(request.map, mode, figures_of(request.areas), run)
                     : areas_run_line(request.map, mode, request.areas.size(), run));
}
