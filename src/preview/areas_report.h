// What the areas program prints: the real run's report line or JSON object, and
// its dry run's text or JSON object, the dry run's made of mapprune-preview's
// lines and keys with a line (or an object) per area after them.
#ifndef MAPPRUNE_AREAS_REPORT_H_
#define MAPPRUNE_AREAS_REPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/area_index.h"
#include "base/block_geometry.h"
#include "preview/content_report.h"
#include "preview/preview_report.h"
#include "preview/preview_summary.h"

// One area as the reports show it: its name, its box with each minimum at most
// its maximum, and, for a dry run, the blocks that touch it and their data bytes.
struct area_figures {
  std::string name;
  limit_box box{};
  std::uint64_t blocks = 0;
  std::int64_t data_bytes = 0;
};

// What a real run did, as the engine reports it.
struct area_run_figures {
  std::uint64_t removed = 0, total = 0;
  std::int64_t file_bytes_before = -1, file_bytes_after = -1;  // -1: unknown.
};

// "kept what touches 3 areas", "removed what touches 1 area"; with the content
// rule "kept what touches 3 areas or is built", "kept what is built" (no area),
// "removed what touches 1 area unless built"; and "kept every block" for no area
// without the rule (a census alone). Pure.
std::string areas_rule_text(area_mode mode, std::size_t areas, bool built_kept = false);

// "PATH: removed R of T blocks (kept what touches 3 areas)\n", PATH as given.
// Pure. Each report below takes what the content rule found, null without it,
// and adds content_report's lines or keys.
std::string areas_run_line(const std::string& path, area_mode mode, std::size_t areas,
                           const area_run_figures& run,
    const content_figures* content = nullptr);

// One JSON object with the keys path, mode ("keep" or "remove"), areas (each
// with name, min and max, the corners as lists of three integers; the blocks
// and data bytes are not read), total, removed, kept, file_bytes_before,
// file_bytes_after, and a newline. Ill-formed UTF-8 in the path and the names
// becomes U+FFFD as in preview_json. Never throws. Pure.
std::string areas_run_json(const std::string& path, area_mode mode,
                           const std::vector<area_figures>& areas, const area_run_figures& run,
    const content_figures* content = nullptr);

// One area's line of the dry run, without a newline:
// "area town: [-100, 0, -100]-[100, 64, 100]: touched by 1234 blocks, 2.1 MiB
// (2202009 bytes) of block data", or "...: touches no block (check its
// coordinates)". An area named as unnamed areas are, "area N", is shown by that
// name alone. Pure.
std::string area_line(const area_figures& area);

// The dry run's text: "PATH: would remove R of T blocks (kept what touches 3
// areas)\n", mapprune-preview's detail lines, then one area_line per area, each
// ending in a newline. Pure.
std::string areas_dry_run_text(const std::string& path, area_mode mode,
                               const std::vector<area_figures>& areas, const preview_summary& s,
                               const scratch_space& room,
    const content_figures* content = nullptr);

// The dry run's JSON object: path, mode, areas (each with name, min, max,
// blocks and data_bytes), then the keys of preview_json after its limits, and a
// newline. Ill-formed UTF-8 becomes U+FFFD. Never throws. Pure.
std::string areas_dry_run_json(const std::string& path, area_mode mode,
                               const std::vector<area_figures>& areas, const preview_summary& s,
                               const scratch_space& room,
    const content_figures* content = nullptr);

// What a dry run learns of a map on a PostgreSQL server beside the counts: the
// table's size now and after, and what the run's VACUUM (FULL) needs there.
struct server_figures {
  std::int64_t table_bytes = 0;        // pg_total_relation_size now.
  std::int64_t table_bytes_after = 0;  // About the same after the run.
  std::int64_t vacuum_bytes = 0;       // The new copy VACUUM (FULL) builds beside the table.
  std::int64_t vacuum_wal_bytes = 0;   // The write-ahead log it writes besides.
  std::string compact_refusal;         // Why the run may not compact; "" when it may.
  std::string other_clients;           // "NAME (ADDRESS), ..." of the others; "" for none.
};

// The dry run's text for a map on a server: the first line and the counts as for
// a file, then the table's sizes, VACUUM's needs there, the other clients (which
// the run would refuse to cut beside) and any refusal to compact, then one
// area_line per area, each ending in a newline. Pure.
std::string areas_server_dry_run_text(const std::string& path, area_mode mode,
                                      const std::vector<area_figures>& areas,
                                      const preview_summary& s, const server_figures& server,
    const content_figures* content = nullptr);

// The same as one JSON object: path, mode, areas (with blocks and data_bytes),
// total, removed, kept, data_bytes_kept, data_bytes_removed, table_bytes,
// table_bytes_after, vacuum_bytes, vacuum_wal_bytes, other_clients (the text,
// "" for none), compact_refusal, and a newline. Never throws. Pure.
std::string areas_server_dry_run_json(const std::string& path, area_mode mode,
                                      const std::vector<area_figures>& areas,
                                      const preview_summary& s, const server_figures& server,
    const content_figures* content = nullptr);

#endif  // MAPPRUNE_AREAS_REPORT_H_
