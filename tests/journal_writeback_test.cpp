/*
 * Repeats start() on one journal_writeback as a transaction advances, and checks that it begins
 * watching once SQLite has created the rollback journal.
 */
#include "journal_writeback.h"

#include "gtest/gtest.h"
#include "map_db.h"
#include "test_support.h"

namespace {

TEST(JournalWritebackTest, FindsTheJournalOnceTheTransactionHasWritten) {
  scratch_dir dir;
  const std::string map = dir.file("map.sqlite");
  make_map(map, {1, 2, 3});
  const db_handle db = open_map(map, open_mode::read_write);
  journal_writeback journal(db.get());

  journal.start();  // No transaction yet, so no journal.
  EXPECT_FALSE(journal.watching());
  exec(db.get(), "BEGIN EXCLUSIVE");
  journal.start();  // The lock alone writes nothing.
  EXPECT_FALSE(journal.watching());
  // Changing a page makes SQLite create the journal file, which the next start() needs.
  exec(db.get(), "DELETE FROM blocks WHERE pos = 2");
  ASSERT_TRUE(file_exists(map + "-journal"));
  journal.start();
  EXPECT_TRUE(journal.watching());
  exec(db.get(), "COMMIT");
  // Position 2 is gone from 1, 2, 3, so the commit took effect while the journal was watched.
  EXPECT_EQ(stored_positions(map), (std::vector<std::int64_t>{1, 3}));
}

}  // namespace
