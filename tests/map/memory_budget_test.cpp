#include "map/memory_budget.h"

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

constexpr std::int64_t mib = std::int64_t{1} << 20;
constexpr std::int64_t gib = std::int64_t{1} << 30;

struct budget_case {
  std::int64_t map_size, usable, budget;
};

TEST(CacheBudgetTest, WholeMapUpToAQuarterOfMemory) {
  static const budget_case cases[] = {
      {985 * mib, 24 * gib, 985 * mib},
      {100 * gib, 24 * gib, 6 * gib},
      {100 * gib, 2 * gib, 512 * mib},
      {40 * 1024, 24 * gib, 2000 * 1024},  // Never below SQLite's default.
      {0, 24 * gib, 2000 * 1024},          // Size unknown.
      {3 * gib, 0, 3 * gib},               // Memory unknown: the map decides.
      {INT64_MAX, INT64_MAX, INT64_MAX / 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cache_budget_bytes(c.map_size, c.usable), c.budget)
        << c.map_size << " bytes of map, " << c.usable << " usable";
  }
}

TEST(CgroupLimitFilesTest, NamesTheMemoryLimitOfEitherHierarchy) {
  EXPECT_EQ(cgroup_limit_files("0::/user.slice/session-1.scope\n"),
            (std::vector<std::string>{"/sys/fs/cgroup/user.slice/session-1.scope/memory.max",
                                      "/sys/fs/cgroup/memory.max"}));
  EXPECT_EQ(cgroup_limit_files("0::/\n"),
            (std::vector<std::string>{"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory.max"}));
  EXPECT_EQ(cgroup_limit_files("5:cpu,cpuacct:/a\n4:memory:/docker/abc\n0::/\n"),
            (std::vector<std::string>{"/sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes",
                                      "/sys/fs/cgroup/memory/memory.limit_in_bytes",
                                      "/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory.max"}));
  EXPECT_EQ(cgroup_limit_files("3:memoryx:/a\nnot a cgroup line\n"), std::vector<std::string>{});
}

struct vacuum_case {
  std::int64_t cache_pages, kept_pages;
  bool in_memory;
  std::int64_t map_cache_pages;
};

TEST(PlanVacuumTest, CopyInMemoryOnlyWhenItFitsHalfTheCache) {
  static const vacuum_case cases[] = {
      {1000, 0, true, 1000},
      {1000, 100, true, 900},
      {1000, 500, true, 500},   // Exactly half.
      {1000, 501, false, 500},  // The copy goes to a file; the two share the cache.
      {1001, 500, true, 501},
      {1000, 5000, false, 500},
      {500, 250, true, 250},
      {INT64_MAX, INT64_MAX / 2, true, INT64_MAX - INT64_MAX / 2},
      {INT64_MAX, INT64_MAX, false, INT64_MAX / 2},
      {1000, -1, false, 500},  // A count that cannot be: never trusted with memory.
  };
  for (const auto& c : cases) {
    const vacuum_plan p = plan_vacuum(c.cache_pages, c.kept_pages);
    EXPECT_EQ(p.copy_in_memory, c.in_memory) << c.cache_pages << " cached, " << c.kept_pages << " kept";
    EXPECT_EQ(p.map_cache_pages, c.map_cache_pages) << c.cache_pages << " cached, " << c.kept_pages;
  }
}

TEST(UsableMemoryTest, IsPositiveAndAtMostPhysicalMemory) {
  const std::int64_t usable = usable_memory();
  EXPECT_GT(usable, 0);
  EXPECT_LE(usable, static_cast<std::int64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE));
}

}  // namespace
