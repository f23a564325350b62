// Preloaded into mapprune by the fault tests to make the Nth write fail, or wait.
//
//   MAPPRUNE_FAIL_WRITE=N   the Nth and every later write to a regular file fails
//                           with ENOSPC (N counts from 1)
//   MAPPRUNE_HOLD_WRITE=N   the Nth write to a regular file waits, before it is
//   MAPPRUNE_HOLD_UNTIL=P   tried, until a file exists at P: the tool then stands
//                           still at a known point for as long as a test looks
//   MAPPRUNE_SLOW_UNLINKED_WRITE_MS=N
//                           each write to a regular file that has no name left
//                           (SQLite's temporary files) first sleeps N ms, so
//                           that VACUUM's copy takes long enough to be watched
//   MAPPRUNE_FAIL_SYNC=N    the Nth and every later fsync/fdatasync fails with EIO
//   MAPPRUNE_COUNT_FILE=P   at a normal exit, "writes syncs" are written to P, so a
//                           test can learn how many a whole run makes
//   MAPPRUNE_CONSOLE_LOG=P  each write to standard output or error appends a line
//                           "FD BYTES" to P, even when the process ends by _Exit
//
// The tool's own standard output and error are never failed or counted.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

long writes, syncs;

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

bool write_fails(int fd) {
  static const long limit = limit_from("MAPPRUNE_FAIL_WRITE");
  static const long hold = limit_from("MAPPRUNE_HOLD_WRITE");
  if (!is_map_file(fd)) return false;
  slow_down_unlinked(fd);
  ++writes;
  if (writes == hold) hold_until_released();
  return limit > 0 && writes >= limit;
}

bool sync_fails() {
  static const long limit = limit_from("MAPPRUNE_FAIL_SYNC");
  ++syncs;
  return limit > 0 && syncs >= limit;
}

template <typename F>
F next(F, const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
#define NEXT(name) next(&name, #name)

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

ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t off) {
  if (write_fails(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return NEXT(pwrite64)(fd, buf, n, off);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  if (write_fails(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return NEXT(pwrite)(fd, buf, n, off);
}

ssize_t write(int fd, const void* buf, size_t n) {
  log_console_write(fd, n);
  if (write_fails(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return NEXT(write)(fd, buf, n);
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

__attribute__((destructor)) void report_counts() {
  const char* path = std::getenv("MAPPRUNE_COUNT_FILE");
  if (path == nullptr) return;
  const long w = writes, s = syncs;  // The report's own write is not counted.
  FILE* f = std::fopen(path, "w");
  if (f == nullptr) return;
  std::fprintf(f, "%ld %ld\n", w, s);
  std::fclose(f);
}

}  // namespace
