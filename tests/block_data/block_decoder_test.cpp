#include "block_data/block_decoder.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/block_encoder.h"
#include "gtest/gtest.h"

namespace {

struct outcome {
  block_fault fault = block_fault::none;
  std::vector<std::string> names;
  bool operator==(const outcome& o) const { return fault == o.fault && names == o.names; }
};

std::ostream& operator<<(std::ostream& os, const outcome& o) {
  os << block_fault_text(o.fault) << " {";
  for (const std::string& n : o.names) os << " " << n;
  return os << " }";
}

outcome read_with(const std::string& blob, block_scratch& scratch) {
  const block_names_result r =
      read_block_names(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size(), scratch);
  outcome o{r.fault, {}};
  for (const std::string_view n : r.names) o.names.emplace_back(n);
  return o;
}

outcome read(const std::string& blob, const block_limits& limits = {}) {
  block_scratch scratch(limits);
  return read_with(blob, scratch);
}

outcome names(std::vector<std::string> n) { return {block_fault::none, std::move(n)}; }
outcome fault(block_fault f) { return {f, {}}; }

std::string version_text(const test_block& b) {
  return "version " + std::to_string(b.version) + ", content width " +
         std::to_string(b.content_width);
}

// A block laid out like terrain with something built in it: stone below, air
// above, a brick at node 801, and the first and last nodes of their own kinds so
// that both ends of the node data count. Its ids are neither dense nor in order,
// and the mapping lists them shuffled, with two names no node uses.
test_block built_block(std::uint8_t version, std::uint8_t content_width) {
  test_block b;
  b.version = version;
  b.content_width = content_width;
  const bool wide = content_width == 2;
  const std::uint16_t stone = wide ? 700 : 5, air = wide ? 3 : 0x7F, brick = wide ? 65535 : 0x801,
                      first = wide ? 0 : 0xFFF, last = wide ? 4095 : 0x800;
  for (std::size_t i = 0; i < 4096; ++i) b.ids[i] = i < 2048 ? stone : air;
  b.ids[0] = first;
  b.ids[801] = brick;
  b.ids[4095] = last;
  // A param2 whose low nibble is the node's own must not change the id.
  b.param2[801] = 0x0B;
  b.param1.assign(4096, 0xF0);
  b.mapping = {{last, "default:gravel"}, {air, "air"},
               {42, "default:unused"},   {brick, "build:brick"},
               {stone, "default:stone"}, {first, "default:dirt"},
               {43, "build:never"}};
  return b;
}

const std::vector<std::string> built_names = {"air", "build:brick", "default:dirt",
                                              "default:gravel", "default:stone"};

// The extras of a block beside its nodes: metadata, static objects, timers.
struct extras_case {
  const char* what;
  bool metadata, objects, timers;
};
const extras_case extras_cases[] = {
    {"nothing else", false, false, false},
    {"metadata", true, false, false},
    {"static objects and timers", false, true, true},
    {"everything", true, true, true},
};

void add_extras(test_block& b, const extras_case& e) {
  if (e.metadata) b.metadata = chest_metadata(b.version);
  if (e.objects) {
    b.objects = {{7, 125000, -30000, 10000, std::string("\x01\x00\x0Bmobs:rabbit", 14)},
                 {1, 0, 0, 0, ""},
                 {7, -1, 2147483647, -2147483647 - 1, std::string(300, 'x')}};
  }
  if (e.timers && b.version >= 24) b.timers = {{16, 5000, 100}, {801, 1, 0}};
}

std::vector<test_block> every_layout() {
  std::vector<test_block> blocks;
  for (std::uint8_t v = 22; v <= 29; ++v) {
    for (std::uint8_t cw = 1; cw <= 2; ++cw) {
      for (const extras_case& e : extras_cases) {
        test_block b = built_block(v, cw);
        add_extras(b, e);
        blocks.push_back(b);
      }
    }
  }
  return blocks;
}

TEST(ReadBlockNamesTest, ReportsTheNamesNodesUseInEveryVersionAndWidth) {
  for (std::uint8_t v = 22; v <= 29; ++v) {
    for (std::uint8_t cw = 1; cw <= 2; ++cw) {
      for (const extras_case& e : extras_cases) {
        test_block b = built_block(v, cw);
        b.flags = 0x08 | 0x01;
        add_extras(b, e);
        block_scratch scratch;
        const std::string blob = encode_block(b);
        const block_names_result r = read_block_names(
            reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size(), scratch);
        EXPECT_EQ(read_with(blob, scratch), names(built_names))
            << version_text(b) << ", " << e.what;
        EXPECT_EQ(r.version, v);
        EXPECT_EQ(r.flags, 0x09) << version_text(b) << ", " << e.what;
      }
    }
  }
}

// Blocks that read well though they differ from what the engine writes, and the
// names each gives.
struct readable_case {
  const char* what;
  std::function<void(test_block&)> change;
  std::vector<std::string> expected;
};

TEST(ReadBlockNamesTest, ResolvesIdsAsTheMappingSays) {
  const readable_case cases[] = {
      {"a later entry of one id wins",
       [](test_block& b) {
         b.mapping = {{0, "old:name"}, {1, "x"}, {0, "new:name"}};
       },
       {"new:name"}},
      {"two ids of one name give the name once",
       [](test_block& b) {
         b.ids[5] = 1;
         b.mapping = {{0, "air"}, {1, "air"}};
       },
       {"air"}},
      {"names sort bytewise, an empty one first",
       [](test_block& b) {
         b.ids[1] = 1;
         b.ids[2] = 2;
         b.ids[3] = 3;
         b.mapping = {{0, "b"}, {1, "B"}, {2, ""}, {3, std::string("a\0z", 3)}};
       },
       {"", "B", std::string("a\0z", 3), "b"}},
      {"a name as long as the limit",
       [](test_block& b) {
         b.mapping = {{0, std::string(1024, 'n')}};
       },
       {std::string(1024, 'n')}},
      {"as many entries as the limit",
       [](test_block& b) {
         b.mapping.clear();
         for (unsigned id = 0; id < 4096; ++id) b.mapping.push_back({id, std::to_string(id)});
       },
       {"0"}},
      {"width 1: high ids that share a byte differ by param2",
       [](test_block& b) {
         b.content_width = 1;
         b.ids.assign(4096, 0x800);
         b.ids[2000] = 0x805;
         b.mapping = {{0x800, "low"}, {0x805, "high"}, {0x80, "byte"}};
       },
       {"high", "low"}},
      // Runs of one id are passed over eight bytes at a time; these end a first
      // word with an id whose bytes resemble the run that follows.
      {"width 1: a run of the low byte of a high id",
       [](test_block& b) {
         b.content_width = 1;
         b.ids.assign(4096, 5);
         for (std::size_t i = 0; i < 8; ++i) b.ids[i] = 0x805;
         b.mapping = {{5, "five"}, {0x805, "high"}};
       },
       {"five", "high"}},
      {"width 2: a run of an id both of whose bytes are the last one's low byte",
       [](test_block& b) {
         b.ids.assign(4096, 0x0101);
         for (std::size_t i = 0; i < 4; ++i) b.ids[i] = 1;
         b.mapping = {{1, "one"}, {0x0101, "two five seven"}};
       },
       {"one", "two five seven"}},
      {"every node its own id",
       [](test_block& b) {
         b.mapping.clear();
         for (unsigned i = 0; i < 4096; ++i) {
           b.ids[i] = static_cast<std::uint16_t>(4095 - i);
           b.mapping.push_back({i, i == 7 ? "seven" : "n"});
         }
       },
       {"n", "seven"}},
  };
  for (const std::uint8_t v : std::initializer_list<std::uint8_t>{22, 25, 28, 29}) {
    for (const readable_case& c : cases) {
      test_block b;
      b.version = v;
      c.change(b);
      EXPECT_EQ(read(encode_block(b)), names(c.expected)) << "version " << int{v} << ": " << c.what;
    }
  }
}

// The metadata is skipped, never parsed: the engine too loads a block of 22-28
// whose metadata does not parse, and in version 29 it follows the node data.
TEST(ReadBlockNamesTest, SkipsMetadataWithoutParsingIt) {
  for (const std::uint8_t v : std::initializer_list<std::uint8_t>{22, 23, 27, 28, 29}) {
    test_block b = built_block(v, 2);
    b.metadata = "\x02 not a metadata list at all";
    EXPECT_EQ(read(encode_block(b)), names(built_names)) << int{v};
  }
}

// Blocks that cannot be read, each made from a well-formed one.
struct fault_case {
  const char* what;
  std::uint8_t version;
  std::function<void(test_block&)> change;
  block_fault expected;
};

TEST(ReadBlockNamesTest, RefusesWhatTheFormatForbids) {
  const auto unnamed = [](test_block& b) { b.ids[4000] = 9; };
  const fault_case cases[] = {
      {"an id the mapping does not name", 29, unnamed, block_fault::unnamed_id},
      {"an id the mapping does not name", 28, unnamed, block_fault::unnamed_id},
      {"an id the mapping does not name", 22, unnamed, block_fault::unnamed_id},
      {"a high id of width 1 not named", 24,
       [](test_block& b) {
         b.content_width = 1;
         b.ids[9] = 0x8F0;
       },
       block_fault::unnamed_id},
      {"content width 0", 29, [](test_block& b) { b.content_width = 0; }, block_fault::bad_field},
      {"content width 3", 25, [](test_block& b) { b.content_width = 3; }, block_fault::bad_field},
      {"params width 1", 29, [](test_block& b) { b.params_width = 1; }, block_fault::bad_field},
      {"params width 1", 23, [](test_block& b) { b.params_width = 1; }, block_fault::bad_field},
      {"mapping version 1", 29, [](test_block& b) { b.mapping_version = 1; },
       block_fault::bad_field},
      {"mapping version 1", 26, [](test_block& b) { b.mapping_version = 1; },
       block_fault::bad_field},
      {"timer entry length 9", 25, [](test_block& b) { b.timer_entry_length = 9; },
       block_fault::bad_field},
      {"timer entry length 11", 28, [](test_block& b) { b.timer_entry_length = 11; },
       block_fault::bad_field},
      {"early timer version 2", 24, [](test_block& b) { b.early_timer_version = 2; },
       block_fault::bad_field},
      {"node data one byte long", 27, [](test_block& b) { b.raw_nodes = std::string(16385, '\0'); },
       block_fault::too_large},
      {"node data one byte short", 27,
       [](test_block& b) { b.raw_nodes = std::string(16383, '\0'); }, block_fault::truncated},
      {"width 1 node data of width 2", 22,
       [](test_block& b) {
         b.content_width = 1;
         b.raw_nodes = std::string(16384, '\0');
       },
       block_fault::too_large},
      {"node data with a wrong checksum", 28,
       [](test_block& b) {
         std::string s = zlib_stream(node_bytes(b));
         s.back() = static_cast<char>(s.back() ^ 1);
         b.raw_node_stream = s;
       },
       block_fault::bad_compression},
      {"node data not zlib", 25, [](test_block& b) { b.raw_node_stream = "\x12\x34 no stream"; },
       block_fault::bad_compression},
      {"node data with a preset dictionary", 25,
       [](test_block& b) { b.raw_node_stream = std::string("\x78\xBB\0\0\0\0\0\0", 8); },
       block_fault::bad_compression},
      {"a name over the limit", 29,
       [](test_block& b) {
         b.mapping = {{0, std::string(1025, 'n')}};
       },
       block_fault::too_large},
      {"a name over the limit", 28,
       [](test_block& b) {
         b.mapping = {{0, std::string(1025, 'n')}};
       },
       block_fault::too_large},
      {"more entries than the limit", 29,
       [](test_block& b) {
         for (unsigned id = 0; id <= 4096; ++id) b.mapping.push_back({id, "n"});
       },
       block_fault::too_large},
      {"a zstd window over the limit", 29, [](test_block& b) { b.zstd_window_log = 24; },
       block_fault::too_large},
  };
  for (const fault_case& c : cases) {
    test_block b;
    b.version = c.version;
    b.mapping = {{0, "air"}};
    c.change(b);
    EXPECT_EQ(read(encode_block(b)), fault(c.expected))
        << "version " << int{c.version} << ": " << c.what;
  }
}

TEST(ReadBlockNamesTest, RefusesVersionsItCannotRead) {
  const struct {
    std::string blob;
    block_fault expected;
  } cases[] = {
      {"", block_fault::truncated},
      {std::string(1, '\0'), block_fault::legacy_version},
      {"\x14\x00\x78\x9C", block_fault::legacy_version},
      {std::string(1, '\x15') + encode_block(built_block(22, 1)).substr(1),
       block_fault::legacy_version},
      {"\x1E", block_fault::newer_version},
      {std::string(1, '\x1E') + encode_block(built_block(29, 2)).substr(1),
       block_fault::newer_version},
      {"\xFF", block_fault::newer_version},
      {"\x1D", block_fault::truncated},
      {"\x1D\x28\xB5\x2F\xFD", block_fault::truncated},
      {"\x1D not a zstd frame", block_fault::bad_compression},
      {"\x16", block_fault::truncated},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.blob), fault(c.expected)) << testing::PrintToString(c.blob);
  }
}

