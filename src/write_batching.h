// Fewer, larger writes to the map and its rollback journal. SQLite writes a
// journal record as three calls (the page number, the page, a checksum) and the
// commit as one call a page; a mass deletion makes hundreds of thousands of them,
// and each costs the kernel about as much as a write a hundred times its size.
// A layer under SQLite gathers writes that continue one another into one call
// of up to 124 KiB. The bytes that reach each file, and the order in which
// the kernel sees them across files, stay exactly SQLite's: gathered bytes go
// out before any other call on any file that could depend on them or let
// another process see the file.
#ifndef MAPPRUNE_WRITE_BATCHING_H_
#define MAPPRUNE_WRITE_BATCHING_H_

// Makes the layer the default for the connections this process opens from now
// on. Returns false, and changes nothing, when the library has no default file
// layer to build on. REQUIRES: the library is used from one thread only, as the
// gathered bytes wait in one buffer that is not locked; called at most once.
bool batch_map_writes();

#endif  // MAPPRUNE_WRITE_BATCHING_H_
