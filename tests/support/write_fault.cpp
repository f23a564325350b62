// Preloaded into mapprune by the fault tests to make the Nth write fail, or wait.
//
//   MAPPRUNE_FAIL_WRITE=N   the Nth and every later write to a regular file fails
//                           with ENOSPC (N counts from 1)
//   MAPPRUNE_FAIL_WRITE_ONCE=N
//                           the Nth write to a regular file fails, and it alone:
//                           a disk briefly full, which a swallowed error hides
//                           from a test where every later write fails too
//   MAPPRUNE_FAIL_ERRNO=EIO the failed writes fail with EIO instead of ENOSPC
//   MAPPRUNE_KILL_AT_WRITE=N
//                           the Nth write to a regular file is not tried: the
//                           process kills itself there with SIGKILL, a crash at
//                           a known point
//   MAPPRUNE_HOLD_WRITE=N   the Nth write to a regular file waits, before it is
//   MAPPRUNE_HOLD_UNTIL=P   tried, until a file exists at P: the tool then stands
//                           still at a known point for as long as a test looks
//   MAPPRUNE_SLOW_UNLINKED_WRITE_MS=N
//                           each write to a regular file that has no name left
//                           (SQLite's temporary files) first sleeps N ms, so
//                           that VACUUM's copy takes long enough to be watched
//   MAPPRUNE_FAIL_SYNC=N    the Nth and every later fsync/fdatasync fails with EIO
//   MAPPRUNE_COUNT_FILE=P   at a normal exit, "writes syncs early second" are
//                           written to P, so a test can learn how many a whole run
//                           makes; early counts the writes before the first sync
//                           (in a run whose cache holds every change, the
//                           deletions'), second those before the second (in a run
//                           that rolls back a hot journal, those of the playback,
//                           between the journal's sync and the map's)
//   MAPPRUNE_CONSOLE_LOG=P  each write to standard output or error appends a line
//                           "FD BYTES" to P, even when the process ends by _Exit
//   MAPPRUNE_SIZE_LOG=P     at a normal exit, "JOURNAL TEMP" is written to P: the
//                           largest size any rollback journal ("...-journal") and
//                           any of SQLite's temporary files ("etilqs_...", VACUUM's
//                           copy among them) reached through writes and truncations
//
// The tool's own standard output and error are never failed or counted.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

long writes, syncs;
long writes_before_first_sync = -1, writes_before_second_sync = -1;

long limit_from(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::atol(v) : 0;
}

