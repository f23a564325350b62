#include "map/batched_io.h"

#include <sqlite3.h>

#include <cstddef>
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
// arrive and notes each call SQLite makes of a file, with what the files held
// at that moment where the call relies on them: every file at a sync,
// truncation, unlock or deletion, after which the disk or another process may
// hold SQLite to them, and the file's own bytes at its close.
struct event {
  std::string what;        // The call and the file's role ("sync journal", ...).
  std::uint64_t contents;  // A hash of the bytes the call relies on; 0 for none.
  bool operator==(const event& o) const { return what == o.what && contents == o.contents; }
};

struct recording {
  std::vector<event> events;
  long writes = 0;
  long reads = 0;
  // The database's files in the order their writes reached this layer, each
  // named once for a run of writes to it; temporary files left out.
  std::vector<std::string> write_order;
  std::map<std::string, std::string> files;  // By role: "db", "journal", "wal", "temp 1".
  std::map<sqlite3_file*, std::string> roles;
  std::map<sqlite3_file*, const sqlite3_io_methods*> unix_methods;
  int temp_files = 0;
  long failing_writes = 0;  // So many of the next writes fail as a full disk would.
  std::string base;         // The main database's path; roles are named relative to it.
} rec;

// A file control that no layer knows, which the recorder answers by changing
// the file: what a control the batching layer does not know may do. Its
// argument is the offset of the page it overwrites with 'z'.
constexpr int scribbling_control = 0x6d70;
// The file control SQLite's page statistics send before each page they visit.
constexpr int page_place_probe = 230440;
constexpr int page = 4096;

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

// What a noted call relies on.
enum class relies_on { nothing, own_bytes, every_file };

void note(const char* call, sqlite3_file* f, relies_on what) {
  const std::string& role = rec.roles[f];
  const std::uint64_t contents = what == relies_on::every_file ? contents_hash()
                                 : what == relies_on::own_bytes
                                     ? std::hash<std::string>{}(rec.files[role]) | 1
                                     : 0;
  rec.events.push_back({std::string(call) + " " + role, contents});
}

const sqlite3_io_methods* unix_of(sqlite3_file* f) { return rec.unix_methods[f]; }

int rec_write(sqlite3_file* f, const void* data, int size, sqlite3_int64 offset) {
  ++rec.writes;
  if (rec.failing_writes > 0) {
    --rec.failing_writes;
    return SQLITE_FULL;
  }
  const std::string& role = rec.roles[f];
  if (role.compare(0, 5, "temp ") != 0 &&
      (rec.write_order.empty() || rec.write_order.back() != role)) {
    rec.write_order.push_back(role);
  }
  std::string& bytes = rec.files[role];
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
  note("truncate", f, relies_on::every_file);
  std::string& bytes = rec.files[rec.roles[f]];
  if (bytes.size() > static_cast<std::size_t>(size)) bytes.resize(static_cast<std::size_t>(size));
  return unix_of(f)->xTruncate(f, size);
}

int rec_sync(sqlite3_file* f, int flags) {
  note("sync", f, relies_on::every_file);
  return unix_of(f)->xSync(f, flags);
}

int rec_lock(sqlite3_file* f, int level) {
  note(("lock " + std::to_string(level)).c_str(), f, relies_on::nothing);
  return unix_of(f)->xLock(f, level);
}

int rec_unlock(sqlite3_file* f, int level) {
  note(("unlock " + std::to_string(level)).c_str(), f, relies_on::every_file);
  return unix_of(f)->xUnlock(f, level);
}

int rec_close(sqlite3_file* f) {
  note("close", f, relies_on::own_bytes);
  const sqlite3_io_methods* m = unix_of(f);
  rec.roles.erase(f);
  rec.unix_methods.erase(f);
  return m->xClose(f);
}

int rec_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  note(("shm lock " + std::to_string(offset) + " " + std::to_string(flags)).c_str(), f,
       relies_on::nothing);
  return unix_of(f)->xShmLock(f, offset, n, flags);
}

void rec_shm_barrier(sqlite3_file* f) {
  note("shm barrier", f, relies_on::nothing);
  unix_of(f)->xShmBarrier(f);
}

