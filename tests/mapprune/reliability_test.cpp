// Whatever happens to the process or the disk, the map must afterwards be either
// exactly as it was or exactly pruned, and pass SQLite's own integrity check.
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/block_geometry.h"
#include "gtest/gtest.h"
#include "support/test_support.h"

namespace {

constexpr std::int64_t limit = 1000;

enum class map_state { original, pruned_uncompacted, pruned, damaged };

const char* state_name(map_state s) {
  switch (s) {
    case map_state::original:
      return "original";
    case map_state::pruned_uncompacted:
      return "pruned, not compacted";
    case map_state::pruned:
      return "pruned";
    case map_state::damaged:
      return "damaged";
  }
  return "?";
}

// A generated map of realistic shape with its expected outcomes.
struct map_fixture {
  explicit map_fixture(const scratch_dir& dir, int blocks) : path(dir.file("map.sqlite")) {
    const run_result gen = run_program(GENMAP_PATH, {"--blocks", std::to_string(blocks), path});
    EXPECT_EQ(gen.exit_status, 0) << gen.err;
    bytes = read_file(path);
    original = stored_positions(path);
    const limit_box box{-limit, -limit, -limit, limit, limit, limit};
    for (const std::int64_t p : original) {
      const block_coords c = decode_pos(p);
      if (block_in_limits(c.x, c.y, c.z, box)) pruned.push_back(p);
    }
  }

  void restore() const {
    unlink((path + "-journal").c_str());
    write_file(path, bytes);
  }

  // Opens the map as any SQLite program would, which rolls back a hot journal,
  // and says which of the allowed states it is in.
  map_state state() const {
    if (query_ints(path, "SELECT integrity_check = 'ok' FROM pragma_integrity_check") !=
        std::vector<std::int64_t>{1}) {
      return map_state::damaged;
    }
    const std::vector<std::int64_t> now = stored_positions(path);
    if (now == original) return map_state::original;
    if (now != pruned) return map_state::damaged;
    return query_ints(path, "PRAGMA freelist_count").at(0) == 0 ? map_state::pruned
                                                                : map_state::pruned_uncompacted;
  }

