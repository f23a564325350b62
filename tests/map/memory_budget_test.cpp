/*
 * Checks the arithmetic that divides memory between SQLite's caches: the overall budget, the share
 * kept for a copy of the map, and the page size that turns bytes into pages. Most tests are tables
 * of inputs and expected results for functions that need no database, with extreme and impossible
 * counts among them. The later ones build real files in a scratch directory, to check that the
 * file's header feeds the same calculations, and compare the machine's usable memory with its
 * physical memory.
 */
#include "map/memory_budget.h"

#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/test_support.h"

namespace {

constexpr std::int64_t mib = std::int64_t{1} << 20;
constexpr std::int64_t gib = std::int64_t{1} << 30;

struct budget_case {
  std::int64_t map_size, usable, budget;
};

// The budget is the smaller of the map and a quarter of memory, raised to 2000 KiB if below that.
// A 100 GiB map with 24 GiB usable gets 24 / 4 = 6 GiB, while a 985 MiB map is under that quarter
// and is cached whole. A zero on either side means unknown.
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

// A line starting with `0::` gives `memory.max` paths, and a `memory` controller line gives
// `memory.limit_in_bytes` paths; each gives its own group's file, then the root's. A group of `/`
// therefore names the root file twice, which is accepted.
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
  // The controller name must match in full, so `memoryx` does not count, and a line of another
  // shape is skipped.
  EXPECT_EQ(cgroup_limit_files("3:memoryx:/a\nnot a cgroup line\n"), std::vector<std::string>{});
}

struct vacuum_case {
  std::int64_t cache_pages, kept_pages;
  bool in_memory;
  std::int64_t map_cache_pages;
};

// Half is rounded down: of 1001 pages, 500 may hold the copy and the map keeps 501. When the copy
// does not fit, the map gets half the cache, whatever the copy's size. The INT64_MAX rows rule out
// testing by doubling `kept_pages`, which would overflow.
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
    EXPECT_EQ(p.copy_in_memory, c.in_memory)
        << c.cache_pages << " cached, " << c.kept_pages << " kept";
    EXPECT_EQ(p.map_cache_pages, c.map_cache_pages) << c.cache_pages << " cached, " << c.kept_pages;
  }
}

// For a copy in a file, its cache is half of the total but no more than `file_cache`, and the map
// gets at most `clean` pages. With 10000 pages the copy gets 5000; with 1000 it gets 500, and the
// map gets 1000 because that is below `clean`, which is 2000 here. A copy in memory needs no file
// cache, hence the 0.
TEST(PlanCarryTest, ACopyInMemoryLeavesTheMapTheRestAndOneInAFileLeavesItLittle) {
  constexpr std::int64_t file_cache = copy_file_cache_bytes / 4096;
  const std::int64_t clean = clean_cache_pages(4096);
  static const struct {
    std::int64_t cache_pages, kept_pages;
    bool in_memory;
    std::int64_t copy_cache_pages, map_cache_pages;
  } cases[] = {
      {100000, 50000, true, 0, 50000},  // In memory where VACUUM's copy would be; the map the rest.
      {100000, 50001, false, file_cache, clean},
      {10000, 5001, false, 5000, clean},  // A small cache: half of it at most.
      {4 * file_cache, 3 * file_cache, false, file_cache, clean},
      {INT64_MAX, INT64_MAX, false, file_cache, clean},
      {1000, 501, false, 500, 1000},  // A cache smaller than the unchanged pages' share.
      {100000, -1, false, file_cache, clean},  // A count that cannot be: never in memory.
  };
  for (const auto& c : cases) {
    const carry_plan p = plan_carry(c.cache_pages, c.kept_pages, 4096);
    EXPECT_EQ(p.copy_in_memory, c.in_memory) << c.cache_pages << " cached, " << c.kept_pages;
    EXPECT_EQ(p.copy_cache_pages, c.copy_cache_pages) << c.cache_pages << " cached, " << c.kept_pages;
    EXPECT_EQ(p.map_cache_pages, c.map_cache_pages) << c.cache_pages << " cached, " << c.kept_pages;
  }
}

struct header_case {
  std::string head;
  std::int64_t page_size;
};

// The explicit length of 16 keeps the zero byte that ends the signature. The page size follows at
// bytes 16 and 17, and 82 zeros fill the header up to SQLite's 100 bytes.
std::string header_with(unsigned char high, unsigned char low) {
  return std::string("SQLite format 3\0", 16) + static_cast<char>(high) + static_cast<char>(low) +
         std::string(82, '\0');
}

