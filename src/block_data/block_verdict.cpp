#include "block_data/block_verdict.h"

#include <algorithm>
#include <string_view>

block_verdict judge_block(const std::uint8_t* data, std::size_t size, const natural_names& natural,
                          block_scratch& scratch) {
  block_verdict v;
  // A row with no data stores no block: the world's server generates it anew,
  // as it would once the row is gone, so there is nothing in it to keep.
  if (size == 0) {
    v.kind = block_kind::natural;
    return v;
  }
  const block_names_result r = read_block_names(data, size, scratch);
  if (!r.ok()) {
    v.fault = r.fault;
    return v;
  }
  v.names = r.names;
  const bool built = std::any_of(r.names.begin(), r.names.end(),
                                 [&](std::string_view n) { return !natural.is_natural(n); });
  v.kind = built ? block_kind::built : block_kind::natural;
  return v;
}
