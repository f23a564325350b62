#include "block_data/zstd_stream.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Room given to the first call: a typical payload (header, a short mapping and
// 16384 bytes of nodes) fits, so one call usually does all the work.
constexpr std::size_t first_room = std::size_t{32} << 10;

block_fault fault_of(std::size_t code) {
  switch (ZSTD_getErrorCode(code)) {
    case ZSTD_error_frameParameter_windowTooLarge:
    case ZSTD_error_memory_allocation:
      return block_fault::too_large;
    case ZSTD_error_srcSize_wrong:
      return block_fault::truncated;
    default:
      return block_fault::bad_compression;
  }
}

}  // namespace

zstd_payload::zstd_payload() : dctx_(ZSTD_createDCtx()) {
  if (dctx_ == nullptr) throw std::bad_alloc();
}

zstd_payload::~zstd_payload() { ZSTD_freeDCtx(dctx_); }

void zstd_payload::start(const std::uint8_t* frame, std::size_t size, const block_limits& limits) {
  ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
  ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, limits.max_window_log);
  in_ = frame;
  in_size_ = size;
  in_pos_ = 0;
  have_ = 0;
  cap_ = limits.max_payload_bytes;
  frame_ended_ = false;
}

block_fault zstd_payload::need(std::size_t n) {
  if (n <= have_) return block_fault::none;
  if (n > cap_) return block_fault::too_large;
  // Grow only when what is asked for does not fit, then to it or by half again,
  // never past the cap: the frame is decompressed no further than the room given
  // to it, and a worker keeps its buffer from block to block, so a buffer grown
  // for every ask would reach the cap on the first few blocks of any map.
  if (n > capacity_) {
    const std::size_t room = std::min(cap_, std::max({n, first_room, capacity_ / 2 * 3}));
    std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[room]);
    if (have_ > 0) std::memcpy(grown.get(), buffer_.get(), have_);
    buffer_ = std::move(grown);
    capacity_ = room;
  }
  while (have_ < n) {
    if (frame_ended_) return block_fault::truncated;
    // A buffer kept from a frame read under a larger cap must not let this one
    // decompress past its own.
    ZSTD_outBuffer out{buffer_.get(), std::min(capacity_, cap_), have_};
    ZSTD_inBuffer in{in_, in_size_, in_pos_};
    const std::size_t r = ZSTD_decompressStream(dctx_, &out, &in);
    if (ZSTD_isError(r)) return fault_of(r);
    const bool progressed = out.pos != have_ || in.pos != in_pos_;
    have_ = out.pos;
    in_pos_ = in.pos;
    if (r == 0) {
      frame_ended_ = true;
    } else if (!progressed || (in_pos_ == in_size_ && out.pos < out.size)) {
      // All input is used and the decoder has flushed all it could: the frame
      // needs bytes the blob does not have.
      if (have_ < n) return block_fault::truncated;
    }
  }
  return block_fault::none;
}
