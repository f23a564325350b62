// The page a dry run writes: the page's template, built into the program, with
// its data line replaced by two elements, the header (one JSON object) and the
// blocks (base64 of a zlib stream of packed little-endian arrays), written
// beside its final name and renamed onto it once whole.
#ifndef MAPPRUNE_PAGE_WRITER_H_
#define MAPPRUNE_PAGE_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/area_list.h"
#include "block_data/node_census.h"
#include "page/page_data.h"

// The line of the template that the data replaces, alone on its line.
inline constexpr std::string_view page_data_marker = "<!--MAPPRUNE-DATA-->";

// The page's template as the build embedded it.
std::string_view page_template();

// What the header says beside the blocks.
struct page_header {
  std::string map;  // As the dry run names it.
  bool remove = false;
  std::vector<std::string> natural_files;  // As given; empty without the content rule.
  std::vector<area> areas;                 // Named as the dry run names them.
  bool census = false;                     // Whether a census of the names was taken.
  std::vector<census_entry> census_entries;
  std::uint64_t census_unlisted = 0;
  std::string dry_run_json;  // The very object the dry run's --json prints.
};

// The header's JSON text, with every "<" written as \u003c, so that nothing in
// it can end the element that holds it. Ill-formed UTF-8 becomes U+FFFD.
// Throws std::bad_alloc alone.
std::string page_header_text(const page_header& facts, const page_data& data);

// Writes `template_text` at `path` with its data line replaced, by way of a new
// file beside it that is renamed onto `path` once complete, so that a failure
// leaves neither a part of a page nor the file beside it. Returns "" on success,
// else `cannot write the page "PATH": CAUSE` with the system's cause.
// REQUIRES: data.finish() was called.
std::string write_page(const std::string& path, const page_header& facts, const page_data& data,
                       std::string_view template_text = page_template());

#endif  // MAPPRUNE_PAGE_WRITER_H_
