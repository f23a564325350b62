#include "map/journal_writeback.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "map/map_db.h"
#include "support/test_support.h"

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
  exec(db.get(), "DELETE FROM blocks WHERE pos = 2");
  ASSERT_TRUE(file_exists(map + "-journal"));
  journal.start();
  EXPECT_TRUE(journal.watching());
  exec(db.get(), "COMMIT");
  EXPECT_EQ(stored_positions(map), (std::vector<std::int64_t>{1, 3}));
}

TEST(JournalWritebackTest, WatchesOnlyAJournalFileOnDisk) {
  struct mode_case {
    const char* journal_mode;
    bool watched;
  };
  static const mode_case cases[] = {
      {"DELETE", true}, {"TRUNCATE", true}, {"PERSIST", true},
      {"WAL", false},   {"MEMORY", false},  {"OFF", false},
  };
  for (const mode_case& c : cases) {
    scratch_dir dir;
    const std::string map = dir.file("map.sqlite");
    make_map(map, {1, 2, 3});
    const db_handle db = open_map(map, open_mode::read_write);
    exec(db.get(), (std::string("PRAGMA journal_mode = ") + c.journal_mode).c_str());
    journal_writeback journal(db.get());
    exec(db.get(), "BEGIN EXCLUSIVE");
    exec(db.get(), "DELETE FROM blocks WHERE pos = 2");
    journal.start();
    EXPECT_EQ(journal.watching(), c.watched) << c.journal_mode;
    exec(db.get(), "COMMIT");
    // Only ever opened, never created: where SQLite keeps no journal file, none appears.
    if (!c.watched) {
      EXPECT_FALSE(file_exists(map + "-journal")) << c.journal_mode;
    }
    EXPECT_EQ(stored_positions(map), (std::vector<std::int64_t>{1, 3})) << c.journal_mode;
  }
}

// Whether this process holds any POSIX lock on the file, as another process sees
// it: the kernel is asked directly, since a forked child's SQLite would trust
// the lock state it inherited in memory.
bool locked_for_other_processes(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;  // From the first byte to the end of any file.
    if (fd < 0 || fcntl(fd, F_GETLK, &probe) != 0) _exit(2);
    _exit(probe.l_type == F_UNLCK ? 0 : 1);
  }
  int status = 0;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 2) << "the probe could not run";
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(JournalWritebackTest, ClosingItKeepsTheTransactionsLocks) {
  scratch_dir dir;
  const std::string map = dir.file("map.sqlite");
  make_map(map, {1, 2, 3});
  const db_handle db = open_map(map, open_mode::read_write);
  exec(db.get(), "BEGIN EXCLUSIVE");
  exec(db.get(), "DELETE FROM blocks WHERE pos = 2");
  ASSERT_TRUE(locked_for_other_processes(map));
  {
    journal_writeback journal(db.get());
    journal.start();
    ASSERT_TRUE(journal.watching());
  }  // Its descriptor is closed here, with the transaction still open.
  EXPECT_TRUE(locked_for_other_processes(map));
  exec(db.get(), "COMMIT");
  EXPECT_FALSE(locked_for_other_processes(map));
  EXPECT_EQ(stored_positions(map), (std::vector<std::int64_t>{1, 3}));
}

}  // namespace
