// How much page cache a run may use: the rule, the memory it is taken from, and
// the reservation that hands it to SQLite.
#ifndef MAPPRUNE_MEMORY_BUDGET_H_
#define MAPPRUNE_MEMORY_BUDGET_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The page cache budget in bytes: the whole map, capped at a quarter of the usable
// memory, never below SQLite's default of about 2 MB. A size of 0 or less means
// unknown. Pure.
std::int64_t cache_budget_bytes(std::int64_t map_size, std::int64_t usable_memory);

// The files that may hold this process's memory limit, for the cgroup v1 and v2
// hierarchies named in the text of /proc/self/cgroup. Pure.
std::vector<std::string> cgroup_limit_files(std::string_view proc_self_cgroup);

// Physical memory, or less when a control group limits this process (as in a
// container); 0 when nothing can be read.
std::int64_t usable_memory();

// The page size an SQLite file names in its header, whose first bytes are
// `head`: a power of two from 512 to 65536. 0 when `head` is too short, is not
// such a header or names no valid size. Pure.
std::int64_t header_page_size(std::string_view head);

// The page size of the map file `name`, read from its header; SQLite's default
// for new files, 4096, when the file cannot be read or names no valid size (the
// library then refuses it, or makes it with that size).
std::int64_t map_page_size(const std::string& name);

// The page cache a run on the map file `name` gets, in pages of the map's page
// size: the changed pages it may hold (the whole budget), the unchanged ones it
// keeps (clean_cache_pages), and the bytes each takes with the library's header.
// Only before SQLite starts (before the first connection is opened) does the
// library tell its header size; later an allowance stands in for it.
struct page_cache_size {
  std::int64_t pages;
  std::int64_t clean_pages;
  std::int64_t slot_bytes;
};
page_cache_size run_page_cache(const std::string& name);

// Sets aside room for the page cache of a run on the map file `name`
// (run_page_cache, page_arena) and returns its size. Must run before SQLite
// starts (before the first connection is opened); later it only computes the
// size, and SQLite then allocates pages with its own allocator. The room lives
// until the process ends.
page_cache_size reserve_page_cache(const std::string& name);

// How many unchanged pages of `page_size` bytes a run's cache keeps: about 8 MB
// of them, 2,000 pages of 4096 bytes. The deletions visit the table in the order
// the scan read it, so an unchanged page is needed again soon or not at all;
// changed pages stay until the commit up to the whole budget regardless. Pure.
// REQUIRES: page_size is a valid page size (header_page_size).
std::int64_t clean_cache_pages(std::int64_t page_size);

// How VACUUM shares a page cache of `cache_pages` pages when the compacted map
// will have `kept_pages` pages: its temporary copy is built in memory when it
// takes at most half the cache, and the map keeps the rest; otherwise the copy
// goes to a temporary file with a cache as large as the map's, and each gets
// half. Pure.
struct vacuum_plan {
  bool copy_in_memory;
  std::int64_t map_cache_pages;
};
vacuum_plan plan_vacuum(std::int64_t cache_pages, std::int64_t kept_pages);

// How a run that carries the kept rows over (cut_plan.h) shares a page cache of
// `cache_pages` pages of `page_size` bytes when the copy it builds will take
// about `kept_pages` pages. The copy is built in memory where VACUUM's would be
// (plan_vacuum), and the map keeps the rest of the cache while the copy goes over
// it, so that its changed pages wait for the commit and go out together.
// Otherwise the copy goes to a temporary file, which it writes in order and is
// read back from once, so that a cache of copy_file_cache_bytes serves it as well
// as a large one (it holds the indexes the copy fills at random, for a map of
// millions of blocks); and the map's cache then keeps no more than its unchanged
// pages do (clean_cache_pages), spilling the changed ones as the copy goes over
// it. For a copy that large, the memory a large cache would take costs the kernel
// as much to clear as the spills cost: at 1,200,000 blocks and half of them
// removed the run peaked at 104 MiB so, against 625 MiB, in the same time. For a
// small copy the spills, a page and a journal sync at a time, cost more (2.5 to
// 2.9 s against 1.3 to 1.7 s with nine tenths removed). Pure.
constexpr std::int64_t copy_file_cache_bytes = std::int64_t{64} << 20;
struct carry_plan {
  bool copy_in_memory;
  std::int64_t copy_cache_pages;  // A copy in a file only.
  std::int64_t map_cache_pages;
};
carry_plan plan_carry(std::int64_t cache_pages, std::int64_t kept_pages, std::int64_t page_size);

#endif  // MAPPRUNE_MEMORY_BUDGET_H_
