#include "map/batched_io.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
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
  // The database the file belongs to, as the name SQLite hands every file of
  // it (sqlite3_filename_database); null for SQLite's temporary files, whose
  // bytes nothing else waits for and whose writes therefore never wait either.
  const char* database;
  bool is_map;      // The main database file.
  bool is_journal;  // Its rollback journal.
  // Opened as a file that nothing changes: it may be read ahead without a lock.
  bool immutable;
  // Has mapped a WAL index: readers and checkpointers beside this connection
  // use it, and a lock on the file no longer keeps its bytes still.
  bool maps_wal_index;
  int lock_level;     // SQLite's lock on the file, as this layer last granted it.
  int journals_open;  // For a map: its rollback journals open through this layer.
  batched_file* map;  // For a journal: its map, while that is open.
  // Moves at every call through which the file's bytes could change; see
  // read_ahead.
  std::uint64_t generation;
  batched_file* next_open;  // The maps and journals open, for a journal to find its map.
};

// Rounded up so that the wrapped file object after it is aligned as malloc's.
constexpr int header_bytes =
    static_cast<int>((sizeof(batched_file) + alignof(std::max_align_t) - 1) /
                     alignof(std::max_align_t) * alignof(std::max_align_t));

sqlite3_vfs* inner_vfs = nullptr;
batched_file* open_files = nullptr;
std::uint64_t last_generation = 0;

batched_file* as_batched(sqlite3_file* f) { return reinterpret_cast<batched_file*>(f); }
sqlite3_file* inner(sqlite3_file* f) { return as_batched(f)->inner; }

bool same_database(const batched_file* a, const batched_file* b) {
  return a->database != nullptr && a->database == b->database;
}

// Notes that the file's bytes may differ from any read before now.
void file_may_change(batched_file* b) { b->generation = ++last_generation; }

// ---------------------------------------------------------------------------
// The gathered writes.
//
// At most one run of bytes waits, for one file: SQLite's writes that continue
// one another, sent as one call of up to batch_capacity. A byte leaves the batch
// once it is written, and otherwise only where the lock or the file it was
// gathered under ends (at xUnlock and xClose, below).
//
// Where the batch goes out, and why there. Order and content ask for it before
//   - a read of its file, the file's size, or a mapping of it, which must see
//     the bytes;
//   - a write to another file of the same database, a sync or truncation of
//     any file of it, and any deletion (a journal's deletion is a commit), so
//     that the kernel receives each database's writes in SQLite's order and
//     holds all of them at every sync;
//   - the map's unlock, after which other processes may read the file or roll
//     its journal back.
// Nothing else waits for it. Raising a lock lets no other process see this
// transaction's bytes; a file control only asks or advises; a shared-memory
// call belongs to a map in WAL mode, which gathers nothing (it has no rollback
// journal); and a temporary file's or another database's writes depend on
// none of these bytes.
//
// When writing the batch fails, it stays whole and remembers the failure, and
// every call of its file whose result SQLite checks (a write, read, sync,
// truncation, size, mapping, lock or reserved-lock check) tries it again first
// and fails with the write's own error for as long as the write fails. Any
// other call returns the error only where it had to wait for the bytes: a
// call of the same database's other file, whose failure SQLite handles as it
// does the file's own (the transaction stops and rolls back), or a deletion,
// which then does not happen. A temporary file's call never does.
//
// SQLite ignores the result of a few calls: xClose, the file-control hints
// (among them the mapping-size hint sent as a hot journal's playback ends, and
// the size hint before a commit's writes), xShmBarrier, the unlock that ends a
// failed or abandoned transaction, and some deletions. None of them may lose
// bytes SQLite was told were written, and none does:
//   - file controls, xShmBarrier and xShmMap never touch the batch;
//   - the map gathers only while it holds a write lock and its rollback journal
//     is open (gathers_now), so its batch is written at the latest by the
//     commit's sync or by the journal's deletion, truncation or header write
//     that commits it, all of which SQLite checks. Only a transaction that
//     failed or was abandoned can reach the unlock with bytes still gathered.
//     The unlock writes them, and if that fails it drops them and releases the
//     lock all the same, as SQLite believes it does whatever the result: a
//     lock held on would stall every other process, and bytes written after
//     it could overwrite another process's rollback. Dropping them is what a
//     crash at that moment would do, and is as safe: the map received no byte
//     its journal does not undo, for the journal's records went out before any
//     map write, and that journal was not finalized, so whoever opens the map
//     next rolls it back.
//   - a journal's batch holds only records that no write to the map has
//     followed yet (such a write sends them first), so a journal closed with
//     them unwritten is a shorter journal whose every record the map needs is
//     there, like one cut short by a crash.
// A deletion whose batch cannot be written is refused with the error: the
// file then stays, as it would had the deletion itself failed.
//
// One promise is weaker than without this layer, in a way this tool never runs:
// with syncs off (synchronous = OFF) and the lock kept between transactions
// (locking_mode = EXCLUSIVE), the journal's zeroed header that commits a
// transaction may wait until the next one, and a crash in between rolls back
// a commit that would otherwise have stood.
struct gathered_writes {
  batched_file* file = nullptr;  // Null while nothing waits.
  sqlite3_int64 start = 0;
  int size = 0;
  int failure = SQLITE_OK;  // The last attempt's result, while a failed batch waits.
  char bytes[batch_capacity];
};
gathered_writes gathered;