int rec_file_control(sqlite3_file* f, int op, void* arg) {
  if (op != scribbling_control) return unix_of(f)->xFileControl(f, op, arg);
  const std::string z(page, 'z');
  return unix_of(f)->xWrite(f, z.data(), page, *static_cast<sqlite3_int64*>(arg));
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
  note("open", f, relies_on::nothing);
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
  m.xFileControl = rec_file_control;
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
      // No sync: the commit's pages still wait when the journal is deleted.
      {"no syncs", "PRAGMA synchronous = OFF; PRAGMA cache_size = 20", 1},
      // The journal's zeroed header, which commits, still waits at the unlock.
      {"a journal kept between transactions, no syncs",
       "PRAGMA synchronous = OFF; PRAGMA journal_mode = PERSIST", 4},
      {"a journal truncated to commit", "PRAGMA journal_mode = TRUNCATE; PRAGMA cache_size = 20",
       1},
      // Without a rollback journal on disk nothing undoes a map write that
      // fails late, so the map gathers nothing.
      {"a journal in memory", "PRAGMA journal_mode = MEMORY; PRAGMA synchronous = OFF", 0},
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
    // No write overtook an earlier one to another file of the database.
    EXPECT_EQ(batched.write_order, direct.write_order);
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

// A name as SQLite hands it to a file layer, with its journal's beside it.
class layer_filename {
 public:
  // With `immutable`, the name carries the URI parameter that says nothing
  // changes the file.
  explicit layer_filename(const std::string& path, bool immutable = false)
      : name_(sqlite3_create_filename(path.c_str(), (path + "-journal").c_str(),
                                      (path + "-wal").c_str(), immutable ? 1 : 0,
                                      immutable_parameter)) {}
  ~layer_filename() { sqlite3_free_filename(name_); }
  layer_filename(const layer_filename&) = delete;
  layer_filename& operator=(const layer_filename&) = delete;

  sqlite3_filename map() const { return name_; }
  sqlite3_filename journal() const { return sqlite3_filename_journal(name_); }

 private:
  inline static const char* immutable_parameter[2] = {"immutable", "1"};
  sqlite3_filename name_;
};

constexpr int map_flags = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
constexpr int journal_flags = SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
constexpr int temp_flags = SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                           SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_DELETEONCLOSE;

// A file opened straight through a file layer, as SQLite opens one, and closed
// at scope end. Reopened, it takes the same memory, as a file SQLite opens
// after closing another may.
class layer_file {
 public:
  explicit layer_file(sqlite3_vfs* vfs)
      : vfs_(vfs),
        memory_((static_cast<std::size_t>(vfs->szOsFile) + sizeof(std::max_align_t) - 1) /
                sizeof(std::max_align_t)) {}
  layer_file(sqlite3_vfs* vfs, sqlite3_filename name, int flags) : layer_file(vfs) {
    EXPECT_EQ(open(name, flags), SQLITE_OK);
  }
  ~layer_file() { close(); }
  layer_file(const layer_file&) = delete;
  layer_file& operator=(const layer_file&) = delete;

  int open(sqlite3_filename name, int flags) {
    int out = 0;
    return vfs_->xOpen(vfs_, name, f(), flags, &out);
  }
  int close() {
    if (f()->pMethods == nullptr) return SQLITE_OK;
    const int rc = f()->pMethods->xClose(f());
    f()->pMethods = nullptr;
    return rc;
  }
  int read(std::string& into, sqlite3_int64 offset) {
    into.assign(page, '?');
    return m().xRead(f(), into.data(), page, offset);
  }
  int write(const std::string& bytes, sqlite3_int64 offset) {
    return m().xWrite(f(), bytes.data(), static_cast<int>(bytes.size()), offset);
  }
  int lock(int level) { return m().xLock(f(), level); }
  int unlock(int level) { return m().xUnlock(f(), level); }
  int sync() { return m().xSync(f(), SQLITE_SYNC_NORMAL); }
  int truncate(sqlite3_int64 size) { return m().xTruncate(f(), size); }
  int size(sqlite3_int64& into) { return m().xFileSize(f(), &into); }
  int reserved(int& into) { return m().xCheckReservedLock(f(), &into); }
  int control(int op, void* arg) { return m().xFileControl(f(), op, arg); }
  // The first `size` bytes as the file maps them into memory; empty when it
  // does not.
  int mapped(std::string& into, int size) {
    void* p = nullptr;
    const int rc = m().xFetch(f(), 0, size, &p);
    into = p == nullptr ? std::string()
                        : std::string(static_cast<const char*>(p), static_cast<std::size_t>(size));
    if (p != nullptr) m().xUnfetch(f(), 0, p);
    return rc;
  }

 private:
  sqlite3_file* f() { return reinterpret_cast<sqlite3_file*>(memory_.data()); }
  const sqlite3_io_methods& m() { return *f()->pMethods; }

  sqlite3_vfs* vfs_;
  std::vector<std::max_align_t> memory_;
};

sqlite3_vfs* batching() { return sqlite3_vfs_find(nullptr); }

std::string page_of(char c) { return std::string(page, c); }

// A map held for writing with its journal open, as in a transaction, opened
// straight through the batching layer, and two pages written to it that wait
// in the batch.
struct writing_map {
  // REQUIRES: install_layers() ran.
  explicit writing_map(const scratch_dir& dir, const char* file = "map.sqlite")
      : path(dir.file(file)), name(path) {
    EXPECT_EQ(map.open(name.map(), map_flags), SQLITE_OK);
    for (const int level : {SQLITE_LOCK_SHARED, SQLITE_LOCK_RESERVED, SQLITE_LOCK_EXCLUSIVE}) {
      EXPECT_EQ(map.lock(level), SQLITE_OK);
    }
    EXPECT_EQ(journal.open(name.journal(), journal_flags), SQLITE_OK);
    EXPECT_EQ(map.write(page_of('a'), 0), SQLITE_OK);
    EXPECT_EQ(map.write(page_of('b'), page), SQLITE_OK);
    EXPECT_EQ(on_disk(), "") << "the writes did not wait";
  }

  std::string on_disk() const { return read_file(path); }
  static std::string written() { return page_of('a') + page_of('b'); }

  std::string path;
  layer_filename name;
  layer_file map{batching()};
  layer_file journal{batching()};
};

struct call_case {
  const char* what;
  std::function<int(writing_map&, const scratch_dir&)> call;
  bool needs_the_bytes;  // Whether the gathered bytes must be in the file after it.
};

TEST(BatchedIoTest, GatheredBytesAreInTheFileBeforeEveryCallThatNeedsThemAndOnlyThen) {
  install_layers();
  const call_case cases[] = {
      {"a read of the map",
       [](writing_map& m, const scratch_dir&) {
         std::string bytes;
         const int rc = m.map.read(bytes, page);
         EXPECT_EQ(bytes, page_of('b'));
         return rc;
       },
       true},
      {"the map's size",
       [](writing_map& m, const scratch_dir&) {
         sqlite3_int64 size = 0;
         const int rc = m.map.size(size);
         EXPECT_EQ(size, 2 * page);
         return rc;
       },
       true},
      {"a mapping of the map into memory",
       [](writing_map& m, const scratch_dir&) {
         sqlite3_int64 limit = 1 << 20;
         m.map.control(SQLITE_FCNTL_MMAP_SIZE, &limit);
         std::string bytes;
         const int rc = m.map.mapped(bytes, 2 * page);
         EXPECT_TRUE(bytes == writing_map::written());
         return rc;
       },
       true},
      {"a sync of the map", [](writing_map& m, const scratch_dir&) { return m.map.sync(); }, true},
      {"a sync of its journal", [](writing_map& m, const scratch_dir&) { return m.journal.sync(); },
       true},
      {"a truncation of the map",
       [](writing_map& m, const scratch_dir&) { return m.map.truncate(2 * page); }, true},
      {"a write to its journal",
       [](writing_map& m, const scratch_dir&) { return m.journal.write(page_of('j'), 0); }, true},
      {"a deletion",
       [](writing_map&, const scratch_dir& dir) {
         write_file(dir.file("stale"), "x");
         return batching()->xDelete(batching(), dir.file("stale").c_str(), 0);
       },
       true},
      {"the map's unlock",
       [](writing_map& m, const scratch_dir&) { return m.map.unlock(SQLITE_LOCK_SHARED); }, true},
      {"the map's close", [](writing_map& m, const scratch_dir&) { return m.map.close(); }, true},
      {"a write to a temporary file",
       [](writing_map&, const scratch_dir&) {
         layer_file temp(batching(), nullptr, temp_flags);
         return temp.write(page_of('t'), 0);
       },
       false},
      {"a lock",
       [](writing_map& m, const scratch_dir&) { return m.map.lock(SQLITE_LOCK_EXCLUSIVE); }, false},
      {"a check of the reserved lock",
       [](writing_map& m, const scratch_dir&) {
         int reserved = 0;
         return m.map.reserved(reserved);
       },
       false},
      {"a hint whose result SQLite ignores",
       [](writing_map& m, const scratch_dir&) {
         sqlite3_int64 size = 0;
         m.map.control(SQLITE_FCNTL_MMAP_SIZE, &size);
         return SQLITE_OK;
       },
       false},
  };
  for (const call_case& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    writing_map m(dir);
    EXPECT_EQ(c.call(m, dir), SQLITE_OK);
    EXPECT_TRUE(m.on_disk() == (c.needs_the_bytes ? writing_map::written() : ""));
  }
}

TEST(BatchedIoTest, AFailedWriteKeepsTheBatchAndFailsEachCheckedCallOfItsFileUntilWritten) {
  install_layers();
  scratch_dir dir;
  writing_map m(dir);
  rec.failing_writes = 1000000;
  // Calls whose results SQLite ignores, and another file's, report nothing.
  sqlite3_int64 hint = 3 * page;
  m.map.control(SQLITE_FCNTL_SIZE_HINT, &hint);
  m.map.control(SQLITE_FCNTL_MMAP_SIZE, &hint);
  {
    layer_file temp(batching(), nullptr, temp_flags);
    rec.failing_writes = 0;
    EXPECT_EQ(temp.write(page_of('t'), 0), SQLITE_OK);
    rec.failing_writes = 1000000;
  }
  const call_case checked[] = {
      {"a sync", [](writing_map& w, const scratch_dir&) { return w.map.sync(); }, true},
      {"a read",
       [](writing_map& w, const scratch_dir&) {
         std::string bytes;
         return w.map.read(bytes, 0);
       },
       true},
      {"the size",
       [](writing_map& w, const scratch_dir&) {
         sqlite3_int64 size = 0;
         return w.map.size(size);
       },
       true},
      {"a truncation", [](writing_map& w, const scratch_dir&) { return w.map.truncate(2 * page); },
       true},
      {"a lock",
       [](writing_map& w, const scratch_dir&) { return w.map.lock(SQLITE_LOCK_EXCLUSIVE); }, true},
      {"a check of the reserved lock",
       [](writing_map& w, const scratch_dir&) {
         int reserved = 0;
         return w.map.reserved(reserved);
       },
       true},
      {"a write that continues the batch",
       [](writing_map& w, const scratch_dir&) { return w.map.write(page_of('c'), 2 * page); },
       true},
      {"a write to its journal, which must follow the map's",
       [](writing_map& w, const scratch_dir&) { return w.journal.write(page_of('j'), 0); }, true},
  };
  for (int round = 0; round < 2; ++round) {
    for (const call_case& c : checked) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(c.call(m, dir), SQLITE_FULL);
      EXPECT_EQ(m.on_disk(), "");
    }
  }
  rec.failing_writes = 0;
  EXPECT_EQ(m.map.sync(), SQLITE_OK);
  EXPECT_TRUE(m.on_disk() == writing_map::written());
}

