// A cursor over a block's bytes that checks every field against what is there,
// so that no length or count read from the data is trusted before it fits. Over a
// version-29 payload it decompresses more of the frame when a field needs it.
#ifndef MAPPRUNE_BYTE_CURSOR_H_
#define MAPPRUNE_BYTE_CURSOR_H_

#include <cstddef>
#include <cstdint>

#include "block_data/block_decoder.h"
#include "block_data/zstd_stream.h"

class byte_cursor {
 public:
  // Over `size` bytes at `data`, which stay in place.
  byte_cursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // Over the payload of a started frame; its bytes may move on any read.
  explicit byte_cursor(zstd_payload& payload) : payload_(&payload) {}

  // Each read returns none, or the fault that kept it from the bytes (truncated,
  // or the frame's own), leaving the cursor where it was.
  block_fault u8(std::uint8_t& v) {
    const block_fault f = need(1);
    if (f == block_fault::none) v = data_[pos_++];
    return f;
  }
  block_fault u16(std::uint16_t& v) {
    const block_fault f = need(2);
    if (f != block_fault::none) return f;
    v = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return f;
  }
  block_fault skip(std::size_t n) {
    const block_fault f = need(n);
    if (f == block_fault::none) pos_ += n;
    return f;
  }

  // Offset of the next byte from the start; stays valid when the bytes move.
  std::size_t offset() const { return pos_; }
  // The bytes from offset 0, valid until the next read.
  const std::uint8_t* base() const { return data_; }
  // Bytes known to follow the offset: for fixed bytes, all that remain.
  std::size_t remaining() const { return size_ - pos_; }

  // Checks that `n` bytes follow, decompressing if need be, without moving.
  block_fault need(std::size_t n) {
    if (n <= size_ - pos_) return block_fault::none;
    if (payload_ == nullptr) return block_fault::truncated;
    if (n > SIZE_MAX - pos_) return block_fault::too_large;
    const block_fault f = payload_->need(pos_ + n);
    data_ = payload_->data();
    size_ = payload_->size();
    return f;
  }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t pos_ = 0;
  zstd_payload* payload_ = nullptr;
};

#endif  // MAPPRUNE_BYTE_CURSOR_H_
