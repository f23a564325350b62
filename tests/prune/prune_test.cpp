#include "prune/prune.h"

#include <cstdint>

#include "gtest/gtest.h"

namespace {

TEST(ReportLineTest, ListsMinimaThenMaxima) {
  EXPECT_EQ(report_line(3, 10, {-100, -50, -100, 100, 50, 100}),
            "map.sqlite: removed 3 of 10 blocks (limits: [-100, -50, -100]-[100, 50, 100])\n");
  EXPECT_EQ(report_line(0, 0, {INT64_MIN, 0, 1, INT64_MAX, 0, 1}),
            "map.sqlite: removed 0 of 0 blocks (limits: [-9223372036854775808, 0, 1]-"
            "[9223372036854775807, 0, 1])\n");
}

}  // namespace
