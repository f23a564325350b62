// A version-29 payload coming out of its zstd frame only as far as a reader asks,
// within a cap on the bytes decompressed and on the window the frame may claim.
#ifndef MAPPRUNE_ZSTD_STREAM_H_
#define MAPPRUNE_ZSTD_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "block_data/block_decoder.h"

struct ZSTD_DCtx_s;

class zstd_payload {
 public:
  // Creates the decompression context; throws std::bad_alloc if it cannot.
  zstd_payload();
  ~zstd_payload();
  zstd_payload(const zstd_payload&) = delete;
  zstd_payload& operator=(const zstd_payload&) = delete;

  // Starts reading the frame at `frame` (and whatever follows it, which is never
  // read past the frame's end). The bytes must stay in place while in use.
  void start(const std::uint8_t* frame, std::size_t size, const block_limits& limits);

  // Makes the first `n` payload bytes available at data(), decompressing more of
  // the frame when needed. Returns none, or truncated when the frame or the input
  // ends first, too_large when n passes the cap or the window is too big, or
  // bad_compression. data() may move on any call.
  block_fault need(std::size_t n);
  const std::uint8_t* data() const { return buffer_.get(); }
  // Payload bytes at data(), at least as many as the last successful need() asked.
  std::size_t size() const { return have_; }
  // The bytes of the buffer, which stays from frame to frame.
  std::size_t capacity() const { return capacity_; }

 private:
  ZSTD_DCtx_s* dctx_ = nullptr;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t capacity_ = 0;  // Bytes of buffer_.
  std::size_t have_ = 0;      // Payload bytes decompressed so far.
  std::size_t cap_ = 0;       // block_limits::max_payload_bytes.
  const std::uint8_t* in_ = nullptr;
  std::size_t in_size_ = 0, in_pos_ = 0;
  bool frame_ended_ = false;
};

#endif  // MAPPRUNE_ZSTD_STREAM_H_