TEST(ReadBlockNamesTest, StopsAtTheSizeLimit) {
  block_limits small;
  small.max_payload_bytes = 20000;
  test_block v28 = built_block(28, 2);
  v28.metadata = std::string(1, '\x02') + std::string(30000, 'm');
  test_block v29 = built_block(29, 2);
  v29.mapping.push_back({1000, std::string(1000, 'n')});
  for (int i = 0; i < 5; ++i) v29.mapping.push_back(v29.mapping.back());
  EXPECT_EQ(read(encode_block(v28), small), fault(block_fault::too_large));
  EXPECT_EQ(read(encode_block(v29), small), fault(block_fault::too_large));
  // Under the default limit both read.
  EXPECT_EQ(read(encode_block(v28)), names(built_names));
  EXPECT_EQ(read(encode_block(v29)), names(built_names));
  // The node data itself counts against the version-29 limit.
  small.max_payload_bytes = 16384;
  EXPECT_EQ(read(encode_block(built_block(29, 2)), small), fault(block_fault::too_large));
}

// Every prefix of a block of 22-28 lacks some field. Version 29 is read only to
// the end of its node data, yet a frame of one zstd block, as every block of a few
// dozen kilobytes is, yields none of it before its last byte. So no prefix reads.
TEST(ReadBlockNamesTest, RefusesEveryTruncation) {
  for (const test_block& b : every_layout()) {
    const std::string blob = encode_block(b);
    block_scratch scratch;
    for (std::size_t n = 0; n < blob.size(); ++n) {
      ASSERT_EQ(read_with(blob.substr(0, n), scratch), fault(block_fault::truncated))
          << version_text(b) << ", " << n << " of " << blob.size() << " bytes";
    }
  }
}