  std::string path;
  std::string bytes;
  std::vector<std::int64_t> original, pruned;
};

// "name: count; " for each outcome seen, for the test log and failure messages.
template <typename outcome>
std::string summary(const std::map<outcome, int>& seen, const char* (*name)(outcome)) {
  std::string s;
  for (const auto& [o, count] : seen)
    s += std::string(name(o)) + ": " + std::to_string(count) + "; ";
  return s;
}

TEST(CrashTest, KillAtAnyMomentLeavesTheMapOriginalOrPruned) {
  scratch_dir dir;
  const map_fixture map(dir, 20000);
  ASSERT_LT(map.pruned.size(), map.original.size() / 4);

  // The mean of two whole runs sets the moments.
  std::chrono::steady_clock::duration run_length{};
  for (int i = 0; i < 2; ++i) {
    map.restore();
    const auto t0 = std::chrono::steady_clock::now();
    const run_result whole = run_tool({map.path, std::to_string(limit)});
    run_length += (std::chrono::steady_clock::now() - t0) / 2;
    ASSERT_EQ(whole.exit_status, 0) << whole.err;
    ASSERT_EQ(map.state(), map_state::pruned);
  }

  // Half the moments spread evenly over a whole run; the other half from 60% of it
  // to a little past its end, where the commit and VACUUM are (the deletions take
  // most of a run), so that a run slower than the measured ones is still caught
  // after its commit.
  constexpr int trials = 32;
  constexpr int late = trials / 2;
  const auto moment = [&](int i) {
    return i < late ? run_length * (2 * i + 1) / trials
                    : run_length * 3 / 5 + run_length * 9 * (i - late) / (20 * (late - 1));
  };
  std::map<map_state, int> seen;
  int finished_first = 0;
  for (int i = 0; i < trials; ++i) {
    SCOPED_TRACE("kill " + std::to_string(i));
    map.restore();
    const running_program child = start_program(TOOL_PATH, {map.path, std::to_string(limit)});
    std::this_thread::sleep_for(moment(i));
    kill(child.pid, SIGKILL);
    const run_result r = finish_program(child);
    if (r.signal != SIGKILL) {
      EXPECT_EQ(r.exit_status, 0) << r.err;  // Finished before the kill arrived.
      ++finished_first;
    }
    const map_state after_kill = map.state();
    ++seen[after_kill];
    EXPECT_NE(after_kill, map_state::damaged);

    const run_result again = run_tool({map.path, std::to_string(limit)});
    EXPECT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(map.state(), map_state::pruned);
  }
  std::printf("after %d kills (%d runs finished first): %s\n", trials, finished_first,
              summary(seen, state_name).c_str());
  EXPECT_GT(seen[map_state::original], 0) << summary(seen, state_name);
  EXPECT_GT(seen[map_state::pruned] + seen[map_state::pruned_uncompacted], 0)
      << summary(seen, state_name);
}

run_result run_with_faults(const std::string& path, const std::vector<std::string>& env) {
  return run_tool_with_fault_library({path, std::to_string(limit)}, env);
}

struct fault_counts {
  long writes = 0, syncs = 0;
};

fault_counts count_faultable_calls(const map_fixture& map, const scratch_dir& dir) {
  map.restore();
  const std::string counts = dir.file("counts");
  const run_result r = run_with_faults(map.path, {"MAPPRUNE_COUNT_FILE=" + counts});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  fault_counts c;
  EXPECT_EQ(std::sscanf(read_file(counts).c_str(), "%ld %ld", &c.writes, &c.syncs), 2);
  return c;
}

// What a failed run left: the file untouched, restored by SQLite's rollback of
// the journal the run left behind, or committed but not compacted.
enum class fault_outcome { untouched, rolled_back, pruned_uncompacted, lost };

const char* outcome_name(fault_outcome o) {
  switch (o) {
    case fault_outcome::untouched:
      return "untouched";
    case fault_outcome::rolled_back:
      return "rolled back";
    case fault_outcome::pruned_uncompacted:
      return "pruned, not compacted";
    case fault_outcome::lost:
      return "LOST";
  }
  return "?";
}

// One failed run: a fatal diagnostic with the library's text, and a map that
// is intact afterwards, byte for byte where nothing was committed.
fault_outcome check_failed_run(const map_fixture& map, const run_result& r) {
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(is_diagnostic(r.err, "database or disk is full", 0, INT64_MAX) ||
              is_diagnostic(r.err, "disk I/O error", 0, INT64_MAX))
      << r.err;
  const bool untouched = read_file(map.path) == map.bytes;
  const map_state s = map.state();  // Rolls back a hot journal first.
  if (s == map_state::pruned_uncompacted) return fault_outcome::pruned_uncompacted;
  if (s == map_state::original && read_file(map.path) == map.bytes) {
    return untouched ? fault_outcome::untouched : fault_outcome::rolled_back;
  }
  ADD_FAILURE() << "the map is " << state_name(s);
  return fault_outcome::lost;
}

TEST(WriteFaultTest, FailedWritesAndSyncsNeverLoseTheMap) {
  scratch_dir dir;
  const map_fixture map(dir, 5000);
  const fault_counts total = count_faultable_calls(map, dir);
  ASSERT_GT(total.writes, 100);
  ASSERT_GT(total.syncs, 2);

  // Failing points spread over all the writes of a run (the journal during the
  // deletions, the pages at commit, VACUUM's temporary copy and its copy back),
  // then every single sync.
  constexpr long write_points = 40;
  std::map<fault_outcome, int> seen;
  for (long i = 0; i < write_points; ++i) {
    const long n = 1 + (total.writes - 1) * i / (write_points - 1);
    SCOPED_TRACE("failing write " + std::to_string(n) + " of " + std::to_string(total.writes));
    map.restore();
    ++seen[check_failed_run(
        map, run_with_faults(map.path, {"MAPPRUNE_FAIL_WRITE=" + std::to_string(n)}))];
  }
  for (long n = 1; n <= total.syncs; ++n) {
    SCOPED_TRACE("failing sync " + std::to_string(n) + " of " + std::to_string(total.syncs));
    map.restore();
    ++seen[check_failed_run(
        map, run_with_faults(map.path, {"MAPPRUNE_FAIL_SYNC=" + std::to_string(n)}))];
  }
  const std::string outcomes = summary(seen, outcome_name);
  std::printf("%ld write and %ld sync failure points: %s\n", write_points, total.syncs,
              outcomes.c_str());
  EXPECT_GT(seen[fault_outcome::untouched], 0) << outcomes;
  EXPECT_GT(seen[fault_outcome::pruned_uncompacted], 0) << outcomes;
}

TEST(WriteFaultTest, FileSizeLimitStopsTheJournalBeforeAnythingChanges) {
  scratch_dir dir;
  const map_fixture map(dir, 5000);
  map.restore();
  run_options o;
  const rlim_t cap = map.bytes.size() / 4;
  o.in_child = [cap] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{cap, cap};
    setrlimit(RLIMIT_FSIZE, &lim);
  };
  const run_result r = run_tool({map.path, std::to_string(limit)}, o);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(is_diagnostic(r.err, "disk I/O error", 0, INT64_MAX)) << r.err;
  EXPECT_TRUE(read_file(map.path) == map.bytes);
  EXPECT_EQ(map.state(), map_state::original);
}

