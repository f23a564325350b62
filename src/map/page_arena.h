// Memory for SQLite's page cache that is taken only as the cache grows. The
// library's own way to hand it a page cache (one buffer) writes to every slot
// before the first page is read, so a run would fault in and clear its whole
// budget even when it only ever holds a third of it; a gigabyte of fresh memory
// costs the kernel most of a second, more when it must first gather huge pages.
#ifndef MAPPRUNE_PAGE_ARENA_H_
#define MAPPRUNE_PAGE_ARENA_H_

#include <cstdint>

// From now on the library's requests for exactly `slot_bytes` (a page of the map
// with the cache's header, as the library rounds it) are served from one region
// of `slots` such blocks, reserved at once but touched only as they are handed
// out, in order, and backed by huge pages where the kernel allows; a freed block
// is handed out again first. Every other request, and any beyond the region,
// goes to the library's usual allocator. Returns false, and changes nothing,
// when the library has already started or the region cannot be reserved.
// REQUIRES: the library is used from one thread only; called at most once.
bool serve_pages_from_arena(std::int64_t slots, std::int64_t slot_bytes);

// The blocks of the region handed out so far, freed ones included: what the
// cache has touched. 0 without a region.
std::int64_t arena_slots_touched();

#endif  // MAPPRUNE_PAGE_ARENA_H_
