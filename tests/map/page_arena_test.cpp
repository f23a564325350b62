#include "map/page_arena.h"

#include <sqlite3.h>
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
#include "map/map_db.h"
#include "support/test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define ARENA_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ARENA_TEST_ASAN 1
#endif
#endif

namespace {

constexpr std::int64_t mib = std::int64_t{1} << 20;

// The block the library asks for to cache one page of 4096 bytes; 0 once the
// library has started, when it no longer tells.
std::int64_t page_slot_bytes() {
  int header = 0;
  if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK) return 0;
  return (4096 + header + 7) / 8 * 8;
}

// Runs `body` in a child process with the library stopped, as before its start;
// true when the child exits with 0. Failures inside print their reason.
bool in_fresh_process(const std::function<bool()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    sqlite3_shutdown();  // Where earlier tests of this process started it.
    std::_Exit(body() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Fills a fresh map of about 2,000 pages with a cache of `cache_pages`, then
// reads it all back; true when the file is sound afterwards.
bool fill_and_read(const std::string& path, int cache_pages) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  const db_handle db(raw);
  if (rc != SQLITE_OK) return false;
  const std::string sql = "PRAGMA cache_size = " + std::to_string(cache_pages) +
                          "; CREATE TABLE blocks (pos INT PRIMARY KEY, data BLOB);"
                          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                          "WHERE i < 8000) INSERT INTO blocks SELECT i, zeroblob(900) FROM n;"
                          "SELECT sum(length(data)) FROM blocks;";
  if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  sqlite3_stmt* check = nullptr;
  if (sqlite3_prepare_v2(db.get(), "PRAGMA integrity_check", -1, &check, nullptr) != SQLITE_OK) {
    return false;
  }
  const stmt_handle checked(check);
  return sqlite3_step(check) == SQLITE_ROW && column_text(check, 0) == "ok" &&
         query_ints(path, "SELECT count(*) FROM blocks") == std::vector<std::int64_t>{8000};
}

struct arena_case {
  const char* what;
  std::int64_t slots;
  int cache_pages;
  std::int64_t least_touched, most_touched;
};

TEST(PageArenaTest, ServesTheCachesPagesButTouchesOnlyWhatTheCacheHolds) {
  const arena_case cases[] = {
      // A cache of 200 pages over a map of 2,000: the region's first 200 or so.
      {"a region larger than the cache", 5000, 200, 150, 400},
      // Every slot handed out, the rest from the library's allocator.
      {"a region smaller than the cache", 50, 1000, 50, 50},
  };
  for (const arena_case& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    EXPECT_TRUE(in_fresh_process([&] {
      if (!serve_pages_from_arena(c.slots, page_slot_bytes())) return false;
      if (!fill_and_read(dir.file("a.sqlite"), c.cache_pages)) return false;
      const std::int64_t touched = arena_slots_touched();
      // A second connection after the first has closed takes its freed slots.
      if (!fill_and_read(dir.file("b.sqlite"), c.cache_pages)) return false;
      const bool ok = touched >= c.least_touched && touched <= c.most_touched &&
                      arena_slots_touched() == touched;
      if (!ok)
        std::fprintf(stderr, "touched %lld, then %lld\n", static_cast<long long>(touched),
                     static_cast<long long>(arena_slots_touched()));
      return ok;
    }));
  }
}

TEST(PageArenaTest, RefusesOnceTheLibraryRuns) {
  EXPECT_TRUE(in_fresh_process([] {
    const std::int64_t slot = page_slot_bytes();
    sqlite3_initialize();
    return slot > 0 && !serve_pages_from_arena(100, slot) && arena_slots_touched() == 0;
  }));
}

TEST(PageArenaTest, RefusesASecondArenaAfterTheLibraryShutDown) {
  scratch_dir dir;
  EXPECT_TRUE(in_fresh_process([&] {
    const std::int64_t slot = page_slot_bytes();
    if (!serve_pages_from_arena(5000, slot)) return false;
    sqlite3_initialize();
    sqlite3_shutdown();
    // The library still holds the first arena's methods, which the second would
    // take for its usual allocator and call forever.
    if (serve_pages_from_arena(5000, slot)) return false;
    return fill_and_read(dir.file("a.sqlite"), 200) && arena_slots_touched() > 0;
  }));
}

TEST(PageArenaTest, RefusesASlotSizeThatBreaksTheLibrarysAlignment) {
  EXPECT_TRUE(in_fresh_process([] {
    const std::int64_t slot = page_slot_bytes();
    for (const std::int64_t bad : {slot + 4, slot + 1, slot - 1, std::int64_t{12}}) {
      if (serve_pages_from_arena(100, bad)) {
        std::fprintf(stderr, "took slots of %lld bytes\n", static_cast<long long>(bad));
        return false;
      }
    }
    // Nothing was changed by the refusals.
    return serve_pages_from_arena(100, slot);
  }));
}

// The address space this process has mapped, from /proc/self/statm.
std::int64_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  long long pages = 0;
  statm >> pages;
  return pages * sysconf(_SC_PAGE_SIZE);
}