void empty_batch() {
  gathered.file = nullptr;
  gathered.size = 0;
  gathered.failure = SQLITE_OK;
}

// Writes the batch out; on failure keeps it and returns the write's result.
int flush() {
  if (gathered.file == nullptr) return SQLITE_OK;
  sqlite3_file* f = gathered.file->inner;
  const int rc = f->pMethods->xWrite(f, gathered.bytes, gathered.size, gathered.start);
  if (rc != SQLITE_OK) {
    gathered.failure = rc;
    return rc;
  }
  empty_batch();
  return SQLITE_OK;
}

// Before a call that reads `b` back.
int flush_own(const batched_file* b) { return gathered.file == b ? flush() : SQLITE_OK; }

// Before a call that must come after every byte SQLite gave `b`'s database.
int flush_database(const batched_file* b) {
  return gathered.file != nullptr && same_database(gathered.file, b) ? flush() : SQLITE_OK;
}

// Before any other call of `b` that SQLite checks: while a batch of `b` waits
// after failing, the call fails until the batch is written.
int retry_failed(const batched_file* b) {
  return gathered.file == b && gathered.failure != SQLITE_OK ? flush() : SQLITE_OK;
}

// Where the lock or the file a batch was gathered under ends: the batch is
// written, or dropped when it cannot be (see above). Returns the write's result.
int write_or_drop(int flushed) {
  if (flushed != SQLITE_OK) empty_batch();
  return flushed;
}

// Whether a write to `b` may wait in the batch now (see above).
bool gathers_now(const batched_file* b) {
  const batched_file* map = b->is_map ? b : b->map;
  if (map == nullptr || map->lock_level < SQLITE_LOCK_RESERVED) return false;
  return b->is_journal || map->journals_open > 0;
}

// ---------------------------------------------------------------------------
// The read-ahead.
//
// The bytes last read ahead stand at `start` in `file` as they were at the
// file's generation `generation`, and are served only while that is still the
// file's generation and the file may still be read ahead. A file may be read
// ahead while its bytes can change only through calls this layer sees: when it
// is the map, in rollback mode, and either locked against writers (SHARED or
// more) or immutable. (A map in WAL mode is not read ahead: other processes
// checkpoint into it while this connection holds its lock.) The generation
// moves at each of those calls: a write or truncation of the file, every lock
// it takes (the file may have changed while it was not locked), and every file
// control not known only to ask (file_control_only_asks). A file opened starts
// at a generation of its own, so that what was read ahead of a file closed
// before never serves one opened in its memory.
//
// `next` is where the last read of `reader` ended, to tell reads in file order.
struct read_ahead {
  batched_file* file = nullptr;
  std::uint64_t generation = 0;
  sqlite3_int64 start = 0;
  int size = 0;
  batched_file* reader = nullptr;
  sqlite3_int64 next = -1;
  char bytes[batch_capacity];
};
read_ahead ahead;

bool reads_ahead(const batched_file* b) {
  return b->is_map && !b->maps_wal_index && (b->lock_level >= SQLITE_LOCK_SHARED || b->immutable);
}

// SQLite's page statistics ask this of the file before each page they visit
// (whether a compressing layer stores the page elsewhere).
constexpr int page_place_probe = 230440;

// The file controls that only ask something of the layer underneath, and so
// keep what was read ahead. Every other one may change the file.
bool file_control_only_asks(int op) {
  switch (op) {
    case page_place_probe:
    case SQLITE_FCNTL_LOCKSTATE:
    case SQLITE_FCNTL_LAST_ERRNO:
    case SQLITE_FCNTL_VFSNAME:
    case SQLITE_FCNTL_TEMPFILENAME:
    case SQLITE_FCNTL_HAS_MOVED:
    case SQLITE_FCNTL_EXTERNAL_READER:
      return true;
    default:
      return false;
  }
}

