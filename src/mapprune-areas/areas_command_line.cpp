#include "mapprune-areas/areas_command_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/fatal.h"
#include "base/option_scan.h"
#include "base/quote.h"

namespace {

constexpr char standard_input_name[] = "-";

// A descriptor this file opened, closed on every way out.
class owned_descriptor {
 public:
  explicit owned_descriptor(int fd) : fd_(fd) {}
  owned_descriptor(const owned_descriptor&) = delete;
  owned_descriptor& operator=(const owned_descriptor&) = delete;
  ~owned_descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

// How diagnostics name an areas file: its path quoted, since it is the user's text,
// or the words "standard input" for "-".
std::string file_label(const std::string& name) {
  return name == standard_input_name ? "standard input" : quote_text(name);
}

// Reads all of `fd` into `text`. Returns the failure's cause, or "".
std::string read_all(int fd, std::string& text) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::strerror(errno);
    if (n == 0) return {};
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Reads the named file, or `standard_input` for "-", into `text`. Returns
// `cannot read LABEL: CAUSE`, or "".
std::string read_text_file(const std::string& name, int standard_input, std::string& text) {
  std::string cause;
  if (name == standard_input_name) {
    cause = read_all(standard_input, text);
  } else {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      cause = std::strerror(errno);
    } else {
      const owned_descriptor closer(fd);
      cause = read_all(fd, text);
    }
  }
  return cause.empty() ? "" : "cannot read " + file_label(name) + ": " + cause;
}

// Whether a command line needs no area: the natural lists alone decide what a
// keep-mode run keeps, and a census may look at a map before any area is known.
// Removing needs somewhere to remove from.
bool areas_optional(const areas_options& o) {
  return (!o.natural_files.empty() && !o.remove) || (o.census && o.natural_files.empty());
}

}  // namespace

areas_options split_areas_options(int argc, const char* const* argv) {
  areas_options o;
  bool standard_input_taken = false;
  // A second read of standard input would find it already drained, so what was
  // meant for it would silently be missing.
  const auto take_file = [&](std::string_view value, std::vector<std::string>& names) {
    if (value == standard_input_name) {
      if (standard_input_taken) return "standard input can be read by one -f or --natural only";
      standard_input_taken = true;
    }
    names.emplace_back(value);
    return "";
  };
  int i = scan_options(
      argc, argv, {"-o", "--html", "-f", "--natural"},
      [&](std::string_view name, std::string_view value) -> std::string {
        if (name == "--dry-run") {
          o.dry_run = true;
        } else if (name == "--remove") {
          o.remove = true;
        } else if (name == "--json") {
          o.json = true;
        } else if (name == "--allow-other-clients") {
          o.allow_other_clients = true;
        } else if (name == "--help") {
          o.help = true;
        } else if (name == "-o") {
          o.picture = value;
        } else if (name == "--html") {
          o.page = value;
        } else if (name == "--census") {
          o.census = true;
        } else if (name == "-f") {
          return take_file(value, o.files);
        } else if (name == "--natural") {
          return take_file(value, o.natural_files);
        } else {
          return unknown_option(name);
        }
        return "";
      },
      o.error);
  if (i < 0) return o;
  if (o.help) return o;
  if (!o.picture.empty() && !o.dry_run) {
    o.error = "option -o goes only with --dry-run";
    return o;
  }
  if (!o.page.empty() && !o.dry_run) {
    o.error = "option --html goes only with --dry-run";
    return o;
  }
  if (o.census && !o.dry_run) {
    o.error = "option --census goes only with --dry-run";
    return o;
  }
  if (i >= argc) {
    o.error = "no map given";
    return o;
  }
  o.map = argv[i++];
  for (; i < argc; ++i) o.areas.emplace_back(argv[i]);
  if (o.areas.empty() && o.files.empty() && !areas_optional(o)) o.error = "no area given";
  return o;
}

std::string areas_usage() {
  return "usage: mapprune-areas [--dry-run] [--remove] [--json] [--allow-other-clients] "
         "[-o PICTURE.png] [--html PAGE.html] [-f AREAS_FILE]... [--natural FILE]... [--census] "
         "[--] MAP [AREA]...\n";
}

std::string gather_areas(const areas_options& options, int standard_input,
                         std::vector<area>& areas) {
  for (const std::string& name : options.files) {
    std::string text;
    std::string error = read_text_file(name, standard_input, text);
    if (error.empty()) error = parse_area_lines(text, file_label(name), areas);
    if (!error.empty()) return error;
  }
  for (const std::string& text : options.areas) {
    // An argument is placed by the number that would name it, counted after the
    // files' areas, so the message and the report speak of the same "area N".
    const std::size_t number = areas.size() + 1;
    area_parse p = parse_area(text, number, unnamed_area_name(number));
    if (!p.error.empty()) return p.error;
    areas.push_back(std::move(p.value));
  }
  return {};
}

std::string gather_natural_names(const areas_options& options, int standard_input,
                                 natural_names& natural) {
  for (const std::string& name : options.natural_files) {
    std::string text;
    std::string error = read_text_file(name, standard_input, text);
    if (error.empty()) error = natural.add_lines(text, file_label(name));
    if (!error.empty()) return error;
  }
  return {};
}

areas_request read_areas_request(int argc, const char* const* argv) {
  const areas_options o = split_areas_options(argc, argv);
  if (!o.error.empty()) fatal(o.error + "; " + areas_usage());
  if (o.help) exit_with_usage(areas_usage());
  areas_request r;
  r.dry_run = o.dry_run;
  r.remove = o.remove;
  r.json = o.json;
  r.allow_other_clients = o.allow_other_clients;
  r.census = o.census;
  r.picture = o.picture;
  r.page = o.page;
  r.map = o.map;
  r.content_rule = !o.natural_files.empty();
  r.natural_files = o.natural_files;
  std::string error = gather_areas(o, STDIN_FILENO, r.areas);
  if (error.empty()) error = gather_natural_names(o, STDIN_FILENO, r.natural);
  if (!error.empty()) fatal(error);
  if (r.areas.empty() && !areas_optional(o)) {
    fatal("no area given: the areas files hold none; " + areas_usage());
  }
  return r;
}
