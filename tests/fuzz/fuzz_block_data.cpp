// libFuzzer target over the reading of stored block data: any blob gives either
// the sorted distinct names its nodes use or a fault, never a crash, a hang or
// memory beyond the decoder's limits, and reading it again with the same scratch
// gives the same answer.
//
// Input: a first byte choosing the form. Even: the rest is a blob as stored. Odd:
// the rest begins a version-29 payload (flags, lighting, timestamp, mapping,
// widths), which the target fills out with node data repeating its last two
// bytes and frames itself, so that mappings and ids are explored past the zstd
// frame that random bytes seldom make.
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "block_data/block_decoder.h"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

struct outcome {
  block_fault fault;
  std::vector<std::string> names;
};

outcome read(const std::string& blob, block_scratch& scratch) {
  const block_names_result r =
      read_block_names(reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size(), scratch);
  outcome o{r.fault, {}};
  for (const std::string_view n : r.names) o.names.emplace_back(n);
  if (!blob.empty() && r.version != static_cast<std::uint8_t>(blob[0])) fail("version");
  return o;
}

std::string framed_payload(const std::uint8_t* data, std::size_t size) {
  std::string payload(reinterpret_cast<const char*>(data), size);
  const char hi = size >= 2 ? payload[size - 2] : '\0', lo = size >= 1 ? payload[size - 1] : '\0';
  for (std::size_t i = 0; i < 4096 * 4; ++i) payload += i % 2 == 0 ? hi : lo;
  std::string frame(ZSTD_compressBound(payload.size()), '\0');
  const std::size_t n =
      ZSTD_compress(frame.data(), frame.size(), payload.data(), payload.size(), 1);
  if (ZSTD_isError(n)) fail("compress");
  frame.resize(n);
  return "\x1D" + frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static block_scratch scratch;
  if (size == 0) return 0;
  const std::string blob = data[0] % 2 == 0
                               ? std::string(reinterpret_cast<const char*>(data + 1), size - 1)
                               : framed_payload(data + 1, size - 1);
  const outcome first = read(blob, scratch);
  if (first.fault == block_fault::none) {
    if (first.names.empty()) fail("a readable block with no names");
    for (std::size_t i = 0; i < first.names.size(); ++i) {
      if (first.names[i].size() > block_limits{}.max_name_bytes) fail("a name over the limit");
      if (i > 0 && !(first.names[i - 1] < first.names[i])) fail("names not sorted and distinct");
    }
  } else if (!first.names.empty()) {
    fail("names with a fault");
  }
  if (block_fault_text(first.fault).empty()) fail("no text");
  const outcome again = read(blob, scratch);
  if (again.fault != first.fault || again.names != first.names) fail("a second read differs");
  return 0;
}
