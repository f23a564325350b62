#include "pg/pg_ranges.h"

#include <cstdint>
#include <string>

namespace {

std::string range_sql(const char* column, const block_span& r) {
  return std::string(column) + " BETWEEN " + std::to_string(r.lo) + " AND " + std::to_string(r.hi);
}

// The coordinates where a test could part from a span's rule: both ends of
// int64, around zero, and on either side of each end of the span.
std::vector<std::int64_t> edges(const block_span& r) {
  // A span's ends lie within int64 / 16 of zero, so one step past them is exact.
  std::vector<std::int64_t> v{INT64_MIN, -1, 0, INT64_MAX};
  if (!r.empty()) v.insert(v.end(), {r.lo - 1, r.lo, r.hi, r.hi + 1});
  return v;
}

}  // namespace

bool touches(const std::vector<block_range>& boxes, const block_coords& block) {
  for (const block_range& b : boxes) {
    if (block_range_holds(b, block)) return true;
  }
  return false;
}

std::string touches_sql(const std::vector<block_range>& boxes) {
  std::string sql;
  for (const block_range& b : boxes) {
    if (b.x.empty() || b.y.empty() || b.z.empty()) continue;
    sql += sql.empty() ? "(" : " OR ";
    sql += "(" + range_sql("posx", b.x) + " AND " + range_sql("posy", b.y) + " AND " +
           range_sql("posz", b.z) + ")";
  }
  return sql.empty() ? "false" : sql + ")";
}

std::string areas_rule_sql(const pg_areas* areas, const removal_test& removed,
                           std::size_t max_boxes) {
  if (areas == nullptr || areas->boxes.empty() || areas->boxes.size() > max_boxes) return {};
  std::vector<block_range> boxes;
  for (const limit_box& area : areas->boxes) boxes.push_back(block_range_of(area));
  for (const block_range& b : boxes) {
    for (const std::int64_t x : edges(b.x)) {
      for (const std::int64_t y : edges(b.y)) {
        for (const std::int64_t z : edges(b.z)) {
          const block_coords block{x, y, z};
          if (removed(block) != (touches(boxes, block) == areas->remove)) return {};
        }
      }
    }
  }
  return areas->remove ? touches_sql(boxes) : "NOT " + touches_sql(boxes);
}
