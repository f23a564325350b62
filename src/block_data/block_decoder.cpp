#include "block_data/block_decoder.h"

#include <memory>

#include "block_data/byte_cursor.h"
#include "block_data/node_names.h"
#include "block_data/zlib_stream.h"
#include "block_data/zstd_stream.h"

std::string_view block_fault_text(block_fault fault) {
  switch (fault) {
    case block_fault::none:
      return "readable";
    case block_fault::legacy_version:
      return "version below 22 (legacy node ids)";
    case block_fault::newer_version:
      return "version newer than 29";
    case block_fault::bad_compression:
      return "broken compressed data";
    case block_fault::truncated:
      return "truncated data";
    case block_fault::too_large:
      return "over a size limit";
    case block_fault::bad_field:
      return "invalid field value";
    case block_fault::unnamed_id:
      return "node id missing from the mapping";
  }
  return "unknown fault";
}

struct block_scratch::impl {
  explicit impl(const block_limits& l)
      : limits(l), nodes(new std::uint8_t[node_data_size(2) + 1]) {}
  block_limits limits;
  zlib_inflater zlib;
  zstd_payload zstd;
  node_names names;
  std::unique_ptr<std::uint8_t[]> nodes;  // Inflated node data of versions 22-28.
};

block_scratch::block_scratch(const block_limits& limits) : impl_(new impl(limits)) {}
block_scratch::~block_scratch() = default;

// Evaluates a step that returns a block_fault and returns it from the caller
// unless it is none: the layouts below are one field after another.
#define TRY_FIELD(step)                             \
  do {                                              \
    const block_fault fault_ = (step);              \
    if (fault_ != block_fault::none) return fault_; \
  } while (false)

namespace {

block_fault read_widths(byte_cursor& c, std::uint8_t& content_width) {
  std::uint8_t params_width = 0;
  TRY_FIELD(c.u8(content_width));
  TRY_FIELD(c.u8(params_width));
  if ((content_width != 1 && content_width != 2) || params_width != 2) {
    return block_fault::bad_field;
  }
  return block_fault::none;
}

// Node timers in the form of versions 25 and later: entry length 10, count, entries.
block_fault skip_timers(byte_cursor& c) {
  std::uint8_t length = 0;
  std::uint16_t count = 0;
  TRY_FIELD(c.u8(length));
  if (length != 10) return block_fault::bad_field;
  TRY_FIELD(c.u16(count));
  return c.skip(std::size_t{count} * 10);
}

// Version 24's early timers: 0 for none, or 1, a count and 10-byte entries.
block_fault skip_early_timers(byte_cursor& c) {
  std::uint8_t version = 0;
  std::uint16_t count = 0;
  TRY_FIELD(c.u8(version));
  if (version == 0) return block_fault::none;
  if (version != 1) return block_fault::bad_field;
  TRY_FIELD(c.u16(count));
  return c.skip(std::size_t{count} * 10);
}

// Static objects: version (unchecked, as the engine leaves it), count, then each
// object's type, position and length-prefixed data.
block_fault skip_static_objects(byte_cursor& c) {
  std::uint16_t count = 0;
  TRY_FIELD(c.skip(1));
  TRY_FIELD(c.u16(count));
  for (unsigned i = 0; i < count; ++i) {
    std::uint16_t length = 0;
    TRY_FIELD(c.skip(1 + 3 * 4));
    TRY_FIELD(c.u16(length));
    TRY_FIELD(c.skip(length));
  }
  return block_fault::none;
}

// Inflates the zlib stream at the cursor into `out` (exactly `size` bytes), or
// only finds its end when `out` is null, and moves the cursor past it.
block_fault pass_zlib(byte_cursor& c, zlib_inflater& zlib, std::uint8_t* out, std::size_t size,
                      std::size_t cap) {
  const std::uint8_t* at = c.base() + c.offset();
  std::size_t consumed = 0;
  TRY_FIELD(out != nullptr ? zlib.inflate_exact(at, c.remaining(), out, size, consumed)
                           : zlib.skip(at, c.remaining(), cap, consumed));
  return c.skip(consumed);
}

// Versions 22-28: a plain header, the node data and the metadata as zlib
// streams, then fields in the clear up to the mapping (and the timers after it).
block_fault read_zlib_layout(const std::uint8_t* data, std::size_t size, std::uint8_t version,
                             block_scratch::impl& s, block_names_result& result) {
  byte_cursor c(data, size);
  std::uint8_t content_width = 0;
  TRY_FIELD(c.skip(1));
  TRY_FIELD(c.u8(result.flags));
  if (version >= 27) TRY_FIELD(c.skip(2));  // lighting_complete
  TRY_FIELD(read_widths(c, content_width));
  TRY_FIELD(pass_zlib(c, s.zlib, s.nodes.get(), node_data_size(content_width), 0));
  TRY_FIELD(pass_zlib(c, s.zlib, nullptr, 0, s.limits.max_payload_bytes));
  if (version == 23) TRY_FIELD(c.skip(1));
  if (version == 24) TRY_FIELD(skip_early_timers(c));
  TRY_FIELD(skip_static_objects(c));
  TRY_FIELD(c.skip(4));  // timestamp
  TRY_FIELD(s.names.read_mapping(c, s.limits));
  if (version >= 25) TRY_FIELD(skip_timers(c));
  return s.names.resolve(s.nodes.get(), content_width, c.base(), result.names);
}

// Version 29: one zstd frame holding, in order, the flags, lighting_complete, the
// timestamp, the mapping, the widths and the node data. Nothing after the node
// data bears on the names, so the frame is decompressed no further.
block_fault read_zstd_layout(const std::uint8_t* data, std::size_t size, block_scratch::impl& s,
                             block_names_result& result) {
  s.zstd.start(data + 1, size - 1, s.limits);
  byte_cursor c(s.zstd);
  std::uint8_t content_width = 0;
  TRY_FIELD(c.u8(result.flags));
  TRY_FIELD(c.skip(2 + 4));  // lighting_complete, timestamp
  TRY_FIELD(s.names.read_mapping(c, s.limits));
  TRY_FIELD(read_widths(c, content_width));
  const std::size_t nodes_at = c.offset();
  TRY_FIELD(c.skip(node_data_size(content_width)));
  return s.names.resolve(c.base() + nodes_at, content_width, c.base(), result.names);
}

#undef TRY_FIELD

}  // namespace

block_names_result read_block_names(const std::uint8_t* data, std::size_t size,
                                    block_scratch& scratch) {
  block_names_result result;
  if (size == 0) {
    result.fault = block_fault::truncated;
    return result;
  }
  result.version = data[0];
  if (result.version < 22) {
    result.fault = block_fault::legacy_version;
  } else if (result.version > 29) {
    result.fault = block_fault::newer_version;
  } else if (result.version == 29) {
    result.fault = read_zstd_layout(data, size, *scratch.impl_, result);
  } else {
    result.fault = read_zlib_layout(data, size, result.version, *scratch.impl_, result);
  }
  if (!result.ok()) result.names = name_list();
  return result;
}