TEST(PageArenaTest, TakesAddressSpaceOnlyAsTheCacheFillsAndGivesBackTheRest) {
  scratch_dir dir;
  EXPECT_TRUE(in_fresh_process([&] {
    const std::int64_t before = mapped_bytes();
    // Room for 4 GiB of pages, of which a cache of 200 touches under 1 MiB.
    if (!serve_pages_from_arena(1000000, page_slot_bytes())) return false;
    if (!fill_and_read(dir.file("a.sqlite"), 200)) return false;
    const std::int64_t filled = mapped_bytes();
    const std::int64_t touched = arena_slots_touched();
    const bool gave_back = give_back_unused_arena();
    const std::int64_t after = mapped_bytes();
    const bool again = give_back_unused_arena();
    // No longer growing, the arena leaves a larger cache to the usual allocator.
    if (!fill_and_read(dir.file("b.sqlite"), 1000)) return false;
    std::fprintf(stderr, "mapped %+lld bytes, %+lld after giving back; touched %lld, then %lld\n",
                 static_cast<long long>(filled - before), static_cast<long long>(after - filled),
                 static_cast<long long>(touched), static_cast<long long>(arena_slots_touched()));
    return filled - before < 64 * mib && gave_back && after < filled && !again &&
           arena_slots_touched() == touched;
  }));
}

// The library's usual allocator, as the arena finds it, made to fail once when
// asked for more than a MiB, as when the address space has run out.
sqlite3_mem_methods real_allocator;
int large_requests = 0;
bool fail_next_large = false;

void* failing_malloc(int n) {
  if (n > (1 << 20)) {
    ++large_requests;
    if (std::exchange(fail_next_large, false)) return nullptr;
  }
  return real_allocator.xMalloc(n);
}

void* failing_realloc(void* p, int n) {
  if (n > (1 << 20)) {
    ++large_requests;
    if (std::exchange(fail_next_large, false)) return nullptr;
  }
  return real_allocator.xRealloc(p, n);
}

TEST(PageArenaTest, AnAllocationThatFindsNoMemoryGetsTheUnusedRoomAndATry) {
  for (const bool by_realloc : {false, true}) {
    SCOPED_TRACE(by_realloc ? "realloc" : "malloc");
    scratch_dir dir;
    EXPECT_TRUE(in_fresh_process([&] {
      sqlite3_config(SQLITE_CONFIG_GETMALLOC, &real_allocator);
      sqlite3_mem_methods failing = real_allocator;
      failing.xMalloc = failing_malloc;
      failing.xRealloc = failing_realloc;
      sqlite3_config(SQLITE_CONFIG_MALLOC, &failing);
      if (!serve_pages_from_arena(1000000, page_slot_bytes())) return false;
      if (!fill_and_read(dir.file("a.sqlite"), 200)) return false;
      fail_next_large = true;
      void* block =
          by_realloc ? sqlite3_realloc(sqlite3_malloc(100), 4 << 20) : sqlite3_malloc(4 << 20);
      const bool ok = block != nullptr && large_requests == 2 && !give_back_unused_arena();
      sqlite3_free(block);
      if (!ok) std::fprintf(stderr, "%d large requests\n", large_requests);
      return ok;
    }));
  }
}

#ifdef ARENA_TEST_ASAN
TEST(PageArenaDeathTest, UseOfAFreedPageIsReportedAsOnTheHeap) {
  EXPECT_DEATH(
      {
        sqlite3_shutdown();
        const std::int64_t slot = page_slot_bytes();
        if (!serve_pages_from_arena(100, slot)) std::_Exit(3);
        void* page = sqlite3_malloc(static_cast<int>(slot));
        static_cast<volatile char*>(page)[slot - 1] = 1;  // Handed out: its own to use.
        sqlite3_free(page);
        static_cast<volatile char*>(page)[slot / 2] = 1;
      },
      "use-after-poison");
}
#endif

}  // namespace
