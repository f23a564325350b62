#include "map/journal_writeback.h"

#include <fcntl.h>
#include <unistd.h>

journal_writeback::journal_writeback(sqlite3* db) {
  const sqlite3_filename main = sqlite3_db_filename(db, "main");
  // A database in memory has the empty name, and no journal on disk.
  const char* journal = main == nullptr || *main == '\0' ? nullptr : sqlite3_filename_journal(main);
  if (journal != nullptr) path_ = journal;
}

journal_writeback::~journal_writeback() {
  if (fd_ >= 0) ::close(fd_);
}

// A mass deletion journals hundreds of megabytes, and the kernel would hold them
// in memory until the commit's sync writes them all while the run waits. Started
// early, that writing overlaps with the deletions. The sync itself is unchanged,
// and so is what reaches the disk and when the map depends on it. POSIX locks
// belong to the process and a file, and closing any descriptor of that file
// drops them all; only the rollback journal is opened here, which SQLite never
// locks (it locks the database file), so closing this descriptor cannot drop a
// lock of SQLite's. A map in WAL mode, or with its journal in memory or off, has
// no such file, and then nothing is opened or created.
void journal_writeback::start() {
  if (fd_ < 0 && !path_.empty()) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ >= 0) sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}
