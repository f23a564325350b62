#include "map/batched_io.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "map/map_db.h"
#include "support/test_support.h"

namespace {

// A file layer under the batching one that mirrors every file's bytes as they
// arrive and notes each call through which SQLite or another process could rely
// on them, with what all files held at that moment.
struct event {
  std::string what;        // The call and the file's role ("sync journal", ...).
  std::uint64_t contents;  // A hash of every file's bytes just before the call.
  bool operator==(const event& o) const { return what == o.what && contents == o.contents; }
};

struct recording {
  std::vector<event> events;
  long writes = 0;
  long reads = 0;
  std::map<std::string, std::string> files;  // By role: "db", "journal", "wal", "temp 1".
  std::map<sqlite3_file*, std::string> roles;
  std::map<sqlite3_file*, const sqlite3_io_methods*> unix_methods;
  int temp_files = 0;
  std::string base;  // The main database's path; roles are named relative to it.
} rec;

sqlite3_vfs* unix_vfs;
sqlite3_vfs recorder_vfs;
// One table for each kind of file the unix layer makes (journals lock nothing).
std::map<const sqlite3_io_methods*, sqlite3_io_methods> recorder_methods;

std::uint64_t contents_hash() {
  std::uint64_t h = 0;
  for (const auto& [role, bytes] : rec.files) {
    h = h * 1099511628211u + std::hash<std::string>{}(role);
    h = h * 1099511628211u + std::hash<std::string>{}(bytes);
  }
  return h;
}

void note(const char* call, sqlite3_file* f) {
  rec.events.push_back({std::string(call) + " " + rec.roles[f], contents_hash()});
}

const sqlite3_io_methods* unix_of(sqlite3_file* f) { return rec.unix_methods[f]; }

int rec_write(sqlite3_file* f, const void* data, int size, sqlite3_int64 offset) {
  ++rec.writes;
  std::string& bytes = rec.files[rec.roles[f]];
  const auto end = static_cast<std::size_t>(offset) + static_cast<std::size_t>(size);
  if (bytes.size() < end) bytes.resize(end);
  std::memcpy(&bytes[static_cast<std::size_t>(offset)], data, static_cast<std::size_t>(size));
  return unix_of(f)->xWrite(f, data, size, offset);
}

int rec_read(sqlite3_file* f, void* data, int size, sqlite3_int64 offset) {
  ++rec.reads;
  return unix_of(f)->xRead(f, data, size, offset);
}

int rec_truncate(sqlite3_file* f, sqlite3_int64 size) {
  note("truncate", f);
  std::string& bytes = rec.files[rec.roles[f]];
  if (bytes.size() > static_cast<std::size_t>(size)) bytes.resize(static_cast<std::size_t>(size));
  return unix_of(f)->xTruncate(f, size);
}

int rec_sync(sqlite3_file* f, int flags) {
  note("sync", f);
  return unix_of(f)->xSync(f, flags);
}

int rec_lock(sqlite3_file* f, int level) {
  note(("lock " + std::to_string(level)).c_str(), f);
  return unix_of(f)->xLock(f, level);
}

int rec_unlock(sqlite3_file* f, int level) {
  note(("unlock " + std::to_string(level)).c_str(), f);
  return unix_of(f)->xUnlock(f, level);
}

int rec_close(sqlite3_file* f) {
  note("close", f);
  const sqlite3_io_methods* m = unix_of(f);
  rec.roles.erase(f);
  rec.unix_methods.erase(f);
  return m->xClose(f);
}

int rec_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  note(("shm lock " + std::to_string(offset) + " " + std::to_string(flags)).c_str(), f);
  return unix_of(f)->xShmLock(f, offset, n, flags);
}

void rec_shm_barrier(sqlite3_file* f) {
  note("shm barrier", f);
  unix_of(f)->xShmBarrier(f);
}

std::string role_of(const char* name) {
  if (name == nullptr) return "temp " + std::to_string(++rec.temp_files);
  const std::string path(name);
  if (path.compare(0, rec.base.size(), rec.base) != 0) return path;
  const std::string rest = path.substr(rec.base.size());
  return rest.empty() ? "db" : rest.substr(1);
}

