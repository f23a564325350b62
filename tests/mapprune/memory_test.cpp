// The tool's memory as the machine sees it: the peak stays within its bound
// whatever the map's page size, and a limit on the address space never turns a
// run that succeeds into one that fails.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "map/memory_budget.h"
#include "prune/prune.h"
#include "support/test_support.h"

namespace {

constexpr std::int64_t mib = std::int64_t{1} << 20;

// The tool's own runs, built without sanitizers so that their memory is their own.

// A map of 409,600 blocks of 100 bytes in a column 10 blocks square and 4096 high,
// stored in the order of their packed positions, in pages of `page_size` bytes:
// about 55 MB in either layout. A box narrower than the column
// in height (box_limit) deletes the blocks above and below it, so the deletions
// empty whole runs of pages.
struct column_map {
  column_map(const scratch_dir& dir, const std::string& name, int page_size, map_kind layout)
      : path(dir.file(name)) {
    const std::string columns =
        layout == map_kind::packed ? "x.v + 4096 * (y.v + 4096 * z.v)" : "x.v, y.v, z.v";
    run_sql(path, "PRAGMA page_size = " + std::to_string(page_size) + ";" + blocks_schema(layout) +
                      "WITH RECURSIVE z(v) AS (SELECT -2048 UNION ALL SELECT v + 1 FROM z "
                      "WHERE v < 2047), s(v) AS (SELECT -5 UNION ALL SELECT v + 1 FROM s "
                      "WHERE v < 4) INSERT INTO blocks SELECT " +
                      columns + ", randomblob(100) FROM z, s AS y, s AS x ORDER BY z.v, y.v, x.v;");
    bytes = read_file(path);
    std::uint64_t kept_heights = 0;
    for (std::int64_t z = -2048; z < 2048; ++z) {
      kept_heights += 16 * z <= box_limit && 16 * z + 15 >= -box_limit ? 1 : 0;
    }
    const limit_box box{-box_limit, -box_limit, -box_limit, box_limit, box_limit, box_limit};
    report = report_line(blocks - 100 * kept_heights, blocks, box);
  }

  static constexpr std::uint64_t blocks = 409600;
  static constexpr std::int64_t box_limit = 3000;  // Keeps 376 of the 4096 heights.
  std::string path, bytes, report;
};

run_result run_unsanitized(const std::string& map, const run_options& options) {
  return run_program(UNSANITIZED_TOOL_PATH, {map, std::to_string(column_map::box_limit)}, options);
}

// Each suite runs on a map of each layout.
class PageCacheMemoryTest : public testing::TestWithParam<map_kind> {};
class AddressSpaceLimitTest : public testing::TestWithParam<map_kind> {};

TEST_P(PageCacheMemoryTest, PeakStaysWithinTheBoundWhateverTheMapsPageSize) {
  for (const int page_size : {4096, 65536}) {
    SCOPED_TRACE("pages of " + std::to_string(page_size) + " bytes");
    scratch_dir dir;
    const column_map map(dir, "map.sqlite", page_size, GetParam());
    ASSERT_EQ(query_ints(map.path, "PRAGMA page_size").at(0), page_size);
    // Memory presented as the map's size: a budget of a quarter of the map, so
    // that the deletions' changes outgrow the cache.
    const auto size = static_cast<std::int64_t>(map.bytes.size());
    run_options squeezed;
    squeezed.env = presented_memory_env(size);
    squeezed.env.push_back("MAPPRUNE_PEAK_LOG=" + dir.file("peak"));
    const run_result r = run_unsanitized(map.path, squeezed);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, map.report);
    const std::int64_t peak = std::atoll(read_file(dir.file("peak")).c_str());
    const std::int64_t bound =
        8 * std::int64_t{column_map::blocks} + cache_budget_bytes(size, size) + 32 * mib;
    std::printf("%s map, pages of %d bytes: peak %lld KiB of a bound of %lld KiB\n",
                map_kind_name(GetParam()), page_size, static_cast<long long>(peak / 1024),
                static_cast<long long>(bound / 1024));
    EXPECT_GT(peak, 0);
    EXPECT_LE(peak, bound);
  }
}

