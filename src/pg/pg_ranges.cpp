#include "pg/pg_ranges.h"

#include <cstdint>
#include <string>

namespace {

std::string range_sql(const char* column, const block_span& r) {
  return std::string(column) + " BETWEEN " + std::to_string(r.lo) + " AND " + std::to_string(r.hi);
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
