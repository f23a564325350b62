#include "base/block_geometry.h"

#include <algorithm>

#include "base/number_text.h"

namespace {

constexpr std::uint64_t field_mask = 0xfff;
constexpr int field_bits = 12;

// Reads the low 12 bits as a two's-complement value in -2048..2047.
int low_field(std::uint64_t v) {
  const int f = static_cast<int>(v & field_mask);
  return f >= 2048 ? f - 4096 : f;
}

// floor(v / 16): division truncates toward zero and cannot overflow with a
// divisor of 16, so only a negative remainder needs the step down.
std::int64_t floor_div16(std::int64_t v) {
  std::int64_t q = v / 16;
  if (v % 16 < 0) --q;
  return q;
}

}  // namespace

block_coords decode_pos(std::int64_t pos) {
  // Unsigned arithmetic wraps instead of overflowing at the ends of the 64-bit
  // range; only the low 36 bits matter, and those agree with exact arithmetic
  // because every subtraction leaves an exact multiple of 4096.
  std::uint64_t v = static_cast<std::uint64_t>(pos);
  const int x = low_field(v);
  v = (v - static_cast<std::uint64_t>(static_cast<std::int64_t>(x))) >> field_bits;
  const int y = low_field(v);
  v = (v - static_cast<std::uint64_t>(static_cast<std::int64_t>(y))) >> field_bits;
  const int z = low_field(v);
  return {x, y, z};
}

block_span block_span_of(std::int64_t min, std::int64_t max) {
  // Block b spans 16b..16b+15, so it overlaps [min, max] exactly when
  // 16b <= max and 16b + 15 >= min, that is floor(min/16) <= b <= floor(max/16).
  // Nothing is multiplied by 16: that would overflow for |b| > 2^59, which a map
  // storing its coordinates in columns may hold.
  const std::int64_t lo = floor_div16(min), hi = floor_div16(max);
  if (lo > hi) return {};
  return {lo, hi};
}

block_span clipped(const block_span& span, std::int64_t lo, std::int64_t hi) {
  const block_span c{std::max(span.lo, lo), std::min(span.hi, hi)};
  return c.empty() ? block_span{} : c;
}

block_range block_range_of(const limit_box& box) {
  return {block_span_of(box.min_x, box.max_x), block_span_of(box.min_y, box.max_y),
          block_span_of(box.min_z, box.max_z)};
}

bool block_range_empty(const block_range& r) { return r.x.empty() || r.y.empty() || r.z.empty(); }

bool block_in_limits(std::int64_t x, std::int64_t y, std::int64_t z, const limit_box& limits) {
  return block_span_of(limits.min_x, limits.max_x).holds(x) &&
         block_span_of(limits.min_y, limits.max_y).holds(y) &&
         block_span_of(limits.min_z, limits.max_z).holds(z);
}

bool position_removed(std::int64_t pos, const limit_box& limits) {
  return position_removed(pos, block_range_of(limits));
}

bool position_removed(std::int64_t pos, const block_range& kept) {
  return block_removed(decode_pos(pos), kept);
}

std::string limits_text(const limit_box& b) {
  return "[" + decimal_text(b.min_x) + ", " + decimal_text(b.min_y) + ", " + decimal_text(b.min_z) +
         "]-[" + decimal_text(b.max_x) + ", " + decimal_text(b.max_y) + ", " +
         decimal_text(b.max_z) + "]";
}
