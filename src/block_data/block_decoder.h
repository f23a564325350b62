// Reads which node names a stored map block uses, or why it cannot tell: one blob
// of block versions 22 to 29 in, the distinct names its nodes resolve to out. Pure:
// no I/O, no global state; each thread keeps a block_scratch of its own.
#ifndef MAPPRUNE_BLOCK_DECODER_H_
#define MAPPRUNE_BLOCK_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

// Why a block could not be read. A block with a fault must never count as holding
// none of the names a caller looks for.
enum class block_fault : std::uint8_t {
  none,
  legacy_version,   // Below 22: ids are engine-global, no per-block names.
  newer_version,    // Above 29: a layout this reader does not know.
  bad_compression,  // A zlib or zstd stream that does not decode.
  truncated,        // The data, a stream or a count ends before its field does.
  too_large,        // Over one of block_limits, or node data longer than its widths.
  bad_field,        // A width, a list version or an entry size the format forbids.
  unnamed_id,       // A node's id has no entry in the block's name-id mapping.
};

// How many block_fault values there are, none included, for arrays indexed by them.
constexpr std::size_t block_fault_kinds = 8;

// A short lower-case phrase for a report line ("truncated data"). Never empty.
std::string_view block_fault_text(block_fault fault);

// Bounds on what one block may cost. A block that needs more is too_large.
struct block_limits {
  // Decompressed bytes of a version-29 payload (only as much of it as is read)
  // and of one metadata stream of versions 22-28, which is inflated and dropped.
  std::size_t max_payload_bytes = std::size_t{64} << 20;
  // Longest node name taken from a mapping.
  std::size_t max_name_bytes = 1024;
  // Most entries a mapping may have: a block holds at most 4096 kinds of node.
  std::size_t max_mapping_entries = 4096;
  // Largest zstd window a frame may ask for, as a power of two. The streaming
  // decoder keeps a buffer of that size, so this bounds a worker's memory; the
  // default admits every compression level up to 19.
  int max_window_log = 23;
};

// The distinct names of one block, sorted bytewise, each once.
class name_list {
 public:
  name_list() = default;
  name_list(const std::string_view* first, std::size_t count) : first_(first), count_(count) {}
  const std::string_view* begin() const { return first_; }
  const std::string_view* end() const { return first_ + count_; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::string_view operator[](std::size_t i) const { return first_[i]; }

 private:
  const std::string_view* first_ = nullptr;
  std::size_t count_ = 0;
};

// What read_block_names found.
struct block_names_result {
  block_fault fault = block_fault::none;
  std::uint8_t version = 0;  // The blob's first byte; 0 for an empty blob.
  std::uint8_t flags = 0;    // The flags byte (0x08: not generated); 0 when not reached.
  // Every name some node of the block uses; empty on a fault. The views point
  // into the scratch and stay valid until its next use.
  name_list names;
  bool ok() const { return fault == block_fault::none; }
};

// Buffers and decompression contexts reused from block to block, so that reading a
// block allocates nothing once they have grown. Not shared between threads.
class block_scratch {
 public:
  explicit block_scratch(const block_limits& limits = {});
  ~block_scratch();
  block_scratch(const block_scratch&) = delete;
  block_scratch& operator=(const block_scratch&) = delete;

  struct impl;

 private:
  friend block_names_result read_block_names(const std::uint8_t* data, std::size_t size,
                                             block_scratch& scratch);
  std::unique_ptr<impl> impl_;
};

// Reads the names that the nodes of one stored block use: each node id of the
// node data resolved through the block's mapping, unused mapping entries left out.
// Versions 22-28 are read up to their last field. A version-29 frame is
// decompressed only as far as the end of the node data, so faults beyond that
// point (metadata, static objects, timers, the end of the frame) go unseen, and
// bytes after it are ignored. An empty blob is truncated. Never throws for any
// input; std::bad_alloc only if memory runs out.
block_names_result read_block_names(const std::uint8_t* data, std::size_t size,
                                    block_scratch& scratch);

#endif  // MAPPRUNE_BLOCK_DECODER_H_
