// The content rule's second look through the pruning engine: of the blocks an
// area rule removes, exactly the natural ones go, on maps of both layouts, with
// the data judged by a pool of workers.
#include "mapprune-areas/content_check.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "block_data/block_verdict.h"
#include "preview/map_survey.h"
#include "prune/prune.h"
#include "gtest/gtest.h"
#include "support/test_support.h"

namespace {

class ContentCheckTest : public ::testing::TestWithParam<map_kind> {};

TEST_P(ContentCheckTest, OfWhatTheAreasRemoveOnlyNaturalBlocksGo) {
  scratch_dir dir;
  const std::string map = dir.file("map.sqlite"), list = dir.file("natural.txt");
  const run_result made =
      run_program(GENMAP_PATH, {"--blocks", "6000", "--seed", "3", "--content", "--natural-list",
                                list, "--layout", GetParam() == map_kind::packed ? "pos" : "split",
                                map});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  natural_names natural;
  ASSERT_EQ(natural.add_lines(read_file(list), list), "");

  // The areas' rule stand-in: a box around spawn is kept, the rest is removed.
  const block_range kept = block_range_of({-800, -200, -800, 800, 200, 800});
  const removal_test rule = [&kept](const block_coords& b) { return block_removed(b, kept); };

  // The brute force: one block at a time, on this thread.
  std::vector<std::int64_t> want;
  std::uint64_t built = 0, unreadable = 0;
  std::int64_t removed_bytes = 0;
  block_scratch scratch{block_limits{}};
  // The generated maps lie within the packed range, so a position names its block
  // on either layout.
  for (const stored_block& r : stored_blocks(map)) {
    if (!rule(decode_pos(r.pos))) {
      want.push_back(r.pos);
      continue;
    }
    const block_verdict v = judge_block(reinterpret_cast<const std::uint8_t*>(r.data.data()),
                                        r.data.size(), natural, scratch);
    if (v.kind != block_kind::natural) {
      want.push_back(r.pos);
    } else {
      removed_bytes += static_cast<std::int64_t>(r.data.size());
    }
    built += v.kind == block_kind::built ? 1u : 0u;
    unreadable += v.kind == block_kind::unreadable ? 1u : 0u;
  }
  std::sort(want.begin(), want.end());
  ASSERT_GT(built, 0u);
  ASSERT_GT(unreadable, 0u);

  // Small batches over several workers, so that verdicts come back from many.
  judge_pool_options options;
  options.workers = 4;
  options.batch_blocks = 7;
  // The dry run first: the same decision, the map untouched.
  const std::string before = read_file(map);
  content_check survey_check(natural, options);
  const map_survey survey = survey_map(map, rule, {}, &survey_check);
  EXPECT_EQ(read_file(map), before);
  EXPECT_EQ(survey.tally.total(), 6000u);
  EXPECT_EQ(survey.tally.removed(), 6000u - want.size());
  EXPECT_EQ(survey.tally.data_bytes_removed(), removed_bytes);
  EXPECT_EQ(survey_check.counts().built, built);
  EXPECT_EQ(survey_check.counts().unreadable, unreadable);

  content_check check(natural, options);
  const prune_outcome o = prune_blocks(map, rule, &check);
  EXPECT_EQ(o.total, 6000u);
  EXPECT_EQ(o.removed, 6000u - want.size());
  EXPECT_EQ(stored_positions(map), want);
  EXPECT_EQ(check.counts().built, built);
  EXPECT_EQ(check.counts().unreadable, unreadable);
  EXPECT_EQ(check.counts().total(), o.removed + built + unreadable);
}

std::string layout_name(const ::testing::TestParamInfo<map_kind>& p) {
  return map_kind_name(p.param);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ContentCheckTest,
                         ::testing::Values(map_kind::packed, map_kind::split), layout_name);

}  // namespace
