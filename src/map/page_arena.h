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
// of up to `slots` such blocks, handed out in order and backed by huge pages
// where the kernel allows; a freed block is handed out again first. The region
// takes address space a piece of 2 MiB at a time, as the blocks handed out reach
// its end, so that under a limit on the address space (ulimit -v) it holds no
// more than the library's own allocator would. Every other request, and any
// beyond the region, goes to the library's usual allocator; when that finds no
// memory, the region's unused end is given back and the request tried once more
// (give_back_unused_arena). Returns false, and changes nothing, when the library
// has already started or has already been given an arena, when `slot_bytes` is
// not a multiple of 8 (the alignment the library's allocations keep), or when
// the region's first piece cannot be mapped.
// REQUIRES: the library is used from one thread only.
bool serve_pages_from_arena(std::int64_t slots, std::int64_t slot_bytes);

// Unmaps the part of the region no block was ever handed out from, and stops the
// region from growing further, so that an allocation that found no memory can be
// tried again. Returns whether any address space was given back; false without a
// region, or when it was given back before.
bool give_back_unused_arena();

// The blocks of the region handed out so far, freed ones included: what the
// cache has touched. 0 without a region.
std::int64_t arena_slots_touched();

#endif  // MAPPRUNE_PAGE_ARENA_H_
