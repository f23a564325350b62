// The content rule's second look for the pruning engine and the dry runs: of the
// blocks the areas remove, only the natural ones go; a block some player built,
// and one whose data cannot be read, stay. The data is judged on every core by
// the content pool, beside the one reading connection.
#ifndef MAPPRUNE_CONTENT_CHECK_H_
#define MAPPRUNE_CONTENT_CHECK_H_

#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "base/data_check.h"
#include "block_data/natural_names.h"
#include "content/judge_pool.h"

class content_check : public data_check {
 public:
  // `natural` must outlive the check. With options.census, the check reads every
  // block, for the names of the whole map. Without `keeps_built` (a census
  // taken without natural lists) the check only counts: every block the areas
  // remove goes.
  explicit content_check(const natural_names& natural, const judge_pool_options& options = {},
                         bool keeps_built = true);

  void start(verdict_sink sink) override;
  void add(std::uint64_t ticket, const unsigned char* data, std::size_t size,
           bool removable) override;
  void settle() override;
  void finish() override;
  bool reads_every_block() const override { return options_.census; }

  // Hears the kind of every block judged, in the order asked, each just before
  // its verdict goes to the sink: the page shows every block's kind.
  using kind_watcher = std::function<void(block_kind kind)>;
  void watch_kinds(kind_watcher watcher) { watcher_ = std::move(watcher); }

  // What the blocks the areas remove were found to be, the last reading's; the
  // blocks the areas keep, read for the census only, are not among them.
  const verdict_counts& counts() const { return counts_; }
  // The names of every block read, after finish(); empty without options.census.
  const node_census& census() const;

 private:
  const natural_names& natural_;
  judge_pool_options options_;
  bool keeps_built_;
  std::unique_ptr<judge_pool> pool_;
  kind_watcher watcher_;
  std::deque<bool> removable_;  // Of each block awaiting its verdict, in order.
  verdict_counts counts_;
  node_census none_;
};

#endif  // MAPPRUNE_CONTENT_CHECK_H_