// 0x10 0x00 is 16 * 256 = 4096, and a stored 1 stands for 65536. Eighteen bytes are enough to
// answer and seventeen are not. The size must be a power of two from 512 up, so 0x30 0x00, which
// is 12288, gives 0. The last case changes only the signature's digit.
TEST(HeaderPageSizeTest, ReadsTheBigEndianSizeAndRefusesAnyOther) {
  const header_case cases[] = {
      {header_with(0x10, 0x00), 4096},
      {header_with(0x02, 0x00), 512},
      {header_with(0x80, 0x00), 32768},
      {header_with(0x00, 0x01), 65536},  // Two bytes cannot hold it.
      {header_with(0x10, 0x00).substr(0, 18), 4096},
      {header_with(0x01, 0x00), 0},  // 256: below the smallest.
      {header_with(0x00, 0x00), 0},
      {header_with(0x10, 0x01), 0},  // Not a power of two.
      {header_with(0x30, 0x00), 0},
      {header_with(0xff, 0xff), 0},
      {header_with(0x10, 0x00).substr(0, 17), 0},
      {"", 0},
      {"SQLite format 4" + header_with(0x10, 0x00).substr(15), 0},
  };
  for (const header_case& c : cases) {
    // A head too short to hold both bytes prints -1 instead of being indexed. Going through
    // unsigned char shows 0x80 as 128, not as a negative number.
    EXPECT_EQ(header_page_size(c.head), c.page_size)
        << "bytes 16-17: "
        << (c.head.size() > 17 ? int{static_cast<unsigned char>(c.head[16])} : -1) << " "
        << (c.head.size() > 17 ? int{static_cast<unsigned char>(c.head[17])} : -1) << ", "
        << c.head.size() << " bytes";
  }
}

// Each row comes to the same 8,192,000 bytes: 2000 * 4096, 125 * 65536 and 16000 * 512.
TEST(HeaderPageSizeTest, CleanPagesAreAboutEightMegabytesOfTheMapsPages) {
  EXPECT_EQ(clean_cache_pages(4096), 2000);
  EXPECT_EQ(clean_cache_pages(65536), 125);
  EXPECT_EQ(clean_cache_pages(512), 16000);
}

TEST(HeaderPageSizeTest, SizesTheRunsCacheFromTheMapFile) {
  scratch_dir dir;
  const std::string big = dir.file("big.sqlite");
  // The page size has to be set before the first table is created, as it is fixed once the
  // database has content.
  run_sql(big, "PRAGMA page_size = 65536; CREATE TABLE blocks (pos INT PRIMARY KEY, data BLOB);");
  const std::string text = dir.file("text.sqlite");
  write_file(text, "not a map");
  EXPECT_EQ(map_page_size(big), 65536);
  // A file that is no database and one that does not exist both fall back to 4096, where
  // `header_page_size` would report 0.
  EXPECT_EQ(map_page_size(text), 4096);
  EXPECT_EQ(map_page_size(dir.file("missing.sqlite")), 4096);

  const page_cache_size cache = run_page_cache(big);
  // A slot holds a page plus the library's bookkeeping for it, so it is somewhat larger than
  // 65536, and a multiple of 8 for alignment.
  EXPECT_GT(cache.slot_bytes, 65536);
  EXPECT_LT(cache.slot_bytes, 65536 + 1024);
  EXPECT_EQ(cache.slot_bytes % 8, 0);
  // The budget is divided by the slot, not the page, so the bookkeeping counts against it. This
  // map is only a few pages long, so the budget is the 2000 KiB minimum.
  EXPECT_EQ(cache.pages,
            cache_budget_bytes(static_cast<std::int64_t>(read_file(big).size()), usable_memory()) /
                cache.slot_bytes);
  EXPECT_EQ(cache.clean_pages, 125);
}

TEST(UsableMemoryTest, IsPositiveAndAtMostPhysicalMemory) {
  const std::int64_t usable = usable_memory();
  EXPECT_GT(usable, 0);
  // The first factor is widened before the multiplication, so the product is computed in 64 bits
  // even where `long` is narrower.
  EXPECT_LE(usable, static_cast<std::int64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE));
}

}  // namespace
