// From a block's name-id mapping and its node data to the names its nodes use.
// The mapping may list names no node uses and may name an id twice (the later
// entry wins), so presence is decided by the ids found in the nodes alone.
#ifndef MAPPRUNE_NODE_NAMES_H_
#define MAPPRUNE_NODE_NAMES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "block_data/block_decoder.h"
#include "block_data/byte_cursor.h"

// Number of node bytes (param0, param1, param2 arrays) for a content width.
constexpr std::size_t node_data_size(std::size_t content_width) {
  return 4096 * (content_width + 2);
}

class node_names {
 public:
  // Reads a mapping (version byte, count, id and name pairs) at the cursor and
  // keeps where each name lies, as offsets from the cursor's base. Returns none,
  // truncated, bad_field for a mapping version other than 0, or too_large past
  // the limits on entries and name length.
  block_fault read_mapping(byte_cursor& cursor, const block_limits& limits);

  // Resolves the ids of the node data (content width 1 or 2) through the mapping
  // last read, whose names lie at `names_base`. Returns none and the sorted
  // distinct names, which stay valid until the next call, or unnamed_id.
  block_fault resolve(const std::uint8_t* nodes, std::size_t content_width,
                      const std::uint8_t* names_base, name_list& names);

 private:
  struct entry {
    std::uint16_t id;
    std::uint16_t length;
    std::uint32_t order;  // Position in the mapping; among equal ids the last wins.
    std::size_t offset;
  };

  void collect_ids(const std::uint8_t* nodes, std::size_t content_width);

  std::vector<entry> entries_;
  std::array<std::uint64_t, 65536 / 64> seen_{};  // Ids met so far; cleared after use.
  std::vector<std::uint16_t> ids_;                // Distinct ids in the order met.
  std::vector<std::string_view> views_;
  std::string text_;
};

#endif  // MAPPRUNE_NODE_NAMES_H_
