// Getting a transaction's rollback journal onto the disk while the transaction
// still fills it, so that the commit's sync has little left to wait for.
#ifndef MAPPRUNE_JOURNAL_WRITEBACK_H_
#define MAPPRUNE_JOURNAL_WRITEBACK_H_

#include <sqlite3.h>

#include <string>

class journal_writeback {
 public:
  // Watches the rollback journal of `db`'s main database. Nothing is opened yet:
  // SQLite creates the journal with the transaction's first write.
  explicit journal_writeback(sqlite3* db);
  ~journal_writeback();
  journal_writeback(const journal_writeback&) = delete;
  journal_writeback& operator=(const journal_writeback&) = delete;

  // Asks the kernel to start writing what the journal holds so far, without
  // waiting for it. Opens the journal, read-only, the first time it exists; until
  // then, and where the kernel lacks the request, it does nothing.
  void start();

  bool watching() const { return fd_ >= 0; }

 private:
  std::string path_;
  int fd_ = -1;
};

#endif  // MAPPRUNE_JOURNAL_WRITEBACK_H_
