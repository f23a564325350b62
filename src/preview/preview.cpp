/*
 * Carries a dry run from request to printed text. run_preview reduces a single box to a general
 * dry_run_request, and run_dry_run does the work for any such request. The survey's tally and page
 * facts become one summary, which both the picture and the printer read, so the two describe the
 * same reading of the map.
 */
#include "preview/preview.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/fatal.h"
#include "base/quote.h"
#include "map/disk_space.h"
#include "map/map_db.h"
#include "preview/map_survey.h"
#include "preview/preview_draw.h"
#include "preview/preview_report.h"
#include "preview/preview_summary.h"

namespace {

// Compares device and inode, which stat() takes after following symbolic links, so links to one
// file match. False when either file is missing; a picture not yet created can then match by name
// alone.
bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// True when writing `picture` would overwrite the map or one of the files SQLite
// keeps beside it, under any of their names.
bool names_the_map(const std::string& picture, const std::string& name) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    // The name test also catches a file that does not exist yet, such as a "-wal" SQLite has not
    // made.
    if (picture == name + suffix || same_file(picture, name + suffix)) return true;
  }
  return false;
}

}  // namespace

bool would_overwrite_map(const std::string& file, const std::string& path) {
  return names_the_map(file, open_name(path));
}

void run_dry_run(const dry_run_request& request, const dry_run_printer& print) {
  const std::string& path = request.path;
  // A slip of the fingers in "-o" must not overwrite the very map the preview
  // exists to protect.
  if (!request.picture.empty() && would_overwrite_map(request.picture, path)) {
    fatal("the picture " + quote_text(request.picture) + " would overwrite the map");
  }
  const map_survey survey = survey_map(path, request.removed, request.observer, request.check);
  const preview_summary summary =
      summarize(survey.tally, survey.facts, preview_max_cells, request.boxes, request.view);

  scratch_space room;
  room.beside_map = free_space_of(directory_of(path));
  room.temp_dir = temp_dir();
  room.temp = free_space_of(room.temp_dir);

  // Drawn before anything is printed, so a failed picture leaves standard output empty.
  if (!request.picture.empty()) {
    const std::string error =
        draw_picture(summary, {request.program, path, request.caption}, request.picture);
    if (!error.empty()) fatal(error);
  }
  const std::string out = print(summary, room);
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, out.data(), out.size());
}

void run_preview(const preview_request& request) {
  const limit_box& limits = request.map.limits;
  dry_run_request dry;
  dry.path = request.map.sqlite_file;
  // The block range is worked out once, at capture, since the test runs for every row.
  dry.removed = [kept = block_range_of(limits)](const block_coords& b) {
    return block_removed(b, kept);
  };
  // With an empty label draw_panel gives the box a thick outline and no name.
  dry.boxes = {{"", limits}};
  dry.view = view_rule::map_near_the_boxes;
  dry.picture = request.picture;
  dry.program = "mapprune-preview";
  dry.caption = box_caption(limits);
  run_dry_run(dry, [&](const preview_summary& s, const scratch_space& room) {
    return request.json ? preview_json(dry.path, s, limits, room)
                        : preview_text(dry.path, s, limits, room);
  });
}
