#include "map/batched_io.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstring>

namespace {

// Enough that a call's fixed cost is spread over dozens of pages. The unix layer
// under it cannot write 128 KiB or more in one call (it keeps only the low 17
// bits of the size).
constexpr int batch_capacity = 31 * 4096;

// Reads larger than this go straight on: only page-sized reads are worth
// gathering.
constexpr int largest_read_ahead_for = batch_capacity / 4;

// What SQLite holds for an open file: this layer's part, then the wrapped
// layer's own file object in the same allocation.
struct batched_file {
  sqlite3_file base;
  sqlite3_file* inner;
  // Only the map and its rollback journal: other processes read them only under
  // locks that this layer's flushes come before. A WAL file, and a map whose
  // connection maps the shared WAL index, are read by others beside the writer,
  // and SQLite's temporary files are not worth it; their writes go straight on.
  bool gathers;
  // The map itself, the one file read ahead.
  bool is_map;
  // Opened as a file that nothing changes: it may be read ahead without a lock.
  bool immutable;
  int lock_level;  // SQLite's lock on the file, as this layer last granted it.
};

// Rounded up so that the wrapped file object after it is aligned as malloc's.
constexpr int header_bytes =
    static_cast<int>((sizeof(batched_file) + alignof(std::max_align_t) - 1) /
                     alignof(std::max_align_t) * alignof(std::max_align_t));

sqlite3_vfs* inner_vfs = nullptr;

// The one run of gathered bytes: they belong at `start` in `file`.
struct gathered_writes {
  batched_file* file = nullptr;
  sqlite3_int64 start = 0;
  int size = 0;
  char bytes[batch_capacity];
};
gathered_writes gathered;

// The bytes last read ahead: they stand at `start` in `file`. `next` is where
// the last read of `reader` ended, to tell reads in file order.
struct read_ahead {
  batched_file* file = nullptr;
  sqlite3_int64 start = 0;
  int size = 0;
  batched_file* reader = nullptr;
  sqlite3_int64 next = -1;
  char bytes[batch_capacity];
};
read_ahead ahead;

// Drops what was read ahead: called before anything that could change the file
// or let another process change it.
void forget_read_ahead() {
  ahead.file = nullptr;
  ahead.size = 0;
  ahead.reader = nullptr;
}

batched_file* as_batched(sqlite3_file* f) { return reinterpret_cast<batched_file*>(f); }
sqlite3_file* inner(sqlite3_file* f) { return as_batched(f)->inner; }

// Writes out the gathered bytes. A failure is returned by whatever call needed
// them out, which SQLite checks as it would the write itself; the bytes are
// dropped then, as a failed write's are.
int flush() {
  if (gathered.size == 0) return SQLITE_OK;
  sqlite3_file* f = gathered.file->inner;
  const int size = gathered.size;
  gathered.size = 0;
  gathered.file = nullptr;
  return f->pMethods->xWrite(f, gathered.bytes, size, gathered.start);
}

// Flushes when the gathered bytes belong to `f`: before its size or its content
// is read back.
int flush_own(sqlite3_file* f) { return gathered.file == as_batched(f) ? flush() : SQLITE_OK; }

// Runs `call` once the gathered bytes are out, unless writing them failed.
template <typename Call>
int after(int flushed, Call call) {
  return flushed != SQLITE_OK ? flushed : call();
}

int batched_close(sqlite3_file* f) {
  forget_read_ahead();
  const int flushed = flush();
  const int rc = inner(f)->pMethods->xClose(inner(f));
  return flushed != SQLITE_OK ? flushed : rc;
}

// Reads `size` bytes at `offset` of the map into the read-ahead buffer and on to
// `data`, with as many following bytes as the buffer holds. False, with nothing
// kept, when that read fails: the caller then reads only what SQLite asked for,
// so that any error is the one SQLite would have met.
bool read_ahead_into(batched_file* b, void* data, int size, sqlite3_int64 offset) {
  sqlite3_file* f = b->inner;
  sqlite3_int64 file_size = 0;
  if (f->pMethods->xFileSize(f, &file_size) != SQLITE_OK || file_size - offset < size) return false;
  const int n =
      file_size - offset < batch_capacity ? static_cast<int>(file_size - offset) : batch_capacity;
  if (f->pMethods->xRead(f, ahead.bytes, n, offset) != SQLITE_OK) {
    ahead.file = nullptr;
    return false;
  }
  ahead.file = b;
  ahead.start = offset;
  ahead.size = n;
  std::memcpy(data, ahead.bytes, static_cast<std::size_t>(size));
  return true;
}

int batched_read(sqlite3_file* f, void* data, int size, sqlite3_int64 offset) {
  const int flushed = flush_own(f);
  if (flushed != SQLITE_OK) return flushed;
  batched_file* b = as_batched(f);
  const bool unchanging =
      b->is_map && b->gathers && (b->lock_level >= SQLITE_LOCK_SHARED || b->immutable);
  if (unchanging && size <= largest_read_ahead_for) {
    if (ahead.file == b && offset >= ahead.start && offset + size <= ahead.start + ahead.size) {
      std::memcpy(data, ahead.bytes + (offset - ahead.start), static_cast<std::size_t>(size));
      ahead.next = offset + size;
      return SQLITE_OK;
    }
    // The first read of a run in file order fetches only its page, the second
    // reads ahead: a read at random costs no more than without this layer.
    const bool in_order = ahead.reader == b && offset == ahead.next;
    ahead.reader = b;
    ahead.next = offset + size;
    if (in_order && read_ahead_into(b, data, size, offset)) return SQLITE_OK;
  }
  return b->inner->pMethods->xRead(b->inner, data, size, offset);
}

int batched_write(sqlite3_file* f, const void* data, int size, sqlite3_int64 offset) {
  batched_file* b = as_batched(f);
  if (ahead.file == b || ahead.reader == b) forget_read_ahead();
  if (b->gathers && gathered.file == b && offset == gathered.start + gathered.size &&
      size <= batch_capacity - gathered.size) {
    std::memcpy(gathered.bytes + gathered.size, data, static_cast<std::size_t>(size));
    gathered.size += size;
    return SQLITE_OK;
  }
  // Whatever was gathered goes first, so that the kernel sees every write in
  // SQLite's order.
  const int rc = flush();
  if (rc != SQLITE_OK) return rc;
  if (!b->gathers || size > batch_capacity / 2) {
    return b->inner->pMethods->xWrite(b->inner, data, size, offset);
  }
  std::memcpy(gathered.bytes, data, static_cast<std::size_t>(size));
  gathered.file = b;
  gathered.start = offset;
  gathered.size = size;
  return SQLITE_OK;
}

int batched_truncate(sqlite3_file* f, sqlite3_int64 size) {
  forget_read_ahead();
  return after(flush(), [&] { return inner(f)->pMethods->xTruncate(inner(f), size); });
}

int batched_sync(sqlite3_file* f, int flags) {
  return after(flush(), [&] { return inner(f)->pMethods->xSync(inner(f), flags); });
}

int batched_file_size(sqlite3_file* f, sqlite3_int64* size) {
  return after(flush_own(f), [&] { return inner(f)->pMethods->xFileSize(inner(f), size); });
}

// Locks are where other processes come to read and write: everything gathered
// is out, and what was read ahead forgotten, before any lock changes.
int batched_lock(sqlite3_file* f, int level) {
  forget_read_ahead();
  const int rc = after(flush(), [&] { return inner(f)->pMethods->xLock(inner(f), level); });
  if (rc == SQLITE_OK) as_batched(f)->lock_level = level;
  return rc;
}

int batched_unlock(sqlite3_file* f, int level) {
  forget_read_ahead();
  as_batched(f)->lock_level = SQLITE_LOCK_NONE;  // Until the unlock is known to be done.
  const int rc = after(flush(), [&] { return inner(f)->pMethods->xUnlock(inner(f), level); });
  if (rc == SQLITE_OK) as_batched(f)->lock_level = level;
  return rc;
}

int batched_check_reserved_lock(sqlite3_file* f, int* reserved) {
  return after(flush(), [&] { return inner(f)->pMethods->xCheckReservedLock(inner(f), reserved); });
}

// Most file controls only ask or set something (SQLite's page statistics ask one
// for every page); those that may write or resize the file drop the read-ahead.
int batched_file_control(sqlite3_file* f, int op, void* arg) {
  if (op == SQLITE_FCNTL_SIZE_HINT || op == SQLITE_FCNTL_BEGIN_ATOMIC_WRITE ||
      op == SQLITE_FCNTL_COMMIT_ATOMIC_WRITE || op == SQLITE_FCNTL_ROLLBACK_ATOMIC_WRITE) {
    forget_read_ahead();
  }
  return after(flush(), [&] { return inner(f)->pMethods->xFileControl(inner(f), op, arg); });
}

int batched_sector_size(sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); }

