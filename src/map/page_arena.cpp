#include "map/page_arena.h"

#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

// Under AddressSanitizer the blocks not handed out are marked unaddressable, so
// that a use after free of a cached page is reported as one on the heap would be.
#if defined(__SANITIZE_ADDRESS__)
#define MAPPRUNE_ARENA_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MAPPRUNE_ARENA_POISON 1
#endif
#endif
#ifdef MAPPRUNE_ARENA_POISON
#include <sanitizer/asan_interface.h>
#endif

namespace {

sqlite3_mem_methods usual;  // The library's own allocator, for everything else.
bool installed = false;     // The library keeps the arena's methods across a shutdown.

// The region grows by whole huge pages, in place, so that one range check still
// tells its blocks from the heap's.
constexpr std::uintptr_t piece = std::uintptr_t{2} << 20;

std::uintptr_t region_start;    // 2 MiB aligned where the kernel allowed it.
std::uintptr_t next_untouched;  // The first block never handed out.
std::uintptr_t mapped_end;      // The address space taken so far ends here,
std::uintptr_t region_limit;    // and may grow up to the last block's end.
bool may_grow = false;
std::size_t slot_size;

// Freed slots, each holding the link to the next in its first bytes.
struct free_slot {
  free_slot* next;
};
free_slot* free_slots = nullptr;

void* address(std::uintptr_t at) { return reinterpret_cast<void*>(at); }

void poison([[maybe_unused]] std::uintptr_t at, [[maybe_unused]] std::uintptr_t bytes) {
#ifdef MAPPRUNE_ARENA_POISON
  ASAN_POISON_MEMORY_REGION(address(at), bytes);
#endif
}

void unpoison([[maybe_unused]] std::uintptr_t at, [[maybe_unused]] std::uintptr_t bytes) {
#ifdef MAPPRUNE_ARENA_POISON
  ASAN_UNPOISON_MEMORY_REGION(address(at), bytes);
#endif
}

std::uintptr_t page_bytes() {
  const long page = sysconf(_SC_PAGE_SIZE);
  return page > 0 ? static_cast<std::uintptr_t>(page) : 4096;
}

std::uintptr_t round_up(std::uintptr_t n, std::uintptr_t unit) {
  return (n + unit - 1) / unit * unit;
}

// Maps `bytes` at `at`, or where the kernel chooses when `at` is 0. Only an exact
// placement counts when `at` is given: the region must stay one range.
std::uintptr_t map_piece(std::uintptr_t at, std::uintptr_t bytes) {
  // Reserved, not committed: only the slots handed out ever take memory.
  const int exact = at != 0 ? MAP_FIXED_NOREPLACE : 0;
  void* p = mmap(address(at), bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | exact, -1, 0);
  if (p == MAP_FAILED) return 0;
  const auto got = reinterpret_cast<std::uintptr_t>(p);
  if (at != 0 && got != at) {  // A kernel that knows no MAP_FIXED_NOREPLACE takes it as a hint.
    munmap(p, bytes);
    return 0;
  }
  madvise(p, bytes, MADV_HUGEPAGE);  // Only advice.
  poison(got, bytes);
  return got;
}

// Takes the address space for the blocks up to `end`, a piece at a time; false
// when the region may not grow, or the room after it is taken or out of reach.
bool grow_to(std::uintptr_t end) {
  if (!may_grow) return false;
  const std::uintptr_t want = std::min(round_up(end - region_start, piece),
                                       round_up(region_limit - region_start, page_bytes()));
  if (map_piece(mapped_end, region_start + want - mapped_end) == 0) {
    may_grow = false;
    return false;
  }
  mapped_end = region_start + want;
  return true;
}

// Where the region starts: below the lowest mapping the kernel would make now by
// twice the region's size, rounded to a huge page. The kernel hands out later
// mappings from the top down, so they fill the room above the region before they
// reach its own room to grow. 0 (the kernel chooses) when there is no such room.
std::uintptr_t region_hint(std::uintptr_t bytes) {
  const std::uintptr_t page = page_bytes();
  void* probe = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (probe == MAP_FAILED) return 0;
  munmap(probe, page);
  const auto top = reinterpret_cast<std::uintptr_t>(probe);
  const std::uintptr_t room = 2 * round_up(bytes, piece) + piece;
  return top > 2 * room ? (top - room) / piece * piece : 0;
}

void* usual_malloc(int n) {
  void* p = usual.xMalloc(n);
  if (p == nullptr && give_back_unused_arena()) p = usual.xMalloc(n);
  return p;
}

void* new_slot() {
  const std::uintptr_t end = next_untouched + slot_size;
  if (end > region_limit || (end > mapped_end && !grow_to(end))) return nullptr;
  void* slot = address(next_untouched);
  next_untouched = end;
  unpoison(reinterpret_cast<std::uintptr_t>(slot), slot_size);
  return slot;
}

bool in_region(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  return at >= region_start && at < next_untouched;
}

void* arena_malloc(int n) {
  if (n > 0 && static_cast<std::size_t>(n) == slot_size) {
    if (free_slots != nullptr) {
      free_slot* slot = free_slots;
      unpoison(reinterpret_cast<std::uintptr_t>(slot), slot_size);
      free_slots = slot->next;
      return slot;
    }
    if (void* slot = new_slot()) return slot;
  }
  return usual_malloc(n);
}

void arena_free(void* p) {
  if (!in_region(p)) {
    usual.xFree(p);
    return;
  }
  free_slot* slot = static_cast<free_slot*>(p);
  slot->next = free_slots;
  free_slots = slot;
  poison(reinterpret_cast<std::uintptr_t>(slot), slot_size);
}

int arena_size(void* p) { return in_region(p) ? static_cast<int>(slot_size) : usual.xSize(p); }

void* arena_realloc(void* p, int n) {
  if (!in_region(p)) {
    void* q = usual.xRealloc(p, n);
    if (q == nullptr && n > 0 && give_back_unused_arena()) q = usual.xRealloc(p, n);
    return q;
  }
  if (n > 0 && static_cast<std::size_t>(n) <= slot_size) return p;
  void* moved = usual_malloc(n);
  if (moved == nullptr) return nullptr;  // The slot stays the caller's, as realloc's block.
  std::memcpy(moved, p, slot_size);
  arena_free(p);
  return moved;
}

int arena_roundup(int n) { return usual.xRoundup(n); }
int arena_init(void*) { return usual.xInit(usual.pAppData); }
void arena_shutdown(void*) { usual.xShutdown(usual.pAppData); }

}  // namespace

