#include "map/page_arena.h"

#include <sqlite3.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstring>

namespace {

sqlite3_mem_methods usual;  // The library's own allocator, for everything else.

std::uintptr_t region_start, region_end;  // The slots, 2 MiB aligned.
std::uintptr_t next_untouched;
std::size_t slot_size;

// Freed slots, each holding the link to the next in its first bytes.
struct free_slot {
  free_slot* next;
};
free_slot* free_slots = nullptr;

bool in_region(const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  return at >= region_start && at < region_end;
}

void* arena_malloc(int n) {
  if (n > 0 && static_cast<std::size_t>(n) == slot_size) {
    if (free_slots != nullptr) {
      free_slot* slot = free_slots;
      free_slots = slot->next;
      return slot;
    }
    if (next_untouched < region_end) {
      void* slot = reinterpret_cast<void*>(next_untouched);
      next_untouched += slot_size;
      return slot;
    }
  }
  return usual.xMalloc(n);
}

void arena_free(void* p) {
  if (!in_region(p)) {
    usual.xFree(p);
    return;
  }
  free_slot* slot = static_cast<free_slot*>(p);
  slot->next = free_slots;
  free_slots = slot;
}

int arena_size(void* p) { return in_region(p) ? static_cast<int>(slot_size) : usual.xSize(p); }

void* arena_realloc(void* p, int n) {
  if (!in_region(p)) return usual.xRealloc(p, n);
  if (n > 0 && static_cast<std::size_t>(n) <= slot_size) return p;
  void* moved = usual.xMalloc(n);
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
  if (slots <= 0 || slot_bytes < static_cast<std::int64_t>(sizeof(free_slot)) ||
      slot_bytes > INT32_MAX || slots > INT64_MAX / 2 / slot_bytes) {
    return false;
  }
  if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &usual) != SQLITE_OK) return false;
  constexpr std::size_t huge_page = std::size_t{2} << 20;
  const auto bytes = static_cast<std::size_t>(slots * slot_bytes);
  // Reserved, not committed: only the slots handed out ever take memory.
  void* region = mmap(nullptr, bytes + huge_page, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) return false;
  const auto start = reinterpret_cast<std::uintptr_t>(region);
  const std::uintptr_t aligned = start + (huge_page - start % huge_page) % huge_page;
  madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);  // Only advice.

  const sqlite3_mem_methods arena = {arena_malloc,  arena_free, arena_realloc,  arena_size,
                                     arena_roundup, arena_init, arena_shutdown, nullptr};
  // Fails when the library has started: it then keeps its allocator.
  if (sqlite3_config(SQLITE_CONFIG_MALLOC, &arena) != SQLITE_OK) {
    munmap(region, bytes + huge_page);
    return false;
  }
  slot_size = static_cast<std::size_t>(slot_bytes);
  region_start = next_untouched = aligned;
  region_end = aligned + bytes;
  return true;
}

std::int64_t arena_slots_touched() {
  return slot_size == 0 ? 0
                        : static_cast<std::int64_t>((next_untouched - region_start) / slot_size);
}