int batched_device_characteristics(sqlite3_file* f) {
  return inner(f)->pMethods->xDeviceCharacteristics(inner(f));
}

// A connection that maps the WAL index shares the map with readers beside it:
// from then on its writes go straight on.
int batched_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
  forget_read_ahead();
  as_batched(f)->gathers = false;
  return after(flush(),
               [&] { return inner(f)->pMethods->xShmMap(inner(f), region, size, extend, p); });
}

int batched_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  forget_read_ahead();
  return after(flush(), [&] { return inner(f)->pMethods->xShmLock(inner(f), offset, n, flags); });
}

void batched_shm_barrier(sqlite3_file* f) {
  flush();
  inner(f)->pMethods->xShmBarrier(inner(f));
}

int batched_shm_unmap(sqlite3_file* f, int delete_flag) {
  return after(flush(), [&] { return inner(f)->pMethods->xShmUnmap(inner(f), delete_flag); });
}

int batched_fetch(sqlite3_file* f, sqlite3_int64 offset, int size, void** p) {
  return after(flush_own(f), [&] { return inner(f)->pMethods->xFetch(inner(f), offset, size, p); });
}

int batched_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  return inner(f)->pMethods->xUnfetch(inner(f), offset, p);
}

// A table for each kind of file the layer underneath makes (the unix one gives
// journals methods that lock nothing and map no shared memory): each method is
// this layer's where the file has it and absent where it has not, so that SQLite
// sees the same abilities through this layer as without it.
constexpr int kinds_of_file = 8;
struct wrapped_methods {
  const sqlite3_io_methods* inner;
  sqlite3_io_methods outer;
};
wrapped_methods tables[kinds_of_file];