bool serve_pages_from_arena(std::int64_t slots, std::int64_t slot_bytes) {
  if (installed || slots <= 0 || slot_bytes < static_cast<std::int64_t>(sizeof(free_slot)) ||
      slot_bytes % 8 != 0 || slot_bytes > INT32_MAX || slots > INT64_MAX / 2 / slot_bytes) {
    return false;
  }
  sqlite3_mem_methods before;
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &before) != SQLITE_OK) return false;
  const auto bytes = static_cast<std::uintptr_t>(slots * slot_bytes);
  const std::uintptr_t first = std::min(piece, round_up(bytes, page_bytes()));
  // Where the room below the hint is taken, the region starts where the kernel
  // puts it, and may find its room to grow taken sooner.
  std::uintptr_t start = map_piece(region_hint(bytes), first);
  if (start == 0) start = map_piece(0, first);
  if (start == 0) return false;

  const sqlite3_mem_methods arena = {arena_malloc,  arena_free, arena_realloc,  arena_size,
                                     arena_roundup, arena_init, arena_shutdown, nullptr};
  // Fails when the library has started: it then keeps its allocator.
  if (sqlite3_config(SQLITE_CONFIG_MALLOC, &arena) != SQLITE_OK) {
    unpoison(start, first);
    munmap(address(start), first);
    return false;
  }
  installed = true;
  usual = before;
  slot_size = static_cast<std::size_t>(slot_bytes);
  region_start = next_untouched = start;
  mapped_end = start + first;
  region_limit = start + bytes;
  may_grow = true;
  return true;
}

bool give_back_unused_arena() {
  may_grow = false;
  const std::uintptr_t keep = round_up(next_untouched, page_bytes());
  if (keep >= mapped_end) return false;
  unpoison(keep, mapped_end - keep);
  munmap(address(keep), mapped_end - keep);
  mapped_end = keep;
  region_limit = std::min(region_limit, keep);
  return true;
}

std::int64_t arena_slots_touched() {
  return slot_size == 0 ? 0
                        : static_cast<std::int64_t>((next_untouched - region_start) / slot_size);
}
