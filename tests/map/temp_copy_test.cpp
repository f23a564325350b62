/*
 * Tests how SQLite's temporary files are recognised, how large a copy is expected to be, and how
 * large the one on disk really is. The first two tests feed tables of plain values to the pure
 * functions. The later ones use real descriptors: first files made by hand, then a VACUUM watched
 * through a progress callback that keeps a running maximum. Throughout, -1 means that no copy was
 * found, which keeps it apart from a copy of zero bytes.
 */
#include "map/temp_copy.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "support/test_support.h"

namespace {

struct link_case {
  const char* link;
  const char* dir;
  bool temp;
};

TEST(TempCopyTest, KnowsSqlitesUnlinkedTemporaryFiles) {
  // The links have the form Linux gives in /proc/self/fd, where an unlinked file's path gains "
  // (deleted)". A match needs that suffix, the exact directory and the prefix "etilqs_", even with
  // nothing after it. An empty directory matches nothing.
  const link_case cases[] = {
      {"/var/tmp/etilqs_3f9a2c81d0e4b7a6 (deleted)", "/var/tmp", true},
      {"/etilqs_1 (deleted)", "/", true},
      {"/var/tmp/etilqs_3f9a2c81d0e4b7a6", "/var/tmp", false},          // still linked
      {"/tmp/etilqs_3f9a2c81d0e4b7a6 (deleted)", "/var/tmp", false},    // another directory
      {"/var/tmpx/etilqs_3f9a2c81d0e4b7a6 (deleted)", "/var/tmp", false},
      {"/var/tmp/sub/etilqs_1 (deleted)", "/var/tmp", false},
      {"/var/tmp/map.sqlite-journal (deleted)", "/var/tmp", false},
      {"/var/tmp/etilqs_ (deleted)", "/var/tmp", true},
      {"/var/tmp/etilqs (deleted)", "/var/tmp", false},
      {"socket:[12345]", "/var/tmp", false},
      {"/var/tmp/etilqs_1 (deleted)", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_sqlite_temp_file(c.link, c.dir), c.temp) << c.link << " in " << c.dir;
  }
}

struct estimate_case {
  std::int64_t file_bytes, in_use_bytes;
  std::uint64_t rows, kept_rows;
  std::int64_t expected;
};

TEST(TempCopyTest, ExpectsTheSmallerOfThePagesInUseAndTheRowsShare) {
  // The share is file_bytes * kept_rows / rows: 1000000 * 1 / 10 gives 100000, below the 800000 in
  // use. With no rows or a negative file size there is no usable share, so the bytes in use are
  // the answer. The INT64_MAX rows have a product too large for 64 bits.
  const estimate_case cases[] = {
      // A tenth of the rows stay in a file whose pages are still 80% in use.
      {1000000, 800000, 10, 1, 100000},
      // The rows kept are larger than most: the pages in use bound the copy.
      {1000000, 80000, 10, 5, 80000},
      {1000000, 800000, 3, 3, 800000},
      {1000000, 800000, 0, 0, 800000},
      {-1, 800000, 10, 1, 800000},
      {1000000, 800000, 10, 11, 800000},
      {1000000, -1, 10, 1, -1},
      {INT64_MAX, INT64_MAX, UINT64_MAX, UINT64_MAX, INT64_MAX},
      {INT64_MAX, INT64_MAX, UINT64_MAX, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expected_copy_bytes(c.file_bytes, c.in_use_bytes, c.rows, c.kept_rows), c.expected)
        << c.file_bytes << " " << c.in_use_bytes << " " << c.rows << " " << c.kept_rows;
  }
}

// Yields an empty string when the path cannot be resolved. Descriptor links show resolved paths,
// so a scratch directory reached through a symlink would otherwise not match.
std::string resolved(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

TEST(TempCopyTest, MeasuresTheLargestUnlinkedCopyThisProcessHolds) {
  scratch_dir dir;
  const std::string where = resolved(dir.path());
  EXPECT_EQ(temp_copy_bytes(where), -1);
  const int linked = open(dir.file("etilqs_linked").c_str(), O_RDWR | O_CREAT, 0600);
  const int small = open(dir.file("etilqs_small").c_str(), O_RDWR | O_CREAT, 0600);
  const int large = open(dir.file("etilqs_large").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(linked, 0);
  ASSERT_GE(small, 0);
  ASSERT_GE(large, 0);
  // At 1 MiB this is the largest of the three, so counting it by mistake would hide the other
  // sizes.
  ASSERT_EQ(ftruncate(linked, 1 << 20), 0);
  EXPECT_EQ(temp_copy_bytes(where), -1) << "a file still linked is not SQLite's copy";
  // Unlinking removes the name, while the open descriptor keeps the file alive and still
  // resizable.
  unlink(dir.file("etilqs_small").c_str());
  unlink(dir.file("etilqs_large").c_str());
  ASSERT_EQ(ftruncate(small, 100), 0);
  ASSERT_EQ(ftruncate(large, 12345), 0);
  EXPECT_EQ(temp_copy_bytes(where), 12345);
  // Closing the last descriptor frees the file, so the maximum falls back to the smaller copy.
  close(large);
  EXPECT_EQ(temp_copy_bytes(where), 100);
  close(small);
  close(linked);
  EXPECT_EQ(temp_copy_bytes(where), -1);
}

// The largest copy seen while VACUUM ran, sampled from SQLite's progress callback.
int sample_copy(void* largest) {
  auto* seen = static_cast<std::int64_t*>(largest);
  *seen = std::max(*seen, temp_copy_bytes(resolved_temp_dir()));
  // A non-zero return would make SQLite interrupt the VACUUM.
  return 0;
}

TEST(TempCopyTest, SeesTheCopyOfARealVacuumOnceItOutgrowsTheCache) {
  scratch_dir dir;
  const std::string map = dir.file("map.sqlite");
  run_sql(map,
          "CREATE TABLE blocks (pos INT PRIMARY KEY, data BLOB);"
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 3999) "
          "INSERT INTO blocks SELECT i, randomblob(300) FROM n;");  // About 1.5 MB.
  const std::int64_t map_bytes = static_cast<std::int64_t>(read_file(map).size());
  const struct {
    // A negative cache_size counts KiB: 64 KiB is far below the map's size and forces a spill,
    // while 64 MiB holds the whole copy.
    const char* cache;
    bool file_expected;
  } cases[] = {{"PRAGMA cache_size = -64", true}, {"PRAGMA cache_size = -65536", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cache);
    sqlite3* db = nullptr;
    // The cache size lasts as long as the connection, so a fresh one keeps the cases apart.
    ASSERT_EQ(sqlite3_open_v2(map.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, c.cache, nullptr, nullptr, nullptr), SQLITE_OK);
    std::int64_t largest = -1;
    sqlite3_progress_handler(db, 100, &sample_copy, &largest);
    EXPECT_EQ(sqlite3_exec(db, "VACUUM", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    if (c.file_expected) {
      EXPECT_GT(largest, 0);
      EXPECT_LE(largest, map_bytes);
    } else {
      EXPECT_EQ(largest, -1) << "the copy fitted in the cache, yet a file was seen";
    }
  }
  EXPECT_EQ(temp_copy_bytes(resolved_temp_dir()), -1) << "SQLite closes its copy";
}

}  // namespace