int rec_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  const int rc = unix_vfs->xOpen(unix_vfs, name, f, flags, out_flags);
  if (f->pMethods == nullptr) return rc;
  const std::string role = role_of(name);
  rec.roles[f] = role;
  rec.unix_methods[f] = f->pMethods;
  note("open", f);
  // A file opened for writing starts from what is on disk: only fresh ones here.
  rec.files.emplace(role, std::string());
  sqlite3_io_methods& m = recorder_methods[f->pMethods];
  m = *f->pMethods;
  m.xWrite = rec_write;
  m.xRead = rec_read;
  m.xTruncate = rec_truncate;
  m.xSync = rec_sync;
  m.xLock = rec_lock;
  m.xUnlock = rec_unlock;
  m.xClose = rec_close;
  if (m.iVersion >= 2 && m.xShmMap != nullptr) {
    m.xShmLock = rec_shm_lock;
    m.xShmBarrier = rec_shm_barrier;
  }
  f->pMethods = &m;
  return rc;
}

int rec_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  const std::string role = role_of(name);
  rec.events.push_back({"delete " + role, contents_hash()});
  rec.files.erase(role);
  return unix_vfs->xDelete(unix_vfs, name, sync_dir);
}

// The same "random" bytes in every run, so that the journals' salts match.
int rec_randomness(sqlite3_vfs*, int size, char* out) {
  std::memset(out, 7, static_cast<std::size_t>(size));
  return size;
}

// The recorder becomes the default layer, and the batching layer is put over
// it; a connection that names the recorder bypasses the batching.
void install_layers() {
  static const bool installed = [] {
    unix_vfs = sqlite3_vfs_find("unix");
    recorder_vfs = *unix_vfs;
    recorder_vfs.zName = "recorder";
    recorder_vfs.xOpen = rec_open;
    recorder_vfs.xDelete = rec_delete;
    recorder_vfs.xRandomness = rec_randomness;
    return sqlite3_vfs_register(&recorder_vfs, 1) == SQLITE_OK && batch_map_io();
  }();
  ASSERT_TRUE(installed);
}

db_handle open_through(const std::string& path, const char* vfs) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
  db_handle db(raw);
  EXPECT_EQ(rc, SQLITE_OK);
  return db;
}

// Starts a fresh recording of the files around the map at `path`.
void start_recording(const std::string& path) {
  rec = recording{};
  rec.base = path;
}

