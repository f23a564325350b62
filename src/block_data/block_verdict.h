// What one stored block is to the rule "keep what players built": natural (only
// names the world generator places), built, or unreadable and why. Pure: the
// caller's thread brings its own block_scratch, and one natural_names may be
// shared by every thread.
#ifndef MAPPRUNE_BLOCK_VERDICT_H_
#define MAPPRUNE_BLOCK_VERDICT_H_

#include <cstddef>
#include <cstdint>

#include "block_data/block_decoder.h"
#include "block_data/natural_names.h"

enum class block_kind : std::uint8_t { natural, built, unreadable };

struct block_verdict {
  block_kind kind = block_kind::unreadable;
  block_fault fault = block_fault::none;  // Why, when unreadable; else none.
  // The names the block's nodes use, sorted, for a census: views into the
  // scratch, valid until its next use. Empty when unreadable.
  name_list names;
};

// Reads the block and judges it: natural when there is no data at all (a NULL or
// empty blob stores no block; the world's server generates it anew), unreadable
// when read_block_names faults, built when some name its nodes use is not
// natural, else natural. Never throws but
// std::bad_alloc.
block_verdict judge_block(const std::uint8_t* data, std::size_t size, const natural_names& natural,
                          block_scratch& scratch);

#endif  // MAPPRUNE_BLOCK_VERDICT_H_
