// Where a run's scratch files go and how much room there is: SQLite's rule for
// its temporary directory, and the free space of a file system.
#ifndef MAPPRUNE_DISK_SPACE_H_
#define MAPPRUNE_DISK_SPACE_H_

#include <cstdint>
#include <functional>
#include <string>

// The directory SQLite puts VACUUM's temporary copy in: the first of
// $SQLITE_TMPDIR, $TMPDIR, /var/tmp, /usr/tmp, /tmp that is a directory this
// process may write and enter, else ".". `getenv` and `usable_dir` are the
// process's own in temp_dir(); passed in so that the rule can be tested.
std::string sqlite_temp_dir(const std::function<const char*(const char*)>& getenv,
                            const std::function<bool(const std::string&)>& usable_dir);

// sqlite_temp_dir() for this process.
std::string temp_dir();

// The directory that holds `path` ("." for a bare file name). Pure.
std::string directory_of(const std::string& path);

struct free_space {
  std::int64_t bytes = -1;  // Free for an unprivileged user; -1 when unknown.
  std::uint64_t device = 0;
};

// The free space of the file system that holds `dir`.
free_space free_space_of(const std::string& dir);

#endif  // MAPPRUNE_DISK_SPACE_H_
