// One zlib stream of a block of versions 22-28, inflated from where it starts to
// its end. Its compressed length is stored nowhere, so the end of the stream is
// the only way to find the field after it.
#ifndef MAPPRUNE_ZLIB_STREAM_H_
#define MAPPRUNE_ZLIB_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "block_data/block_decoder.h"

class zlib_inflater {
 public:
  // Sets up the inflate state; throws std::bad_alloc if it cannot.
  zlib_inflater();
  ~zlib_inflater();
  zlib_inflater(const zlib_inflater&) = delete;
  zlib_inflater& operator=(const zlib_inflater&) = delete;

  // Inflates the stream at the start of `in` into `out`, which must have room for
  // `expected` + 1 bytes, and sets `consumed` to the stream's compressed length.
  // Returns none when it inflates to exactly `expected` bytes, truncated when it
  // ends before them or the input ends before the stream, too_large when it holds
  // more, or bad_compression.
  block_fault inflate_exact(const std::uint8_t* in, std::size_t in_size, std::uint8_t* out,
                            std::size_t expected, std::size_t& consumed);

  // Inflates the stream at the start of `in` only to find its end, dropping what
  // comes out, and sets `consumed` as above. Returns none, truncated, too_large
  // when it inflates to more than `cap` bytes, or bad_compression.
  block_fault skip(const std::uint8_t* in, std::size_t in_size, std::size_t cap,
                   std::size_t& consumed);

  struct state;

 private:
  std::unique_ptr<state> state_;
};

#endif  // MAPPRUNE_ZLIB_STREAM_H_
