// The content rule's second look for the pruning engine: of the blocks the areas
// remove, only the natural ones go; a block some player built, and one whose
// data cannot be read, stay. The data is judged on every core by the content
// pool, beside the engine's one reading connection.
#ifndef MAPPRUNE_CONTENT_CHECK_H_
#define MAPPRUNE_CONTENT_CHECK_H_

#include <memory>

#include "block_data/natural_names.h"
#include "content/judge_pool.h"
#include "prune/prune.h"

class content_check : public data_check {
 public:
  // `natural` must outlive the check.
  explicit content_check(const natural_names& natural, const judge_pool_options& options = {});

  void start(verdict_sink sink) override;
  void add(std::uint64_t ticket, const unsigned char* data, std::size_t size) override;
  void finish() override;

  // What the blocks asked about were found to be; valid after finish().
  const verdict_counts& counts() const;

 private:
  const natural_names& natural_;
  judge_pool_options options_;
  std::unique_ptr<judge_pool> pool_;
  verdict_counts none_;
};

#endif  // MAPPRUNE_CONTENT_CHECK_H_
