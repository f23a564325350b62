/*
 * Chooses the directory for temporary files and measures the room on a file system. The choice
 * depends only on the lookup and test passed in, which temp_dir() binds to the real environment
 * and file system. Free bytes come with a device number, so callers can tell when two directories
 * draw on the same space.
 */
#include "map/disk_space.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>

std::string sqlite_temp_dir(const std::function<const char*(const char*)>& getenv,
                            const std::function<bool(const std::string&)>& usable_dir) {
  // The same order and test as SQLite's unix VFS; a variable set empty names no
  // directory.
  const char* candidates[] = {getenv("SQLITE_TMPDIR"), getenv("TMPDIR"), "/var/tmp", "/usr/tmp",
                              "/tmp"};
  for (const char* dir : candidates) {
    if (dir != nullptr && *dir != '\0' && usable_dir(dir)) return dir;
  }
  return ".";
}

std::string temp_dir() {
  return sqlite_temp_dir([](const char* name) { return std::getenv(name); },
                         [](const std::string& dir) {
                           struct stat st;
                           // stat follows links, so a symbolic link to a directory qualifies.
                           return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                                  ::access(dir.c_str(), W_OK | X_OK) == 0;
                         });
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // Keeps the root's slash: for "/map.sqlite", substr(0, 0) would give an empty name.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

free_space free_space_of(const std::string& dir) {
  free_space f;
  struct statvfs vfs;
  struct stat st;
  // If either call fails, bytes stays -1 and device 0, so device means something only when bytes
  // is not negative.
  if (::statvfs(dir.c_str(), &vfs) != 0 || ::stat(dir.c_str(), &st) != 0) return f;
  // f_bavail, not f_bfree: the blocks reserved for root are no promise to a run.
  const unsigned long long bytes =
      static_cast<unsigned long long>(vfs.f_bavail) * static_cast<unsigned long long>(vfs.f_frsize);
  // Capped, since a larger count would turn negative in the cast and could read as unknown.
  f.bytes = bytes > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX
                                                               : static_cast<std::int64_t>(bytes);
  f.device = static_cast<std::uint64_t>(st.st_dev);
  return f;
}
