// The worked examples of the block format, byte for byte: a version-29 payload
// laid out field by field, the first bytes of the same block as version 28, and
// the chest's metadata list.
#include <cstdint>
#include <string>

#include "bench/block_encoder.h"
#include "block_data/block_decoder.h"
#include "gtest/gtest.h"

namespace {

std::string bytes(std::initializer_list<unsigned> list) {
  std::string s;
  for (const unsigned b : list) s.push_back(static_cast<char>(b));
  return s;
}

std::string text(const char* t) { return t; }

// 16384 node bytes: air everywhere (id 0) but the brick (id 1) at node 801.
std::string example_nodes() {
  std::string nodes(16384, '\0');
  nodes[2 * 801 + 1] = 1;
  return nodes;
}

const std::string example_mapping =
    bytes({0x00, 0x00, 0x02}) + bytes({0, 0, 0, 3}) + "air" + bytes({0, 1, 0, 11}) + "build:brick";

// The version-29 payload of the example, as its table lists it.
std::string example_payload() {
  return bytes({0x02, 0xFF, 0xFF, 0x00, 0x00, 0x0E, 0x10}) + example_mapping + bytes({0x02, 0x02}) +
         example_nodes() + bytes({0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00});
}

test_block example_block(std::uint8_t version) {
  test_block b;
  b.version = version;
  b.flags = version == 29 ? 0x02 : 0x00;
  b.ids[801] = 1;
  b.mapping = {{0, "air"}, {1, "build:brick"}};
  return b;
}

block_names_result read(const std::string& blob, block_scratch& scratch) {
  return read_block_names(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size(), scratch);
}

TEST(WorkedExampleTest, Version29PayloadReadsAirAndBrick) {
  const std::string payload = example_payload();
  ASSERT_EQ(payload.size(), 16425u);
  EXPECT_EQ(payload.substr(0x20, 2), bytes({0x02, 0x02}));
  EXPECT_EQ(payload.substr(0x664, 2), bytes({0x00, 0x01}));
  EXPECT_EQ(payload.substr(0x4022), bytes({0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00}));
  // The test's writer lays the block out the same way.
  EXPECT_EQ(v29_payload(example_block(29)), payload);

  block_scratch scratch;
  const std::string blob = "\x1D" + zstd_frame(payload);
  ASSERT_EQ(blob.substr(0, 5), bytes({0x1D, 0x28, 0xB5, 0x2F, 0xFD}));
  const block_names_result r = read(blob, scratch);
  ASSERT_TRUE(r.ok()) << block_fault_text(r.fault);
  EXPECT_EQ(r.flags, 0x02);
  ASSERT_EQ(r.names.size(), 2u);
  EXPECT_EQ(r.names[0], "air");
  EXPECT_EQ(r.names[1], "build:brick");
}

TEST(WorkedExampleTest, Version28BlobReadsAirAndBrick) {
  const std::string node_stream = zlib_stream(example_nodes());
  ASSERT_EQ(node_stream.substr(0, 2), bytes({0x78, 0x9C}));
  const std::string blob = bytes({0x1C, 0x00, 0xFF, 0xFF, 0x02, 0x02}) + node_stream +
                           bytes({0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01}) +
                           bytes({0x00, 0x00, 0x00}) + bytes({0x00, 0x00, 0x0E, 0x10}) +
                           example_mapping + bytes({0x0A, 0x00, 0x00});
  ASSERT_EQ(example_mapping.size(), 25u);
  EXPECT_EQ(encode_block(example_block(28)), blob);

  block_scratch scratch;
  const block_names_result r = read(blob, scratch);
  ASSERT_TRUE(r.ok()) << block_fault_text(r.fault);
  ASSERT_EQ(r.names.size(), 2u);
  EXPECT_EQ(r.names[0], "air");
  EXPECT_EQ(r.names[1], "build:brick");
}

TEST(WorkedExampleTest, ChestMetadataIsTheListShown) {
  const std::string expected =
      bytes({0x02, 0x00, 0x01, 0x00, 0x10, 0x00, 0x00, 0x00, 0x01}) + bytes({0x00, 0x08}) +
      "infotext" + bytes({0x00, 0x00, 0x00, 0x05}) + "Chest" + bytes({0x00}) +
      text("List main 2\nWidth 0\nItem build:brick 5\nEmpty\nEndInventoryList\nEndInventory\n");
  EXPECT_EQ(chest_metadata(29), expected);
  EXPECT_EQ(expected.size(), 9u + 10 + 9 + 1 + 75);

  // A chest beside the brick: the mapping gains an entry, the metadata follows.
  test_block b = example_block(29);
  b.ids[16] = 2;
  b.mapping.push_back({2, "build:chest"});
  b.metadata = expected;
  block_scratch scratch;
  const block_names_result r = read(encode_block(b), scratch);
  ASSERT_TRUE(r.ok()) << block_fault_text(r.fault);
  ASSERT_EQ(r.names.size(), 3u);
  EXPECT_EQ(r.names[2], "build:chest");
}

}  // namespace
