// Where SQLite keeps VACUUM's temporary copy of a map, and how large the copy has
// grown: the one honest measure of how far a compaction has come.
#ifndef MAPPRUNE_TEMP_COPY_H_
#define MAPPRUNE_TEMP_COPY_H_

#include <cstdint>
#include <string>
#include <string_view>

// SQLite's temporary directory for this process (temp_dir() of disk_space),
// resolved to the path the kernel shows for files in it; "" when it cannot be
// resolved.
std::string resolved_temp_dir();

// Whether `link`, the target of an entry of /proc/self/fd, is one of SQLite's
// temporary files in `dir` (as resolved above): opened there as "etilqs_..." and
// unlinked at once, so the kernel shows it with " (deleted)" behind. Pure.
bool is_sqlite_temp_file(std::string_view link, std::string_view dir);

// The size of the largest such file this process holds open in `dir`, or -1 when
// it holds none: SQLite opens the file only once the copy outgrows its page
// cache, and never when temporary data is kept in memory.
std::int64_t temp_copy_bytes(const std::string& dir);

// The size VACUUM's copy of a map is expected to reach, or -1 when unknown:
// the pages in use once the deletions are done, or less when the rows kept are a
// smaller share of the whole file, since pages left part empty by the deletions
// are packed full again. `file_bytes` and `in_use_bytes` are measured after the
// deletions (-1 when unknown); `kept_rows` of `rows` stay. Pure.
std::int64_t expected_copy_bytes(std::int64_t file_bytes, std::int64_t in_use_bytes,
                                 std::uint64_t rows, std::uint64_t kept_rows);

#endif  // MAPPRUNE_TEMP_COPY_H_