struct ending_case {
  const char* what;
  std::function<int(writing_map&)> end;
};

TEST(BatchedIoTest, AnUnlockOrCloseThatCannotWriteTheBatchDropsItAndStillLetsGo) {
  install_layers();
  const ending_case cases[] = {
      {"unlock", [](writing_map& m) { return m.map.unlock(SQLITE_LOCK_NONE); }},
      {"close", [](writing_map& m) { return m.map.close(); }},
  };
  for (const ending_case& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    writing_map m(dir);
    layer_file other(sqlite3_vfs_find("recorder"), m.name.map(), map_flags);
    rec.failing_writes = 1000000;
    EXPECT_EQ(c.end(m), SQLITE_FULL);
    rec.failing_writes = 0;
    // The lock is gone, so that another process may roll the journal back.
    int reserved = -1;
    EXPECT_EQ(other.reserved(reserved), SQLITE_OK);
    EXPECT_EQ(reserved, 0);
    // The dropped bytes never reach the file later, when someone else may own it.
    writing_map next(dir, "next.sqlite");
    EXPECT_EQ(next.map.sync(), SQLITE_OK);
    m.journal.close();
    m.map.close();
    EXPECT_EQ(m.on_disk(), "");
    EXPECT_TRUE(next.on_disk() == writing_map::written());
  }
}