// A prune in miniature, on a fresh map: many rows, most of them deleted one
// statement at a time in one transaction, then VACUUM.
recording prune_through(const std::string& path, const char* vfs, const std::string& settings) {
  start_recording(path);
  sqlite3_randomness(0, nullptr);  // Seeded afresh from the recorder.
  const db_handle db = open_through(path, vfs);
  exec(db.get(), settings.c_str());
  exec(db.get(), "CREATE TABLE blocks (pos INT PRIMARY KEY, data BLOB)");
  exec(db.get(), "BEGIN");
  {
    const stmt_handle insert = prepare(db.get(), "INSERT INTO blocks VALUES (?, ?)");
    std::uint32_t noise = 1;
    std::string blob;
    for (int i = 0; i < 4000; ++i) {
      blob.resize(static_cast<std::size_t>(100 + (i * 37) % 900));
      for (char& b : blob) b = static_cast<char>((noise = noise * 1664525u + 1013904223u) >> 24);
      sqlite3_bind_int(insert.get(), 1, (i * 7919) % 4000);
      sqlite3_bind_blob(insert.get(), 2, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
      EXPECT_EQ(sqlite3_step(insert.get()), SQLITE_DONE);
      sqlite3_reset(insert.get());
    }
  }
  exec(db.get(), "COMMIT");
  exec(db.get(), "BEGIN EXCLUSIVE");
  {
    const stmt_handle del = prepare(db.get(), "delete from blocks where pos = ?");
    for (int pos = 0; pos < 4000; ++pos) {
      if (pos % 10 == 3) continue;
      sqlite3_bind_int(del.get(), 1, pos);
      EXPECT_EQ(sqlite3_step(del.get()), SQLITE_DONE);
      sqlite3_reset(del.get());
    }
  }
  exec(db.get(), "COMMIT");
  exec(db.get(), "VACUUM");
  return rec;
}

struct batching_case {
  const char* what;
  std::string settings;
  long at_least_fewer_by;  // The direct run's writes over the batched run's; 0: just as many.
};

TEST(BatchedIoTest, EveryFileHoldsSqlitesBytesWheneverAnythingCouldLookAtIt) {
  install_layers();
  const batching_case cases[] = {
      {"a cache that holds the whole transaction", "PRAGMA cache_size = 10000", 4},
      // A page goes to the journal and soon after, alone, to the map.
      {"a small cache that spills in the middle", "PRAGMA cache_size = 20", 1},
      {"WAL mode", "PRAGMA journal_mode = WAL; PRAGMA cache_size = 20", 0},
  };
  for (const batching_case& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    const recording direct = prune_through(dir.file("direct.sqlite"), "recorder", c.settings);
    const recording batched = prune_through(dir.file("batched.sqlite"), nullptr, c.settings);

    ASSERT_GT(direct.events.size(), 20u);
    ASSERT_EQ(batched.events.size(), direct.events.size());
    for (std::size_t i = 0; i < direct.events.size(); ++i) {
      ASSERT_EQ(batched.events[i].what, direct.events[i].what) << "call " << i;
      ASSERT_EQ(batched.events[i].contents, direct.events[i].contents)
          << "before call " << i << ", " << direct.events[i].what << ", the files differ";
    }
    EXPECT_EQ(read_file(dir.file("batched.sqlite")), read_file(dir.file("direct.sqlite")));
    EXPECT_EQ(query_ints(dir.file("batched.sqlite"), "SELECT count(*) FROM blocks"),
              std::vector<std::int64_t>{400});
    if (c.at_least_fewer_by > 0) {
      EXPECT_LT(batched.writes * c.at_least_fewer_by, direct.writes)
          << batched.writes << " of " << direct.writes;
    } else {
      EXPECT_EQ(batched.writes, direct.writes);
    }
  }
}

std::int64_t answer(sqlite3* db, const char* sql) {
  const stmt_handle stmt = prepare(db, sql);
  EXPECT_EQ(sqlite3_step(stmt.get()), SQLITE_ROW);
  return sqlite3_column_int64(stmt.get(), 0);
}

// A map of 3,000 rows of about a page each, written without the batching layer.
std::string three_thousand_rows(const scratch_dir& dir) {
  const std::string path = dir.file("map.sqlite");
  start_recording(path);
  const db_handle db = open_through(path, "recorder");
  exec(db.get(),
       "CREATE TABLE blocks (pos INT PRIMARY KEY, data BLOB);"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
       "INSERT INTO blocks SELECT i, zeroblob(900 + i % 7) FROM n;");
  return path;
}

TEST(BatchedIoTest, ReadsThePagesOfAWalkInFileOrderInFarFewerCalls) {
  install_layers();
  scratch_dir dir;
  const std::string path = three_thousand_rows(dir);
  // A scan of the rows, and SQLite's page statistics, which ask the file layer
  // a question between any two pages.
  for (const char* walk : {"SELECT sum(length(data)) FROM blocks",
                           "SELECT sum(ncell) FROM dbstat WHERE name = 'blocks'"}) {
    SCOPED_TRACE(walk);
    long reads[2] = {0, 0};
    std::int64_t sums[2] = {0, 0};
    const char* layers[2] = {"recorder", nullptr};
    for (int i = 0; i < 2; ++i) {
      const db_handle db = open_through(path, layers[i]);
      exec(db.get(), "BEGIN");  // As the preview reads: one read transaction.
      rec.reads = 0;
      sums[i] = answer(db.get(), walk);
      reads[i] = rec.reads;
      exec(db.get(), "COMMIT");
    }
    EXPECT_EQ(sums[1], sums[0]);
    EXPECT_GT(reads[0], 700);
    EXPECT_LT(reads[1] * 8, reads[0]) << reads[1] << " of " << reads[0];
  }
}

TEST(BatchedIoTest, NeverServesPagesThatAnotherConnectionChangedMeanwhile) {
  install_layers();
  scratch_dir dir;
  const std::string path = three_thousand_rows(dir);
  const db_handle batched = open_through(path, nullptr);
  const db_handle direct = open_through(path, "recorder");
  // The tail of the table is what a full scan leaves read ahead; the other
  // connection then rewrites those very rows, and a read of them alone follows.
  const char* tail = "SELECT sum(length(data)) FROM blocks WHERE pos > 2950";
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    answer(batched.get(), "SELECT sum(length(data)) FROM blocks");
    exec(direct.get(),
         ("UPDATE blocks SET data = zeroblob(" + std::to_string(300 * round) + ") WHERE pos > 2950")
             .c_str());
    EXPECT_EQ(answer(batched.get(), tail), 50 * 300 * round);
  }
}

}  // namespace
