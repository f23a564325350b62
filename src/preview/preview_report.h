// What the preview prints: the first line in the report's own shape, readable
// lines with sizes and free space, or one JSON object with the same figures.
#ifndef MAPPRUNE_PREVIEW_REPORT_H_
#define MAPPRUNE_PREVIEW_REPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "map/disk_space.h"
#include "preview/preview_summary.h"

// Where a run would put its scratch files, and the room there now.
struct scratch_space {
  free_space beside_map;  // The map's directory: the journal goes there.
  std::string temp_dir;   // SQLite's temporary directory: VACUUM's copy goes there.
  free_space temp;
};

// "PATH: would remove R of T blocks (RULE)\n", PATH as given: every dry run's
// first line, RULE saying what decides. Pure.
std::string dry_run_first_line(const std::string& path, const preview_summary& s,
                               const std::string& rule);

// mapprune-preview's first line, "PATH: would remove R of T blocks (limits:
// [..]-[..])\n", the limits those of the box the summary's counts come from. Pure.
std::string preview_first_line(const std::string& path, const preview_summary& s,
                               const limit_box& limits);

// "1.5 MiB" and the like, in binary units with one decimal; "N bytes" below 1 KiB.
std::string human_bytes(std::int64_t bytes);

// human_bytes with the exact figure after it: "1.5 MiB (1572864 bytes)". Pure.
std::string bytes_text(std::int64_t bytes);

// One line per shortage of free space, empty when there is room. When the map and
// the temporary directory share a file system, VACUUM's copy and its journal
// exist at once, so their sum is what must fit. Pure.
std::vector<std::string> space_warnings(const preview_summary& s, const scratch_space& room);

// "blocks kept: ...", "block data kept: ...", "block data removed: ...", each
// ending in a newline: the counts every dry run shows, of a file or a server.
// Pure.
std::string preview_count_lines(const preview_summary& s);

// The readable lines that follow a dry run's first line, each ending in a
// newline: the blocks and data kept and removed, the file's size now and after,
// the journal and VACUUM's copy with the room for them, and the warnings. Every
// dry run prints them alike. Pure.
std::string preview_detail_lines(const preview_summary& s, const scratch_space& room);

// The first line, then the detail lines. Pure.
std::string preview_text(const std::string& path, const preview_summary& s, const limit_box& limits,
                         const scratch_space& room);

// One JSON object with the keys path, limits, total, removed, kept,
// data_bytes_kept, data_bytes_removed, file_bytes, file_bytes_after,
// journal_bytes, temp_dir, temp_bytes, free_bytes_beside_map, free_bytes_temp,
// and a newline. In the path and the directory, each ill-formed UTF-8 sequence
// (a stray byte, or a multi-byte sequence cut short) becomes one U+FFFD. An
// unknown free space is -1. Never throws. Pure.
std::string preview_json(const std::string& path, const preview_summary& s, const limit_box& limits,
                         const scratch_space& room);

#endif  // MAPPRUNE_PREVIEW_REPORT_H_
