// A version-29 payload out of its zstd frame: as far as asked, within the cap,
// and in a buffer that a worker keeps from block to block without it growing
// past what the blocks need.
#include "block_data/zstd_stream.h"

#include <cstdint>
#include <string>

#include "bench/block_encoder.h"
#include "gtest/gtest.h"

namespace {

std::string payload_of(std::size_t size) {
  std::string p(size, '\0');
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<char>((i * 7919) % 251);
  return p;
}

const std::uint8_t* bytes_of(const std::string& s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

TEST(ZstdPayloadTest, GivesWhatIsAskedAndTheBufferFollowsTheLargestNeed) {
  const std::string payload = payload_of(40000);
  const std::string frame = zstd_frame(payload);
  const block_limits limits;
  zstd_payload z;
  for (int block = 0; block < 200; ++block) {
    z.start(bytes_of(frame), frame.size(), limits);
    // Asked a little at a time, as the reader asks field by field.
    for (std::size_t n = 1; n <= payload.size(); n += 997) {
      ASSERT_EQ(z.need(n), block_fault::none) << block << " " << n;
      ASSERT_GE(z.size(), n);
    }
    ASSERT_EQ(z.need(payload.size()), block_fault::none);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(z.data()), payload.size()), payload);
  }
  EXPECT_LE(z.capacity(), payload.size() / 2 * 3) << "the buffer grew beyond what any block needs";
}

TEST(ZstdPayloadTest, StopsAtTheFramesEndAndAtTheCap) {
  const std::string payload = payload_of(5000);
  const std::string frame = zstd_frame(payload);
  block_limits limits;
  zstd_payload z;
  z.start(bytes_of(frame), frame.size(), limits);
  EXPECT_EQ(z.need(5001), block_fault::truncated);
  limits.max_payload_bytes = 4096;
  z.start(bytes_of(frame), frame.size(), limits);
  EXPECT_EQ(z.need(4096), block_fault::none);
  EXPECT_EQ(z.need(4097), block_fault::too_large);
  EXPECT_LE(z.capacity(), std::size_t{32} << 10);
}

}  // namespace