// A payload cut before the end of its node data, then framed whole, ends short
// at whatever field the cut falls in.
TEST(ReadBlockNamesTest, RefusesAPayloadThatEndsBeforeItsNodeData) {
  for (const std::uint8_t cw : std::initializer_list<std::uint8_t>{1, 2}) {
    const test_block b = built_block(29, cw);
    const std::string payload = v29_payload(b);
    const std::size_t needed = payload.size() - 1 - 3 - 3;  // Empty metadata, objects, timers.
    const std::size_t header = needed - 4096 * (cw + 2u);
    block_scratch scratch;
    for (std::size_t n = 0; n < needed; n += n < header ? 1 : 251) {
      const std::string blob = "\x1D" + zstd_frame(payload.substr(0, n), 1);
      ASSERT_EQ(read_with(blob, scratch), fault(block_fault::truncated)) << int{cw} << ", " << n;
    }
    const std::string cut = "\x1D" + zstd_frame(payload.substr(0, needed - 1), 1);
    EXPECT_EQ(read_with(cut, scratch), fault(block_fault::truncated));
    const std::string whole = "\x1D" + zstd_frame(payload.substr(0, needed), 1);
    EXPECT_EQ(read_with(whole, scratch), names(built_names));
  }
}

// The engine ignores whatever follows the last field or the frame; so does this.
TEST(ReadBlockNamesTest, IgnoresBytesAfterTheBlock) {
  for (const std::uint8_t v : std::initializer_list<std::uint8_t>{22, 24, 25, 28, 29}) {
    const std::string blob = encode_block(built_block(v, 2));
    for (const std::string& tail : {std::string(1, '\0'), std::string("\x28\xB5\x2F\xFD junk")}) {
      EXPECT_EQ(read(blob + tail), names(built_names)) << int{v};
    }
  }
  // Two frames: the second is never looked at.
  const std::string second = zstd_frame(v29_payload(built_block(29, 1)));
  EXPECT_EQ(read(encode_block(built_block(29, 2)) + second), names(built_names));
}

