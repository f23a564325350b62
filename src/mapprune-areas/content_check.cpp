#include "mapprune-areas/content_check.h"

#include <utility>

content_check::content_check(const natural_names& natural, const judge_pool_options& options)
    : natural_(natural), options_(options) {}

void content_check::start(verdict_sink sink) {
  // Only a block known to hold nothing but natural nodes may go: built ones and
  // those that cannot be read are never deleted on a guess.
  pool_ = std::make_unique<judge_pool>(
      natural_judges(natural_),
      [sink = std::move(sink)](const judged_block& b) {
        sink(b.ticket, b.kind == block_kind::natural);
      },
      options_);
}

void content_check::add(std::uint64_t ticket, const unsigned char* data, std::size_t size) {
  pool_->add(ticket, data, size);
}

void content_check::finish() { pool_->finish(); }

const verdict_counts& content_check::counts() const { return pool_ ? pool_->counts() : none_; }
