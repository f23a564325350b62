// The parts that every dry run's JSON object shares: the counts, the sizes and
// the scratch space after the program's own keys, and the one way of writing an
// object out. For the preview library's own sources: it brings in the JSON
// library, which only this library links.
#ifndef MAPPRUNE_PREVIEW_JSON_H_
#define MAPPRUNE_PREVIEW_JSON_H_

#include <nlohmann/json.hpp>
#include <string>

#include "preview/preview_report.h"
#include "preview/preview_summary.h"

// Appends total, removed, kept, data_bytes_kept and data_bytes_removed to `j`:
// the counts every dry run shows, of a file or a server.
void add_count_figures(nlohmann::ordered_json& j, const preview_summary& s);

// Appends total, removed, kept, data_bytes_kept, data_bytes_removed, file_bytes,
// file_bytes_after, journal_bytes, temp_dir, temp_bytes, free_bytes_beside_map
// and free_bytes_temp to `j`, in that order; an unknown free space is -1.
void add_dry_run_figures(nlohmann::ordered_json& j, const preview_summary& s,
                         const scratch_space& room);

// The object indented by two spaces, with a newline. Each ill-formed UTF-8
// sequence in its strings (a stray byte, or a multi-byte sequence cut short)
// becomes one U+FFFD. Never throws.
std::string json_text(const nlohmann::ordered_json& j);

#endif  // MAPPRUNE_PREVIEW_JSON_H_
