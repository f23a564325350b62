/*
 * Turns a preview summary and the free space around the map into a dry run's output, as lines of
 * text or as one JSON object. The text is put together from a first line with the counts and the
 * rule, then the count lines, the size lines and the warnings. The JSON carries the same figures
 * as plain numbers, without the warnings. A negative free space means unknown in both forms, and
 * no state is kept between calls.
 */
#include "preview/preview_report.h"

#include <cstdio>

#include "base/number_text.h"
#include "preview/preview_json.h"

namespace {

std::string free_text(const free_space& f) {
  return f.bytes < 0 ? "unknown" : human_bytes(f.bytes);
}

// The zero check keeps an empty map from dividing 0 by 0. One decimal is kept, so 1 of 3 gives
// "33.3%", and 9999 of 10000 rounds up to "100.0%".
std::string percent_text(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return "no blocks";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f%%",
                100.0 * static_cast<double>(part) / static_cast<double>(whole));
  return buf;
}

// True when `need` bytes do not fit into a known free space.
bool short_of(const free_space& f, std::int64_t need) { return f.bytes >= 0 && f.bytes < need; }

}  // namespace

std::string dry_run_first_line(const std::string& path, const preview_summary& s,
                               const std::string& rule) {
  return path + ": would remove " + std::to_string(s.removed) + " of " + std::to_string(s.total) +
         " blocks (" + rule + ")\n";
}

std::string preview_first_line(const std::string& path, const preview_summary& s,
                               const limit_box& limits) {
  return dry_run_first_line(path, s, "limits: " + limits_text(limits));
}

// Divides by 1024 until the value drops below it: 3145728 becomes 3072 KiB, then "3.0 MiB".
// Negative counts take the first branch and print as plain bytes.
std::string human_bytes(std::int64_t bytes) {
  if (bytes < 1024) return decimal_text(bytes) + " bytes";
  static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (v >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
    v /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, units[unit]);
  return buf;
}

std::string bytes_text(std::int64_t bytes) {
  return human_bytes(bytes) + " (" + decimal_text(bytes) + " bytes)";
}

std::vector<std::string> space_warnings(const preview_summary& s, const scratch_space& room) {
  const std::int64_t journal = s.sizes.journal_bytes, temp = s.sizes.temp_bytes;
  std::vector<std::string> lines;
  // On one file system the two needs draw on the same free bytes, so they are summed: 6 GiB each
  // would pass separate checks against 10 GiB free, yet not fit together. Devices are compared
  // only when both free spaces are known.
  if (room.beside_map.bytes >= 0 && room.temp.bytes >= 0 &&
      room.beside_map.device == room.temp.device) {
    if (short_of(room.beside_map, journal + temp)) {
      lines.push_back("warning: the journal and VACUUM's copy in " + room.temp_dir +
                      " share one file system and need up to " + human_bytes(journal + temp) +
                      " there together, but only " + human_bytes(room.beside_map.bytes) +
                      " is free");
    }
    // Leaves even without a warning: when the sum fits, each part does too.
    return lines;
  }
  if (short_of(room.beside_map, journal)) {
    lines.push_back("warning: the journal needs up to " + human_bytes(journal) +
                    " beside the map, but only " + human_bytes(room.beside_map.bytes) +
                    " is free there");
  }
  // A copy built in memory has a need of 0, which no known free space falls short of, so it never
  // warns.
  if (short_of(room.temp, temp)) {
    lines.push_back("warning: VACUUM's copy needs up to " + human_bytes(temp) + " in " +
                    room.temp_dir + ", but only " + human_bytes(room.temp.bytes) +
                    " is free there; SQLITE_TMPDIR can name a roomier directory");
  }
  return lines;
}

std::string preview_count_lines(const preview_summary& s) {
  std::string t = "blocks kept:          " + std::to_string(s.kept) + " (" +
                  percent_text(s.kept, s.total) + ")\n";
  t += "block data kept:      " + bytes_text(s.data_bytes_kept) + "\n";
  t += "block data removed:   " + bytes_text(s.data_bytes_removed) + "\n";
  return t;
}

std::string preview_detail_lines(const preview_summary& s, const scratch_space& room) {
  std::string t = preview_count_lines(s);
  t += "file now:             " + bytes_text(s.file_bytes) + "\n";
  t += "file after, about:    " + bytes_text(s.sizes.file_bytes_after) + "\n";
  t += "journal beside map:   needs up to " + human_bytes(s.sizes.journal_bytes) + ", free " +
       free_text(room.beside_map) + "\n";
  // A copy that mapprune builds in memory needs no disk: say so rather than "0 bytes".
  t += "VACUUM copy:          " +
       (s.sizes.temp_bytes > 0 ? "needs up to " + human_bytes(s.sizes.temp_bytes) + " in "
                               : std::string("in memory, none in ")) +
       room.temp_dir + ", free " + free_text(room.temp) + "\n";
  // The warnings come without line ends, so each gets its newline here.
  for (const std::string& w : space_warnings(s, room)) t += w + "\n";
  return t;
}

std::string preview_text(const std::string& path, const preview_summary& s, const limit_box& limits,
                         const scratch_space& room) {
  return preview_first_line(path, s, limits) + preview_detail_lines(s, room);
}

std::string preview_json(const std::string& path, const preview_summary& s, const limit_box& limits,
                         const scratch_space& room) {
  // An ordered_json keeps insertion order, so the path and limits come before the shared figures.
  nlohmann::ordered_json j;
  j["path"] = path;
  // The library turns a list of pairs that each start with a string into an object, not an array.
  j["limits"] = {{"min_x", limits.min_x}, {"min_y", limits.min_y}, {"min_z", limits.min_z},
                 {"max_x", limits.max_x}, {"max_y", limits.max_y}, {"max_z", limits.max_z}};
  add_dry_run_figures(j, s, room);
  return json_text(j);
}
