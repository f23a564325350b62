// What the areas program's reports say of the content rule: how the blocks the
// areas alone would remove were found (built, natural only, unreadable and why),
// and the census of node names, as lines of text and as JSON keys.
#ifndef MAPPRUNE_CONTENT_REPORT_H_
#define MAPPRUNE_CONTENT_REPORT_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "block_data/block_decoder.h"
#include "block_data/node_census.h"

struct content_figures {
  // Whether natural lists were given, so that built blocks are kept; and their
  // names as given.
  bool rule = false;
  std::vector<std::string> natural_files;
  // Of the blocks the areas alone would remove: those kept as built, those that
  // go, and those kept because their data cannot be read, by block_fault.
  std::uint64_t built = 0, natural = 0, unreadable = 0;
  std::array<std::uint64_t, block_fault_kinds> by_fault{};
  // Whether a census was taken, and its names marked against the natural lists
  // (air and ignore alone without any), most used first.
  bool census = false;
  std::vector<census_entry> census_entries;
  std::uint64_t census_unlisted = 0;  // Uses of names past the census's bound.
};

// "2 truncated data, 1 version below 22 (legacy node ids)": the unreadable
// blocks by reason, in the decoder's order of reasons; "" when there are none.
// Pure.
std::string unreadable_reasons(const content_figures& c);

// The run's second report line, "PATH: kept 3 unreadable blocks (2 truncated
// data, 1 ...)\n", or "" when every block asked about was read. Pure.
std::string unreadable_line(const std::string& path, const content_figures& c);

// The dry run's lines, each ending in a newline: with the rule, how many blocks
// are built, natural and unreadable; with a census, a comment line and then one
// census_line per name, unmarked without the rule, so that the lines from the
// comment on read back as a natural list. Pure.
std::string content_lines(const content_figures& c);
std::string census_lines(const content_figures& c);

// Adds the run's keys: built, unreadable, unreadable_by_reason (an object from
// each reason's text to its count, reasons with none left out) and
// natural_files. Nothing without the rule.
void add_content_run_json(nlohmann::ordered_json& j, const content_figures& c);

// Adds the dry run's keys: those of the run and natural_only, with the rule; and
// with a census, census (each name with its blocks and whether it is natural)
// and census_unlisted.
void add_content_dry_run_json(nlohmann::ordered_json& j, const content_figures& c);

#endif  // MAPPRUNE_CONTENT_REPORT_H_