TEST(BatchedIoTest, ADeletionThatCannotFollowTheBatchIsRefused) {
  install_layers();
  scratch_dir dir;
  writing_map m(dir);
  write_file(dir.file("stale"), "x");
  rec.failing_writes = 1;
  EXPECT_EQ(batching()->xDelete(batching(), dir.file("stale").c_str(), 0), SQLITE_FULL);
  EXPECT_TRUE(file_exists(dir.file("stale")));
  EXPECT_EQ(batching()->xDelete(batching(), dir.file("stale").c_str(), 0), SQLITE_OK);
  EXPECT_FALSE(file_exists(dir.file("stale")));
  EXPECT_TRUE(m.on_disk() == writing_map::written());
}

struct gate_case {
  const char* what;
  int map_lock;       // The map's lock when the write comes.
  bool journal_open;  // Whether its rollback journal is open then.
  bool to_journal;    // Whether the write is the journal's rather than the map's.
  bool waits;
};

TEST(BatchedIoTest, WritesWaitOnlyWhileTheMapIsWriteLockedWithItsJournalOpen) {
  install_layers();
  const gate_case cases[] = {
      {"the map, locked for writing, journal open", SQLITE_LOCK_EXCLUSIVE, true, false, true},
      {"the journal, its map locked for writing", SQLITE_LOCK_RESERVED, true, true, true},
      {"the map without a journal", SQLITE_LOCK_EXCLUSIVE, false, false, false},
      {"the map under a shared lock", SQLITE_LOCK_SHARED, true, false, false},
      {"the map without a lock", SQLITE_LOCK_NONE, true, false, false},
      {"the journal, its map under a shared lock", SQLITE_LOCK_SHARED, true, true, false},
  };
  for (const gate_case& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    const std::string path = dir.file("map.sqlite");
    const layer_filename name(path);
    layer_file map(batching(), name.map(), map_flags);
    for (int level = SQLITE_LOCK_SHARED; level <= c.map_lock; ++level) {
      if (level != SQLITE_LOCK_PENDING) {
        EXPECT_EQ(map.lock(level), SQLITE_OK);
      }
    }
    layer_file journal(batching());
    if (c.journal_open) {
      EXPECT_EQ(journal.open(name.journal(), journal_flags), SQLITE_OK);
    }
    // A write that goes straight on meets the full disk at once.
    rec.failing_writes = 1;
    layer_file& target = c.to_journal ? journal : map;
    EXPECT_EQ(target.write(page_of('a'), 0), c.waits ? SQLITE_OK : SQLITE_FULL);
    rec.failing_writes = 0;
  }
}

