/*
 * Checks how judge_block sorts encoded blocks into natural, built and unreadable. A case alters a
 * fresh terrain block, encode_block serialises it, and judge copies the verdict into a
 * verdict_outcome, so that kind, fault and names are compared together. The later tests hand over
 * raw blobs, no data at all, and a natural_names to which no lines were added.
 */
#include "block_data/block_verdict.h"

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/block_encoder.h"
#include "gtest/gtest.h"

namespace {

// With no default label, a compiler can warn when a kind is added but not handled; the "?" serves
// values outside the enum.
const char* kind_text(block_kind k) {
  switch (k) {
    case block_kind::natural:
      return "natural";
    case block_kind::built:
      return "built";
    case block_kind::unreadable:
      return "unreadable";
  }
  return "?";
}

// Holds its names as strings of its own, so it stays valid when the scratch is used for another
// block. Their order counts in the comparison.
struct verdict_outcome {
  block_kind kind;
  block_fault fault;
  std::vector<std::string> names;
  bool operator==(const verdict_outcome& o) const {
    return kind == o.kind && fault == o.fault && names == o.names;
  }
};

std::ostream& operator<<(std::ostream& os, const verdict_outcome& o) {
  os << kind_text(o.kind) << " (" << block_fault_text(o.fault) << ") {";
  for (const std::string& n : o.names) os << " " << n;
  return os << " }";
}

// The verdict's names are views, so they are copied here, before the caller can pass the same
// scratch to another call.
verdict_outcome judge(const std::string& blob, const natural_names& natural,
                      block_scratch& scratch) {
  const block_verdict v = judge_block(reinterpret_cast<const std::uint8_t*>(blob.data()),
                                      blob.size(), natural, scratch);
  verdict_outcome o{v.kind, v.fault, {}};
  for (const std::string_view n : v.names) o.names.emplace_back(n);
  return o;
}

// Terrain: stone in the lower half, air above, dirt in one node.
test_block terrain(std::uint8_t version, std::uint8_t content_width) {
  test_block b;
  b.version = version;
  b.content_width = content_width;
  // Nodes 0 to 2046 end up stone, 2047 dirt and 2048 to 4095 air. These ids, like those the cases
  // add, are below 0x80, so either content width can encode them.
  for (std::size_t i = 0; i < 4096; ++i) b.ids[i] = i < 2048 ? 1 : 0;
  b.ids[2047] = 2;
  b.mapping = {{0, "air"}, {1, "default:stone"}, {2, "default:dirt"}};
  return b;
}

struct verdict_case {
  const char* what;
  std::function<void(test_block&)> change;
  verdict_outcome expected;
};

TEST(JudgeBlockTest, JudgesByTheNamesNodesUse) {
  // Filled inside a lambda so that the list is const afterwards. Air is left out although the
  // cases expect it to be natural, and "default:dirt*" has to cover plain "default:dirt" as well
  // as longer names.
  const natural_names natural = [] {
    natural_names n;
    EXPECT_EQ(n.add_lines("default:stone\ndefault:dirt*\n", "natural.txt"), "");
    return n;
  }();
  const std::vector<std::string> terrain_names = {"air", "default:dirt", "default:stone"};
  // The short node data is still compressed into a complete zlib stream or zstd frame, which is
  // why its fault is truncated and not bad_compression.
  const verdict_case cases[] = {
      {"only natural names",
       [](test_block&) {},
       {block_kind::natural, block_fault::none, terrain_names}},
      {"one node of a brick",
       [](test_block& b) {
         // A single node, the very last of 4096, is enough to make the block built.
         b.ids[4095] = 9;
         b.mapping.push_back({9, "default:brick"});
       },
       {block_kind::built,
        block_fault::none,
        {"air", "default:brick", "default:dirt", "default:stone"}}},
      {"a brick in the mapping that no node uses",
       [](test_block& b) {
         // Neither the kind nor the reported names may change, since names come from the nodes and
         // not from the mapping.
         b.mapping.push_back({9, "default:brick"});
       },
       {block_kind::natural, block_fault::none, terrain_names}},
      {"a name only a pattern makes natural",
       [](test_block& b) { b.mapping[2].second = "default:dirt_with_grass"; },
       {block_kind::natural,
        block_fault::none,
        {"air", "default:dirt_with_grass", "default:stone"}}},
      {"ignore and air alone",
       [](test_block& b) {
         // Replaces the terrain altogether: one node of "ignore" in a block of air, neither of
         // them named in the list above.
         b.ids.assign(4096, 0);
         b.ids[7] = 5;
         b.mapping = {{0, "air"}, {5, "ignore"}};
       },
       {block_kind::natural, block_fault::none, {"air", "ignore"}}},
      {"a node id the mapping does not name",
       [](test_block& b) { b.ids[100] = 77; },
       {block_kind::unreadable, block_fault::unnamed_id, {}}},
      {"node data cut short",
       [](test_block& b) { b.raw_nodes = std::string(100, '\0'); },
       {block_kind::unreadable, block_fault::truncated, {}}},
      {"a version newer than the reader knows",
       [](test_block& b) { b.version = 30; },
       {block_kind::unreadable, block_fault::newer_version, {}}},
  };
  // 22 to 28 use zlib streams and 29 a zstd frame, so both containers are judged.
  for (const std::uint8_t v : std::initializer_list<std::uint8_t>{22, 25, 28, 29}) {
    for (const std::uint8_t width : std::initializer_list<std::uint8_t>{1, 2}) {
      // One scratch for every block, as a worker thread keeps it.
      block_scratch scratch;
      // The unreadable cases come after readable ones, so names left in the scratch by an earlier
      // block would show up where none are expected.
      for (const verdict_case& c : cases) {
        test_block b = terrain(v, width);
        // Runs after terrain has set the version, so a case may replace it, as the one with
        // version 30 does.
        c.change(b);
        EXPECT_EQ(judge(encode_block(b), natural, scratch), c.expected)
            << "version " << int{v} << ", width " << int{width} << ": " << c.what;
      }
    }
  }
}

TEST(JudgeBlockTest, CallsBlobsItCannotReadUnreadable) {
  const natural_names natural;
  // The first blob needs its explicit length, as a plain literal would end at the zero byte. 0x14
  // is version 20, below the oldest readable one; 0x1d is 29, first with nothing after it, then
  // with the zstd magic number and no valid frame.
  const struct {
    std::string blob;
    block_fault fault;
  } cases[] = {
      {std::string("\x14\x00\x78\x9C", 4), block_fault::legacy_version},
      {"\x1d", block_fault::truncated},
      {"\x1d\x28\xb5\x2f\xfd garbage", block_fault::bad_compression},
  };
  block_scratch scratch;
  for (const auto& c : cases) {
    EXPECT_EQ(judge(c.blob, natural, scratch),
              (verdict_outcome{block_kind::unreadable, c.fault, {}}))
        << testing::PrintToString(c.blob);
  }
}

// A row without data stores no block, which the world's server generates anew:
// nothing in it was built, so it may go.
TEST(JudgeBlockTest, NoDataIsNaturalAndUsesNoName) {
  const natural_names natural;
  block_scratch scratch;
  // read_block_names calls the same empty input truncated, so judge_block must not pass that fault
  // on as unreadable.
  EXPECT_EQ(judge("", natural, scratch), (verdict_outcome{block_kind::natural, block_fault::none, {}}));
}

// With no list but air and ignore, any other name is built.
TEST(JudgeBlockTest, WithoutAListEveryOtherNameIsBuilt) {
  const natural_names natural;
  block_scratch scratch;
  // Stone and dirt count as built here, because nothing lists them.
  EXPECT_EQ(judge(encode_block(terrain(29, 2)), natural, scratch).kind, block_kind::built);
  test_block b = terrain(29, 2);
  // The mapping still names stone and dirt, but with no node using them the block turns natural.
  b.ids.assign(4096, 0);
  EXPECT_EQ(judge(encode_block(b), natural, scratch),
            (verdict_outcome{block_kind::natural, block_fault::none, {"air"}}));
}

}  // namespace
