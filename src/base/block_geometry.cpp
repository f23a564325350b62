#include "base/block_geometry.h"

#include "base/number_text.h"

namespace {

constexpr std::uint64_t field_mask = 0xfff;
constexpr int field_bits = 12;

// Reads the low 12 bits as a two's-complement value in -2048..2047.
int low_field(std::uint64_t v) {
  const int f = static_cast<int>(v & field_mask);
  return f >= 2048 ? f - 4096 : f;
}

// One world axis: the block covers 16*b .. 16*b+15. Both products stay within
// -32768..32767, so the comparison with any 64-bit limit is exact.
bool axis_in_limits(int b, std::int64_t min, std::int64_t max) {
  const std::int64_t low = std::int64_t{16} * b;
  return low <= max && low + 15 >= min;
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

bool block_in_limits(int x, int y, int z, const limit_box& limits) {
  return axis_in_limits(x, limits.min_x, limits.max_x) &&
         axis_in_limits(y, limits.min_y, limits.max_y) &&
         axis_in_limits(z, limits.min_z, limits.max_z);
}

bool position_removed(std::int64_t pos, const limit_box& limits) {
  const block_coords c = decode_pos(pos);
  return !block_in_limits(c.x, c.y, c.z, limits);
}

std::string limits_text(const limit_box& b) {
  return "[" + decimal_text(b.min_x) + ", " + decimal_text(b.min_y) + ", " + decimal_text(b.min_z) +
         "]-[" + decimal_text(b.max_x) + ", " + decimal_text(b.max_y) + ", " +
         decimal_text(b.max_z) + "]";
}