bool is_map_file(int fd) {
  struct stat st;
  return fd > STDERR_FILENO && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

void hold_until_released() {
  const char* path = std::getenv("MAPPRUNE_HOLD_UNTIL");
  if (path == nullptr) return;
  struct stat st;
  while (stat(path, &st) != 0) usleep(5000);
}

void slow_down_unlinked(int fd) {
  static const long ms = limit_from("MAPPRUNE_SLOW_UNLINKED_WRITE_MS");
  struct stat st;
  if (ms > 0 && fstat(fd, &st) == 0 && st.st_nlink == 0) usleep(static_cast<useconds_t>(ms * 1000));
}

int failed_write_errno() {
  const char* v = std::getenv("MAPPRUNE_FAIL_ERRNO");
  return v != nullptr && std::strcmp(v, "EIO") == 0 ? EIO : ENOSPC;
}

// True when this write to `fd` is to fail; errno is then set for it.
bool write_fails(int fd) {
  static const long limit = limit_from("MAPPRUNE_FAIL_WRITE");
  static const long once = limit_from("MAPPRUNE_FAIL_WRITE_ONCE");
  static const long hold = limit_from("MAPPRUNE_HOLD_WRITE");
  static const long kill_at = limit_from("MAPPRUNE_KILL_AT_WRITE");
  if (!is_map_file(fd)) return false;
  slow_down_unlinked(fd);
  ++writes;
  if (writes == hold) hold_until_released();
  if (writes == kill_at) kill(getpid(), SIGKILL);
  if ((limit > 0 && writes >= limit) || writes == once) {
    errno = failed_write_errno();
    return true;
  }
  return false;
}

bool sync_fails() {
  static const long limit = limit_from("MAPPRUNE_FAIL_SYNC");
  if (syncs == 0) writes_before_first_sync = writes;
  if (syncs == 1) writes_before_second_sync = writes;
  ++syncs;
  return limit > 0 && syncs >= limit;
}

template <typename F>
F next(F, const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
#define NEXT(name) next(&name, #name)

// What each open descriptor is, for the size log. SQLite keeps few files open,
// and descriptors are small numbers.
enum class file_kind : unsigned char { other, journal, temp };
constexpr int tracked_fds = 1024;
file_kind kinds[tracked_fds];
long long largest_journal, largest_temp;

file_kind kind_of(const char* path) {
  const std::size_t n = std::strlen(path);
  constexpr char journal_suffix[] = "-journal";
  constexpr std::size_t suffix_len = sizeof journal_suffix - 1;
  if (n >= suffix_len && std::strcmp(path + n - suffix_len, journal_suffix) == 0) {
    return file_kind::journal;
  }
  const char* slash = std::strrchr(path, '/');
  const char* base = slash ? slash + 1 : path;
  return std::strncmp(base, "etilqs_", 7) == 0 ? file_kind::temp : file_kind::other;
}

// Notes that the file behind `fd` now reaches `end` bytes, if it is one we watch.
void note_size(int fd, long long end) {
  if (fd < 0 || fd >= tracked_fds) return;
  long long* largest = kinds[fd] == file_kind::journal ? &largest_journal
                       : kinds[fd] == file_kind::temp  ? &largest_temp
                                                       : nullptr;
  if (largest != nullptr && end > *largest) *largest = end;
}

// The current offset of `fd`, for plain writes; -1 when it has none.
long long offset_of(int fd) {
  return fd >= 0 && fd < tracked_fds && kinds[fd] != file_kind::other
             ? static_cast<long long>(lseek(fd, 0, SEEK_CUR))
             : -1;
}

// Notes one write to standard output or error in the console log, if asked to.
void log_console_write(int fd, std::size_t n) {
  const char* path = std::getenv("MAPPRUNE_CONSOLE_LOG");
  if (path == nullptr || (fd != STDOUT_FILENO && fd != STDERR_FILENO)) return;
  const int log = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (log < 0) return;
  char line[64];
  const int len = std::snprintf(line, sizeof line, "%d %zu\n", fd, n);
  if (len > 0) NEXT(write)(log, line, static_cast<std::size_t>(len));
  close(log);
}

}  // namespace

extern "C" {

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  const int fd = NEXT(open64)(path, flags, mode);
  if (fd >= 0 && fd < tracked_fds) kinds[fd] = kind_of(path);
  return fd;
}

int close(int fd) {
  if (fd >= 0 && fd < tracked_fds) kinds[fd] = file_kind::other;
  return NEXT(close)(fd);
}

int ftruncate64(int fd, off64_t size) {
  const int rc = NEXT(ftruncate64)(fd, size);
  if (rc == 0) note_size(fd, size);
  return rc;
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t off) {
  if (write_fails(fd)) return -1;
  const ssize_t done = NEXT(pwrite64)(fd, buf, n, off);
  if (done > 0) note_size(fd, off + done);
  return done;
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  if (write_fails(fd)) return -1;
  const ssize_t done = NEXT(pwrite)(fd, buf, n, off);
  if (done > 0) note_size(fd, off + done);
  return done;
}

ssize_t write(int fd, const void* buf, size_t n) {
  log_console_write(fd, n);
  if (write_fails(fd)) return -1;
  const ssize_t done = NEXT(write)(fd, buf, n);
  const long long end = done > 0 ? offset_of(fd) : -1;
  if (end >= 0) note_size(fd, end);
  return done;
}

int fsync(int fd) {
  if (sync_fails()) {
    errno = EIO;
    return -1;
  }
  return NEXT(fsync)(fd);
}

int fdatasync(int fd) {
  if (sync_fails()) {
    errno = EIO;
    return -1;
  }
  return NEXT(fdatasync)(fd);
}

}  // extern "C"

namespace {

void report_sizes() {
  const char* path = std::getenv("MAPPRUNE_SIZE_LOG");
  if (path == nullptr) return;
  const long long journal = largest_journal, temp = largest_temp;
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) return;
  std::fprintf(f, "%lld %lld\n", journal, temp);
  std::fclose(f);
}

__attribute__((destructor)) void report_counts() {
  report_sizes();
  const char* path = std::getenv("MAPPRUNE_COUNT_FILE");
  if (path == nullptr) return;
  // The report's own write is not counted.
  const long w = writes, s = syncs, early = syncs > 0 ? writes_before_first_sync : writes;
  const long second = syncs > 1 ? writes_before_second_sync : writes;
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) return;
  std::fprintf(f, "%ld %ld %ld %ld\n", w, s, early, second);
  std::fclose(f);
}

}  // namespace
