#include "mapprune-areas/content_check.h"

#include <utility>

content_check::content_check(const natural_names& natural, const judge_pool_options& options,
                             bool keeps_built)
    : natural_(natural), options_(options), keeps_built_(keeps_built) {}

void content_check::start(verdict_sink sink) {
  // A reading begun anew forgets the last: its pool, with any verdicts it held,
  // goes before the new one starts.
  pool_.reset();
  removable_.clear();
  counts_ = {};
  // Only a block known to hold nothing but natural nodes may go: built ones and
  // those that cannot be read are never deleted on a guess.
  pool_ = std::make_unique<judge_pool>(
      natural_judges(natural_),
      [this, sink = std::move(sink)](const judged_block& b) {
        const bool removable = removable_.front();
        removable_.pop_front();
        if (removable) counts_.add(b.kind, b.fault);
        if (watcher_) watcher_(b.kind);
        sink(b.ticket, !keeps_built_ || b.kind == block_kind::natural);
      },
      options_);
}

void content_check::add(std::uint64_t ticket, const unsigned char* data, std::size_t size,
                        bool removable) {
  removable_.push_back(removable);
  pool_->add(ticket, data, size);
}

void content_check::settle() { pool_->settle(); }

void content_check::finish() { pool_->finish(); }

const node_census& content_check::census() const { return pool_ ? pool_->census() : none_; }