template <typename F>
F either(F inner_method, F batched_method) {
  return inner_method == nullptr ? nullptr : batched_method;
}

// This layer's methods over `m`; null when there are more kinds than expected.
const sqlite3_io_methods* methods_over(const sqlite3_io_methods* m) {
  for (wrapped_methods& t : tables) {
    if (t.inner == m) return &t.outer;
    if (t.inner != nullptr) continue;
    const int version = m->iVersion > 3 ? 3 : m->iVersion;
    sqlite3_io_methods o{};
    o.iVersion = version;
    o.xClose = batched_close;
    o.xRead = batched_read;
    o.xWrite = batched_write;
    o.xTruncate = batched_truncate;
    o.xSync = batched_sync;
    o.xFileSize = batched_file_size;
    o.xLock = batched_lock;
    o.xUnlock = batched_unlock;
    o.xCheckReservedLock = batched_check_reserved_lock;
    o.xFileControl = batched_file_control;
    o.xSectorSize = batched_sector_size;
    o.xDeviceCharacteristics = batched_device_characteristics;
    if (version >= 2) {
      o.xShmMap = either(m->xShmMap, batched_shm_map);
      o.xShmLock = either(m->xShmLock, batched_shm_lock);
      o.xShmBarrier = either(m->xShmBarrier, batched_shm_barrier);
      o.xShmUnmap = either(m->xShmUnmap, batched_shm_unmap);
    }
    if (version >= 3) {
      o.xFetch = either(m->xFetch, batched_fetch);
      o.xUnfetch = either(m->xUnfetch, batched_unfetch);
    }
    t.inner = m;
    t.outer = o;
    return &t.outer;
  }
  return nullptr;
}

int batched_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  batched_file* b = as_batched(f);
  b->inner = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + header_bytes);
  b->gathers = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL)) != 0;
  b->is_map = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  b->immutable = b->is_map && sqlite3_uri_boolean(name, "immutable", 0) != 0;
  b->lock_level = SQLITE_LOCK_NONE;
  b->inner->pMethods = nullptr;
  int rc = flush();
  if (rc == SQLITE_OK) rc = inner_vfs->xOpen(inner_vfs, name, b->inner, flags, out_flags);
  f->pMethods = nullptr;
  // SQLite closes a file whose methods are set even when the open failed.
  if (b->inner->pMethods != nullptr) {
    f->pMethods = methods_over(b->inner->pMethods);
    if (f->pMethods == nullptr) {
      b->inner->pMethods->xClose(b->inner);
      return SQLITE_CANTOPEN;
    }
  }
  return rc;
}

int batched_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return after(flush(), [&] { return inner_vfs->xDelete(inner_vfs, name, sync_dir); });
}

int batched_access(sqlite3_vfs*, const char* name, int flags, int* result) {
  return after(flush(), [&] { return inner_vfs->xAccess(inner_vfs, name, flags, result); });
}

sqlite3_vfs batching_vfs;

}  // namespace

bool batch_map_io() {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr) return false;
  inner_vfs = base;
  // Everything but the files is the layer underneath's own: its methods are
  // handed this copy, which carries the same private data.
  batching_vfs = *base;
  batching_vfs.pNext = nullptr;
  batching_vfs.szOsFile = header_bytes + base->szOsFile;
  batching_vfs.zName = "mapprune-batched-io";
  batching_vfs.xOpen = batched_open;
  batching_vfs.xDelete = batched_delete;
  batching_vfs.xAccess = batched_access;
  return sqlite3_vfs_register(&batching_vfs, 1) == SQLITE_OK;
}
