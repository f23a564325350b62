// The page a dry run of the areas writes with --html: what it gathers of each
// row of the dry run's one reading, with the kind the content check found in
// the block, and the page written from it once the dry run's figures are known.
#ifndef MAPPRUNE_AREAS_PAGE_H_
#define MAPPRUNE_AREAS_PAGE_H_

#include <cstdint>
#include <deque>
#include <string>

#include "base/block_geometry.h"
#include "mapprune-areas/areas_command_line.h"
#include "mapprune-areas/content_rule_run.h"
#include "page/page_data.h"

class areas_page {
 public:
  // Gathers for request.page; with the content rule, hears the kinds from the
  // check of `content`, which then reads every block.
  // REQUIRES: `request` and `content` outlive the page.
  areas_page(const areas_request& request, const content_rule_run& content);

  // The reading starts, or starts again: what was gathered is dropped.
  void start();
  // One row of the reading, in the order the check was asked (data_bytes below
  // 0 counts as 0). Ends the process through fatal() when the check has left
  // the row without its kind.
  void row(const block_coords& block, std::int64_t data_bytes);

  // Writes the page for the map as the dry run names it, with the dry run's
  // JSON object. Ends the process through fatal() when it cannot.
  void write(const std::string& shown_map, const std::string& dry_run_json);

 private:
  const areas_request& request_;
  const content_rule_run& content_;
  page_data data_;
  // The kinds of the blocks judged whose rows have not come yet.
  std::deque<page_kind> kinds_;
};

#endif  // MAPPRUNE_AREAS_PAGE_H_
