#include "pg/pg_ranges.h"

#include <cstdint>

namespace {

constexpr int lowest = -2048, highest = 2047;

std::int64_t floor16(std::int64_t v) { return v >= 0 ? v / 16 : -((-(v + 1)) / 16) - 1; }

// Block b spans 16b..16b+15, so it overlaps min..max exactly when
// floor(min / 16) <= b <= floor(max / 16).
block_range axis_range(std::int64_t min, std::int64_t max) {
  const std::int64_t lo = floor16(min), hi = floor16(max);
  block_range r;
  r.lo = static_cast<int>(lo < lowest ? lowest : lo > highest + 1 ? highest + 1 : lo);
  r.hi = static_cast<int>(hi > highest ? highest : hi < lowest - 1 ? lowest - 1 : hi);
  return r;
}

bool in(const block_range& r, int v) { return r.lo <= v && v <= r.hi; }

std::string range_sql(const char* column, const block_range& r) {
  return std::string(column) + " BETWEEN " + std::to_string(r.lo) + " AND " + std::to_string(r.hi);
}

}  // namespace

bool block_ranges(const limit_box& box, block_box& out) {
  const block_box b{axis_range(box.min_x, box.max_x), axis_range(box.min_y, box.max_y),
                    axis_range(box.min_z, box.max_z)};
  // Each axis on its own: the others are given the whole 64-bit range, so that
  // block_in_limits answers for the one axis alone.
  for (int v = lowest; v <= highest; ++v) {
    const limit_box only_x{box.min_x, INT64_MIN, INT64_MIN, box.max_x, INT64_MAX, INT64_MAX};
    const limit_box only_y{INT64_MIN, box.min_y, INT64_MIN, INT64_MAX, box.max_y, INT64_MAX};
    const limit_box only_z{INT64_MIN, INT64_MIN, box.min_z, INT64_MAX, INT64_MAX, box.max_z};
    if (block_in_limits(v, 0, 0, only_x) != in(b.x, v) ||
        block_in_limits(0, v, 0, only_y) != in(b.y, v) ||
        block_in_limits(0, 0, v, only_z) != in(b.z, v)) {
      return false;
    }
  }
  out = b;
  return true;
}

bool touches(const std::vector<block_box>& boxes, int x, int y, int z) {
  for (const block_box& b : boxes) {
    if (in(b.x, x) && in(b.y, y) && in(b.z, z)) return true;
  }
  return false;
}

std::string touches_sql(const std::vector<block_box>& boxes) {
  std::string sql;
  for (const block_box& b : boxes) {
    if (b.x.empty() || b.y.empty() || b.z.empty()) continue;
    sql += sql.empty() ? "(" : " OR ";
    sql += "(" + range_sql("posx", b.x) + " AND " + range_sql("posy", b.y) + " AND " +
           range_sql("posz", b.z) + ")";
  }
  return sql.empty() ? "false" : sql + ")";
}
