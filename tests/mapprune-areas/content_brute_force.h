// The content rule's brute force, for the tests that check the areas program
// and its page against it: every row of a map read with SQLite, its names read
// by the block reader alone, the natural lists read as their readers are told to
// write them, and generated maps of real-format blocks in both layouts.
#ifndef MAPPRUNE_TESTS_CONTENT_BRUTE_FORCE_H_
#define MAPPRUNE_TESTS_CONTENT_BRUTE_FORCE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "block_data/block_decoder.h"
#include "support/test_support.h"

// One row of a map: where its block is, and what its data holds.
struct map_row {
  std::int64_t at[3];       // Block coordinates x, y, z.
  std::int64_t pos;         // The packed position, as stored_positions gives it.
  std::int64_t data_bytes;  // The data's length; 0 for NULL.
  block_fault fault;
  std::vector<std::string> names;  // Sorted, each once; empty on a fault.
};

// Every row of the map at `path`, in row order, each blob read by read_block_names.
// The packed layout is unpacked by SQLite, with the offset the format adds first.
// Fails the test when the map cannot be read.
std::vector<map_row> read_map(const std::string& path, map_kind kind);

// The natural lists as their readers are told to write them: a name a line from
// its first non-blank to the next blank, `#` lines and blank ones skipped; air
// and ignore natural whatever the lists say.
class natural_set {
 public:
  void add_text(const std::string& text);
  bool natural(const std::string& name) const;
  // Whether every name of the row is natural (also when it has none).
  bool all_natural(const map_row& row) const;

 private:
  std::vector<std::string> lines_;
};

// A generated map of one layout, its rows as read here, and its pristine bytes.
struct layout_map {
  map_kind kind;
  std::string path, bytes;
  std::vector<map_row> blocks;
  void restore() const { write_file(path, bytes); }
};

// Both layouts of the seed's map, holding the same blocks (x and z blocks in
// -24..23, y in -8..7), and the generator's natural list.
struct generated_pair {
  generated_pair(const scratch_dir& dir, const std::string& seed);
  std::string list;
  std::vector<layout_map> maps;
};

#endif  // MAPPRUNE_TESTS_CONTENT_BRUTE_FORCE_H_