// How a map is held while it is read.
enum class held { shared_lock, no_lock, immutable };

// A map of pages filled with the letters 'A', 'B', ... in turn, opened straight
// through the batching layer.
struct reading_map {
  // REQUIRES: install_layers() ran.
  reading_map(const scratch_dir& dir, held how, int bytes = 40 * page)
      : path(dir.file("map.sqlite")), name(path, how == held::immutable) {
    std::string content;
    for (int i = 0; i < bytes; ++i) content += static_cast<char>('A' + i / page % 26);
    write_file(path, content);
    EXPECT_EQ(map.open(name.map(), map_flags), SQLITE_OK);
    if (how == held::shared_lock) {
      EXPECT_EQ(map.lock(SQLITE_LOCK_SHARED), SQLITE_OK);
    }
  }

  std::string page_at(int i) {
    std::string bytes;
    EXPECT_EQ(map.read(bytes, sqlite3_int64{i} * page), SQLITE_OK) << "page " << i;
    return bytes;
  }

  // Another process's write of 'z' over page `i`, through the layer underneath,
  // which keeps this process's locks when it closes the file.
  void change_elsewhere(int i) {
    layer_file other(sqlite3_vfs_find("recorder"), name.map(), map_flags);
    EXPECT_EQ(other.write(page_of('z'), sqlite3_int64{i} * page), SQLITE_OK);
  }

  std::string path;
  layer_filename name;
  layer_file map{batching()};
};

struct ahead_case {
  const char* what;
  held how;
  std::function<void(reading_map&)> meanwhile;
  int result;          // Of the read of page 5 afterwards.
  std::string page_5;  // What that read gives.
  bool served;         // Whether it comes from what was read ahead.
};

