// Fewer, larger system calls for the map and its rollback journal. SQLite reads
// and writes a page per call, and writes a journal record as three (the page
// number, the page, a checksum); a mass deletion makes hundreds of thousands of
// them, and each costs the kernel about as much as moving a hundred times its
// bytes. A file layer under SQLite therefore
//   - gathers writes that continue one another into one call of up to 124 KiB,
//     sent before any other call on any file that could depend on them or let
//     another process see the file, so the bytes each file receives, and their
//     order across files, stay exactly SQLite's;
//   - reads 124 KiB of the map at once where SQLite reads it page after page in
//     file order, and serves the next pages from there for as long as nothing
//     can have changed them: only while the connection holds a lock on the map,
//     and never past a write to it or a change of lock.
#ifndef MAPPRUNE_BATCHED_IO_H_
#define MAPPRUNE_BATCHED_IO_H_

// Makes the layer the default for the connections this process opens from now
// on. Returns false, and changes nothing, when the library has no default file
// layer to build on. REQUIRES: the library is used from one thread only, as the
// batches wait in buffers that are not locked; called at most once.
bool batch_map_io();

#endif  // MAPPRUNE_BATCHED_IO_H_
