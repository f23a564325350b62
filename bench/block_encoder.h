// A writer of stored map blocks for the tests and the sample maps, built from the
// block format alone: every field of versions 22 to 29 set by hand, so that a test
// can make any block it needs, well-formed or not, and the sample-map generator
// can write a million of them.
#ifndef MAPPRUNE_BENCH_BLOCK_ENCODER_H_
#define MAPPRUNE_BENCH_BLOCK_ENCODER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct test_static_object {
  std::uint8_t type = 7;
  std::int32_t x = 0, y = 0, z = 0;
  std::string data;
};

struct test_timer {
  std::uint16_t node = 0;
  std::int32_t timeout = 1000, elapsed = 0;
};

// One block as the fields it is written from. Every node is id 0 at first.
struct test_block {
  std::uint8_t version = 29;
  std::uint8_t flags = 0;
  std::uint16_t lighting_complete = 0xFFFF;  // Written for versions 27 and later.
  std::uint8_t content_width = 2;
  std::uint8_t params_width = 2;
  // One id per node. With content width 1, ids 0x800..0xFFF are split over the
  // param0 byte and the high nibble of param2.
  std::vector<std::uint16_t> ids = std::vector<std::uint16_t>(4096, 0);
  std::vector<std::uint8_t> param1 = std::vector<std::uint8_t>(4096, 0);
  std::vector<std::uint8_t> param2 = std::vector<std::uint8_t>(4096, 0);
  std::uint8_t mapping_version = 0;
  std::vector<std::pair<std::uint16_t, std::string>> mapping;
  // The metadata list as stored; empty writes the empty list of the version.
  std::string metadata;
  std::vector<test_static_object> objects;
  std::vector<test_timer> timers;
  std::uint8_t timer_entry_length = 10;  // Versions 25 and later.
  // Version 24's early timers: 1 when there are timers, else 0, unless set.
  std::optional<std::uint8_t> early_timer_version;
  std::uint32_t timestamp = 3600;
  // When set, stored in place of the node bytes made from ids and params.
  std::optional<std::string> raw_nodes;
  // When set, stored in place of the zlib stream of the node data (22-28).
  std::optional<std::string> raw_node_stream;
  int zlib_level = -1;  // Z_DEFAULT_COMPRESSION
  int zstd_level = 3;
  int zstd_window_log = 0;  // 0: the level's own.
};

// Keeps its compression contexts and buffers from block to block, so that writing
// many blocks allocates little once they have grown. Not shared between threads.
// Its functions throw std::invalid_argument for an id that content width 1 cannot
// hold and std::runtime_error when a compressor fails.
class block_encoder {
 public:
  block_encoder();
  ~block_encoder();
  block_encoder(const block_encoder&) = delete;
  block_encoder& operator=(const block_encoder&) = delete;

  // The whole stored blob of the block's version (22 to 29), valid until the
  // next call of encode. A version from 17 to 20 gets the legacy layout, with the
  // ids as one byte of global numbers and no mapping: the flags, the node bytes
  // and the metadata as zlib streams, a count of obsolete objects (0), the static
  // objects and the timestamp.
  const std::string& encode(const test_block& b);

  // Appends one zlib stream of `size` bytes at `data` to `out`.
  void append_zlib(const char* data, std::size_t size, int level, std::string& out);

  // Appends one zstd frame of `size` bytes at `data` to `out`, written as a
  // stream whose size the frame does not record, as the world engine writes them.
  void append_zstd(const char* data, std::size_t size, int level, int window_log, std::string& out);

  struct contexts;

 private:
  std::unique_ptr<contexts> contexts_;
  std::string blob_, plain_;
};

// Appends the param0, param1 and param2 arrays of the block to `out`.
void append_node_bytes(const test_block& b, std::string& out);

// The param0, param1 and param2 arrays of the block.
std::string node_bytes(const test_block& b);

// What version 29 puts into its zstd frame, uncompressed.
std::string v29_payload(const test_block& b);

// The whole stored blob of the block's version (22 to 29), as block_encoder
// writes it.
std::string encode_block(const test_block& b);

// One zlib stream of `data`.
std::string zlib_stream(const std::string& data, int level = -1);

// One zstd frame of `data`, written as a stream whose size the frame does not
// record, as the world engine writes them.
std::string zstd_frame(const std::string& data, int level = 3, int window_log = 0);

// The metadata list of a chest at node `node`: variable infotext=Chest and a
// two-slot inventory, in the list form of `version` (the legacy form for 22, list
// version 1 for 23-27, 2 for 28-29). At node 16 it is the format's example.
std::string chest_metadata(std::uint8_t version, std::uint16_t node = 16);

// The data of a scripted entity (static object type 7) in its short form, which
// stops after the yaw: the entity's name, its script state, 1 hit point, no
// velocity and a yaw of 0.
std::string entity_data(const std::string& name, const std::string& state);

#endif  // MAPPRUNE_BENCH_BLOCK_ENCODER_H_