TEST(BatchedIoTest, ReadAheadIsServedOnlyWhileNoCallCouldHaveChangedIt) {
  install_layers();
  const ahead_case cases[] = {
      {"nothing", held::shared_lock, [](reading_map&) {}, SQLITE_OK, page_of('F'), true},
      {"the page statistics' question", held::shared_lock,
       [](reading_map& m) {
         sqlite3_int64 question[2] = {6, 0};
         m.map.control(page_place_probe, question);
       },
       SQLITE_OK, page_of('F'), true},
      {"a write of it through the layer", held::shared_lock,
       [](reading_map& m) { EXPECT_EQ(m.map.write(page_of('z'), 5 * page), SQLITE_OK); }, SQLITE_OK,
       page_of('z'), false},
      {"a truncation through the layer", held::shared_lock,
       [](reading_map& m) { EXPECT_EQ(m.map.truncate(5 * page), SQLITE_OK); },
       SQLITE_IOERR_SHORT_READ, std::string(page, '\0'), false},
      {"another process's write between an unlock and the next lock", held::shared_lock,
       [](reading_map& m) {
         EXPECT_EQ(m.map.unlock(SQLITE_LOCK_NONE), SQLITE_OK);
         m.change_elsewhere(5);
         EXPECT_EQ(m.map.lock(SQLITE_LOCK_SHARED), SQLITE_OK);
       },
       SQLITE_OK, page_of('z'), false},
      {"a file control the layer does not know", held::shared_lock,
       [](reading_map& m) {
         sqlite3_int64 offset = 5 * page;
         EXPECT_EQ(m.map.control(scribbling_control, &offset), SQLITE_OK);
       },
       SQLITE_OK, page_of('z'), false},
      {"a size hint", held::shared_lock,
       [](reading_map& m) {
         sqlite3_int64 size = 64 * page;
         m.map.control(SQLITE_FCNTL_SIZE_HINT, &size);
       },
       SQLITE_OK, page_of('F'), false},
      // An immutable file takes no lock: only its open tells that it may differ
      // from the file that had its memory before.
      {"its close, a change, and the file opened again in the same memory", held::immutable,
       [](reading_map& m) {
         EXPECT_EQ(m.map.close(), SQLITE_OK);
         m.change_elsewhere(5);
         EXPECT_EQ(m.map.open(m.name.map(), map_flags), SQLITE_OK);
       },
       SQLITE_OK, page_of('z'), false},
      // Without a lock another process may change the file at any moment.
      {"another process's write while no lock is held", held::no_lock,
       [](reading_map& m) { m.change_elsewhere(5); }, SQLITE_OK, page_of('z'), false},
  };
  for (const ahead_case& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    reading_map m(dir, c.how);
    // The second of two reads in file order reads ahead.
    EXPECT_EQ(m.page_at(0), page_of('A'));
    EXPECT_EQ(m.page_at(1), page_of('B'));
    c.meanwhile(m);
    const long reads = rec.reads;
    std::string bytes;
    EXPECT_EQ(m.map.read(bytes, 5 * page), c.result);
    EXPECT_TRUE(bytes == c.page_5) << bytes.substr(0, 8);
    EXPECT_EQ(rec.reads == reads, c.served) << rec.reads - reads << " reads of the file";
  }
}

TEST(BatchedIoTest, AReadPastTheEndIsShortAsWithoutTheLayer) {
  install_layers();
  scratch_dir dir;
  reading_map m(dir, held::shared_lock, 5 * page + page / 2);
  EXPECT_EQ(m.page_at(4), page_of('E'));
  // In file order, so that it would be read ahead.
  std::string bytes;
  EXPECT_EQ(m.map.read(bytes, 5 * page), SQLITE_IOERR_SHORT_READ);
  EXPECT_TRUE(bytes == std::string(page / 2, 'F') + std::string(page / 2, '\0'))
      << bytes.substr(page / 2, 8);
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
  // In WAL mode the other connection's checkpoint writes into the map while this
  // connection keeps its lock on it.
  for (const bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "WAL mode, checkpointed" : "rollback mode");
    scratch_dir dir;
    const std::string path = three_thousand_rows(dir);
    const db_handle direct = open_through(path, "recorder");
    if (wal) exec(direct.get(), "PRAGMA journal_mode = WAL");
    const db_handle batched = open_through(path, nullptr);
    // The tail of the table is what a full scan leaves read ahead; the other
    // connection then rewrites those very rows, and a read of them alone follows.
    const char* tail = "SELECT sum(length(data)) FROM blocks WHERE pos > 2950";
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      answer(batched.get(), "SELECT sum(length(data)) FROM blocks");
      exec(direct.get(), ("UPDATE blocks SET data = zeroblob(" + std::to_string(300 * round) +
                          ") WHERE pos > 2950")
                             .c_str());
      if (wal) exec(direct.get(), "PRAGMA wal_checkpoint(TRUNCATE)");
      EXPECT_EQ(answer(batched.get(), tail), 50 * 300 * round);
    }
  }
}

}  // namespace
