#include "pg/pg_estimate.h"

#include "gtest/gtest.h"

namespace {

TEST(RewriteEstimateTest, KnowsTheServersToastLimits) {
  // The server's TOAST_TUPLE_THRESHOLD and TOAST_MAX_CHUNK_SIZE for the usual
  // page size and for the largest.
  const rewrite_estimate usual(8192, {4, 4, 4});
  EXPECT_EQ(usual.toast_threshold(), 2032);
  EXPECT_EQ(usual.toast_chunk(), 1996);
  const rewrite_estimate large(32768, {4, 4, 4});
  EXPECT_EQ(large.toast_threshold(), 8176);
  EXPECT_EQ(large.toast_chunk(), 8140);
}

TEST(RewriteEstimateTest, AnEmptyTableKeepsItsIndexesMetapages) {
  const rewrite_estimate e(8192, {4, 4, 4});
  EXPECT_EQ(e.heap_bytes(), 0);
  EXPECT_EQ(e.toast_bytes(), 0);
  EXPECT_EQ(e.total_bytes(), 2 * 8192);
}

TEST(RewriteEstimateTest, MovesOnlyLongDataOutOfLine) {
  rewrite_estimate e(8192, {4, 4, 4});
  // A row of 1992 data bytes is 2032 bytes long and stays; one more byte and its
  // data goes to two chunks.
  e.add_row(1992);
  EXPECT_EQ(e.toast_bytes(), 0);
  e.add_row(1997);
  EXPECT_EQ(e.toast_bytes(), 8192);
  EXPECT_EQ(e.heap_bytes(), 8192);
  e.add_row(-1);  // NULL data stays in the row.
  EXPECT_EQ(e.heap_bytes(), 8192);
}

TEST(BtreePagesTest, AddsLevelsAsTheLeavesGrow) {
  EXPECT_EQ(btree_pages(0, 28, 8192), 1);
  EXPECT_EQ(btree_pages(1, 28, 8192), 2);
  const std::int64_t per_leaf = (8192 - 24 - 16 - 819) / 28 + 1;
  EXPECT_EQ(btree_pages(per_leaf, 28, 8192), 2);
  // Two leaves need a root above them.
  EXPECT_EQ(btree_pages(per_leaf + 1, 28, 8192), 4);
}

}  // namespace
