// The memory SQLite's page cache lives in: one region of address space handed
// out a page slot at a time, in front of the library's own allocator.
#ifndef MAPPRUNE_PAGE_ARENA_H_
#define MAPPRUNE_PAGE_ARENA_H_

#include <cstddef>

// Slots of `slot` bytes carved from [begin, end) in address order, so that the
// memory behind a slot is first touched when the slot is first handed out. A
// request of `min_size` to `slot` bytes takes a slot; any other request, and any
// once the region is used up, goes to the fallback functions. Not thread-safe:
// the library calls it from the run's one thread.
class slot_arena {
 public:
  struct fallback {
    void* (*malloc)(int n);
    void (*free)(void* p);
    void* (*realloc)(void* p, int n);
    int (*size)(void* p);
  };

  slot_arena() = default;
  slot_arena(char* begin, char* end, int slot, int min_size, fallback base)
      : begin_(begin), end_(end), untouched_(begin), slot_(slot), min_size_(min_size),
        base_(base) {}

  void* allocate(int n);
  void release(void* p);
  void* reallocate(void* p, int n);
  int size_of(void* p) const;
  bool owns(const void* p) const;

 private:
  char* begin_ = nullptr;
  char* end_ = nullptr;
  char* untouched_ = nullptr;  // First slot never handed out.
  void* freed_ = nullptr;      // Slots handed back, each holding the next one's address.
  int slot_ = 0;
  int min_size_ = 0;
  fallback base_{};
};

// Reserves `bytes` of address space for slots of `slot` bytes (requests of
// `min_size` bytes and up) and puts it in front of SQLite's allocator. Must run
// before the library starts; returns false, and changes nothing, when it cannot
// (the library already running, as only in in-process tests, or no address
// space), and SQLite's own allocator then serves every page.
bool install_page_arena(std::size_t bytes, int slot, int min_size);

#endif  // MAPPRUNE_PAGE_ARENA_H_