// Reads `size` bytes at `offset` of the map into the read-ahead buffer and on to
// `data`, with as many following bytes as the buffer holds. False, with nothing
// kept, when that read fails or the file ends before the bytes asked for: the
// caller then reads only what SQLite asked for, so that any error, a short read
// among them, is the one SQLite would have met.
bool read_ahead_into(batched_file* b, void* data, int size, sqlite3_int64 offset) {
  sqlite3_file* f = b->inner;
  ahead.file = nullptr;
  sqlite3_int64 file_size = 0;
  if (f->pMethods->xFileSize(f, &file_size) != SQLITE_OK || file_size - offset < size) return false;
  const int n =
      file_size - offset < batch_capacity ? static_cast<int>(file_size - offset) : batch_capacity;
  if (f->pMethods->xRead(f, ahead.bytes, n, offset) != SQLITE_OK) return false;
  ahead.file = b;
  ahead.generation = b->generation;
  ahead.start = offset;
  ahead.size = n;
  std::memcpy(data, ahead.bytes, static_cast<std::size_t>(size));
  return true;
}

// ---------------------------------------------------------------------------
// The methods.

int batched_close(sqlite3_file* f) {
  batched_file* b = as_batched(f);
  const int flushed = write_or_drop(flush_own(b));
  for (batched_file** p = &open_files; *p != nullptr;) {
    if (*p == b) {
      *p = b->next_open;
      continue;
    }
    if ((*p)->map == b) (*p)->map = nullptr;
    p = &(*p)->next_open;
  }
  if (b->map != nullptr) --b->map->journals_open;
  const int rc = b->inner->pMethods->xClose(b->inner);
  return flushed != SQLITE_OK ? flushed : rc;
}

int batched_read(sqlite3_file* f, void* data, int size, sqlite3_int64 offset) {
  batched_file* b = as_batched(f);
  const int flushed = flush_own(b);
  if (flushed != SQLITE_OK) return flushed;
  if (reads_ahead(b) && size <= largest_read_ahead_for) {
    if (ahead.file == b && ahead.generation == b->generation && offset >= ahead.start &&
        offset + size <= ahead.start + ahead.size) {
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
  file_may_change(b);
  int rc = retry_failed(b);
  if (rc != SQLITE_OK) return rc;
  const bool gather = gathers_now(b);
  if (gather && gathered.file == b && offset == gathered.start + gathered.size &&
      size <= batch_capacity - gathered.size) {
    std::memcpy(gathered.bytes + gathered.size, data, static_cast<std::size_t>(size));
    gathered.size += size;
    return SQLITE_OK;
  }
  // The database's earlier bytes go first, so that the kernel sees its writes in
  // SQLite's order; another database's make room, or wait on if they cannot.
  if (gathered.file != nullptr && (same_database(gathered.file, b) || gather)) {
    rc = flush();
    if (rc != SQLITE_OK && same_database(gathered.file, b)) return rc;
  }
  if (!gather || size > batch_capacity / 2 || gathered.file != nullptr) {
    return b->inner->pMethods->xWrite(b->inner, data, size, offset);
  }
  std::memcpy(gathered.bytes, data, static_cast<std::size_t>(size));
  gathered.file = b;
  gathered.start = offset;
  gathered.size = size;
  return SQLITE_OK;
}

int batched_truncate(sqlite3_file* f, sqlite3_int64 size) {
  batched_file* b = as_batched(f);
  file_may_change(b);
  const int flushed = flush_database(b);
  return flushed != SQLITE_OK ? flushed : b->inner->pMethods->xTruncate(b->inner, size);
}

int batched_sync(sqlite3_file* f, int flags) {
  batched_file* b = as_batched(f);
  const int flushed = flush_database(b);
  return flushed != SQLITE_OK ? flushed : b->inner->pMethods->xSync(b->inner, flags);
}

int batched_file_size(sqlite3_file* f, sqlite3_int64* size) {
  batched_file* b = as_batched(f);
  const int flushed = flush_own(b);
  return flushed != SQLITE_OK ? flushed : b->inner->pMethods->xFileSize(b->inner, size);
}

int batched_lock(sqlite3_file* f, int level) {
  batched_file* b = as_batched(f);
  file_may_change(b);
  const int failed = retry_failed(b);
  if (failed != SQLITE_OK) return failed;
  const int rc = b->inner->pMethods->xLock(b->inner, level);
  if (rc == SQLITE_OK) b->lock_level = level;
  return rc;
}

int batched_unlock(sqlite3_file* f, int level) {
  batched_file* b = as_batched(f);
  const int flushed = write_or_drop(flush_database(b));
  const int rc = b->inner->pMethods->xUnlock(b->inner, level);
  // A failed unlock leaves the lock unknown: neither gathering nor reading
  // ahead relies on it until the next lock is granted.
  b->lock_level = rc == SQLITE_OK ? level : SQLITE_LOCK_NONE;
  return flushed != SQLITE_OK ? flushed : rc;
}

int batched_check_reserved_lock(sqlite3_file* f, int* reserved) {
  batched_file* b = as_batched(f);
  const int failed = retry_failed(b);
  return failed != SQLITE_OK ? failed : b->inner->pMethods->xCheckReservedLock(b->inner, reserved);
}

int batched_file_control(sqlite3_file* f, int op, void* arg) {
  if (!file_control_only_asks(op)) file_may_change(as_batched(f));
  return inner(f)->pMethods->xFileControl(inner(f), op, arg);
}

int batched_sector_size(sqlite3_file* f) { return inner(f)->pMethods->xSectorSize(inner(f)); }

int batched_device_characteristics(sqlite3_file* f) {
  return inner(f)->pMethods->xDeviceCharacteristics(inner(f));
}

int batched_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
  as_batched(f)->maps_wal_index = true;
  return inner(f)->pMethods->xShmMap(inner(f), region, size, extend, p);
}

int batched_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return inner(f)->pMethods->xShmLock(inner(f), offset, n, flags);
}

