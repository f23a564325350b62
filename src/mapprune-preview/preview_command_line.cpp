/*
 * Separates the preview's own options from the arguments it shares with mapprune, then lets
 * read_limits judge those.
 */
#include "mapprune-preview/preview_command_line.h"

#include <string_view>

#include "base/fatal.h"
#include "base/option_scan.h"

preview_options split_preview_options(int argc, const char* const* argv) {
  preview_options o;
  // Slot 0 is filled even when argc is 0, so the map's file stays argument 1.
  o.rest.push_back(argc > 0 ? argv[0] : "mapprune-preview");
  const int first = scan_options(
      argc, argv, {"-o"},
      [&o](std::string_view name, std::string_view value) -> std::string {
        if (name == "--json") {
          o.json = true;
        } else if (name == "--help") {
          o.help = true;
        } else if (name == "-o") {
          o.picture = value;
        } else {
          return unknown_option(name);
        }
        return "";
      },
      o.error);
  if (first < 0) return o;
  // For "mapprune-preview --json map.sqlite 100", first is 2 and rest becomes the program name,
  // map.sqlite, 100.
  for (int i = first; i < argc; ++i) o.rest.push_back(argv[i]);
  return o;
}

std::string preview_usage() {
  return "usage: mapprune-preview [--json] [-o PICTURE.png] [--] sqlite_file max_x [max_y [max_z "
         "[min_x min_y min_z]]]\n";
}

preview_request read_preview_request(int argc, const char* const* argv) {
  const preview_options o = split_preview_options(argc, argv);
  // Misuse is reported ahead of --help, and both come before read_limits, since a call for help
  // need not name a map.
  if (!o.error.empty()) fatal(o.error + "; " + preview_usage());
  if (o.help) exit_with_usage(preview_usage());
  preview_request r;
  r.json = o.json;
  r.picture = o.picture;
  r.map = read_limits(static_cast<int>(o.rest.size()), o.rest.data());
  return r;
}
