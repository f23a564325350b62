/*
 * Follows VACUUM's temporary copy through the links in this process's own /proc/self/fd, and
 * estimates the size it will end at. temp_copy_bytes expects the directory from resolved_temp_dir,
 * since is_sqlite_temp_file compares it with each link as plain text. Nothing is kept between
 * calls, and an unknown size is -1.
 */
#include "map/temp_copy.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "map/disk_space.h"

namespace {

struct dir_closer {
  void operator()(DIR* d) const noexcept { closedir(d); }
};

constexpr std::string_view temp_prefix = "etilqs_";
constexpr std::string_view deleted_mark = " (deleted)";

}  // namespace

std::string resolved_temp_dir() {
  const std::string dir = temp_dir();
  // The kernel names open files by their resolved path.
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(dir.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : std::string();
}

bool is_sqlite_temp_file(std::string_view link, std::string_view dir) {
  if (dir.empty()) return false;
  // The root directory's files have no second slash: "/etilqs_...".
  const std::size_t name_at = dir == "/" ? 1 : dir.size() + 1;
  // The length test comes first so that the indexing and substr stay in range and the prefix
  // cannot overlap the mark. For "/tmp", name_at is 5, and the shortest link let through has 5 + 7
  // + 10 = 22 characters.
  if (link.size() < name_at + temp_prefix.size() + deleted_mark.size() ||
      link.compare(0, dir.size(), dir) != 0 || link[name_at - 1] != '/') {
    return false;
  }
  const std::string_view name = link.substr(name_at);
  return name.compare(0, temp_prefix.size(), temp_prefix) == 0 &&
         name.find('/') == std::string_view::npos &&
         name.compare(name.size() - deleted_mark.size(), deleted_mark.size(), deleted_mark) == 0;
}

std::int64_t temp_copy_bytes(const std::string& dir) {
  const std::unique_ptr<DIR, dir_closer> fds(opendir("/proc/self/fd"));
  if (!fds) return -1;
  std::int64_t largest = -1;
  while (const dirent* entry = readdir(fds.get())) {
    if (entry->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    char target[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    // readlink cuts a long target without saying so, so a filled buffer counts as cut.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
    if (!is_sqlite_temp_file(std::string_view(target, static_cast<std::size_t>(n)), dir)) {
      continue;
    }
    struct stat st;
    // The name is already unlinked, so the size is asked through the descriptor's entry, which
    // still leads to the open file.
    if (::stat(path.c_str(), &st) == 0 && st.st_size > largest) largest = st.st_size;
  }
  return largest;
}

std::int64_t expected_copy_bytes(std::int64_t file_bytes, std::int64_t in_use_bytes,
                                 std::uint64_t rows, std::uint64_t kept_rows) {
  if (in_use_bytes < 0) return -1;
  if (file_bytes < 0 || rows == 0 || kept_rows > rows) return in_use_bytes;
  // In floating point, as a share: the product of two large counts could overflow.
  const double share =
      static_cast<double>(file_bytes) * static_cast<double>(kept_rows) / static_cast<double>(rows);
  // With 1000 file bytes and 800 in use, keeping 300 of 1000 rows gives 300; keeping 900 gives
  // 900, capped to 800.
  return share < static_cast<double>(in_use_bytes) ? static_cast<std::int64_t>(share)
                                                   : in_use_bytes;
}