void batched_shm_barrier(sqlite3_file* f) { inner(f)->pMethods->xShmBarrier(inner(f)); }

int batched_shm_unmap(sqlite3_file* f, int delete_flag) {
  return inner(f)->pMethods->xShmUnmap(inner(f), delete_flag);
}

int batched_fetch(sqlite3_file* f, sqlite3_int64 offset, int size, void** p) {
  batched_file* b = as_batched(f);
  const int flushed = flush_own(b);
  return flushed != SQLITE_OK ? flushed : b->inner->pMethods->xFetch(b->inner, offset, size, p);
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

// Enters an opened map or journal in the list of open files; a journal finds
// its map there.
void enter_open_file(batched_file* b) {
  for (batched_file* p = open_files; b->is_journal && p != nullptr; p = p->next_open) {
    if (p->is_map && same_database(p, b)) {
      b->map = p;
      ++p->journals_open;
      break;
    }
  }
  b->next_open = open_files;
  open_files = b;
}

int batched_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  batched_file* b = as_batched(f);
  b->inner = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + header_bytes);
  const bool named = name != nullptr;
  b->is_map = named && (flags & SQLITE_OPEN_MAIN_DB) != 0;
  b->is_journal = named && (flags & SQLITE_OPEN_MAIN_JOURNAL) != 0;
  b->database = b->is_map ? name : b->is_journal ? sqlite3_filename_database(name) : nullptr;
  b->immutable = b->is_map && sqlite3_uri_boolean(name, "immutable", 0) != 0;
  b->maps_wal_index = false;
  b->lock_level = SQLITE_LOCK_NONE;
  b->journals_open = 0;
  b->map = nullptr;
  b->next_open = nullptr;
  file_may_change(b);
  b->inner->pMethods = nullptr;
  const int rc = inner_vfs->xOpen(inner_vfs, name, b->inner, flags, out_flags);
  f->pMethods = nullptr;
  // SQLite closes a file whose methods are set even when the open failed.
  if (b->inner->pMethods != nullptr) {
    f->pMethods = methods_over(b->inner->pMethods);
    if (f->pMethods == nullptr) {
      b->inner->pMethods->xClose(b->inner);
      return SQLITE_CANTOPEN;
    }
    if (b->is_map || b->is_journal) enter_open_file(b);
  }
  return rc;
}

int batched_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  const int flushed = flush();
  return flushed != SQLITE_OK ? flushed : inner_vfs->xDelete(inner_vfs, name, sync_dir);
}

sqlite3_vfs batching_vfs;

}  // namespace

bool batch_map_io() {
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (base == nullptr) return false;
  // Installed already (a second run in one process): wrapping the layer in itself
  // would make every open call itself.
  if (base == &batching_vfs) return true;
  inner_vfs = base;
  // Everything but the files is the layer underneath's own: its methods are
  // handed this copy, which carries the same private data.
  batching_vfs = *base;
  batching_vfs.pNext = nullptr;
  batching_vfs.szOsFile = header_bytes + base->szOsFile;
  batching_vfs.zName = "mapprune-batched-io";
  batching_vfs.xOpen = batched_open;
  batching_vfs.xDelete = batched_delete;
  return sqlite3_vfs_register(&batching_vfs, 1) == SQLITE_OK;
}
