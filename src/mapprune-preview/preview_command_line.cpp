#include "mapprune-preview/preview_command_line.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "base/fatal.h"
#include "base/quote.h"

preview_options split_preview_options(int argc, const char* const* argv) {
  preview_options o;
  o.rest.push_back(argc > 0 ? argv[0] : "mapprune-preview");
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    // A lone "-" is a path, as is anything else that does not start with "-".
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--json") {
      o.json = true;
    } else if (a == "--help") {
      o.help = true;
    } else if (a == "-o") {
      if (i + 1 >= argc) {
        o.error = "option -o needs a file name";
        return o;
      }
      o.picture = argv[++i];
      if (o.picture.empty()) {
        o.error = "option -o needs a file name";
        return o;
      }
    } else {
      o.error = "unknown option " + quote_text(a);
      return o;
    }
  }
  for (; i < argc; ++i) o.rest.push_back(argv[i]);
  return o;
}

std::string preview_usage() {
  return "usage: mapprune-preview [--json] [-o PICTURE.png] [--] sqlite_file max_x [max_y [max_z "
         "[min_x min_y min_z]]]\n";
}

preview_request read_preview_request(int argc, const char* const* argv) {
  const preview_options o = split_preview_options(argc, argv);
  if (!o.error.empty()) fatal(o.error + "; " + preview_usage());
  if (o.help) {
    const std::string usage = preview_usage();
    [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, usage.data(), usage.size());
    std::exit(0);
  }
  preview_request r;
  r.json = o.json;
  r.picture = o.picture;
  r.map = read_limits(static_cast<int>(o.rest.size()), o.rest.data());
  return r;
}
