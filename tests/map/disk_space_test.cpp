// SQLite's choice of temporary directory, and free space.
#include "map/disk_space.h"

#include <map>
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "support/test_support.h"

namespace {

// A name absent from `env` is an unset variable, which the lookup reports as null. An empty string
// there is a variable that is set but blank. `usable` stands in for the disk.
struct temp_case {
  std::map<std::string, std::string> env;
  std::set<std::string> usable;
  std::string chosen;
};

// In the second case /gone is set but not usable, so the next candidate, /t, wins. The third lists
// "" as usable, yet a blank variable must still be passed over. With nothing usable at all, the
// answer is the current directory.
TEST(TempDirTest, FollowsSqlitesOrder) {
  const temp_case cases[] = {
      {{{"SQLITE_TMPDIR", "/big"}, {"TMPDIR", "/t"}}, {"/big", "/t", "/var/tmp", "/tmp"}, "/big"},
      {{{"SQLITE_TMPDIR", "/gone"}, {"TMPDIR", "/t"}}, {"/t", "/var/tmp"}, "/t"},
      {{{"SQLITE_TMPDIR", ""}, {"TMPDIR", "/t"}}, {"", "/t"}, "/t"},
      {{{"TMPDIR", "/t"}}, {"/var/tmp", "/tmp"}, "/var/tmp"},
      {{}, {"/usr/tmp", "/tmp"}, "/usr/tmp"},
      {{}, {"/tmp"}, "/tmp"},
      {{{"SQLITE_TMPDIR", "/big"}}, {}, "."},
  };
  for (const auto& c : cases) {
    const std::string got = sqlite_temp_dir(
        [&](const char* name) {
          // The pointer returned below points into `c.env`, which outlives the call, so it stays
          // valid while `sqlite_temp_dir` uses it.
          const auto it = c.env.find(name);
          return it == c.env.end() ? nullptr : it->second.c_str();
        },
        [&](const std::string& dir) { return c.usable.count(dir) > 0; });
    EXPECT_EQ(got, c.chosen);
  }
}

TEST(TempDirTest, SkipsWhatIsNotAWritableDirectory) {
  scratch_dir dir;
  write_file(dir.file("plain"), "x");
  // The environment belongs to the whole process. The check below is an EXPECT, so the variables
  // are unset even when it fails.
  setenv("SQLITE_TMPDIR", dir.file("plain").c_str(), 1);
  setenv("TMPDIR", dir.path().c_str(), 1);
  EXPECT_EQ(temp_dir(), dir.path());
  unsetenv("SQLITE_TMPDIR");
  unsetenv("TMPDIR");
}

TEST(DirectoryOfTest, NamesTheDirectoryThatHoldsTheFile) {
  const std::pair<const char*, const char*> cases[] = {
      {"map.sqlite", "."}, {"world/map.sqlite", "world"}, {"/map.sqlite", "/"},
      {"/srv/w/map.sqlite", "/srv/w"}, {"file:x", "."},
  };
  for (const auto& [path, dir] : cases) EXPECT_EQ(directory_of(path), dir) << path;
}

TEST(FreeSpaceTest, KnownForADirectoryUnknownForNothing) {
  scratch_dir dir;
  const free_space here = free_space_of(dir.path());
  EXPECT_GT(here.bytes, 0);
  EXPECT_EQ(free_space_of(dir.file("missing")).bytes, -1);
  EXPECT_EQ(free_space_of(dir.path()).device, here.device);
}

}  // namespace
