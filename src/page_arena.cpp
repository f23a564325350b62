#include "page_arena.h"

#include <sqlite3.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>

bool slot_arena::owns(const void* p) const {
  const char* c = static_cast<const char*>(p);
  return c >= begin_ && c < end_;
}

void* slot_arena::allocate(int n) {
  if (n >= min_size_ && n <= slot_) {
    if (freed_ != nullptr) {
      void* p = freed_;
      freed_ = *static_cast<void**>(p);
      return p;
    }
    if (end_ - untouched_ >= slot_) {
      void* p = untouched_;
      untouched_ += slot_;
      return p;
    }
  }
  return base_.malloc(n);
}

void slot_arena::release(void* p) {
  if (!owns(p)) return base_.free(p);
  *static_cast<void**>(p) = freed_;
  freed_ = p;
}

int slot_arena::size_of(void* p) const { return owns(p) ? slot_ : base_.size(p); }

void* slot_arena::reallocate(void* p, int n) {
  if (!owns(p)) return base_.realloc(p, n);
  if (n <= slot_) return p;
  void* moved = base_.malloc(n);
  if (moved != nullptr) {
    std::memcpy(moved, p, static_cast<std::size_t>(slot_));
    release(p);
  }
  return moved;
}

namespace {

sqlite3_mem_methods library_allocator;
slot_arena arena;
bool installed = false;

void* arena_malloc(int n) { return arena.allocate(n); }
void arena_free(void* p) { arena.release(p); }
void* arena_realloc(void* p, int n) { return arena.reallocate(p, n); }
int arena_size(void* p) { return arena.size_of(p); }
int arena_roundup(int n) { return library_allocator.xRoundup(n); }
int arena_init(void* data) { return library_allocator.xInit(data); }
void arena_shutdown(void* data) { library_allocator.xShutdown(data); }

// The kernel hands out memory zeroed, and here, with huge pages, zeroing the
// cache's gigabyte takes about as long as the scan that first fills it. The table
// walk reads every page of the map, so the cache always fills to its budget and
// none of that work is wasted; a helper thread does it ahead, in the order the
// slots are handed out, so the run finds its memory ready. It only asks the
// kernel to fault pages in: content already written is left alone, so it may
// run beside the cache's use, and where the kernel lacks the request it stops.
void populate_ahead(char* begin, std::size_t bytes) {
  // One huge page a request: the kernel holds the address-space lock for each,
  // and the run's own mappings must not wait long behind it.
  constexpr std::size_t step = std::size_t{2} << 20;
  for (std::size_t done = 0; done < bytes; done += step) {
    const std::size_t n = bytes - done < step ? bytes - done : step;
    if (madvise(begin + done, n, MADV_POPULATE_WRITE) != 0) return;
  }
}

}  // namespace

bool install_page_arena(std::size_t bytes, int slot, int min_size) {
  if (installed || sqlite3_config(SQLITE_CONFIG_GETMALLOC, &library_allocator) != SQLITE_OK) {
    return false;
  }
  constexpr std::size_t huge_page = std::size_t{2} << 20;
  void* region =
      mmap(nullptr, bytes + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return false;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(region);
  char* aligned = static_cast<char*>(region) + ((huge_page - start % huge_page) % huge_page);
  madvise(aligned, bytes, MADV_HUGEPAGE);  // Only advice; plain pages work too.

  arena = slot_arena(aligned, aligned + bytes, slot, min_size,
                     {library_allocator.xMalloc, library_allocator.xFree,
                      library_allocator.xRealloc, library_allocator.xSize});
  const sqlite3_mem_methods methods = {arena_malloc,  arena_free, arena_realloc,
                                       arena_size,    arena_roundup, arena_init,
                                       arena_shutdown, library_allocator.pAppData};
  if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK) {
    arena = slot_arena();
    munmap(region, bytes + huge_page);
    return false;
  }
  installed = true;
  try {
    std::thread(populate_ahead, aligned, bytes).detach();
  } catch (const std::system_error&) {
    // No thread: the run then zeroes its memory as it first touches it.
  }
  return true;
}
