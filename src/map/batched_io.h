// Fewer, larger system calls for the map and its rollback journal. SQLite reads
// and writes a page per call, and writes a journal record as three (the page
// number, the page, a checksum); a mass deletion makes hundreds of thousands of
// them, and each costs the kernel about as much as moving a hundred times its
// bytes. A file layer under SQLite therefore
//   - gathers writes that continue one another into one call of up to 124 KiB
//     while the map is held for writing with its rollback journal open. They go
//     out before anything that reads them back or must follow them (a write to
//     the database's other file, a sync, a truncation, a deletion, the map's
//     unlock), so that each file receives exactly SQLite's bytes, in SQLite's
//     order, by every sync. A write that fails keeps its bytes waiting and fails
//     the file's next call whose result SQLite checks; the rules, and why no
//     call whose result SQLite ignores can lose a byte, stand above flush() in
//     batched_io.cpp;
//   - reads 124 KiB of the map at once where SQLite reads it page after page in
//     file order, and serves the next pages from there for as long as no call
//     has happened through which they could have changed; the rule stands
//     above read_ahead in batched_io.cpp.
#ifndef MAPPRUNE_BATCHED_IO_H_
#define MAPPRUNE_BATCHED_IO_H_

// Makes the layer the default for the connections this process opens from now
// on. Returns false, and changes nothing, when the library has no default file
// layer to build on. REQUIRES: the library is used from one thread only, as the
// batches wait in buffers that are not locked; called at most once.
bool batch_map_io();

#endif  // MAPPRUNE_BATCHED_IO_H_