// A child limited to `limit` bytes of address space, as by ulimit -v.
run_options address_space_limit(std::int64_t limit) {
  run_options o;
  o.in_child = [limit] {
    const rlimit r{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    setrlimit(RLIMIT_AS, &r);
  };
  return o;
}

// Whether the tool runs at all under an address-space limit of `limit` bytes,
// loading its libraries: with no arguments it only prints its usage.
bool tool_starts_under(std::int64_t limit) {
  const run_result r = run_program(UNSANITIZED_TOOL_PATH, {}, address_space_limit(limit));
  return r.signal == 0 && r.exit_status != 127;
}

TEST_P(AddressSpaceLimitTest, ATighterLimitNeverTurnsSuccessIntoFailure) {
  scratch_dir dir;
  const column_map map(dir, "source.sqlite", 4096, GetParam());
  const auto budget =
      cache_budget_bytes(static_cast<std::int64_t>(map.bytes.size()), usable_memory());
  // Every MiB from the least address space in which the tool starts at all up to
  // that plus the whole budget and some: where the arena takes its first piece,
  // where the run first succeeds, and where all the arena could ever take would
  // fit all lie inside.
  std::int64_t lo = 1, hi = 4096;
  while (hi - lo > 1) {
    const std::int64_t mid = (lo + hi) / 2;
    (tool_starts_under(mid * mib) ? hi : lo) = mid;
  }
  ASSERT_LT(hi, 4096) << "the tool does not start even in 4 GiB";
  const std::int64_t steps = budget / mib + 12;
  const auto parallel =
      static_cast<std::size_t>(std::clamp<unsigned>(std::thread::hardware_concurrency(), 2, 8));

  std::vector<run_result> results(static_cast<std::size_t>(steps));
  for (std::size_t first = 0; first < results.size(); first += parallel) {
    std::vector<running_program> running;
    for (std::size_t i = first; i < std::min(results.size(), first + parallel); ++i) {
      const std::string copy = dir.file("map" + std::to_string(i - first) + ".sqlite");
      write_file(copy, map.bytes);
      const std::int64_t limit = (hi + static_cast<std::int64_t>(i)) * mib;
      running.push_back(start_program(UNSANITIZED_TOOL_PATH,
                                      {copy, std::to_string(column_map::box_limit)},
                                      address_space_limit(limit)));
    }
    for (std::size_t i = first; i < first + running.size(); ++i) {
      results[i] = finish_program(running[i - first]);
    }
  }

  std::string outcomes;
  std::int64_t first_success = -1;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const run_result& r = results[i];
    const bool ok = r.exit_status == 0;
    outcomes += std::to_string(hi + static_cast<std::int64_t>(i)) + (ok ? ":ok " : ":fail ");
    if (ok) {
      EXPECT_EQ(r.out, map.report);
      if (first_success < 0) first_success = static_cast<std::int64_t>(i);
    } else {
      // Short of memory, the run stops with its diagnostic, never a crash.
      EXPECT_EQ(r.exit_status, 1) << "at " << hi + static_cast<std::int64_t>(i) << " MiB";
      EXPECT_TRUE(is_diagnostic(r.err, "out of memory", 0, INT64_MAX))
          << "at " << hi + static_cast<std::int64_t>(i) << " MiB: " << r.err;
    }
  }
  std::printf("%s\n", outcomes.c_str());
  ASSERT_GT(first_success, 0) << "the sweep found no limit at which the run fails, or none at "
                                 "which it succeeds: "
                              << outcomes;
  for (std::size_t i = static_cast<std::size_t>(first_success); i < results.size(); ++i) {
    EXPECT_EQ(results[i].exit_status, 0)
        << "succeeds at " << hi + first_success << " MiB, fails at "
        << hi + static_cast<std::int64_t>(i) << " MiB: " << results[i].err;
  }
}

std::string layout_name(const testing::TestParamInfo<map_kind>& p) {
  return map_kind_name(p.param);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PageCacheMemoryTest,
                         testing::Values(map_kind::packed, map_kind::split), layout_name);
INSTANTIATE_TEST_SUITE_P(Layouts, AddressSpaceLimitTest,
                         testing::Values(map_kind::packed, map_kind::split), layout_name);

}  // namespace
