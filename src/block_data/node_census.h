// The census of a map's node names: for each name, how many blocks use it. Each
// worker thread keeps one and they are merged at the end; the text it writes reads
// back as a natural list.
#ifndef MAPPRUNE_NODE_CENSUS_H_
#define MAPPRUNE_NODE_CENSUS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "block_data/block_decoder.h"
#include "block_data/name_table.h"
#include "block_data/natural_names.h"

enum class census_mark : std::uint8_t { none, natural, built };

struct census_entry {
  std::string name;
  std::uint64_t blocks = 0;
  census_mark mark = census_mark::none;  // none when no natural list was given.
  bool operator==(const census_entry& o) const {
    return name == o.name && blocks == o.blocks && mark == o.mark;
  }
};

// What one census may hold: the bytes of its names plus a fixed charge per entry
// for the table around them. A hostile map can hold millions of distinct names;
// real ones hold thousands.
constexpr std::size_t default_census_bytes = std::size_t{8} << 20;
constexpr std::size_t census_entry_charge = 96;

class node_census {
 public:
  explicit node_census(std::size_t max_bytes = default_census_bytes) : max_bytes_(max_bytes) {}

  // Counts one block that uses each of `names` (distinct, as read_block_names
  // gives them). A new name past the bound is not listed but counted in unlisted().
  void add_block(const name_list& names);

  // Adds the counts of `other`, as if its blocks had been added here.
  // REQUIRES: `other` is not this census.
  void merge(const node_census& other);

  // Every listed name, most blocks first, then bytewise by name; marked natural or
  // built when `natural` is given.
  std::vector<census_entry> entries(const natural_names* natural = nullptr) const;

  // Uses of names that the bound left out, each block counted once per name. A
  // census with any is incomplete, and its caller should say so.
  std::uint64_t unlisted() const { return unlisted_; }

 private:
  void count(std::string_view name, std::uint64_t blocks);

  name_table<std::uint64_t> counts_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::uint64_t unlisted_ = 0;
};

// How a census line writes a name so that, read back as a natural list, it matches
// that name and nothing else. A name of printable ASCII without blanks or `*`, not
// starting with `#` or `"`, stands as it is. Any other is quoted as in diagnostics,
// its blanks and `*` as \x20 and \x2A: the text then starts with `"`, which keeps it
// apart from every name that stands as it is, and as a natural line it matches no
// name but one spelt that way, whose own census line is quoted once more. Pure.
std::string census_name(std::string_view name);

// One census line without newline: `NAME COUNT`, then ` natural` or ` built` when
// the entry is marked. Pure.
std::string census_line(const census_entry& entry);

#endif  // MAPPRUNE_NODE_CENSUS_H_