// A version-29 payload larger than a zstd block (128 KiB) comes in several; one
// cut in the last of them, past the node data, is never reached.
TEST(ReadBlockNamesTest, ReadsAFrameNoFurtherThanTheNodeData) {
  test_block b = built_block(29, 2);
  std::mt19937 random(7);
  std::string big(3 * 65535, '\0');
  for (char& c : big) c = static_cast<char>(random() & 0xFF);
  b.objects = {{7, 0, 0, 0, big.substr(0, 65535)},
               {7, 0, 0, 0, big.substr(65535, 65535)},
               {7, 0, 0, 0, big.substr(131070, 65535)}};
  const std::string blob = encode_block(b);
  ASSERT_GT(blob.size(), 150000u);
  EXPECT_EQ(read(blob.substr(0, blob.size() - 1000)), names(built_names));
  EXPECT_EQ(read(blob.substr(0, 10000)), fault(block_fault::truncated));
}

// One scratch carries nothing from one block into the next.
TEST(ReadBlockNamesTest, GivesTheSameAnswersWithOneScratch) {
  std::vector<std::string> blobs;
  for (const test_block& b : every_layout()) blobs.push_back(encode_block(b));
  test_block other;
  other.version = 25;
  other.content_width = 1;
  other.ids[3] = 0x800;
  other.mapping = {{0, "air"}, {0x800, "high"}};
  blobs.push_back(encode_block(other));
  test_block unnamed = other;
  unnamed.mapping.pop_back();
  blobs.push_back(encode_block(unnamed));
  blobs.push_back(encode_block(built_block(29, 2)).substr(0, 40));
  blobs.push_back(encode_block(other));
  block_scratch shared;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < blobs.size(); ++i) {
      EXPECT_EQ(read_with(blobs[i], shared), read(blobs[i])) << "blob " << i;
    }
  }
}

// The names belong to the scratch: the caller's blob may go as soon as the call
// returns.
TEST(ReadBlockNamesTest, NamesOutliveTheBlob) {
  for (const std::uint8_t v : std::initializer_list<std::uint8_t>{24, 29}) {
    block_scratch scratch;
    auto blob = std::make_unique<std::string>(encode_block(built_block(v, 2)));
    const block_names_result r = read_block_names(
        reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size(), scratch);
    blob.reset();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(std::vector<std::string>(r.names.begin(), r.names.end()), built_names);
  }
}

TEST(BlockFaultTextTest, NamesEveryFaultApart) {
  std::vector<std::string_view> texts;
  for (std::size_t i = 0; i < block_fault_kinds; ++i) {
    texts.push_back(block_fault_text(static_cast<block_fault>(i)));
    EXPECT_FALSE(texts.back().empty()) << i;
  }
  EXPECT_EQ(block_fault_text(block_fault::legacy_version), "version below 22 (legacy node ids)");
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end());
}

}  // namespace