struct reader_case {
  const char* what;
  int blocks;
  std::vector<std::string> env;  // Extra settings of the run.
};

TEST(ContentionTest, ReaderHoldingASnapshotMakesTheRunWaitOnceThenFail) {
  // A reader that stays far longer than the busy timeout. When the deletions'
  // dirty pages outgrow the cache, every spill needs the lock the reader keeps
  // from the run, so only a run that takes that lock up front gives up in time.
  constexpr std::int64_t presented = std::int64_t{8} << 20;  // A 2 MiB page cache.
  const reader_case cases[] = {
      {"map fits the cache", 2000, {}},
      {"dirty pages exceed the cache", 10000, presented_memory_env(presented)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    const map_fixture map(dir, c.blocks);
    if (!c.env.empty()) {
      ASSERT_GT(map.bytes.size(), 2 * static_cast<std::size_t>(presented / 4));
    }
    lock_holder reader(map.path, "BEGIN; SELECT count(*) FROM blocks");
    run_options o;
    o.env = c.env;
    const auto t0 = std::chrono::steady_clock::now();
    const run_result r = finish_program_within(
        start_program(TOOL_PATH, {map.path, std::to_string(limit)}, o), std::chrono::seconds(40));
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.signal, 0) << "still waiting after 40 s";
    EXPECT_GE(waited, std::chrono::milliseconds(4500));
    EXPECT_LE(waited, std::chrono::seconds(10));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(is_diagnostic(r.err, "database is locked", 0, INT64_MAX)) << r.err;
    EXPECT_TRUE(read_file(map.path) == map.bytes);
    EXPECT_FALSE(file_exists(map.path + "-journal"));
    // The reader was never disturbed and ends its transaction normally.
    EXPECT_EQ(reader.finish("SELECT count(*) FROM blocks; COMMIT"), SQLITE_OK);
    EXPECT_EQ(map.state(), map_state::original);
  }
}

TEST(ContentionTest, WalMapIsPrunedBesideAReaderAndStaysWal) {
  scratch_dir dir;
  const map_fixture map(dir, 2000);
  run_sql(map.path, "PRAGMA journal_mode = WAL");
  lock_holder reader(map.path, "BEGIN; SELECT count(*) FROM blocks");
  const run_result r = run_tool({map.path, std::to_string(limit)});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(reader.finish("SELECT count(*) FROM blocks; COMMIT"), SQLITE_OK);
  EXPECT_EQ(stored_positions(map.path), map.pruned);
  EXPECT_EQ(query_ints(map.path, "SELECT journal_mode = 'wal' FROM pragma_journal_mode"),
            std::vector<std::int64_t>{1});
}

struct hostile_case {
  const char* what;
  std::function<void(const std::string& path, const scratch_dir& dir)> make;
  std::string message;
};

TEST(HostileFileTest, FailsWithTheLibraryTextAndChangesNothing) {
  const hostile_case cases[] = {
      {"empty file", [](const std::string& p, const scratch_dir&) { write_file(p, ""); },
       "no such table: blocks"},
      {"random bytes",
       [](const std::string& p, const scratch_dir&) {
         std::mt19937 rng(7);
         std::string bytes(65536, '\0');
         for (char& c : bytes) c = static_cast<char>(rng());
         write_file(p, bytes);
       },
       "file is not a database"},
      {"truncated map",
       [](const std::string& p, const scratch_dir&) {
         const run_result gen = run_program(GENMAP_PATH, {"--blocks", "2000", p});
         ASSERT_EQ(gen.exit_status, 0) << gen.err;
         const std::string bytes = read_file(p);
         write_file(p, bytes.substr(0, bytes.size() / 2));
       },
       "database disk image is malformed"},
      {"no pos column",
       [](const std::string& p, const scratch_dir&) {
         run_sql(p,
                 "CREATE TABLE blocks (position INT PRIMARY KEY, data BLOB);"
                 "INSERT INTO blocks VALUES (1, x'00');");
       },
       "no such column: pos"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    const std::string path = dir.file("map.sqlite");
    c.make(path, dir);
    const std::string before = read_file(path);
    const run_result r = run_tool({path, std::to_string(limit)});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(is_diagnostic(r.err, c.message, 0, INT64_MAX)) << r.err;
    EXPECT_TRUE(read_file(path) == before);
    EXPECT_FALSE(file_exists(path + "-journal"));
  }
}

TEST(HostileFileTest, DirectoryIsNotOpened) {
  scratch_dir dir;
  const std::string path = dir.file("maps");
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  const run_result r = run_tool({path, std::to_string(limit)});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(is_diagnostic(r.err, "unable to open database file", 0, INT64_MAX)) << r.err;
  EXPECT_FALSE(file_exists(path + "-journal"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path),
                          std::filesystem::directory_iterator()),
            0);
}

}  // namespace
