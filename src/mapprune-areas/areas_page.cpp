/*
 * Pairs each row of a dry run's reading with the kind the content check gave its block, and writes
 * the gathered page at the end. The check pushes kinds onto a queue and row() takes them off the
 * front, so both must go through the blocks in the same order. start() begins a reading afresh,
 * and write() comes after the last row.
 */
#include "mapprune-areas/areas_page.h"

#include "base/fatal.h"
#include "page/page_writer.h"

namespace {

page_kind kind_of(block_kind kind) {
  switch (kind) {
    case block_kind::natural:
      return page_kind::by_place;
    case block_kind::built:
      return page_kind::built;
    case block_kind::unreadable:
      break;
  }
  return page_kind::unreadable;
}

}  // namespace

areas_page::areas_page(const areas_request& request, const content_rule_run& content)
    : request_(request), content_(content), data_(page_exact_limit_from_environment()) {
  // A check judges each block before the reading hands its row on, so each
  // row finds its kind waiting, and at most a few wait at once.
  if (request.content_rule) {
    // The callback holds this object's address, so the page must stay where it was built for as
    // long as the check may call it.
    content.watch_kinds([this](block_kind kind) { kinds_.push_back(kind_of(kind)); });
  }
}

void areas_page::start() {
  data_.restart();
  // Kinds left from a broken-off reading would otherwise be paired with the wrong rows of the
  // next.
  kinds_.clear();
}

void areas_page::row(const block_coords& block, std::int64_t data_bytes) {
  page_kind kind = page_kind::by_place;
  if (request_.content_rule) {
    if (kinds_.empty()) fatal("the content check left a block of the page without its kind");
    kind = kinds_.front();
    kinds_.pop_front();
  }
  data_.add(block, data_bytes, kind);
}

void areas_page::write(const std::string& shown_map, const std::string& dry_run_json) {
  data_.finish();
  const content_figures c = content_.page_figures();
  const page_header header{shown_map, request_.remove,  request_.natural_files, request_.areas,
                           c.census,  c.census_entries, c.census_unlisted,      dry_run_json};
  const std::string error = write_page(request_.page, header, data_);
  if (!error.empty()) fatal(error);
}
