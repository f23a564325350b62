#include "block_data/zlib_stream.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <new>

namespace {

// Bytes handed to inflate per call: zlib counts in uInt.
constexpr std::size_t max_chunk = UINT_MAX;

// Where skipped output goes: one window's worth, overwritten again and again.
constexpr std::size_t drop_size = std::size_t{32} << 10;

}  // namespace

struct zlib_inflater::state {
  z_stream z{};
  libdeflate_decompressor* whole = nullptr;
  std::uint8_t drop[drop_size];
};

zlib_inflater::zlib_inflater() : state_(new state) {
  if (inflateInit2(&state_->z, 15) != Z_OK) throw std::bad_alloc();
  state_->whole = libdeflate_alloc_decompressor();
  if (state_->whole == nullptr) {
    inflateEnd(&state_->z);
    throw std::bad_alloc();
  }
}

zlib_inflater::~zlib_inflater() {
  libdeflate_free_decompressor(state_->whole);
  inflateEnd(&state_->z);
}

namespace {

// Runs inflate over the stream at `in` until its end. Output goes to `out`
// (`out_size` bytes), which is reused from its start whenever it is full if
// `reuse` is set; with `reuse` clear a full buffer stops the run as too_large.
// `produced` counts every byte that came out; more than `cap` is too_large.
block_fault run_inflate(z_stream& z, const std::uint8_t* in, std::size_t in_size, std::uint8_t* out,
                        std::size_t out_size, bool reuse, std::size_t cap, std::size_t& consumed,
                        std::size_t& produced) {
  if (inflateReset(&z) != Z_OK) return block_fault::bad_compression;
  z.avail_in = 0;
  std::size_t in_pos = 0;
  produced = 0;
  z.next_out = out;
  z.avail_out = static_cast<uInt>(std::min(out_size, max_chunk));
  for (;;) {
    if (z.avail_in == 0 && in_pos < in_size) {
      const std::size_t chunk = std::min(in_size - in_pos, max_chunk);
      // zlib's interface takes a non-const pointer but does not write through it.
      z.next_in = const_cast<Bytef*>(in + in_pos);
      z.avail_in = static_cast<uInt>(chunk);
      in_pos += chunk;
    }
    const uInt out_before = z.avail_out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    produced += out_before - z.avail_out;
    if (produced > cap) return block_fault::too_large;
    if (rc == Z_STREAM_END) {
      consumed = in_pos - z.avail_in;
      z.avail_in = 0;
      return block_fault::none;
    }
    if (rc == Z_MEM_ERROR) return block_fault::too_large;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return block_fault::bad_compression;
    if (z.avail_out == 0) {
      if (!reuse) return block_fault::too_large;
      z.next_out = out;
      z.avail_out = static_cast<uInt>(std::min(out_size, max_chunk));
    } else if (z.avail_in == 0 && in_pos == in_size) {
      // Room to spare and no input left, yet the stream has not ended.
      return block_fault::truncated;
    }
  }
}

}  // namespace

block_fault zlib_inflater::inflate_exact(const std::uint8_t* in, std::size_t in_size,
                                         std::uint8_t* out, std::size_t expected,
                                         std::size_t& consumed) {
  // A sound stream of the size expected inflates in one call, checksum checked,
  // and tells where it ends; zlib says what is wrong with any other.
  std::size_t whole_in = 0, whole_out = 0;
  if (libdeflate_zlib_decompress_ex(state_->whole, in, in_size, out, expected, &whole_in,
                                    &whole_out) == LIBDEFLATE_SUCCESS &&
      whole_out == expected) {
    consumed = whole_in;
    return block_fault::none;
  }
  std::size_t produced = 0;
  z_stream& z = state_->z;
  const block_fault f =
      run_inflate(z, in, in_size, out, expected + 1, false, expected, consumed, produced);
  if (f != block_fault::none) return f;
  return produced == expected ? block_fault::none : block_fault::truncated;
}

block_fault zlib_inflater::skip(const std::uint8_t* in, std::size_t in_size, std::size_t cap,
                                std::size_t& consumed) {
  std::size_t produced = 0;
  z_stream& z = state_->z;
  return run_inflate(z, in, in_size, state_->drop, drop_size, true, cap, consumed, produced);
}
