// Whatever happens to the process or the disk, the map must afterwards be either
// exactly as it was or exactly pruned, and pass SQLite's own integrity check.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "base/block_geometry.h"
#include "block_data/block_verdict.h"
#include "block_data/natural_names.h"
#include "gtest/gtest.h"
#include "support/test_support.h"

namespace {

constexpr std::int64_t limit = 1000;

// The programs that prune a map through the one engine. Each suite below runs
// once for each, cutting the same box, and must see the same outcomes; most run
// once for each layout of the map as well. The helpers run the program of the
// test under way on maps of its layout. The box removes most of each map, so the
// engine carries the kept rows over (cut_plan.h) unless `cut` forces the other
// way through the test-only MAPPRUNE_CUT_PATH.
struct pruner {
  const char* name;
  const char* path;
  std::string box;  // The arguments after the map that keep -limit..limit.
  // The content rule: the run gets the generator's natural list with --natural,
  // and the maps hold stored blocks in the world's format (the generator's
  // --content). Of what the box removes, only the natural blocks go, judged on
  // the program's pool of workers while it reads the map.
  bool content_rule = false;
  // A run on one of its maps of N blocks writes about as many pages as a run on
  // a plain map of N / map_scale blocks: content blobs are a sixth of the size
  // of plain ones. A suite that counts a run's writes divides its counts by it;
  // one that needs a map larger than a squeezed cache multiplies its blocks by
  // it (the squeezed run's 40,000 blocks are more than twice its cache either
  // way).
  int map_scale = 1;
  const char* cut = "carry";  // The path the run takes.
  bool forced = false;        // Taken because MAPPRUNE_CUT_PATH says so.
};
const std::string areas_box = [] {
  const std::string l = std::to_string(limit), m = std::to_string(-limit);
  return m + "," + m + "," + m + "," + l + "," + l + "," + l;
}();
const pruner pruners[] = {
    {"mapprune", TOOL_PATH, std::to_string(limit)},
    {"mapprune_areas", AREAS_PATH, areas_box},
    {"mapprune_areas_natural", AREAS_PATH, areas_box, true, 4},
    {"mapprune_by_row", TOOL_PATH, std::to_string(limit), false, 1, "by_row", true},
};
const pruner* program = &pruners[0];
map_kind layout = map_kind::packed;

// Names the program in the test's log rather than dumping its bytes.
void PrintTo(const pruner& p, std::ostream* os) { *os << p.name; }

// The generator's natural list, written once for the whole test program: the
// names its terrain uses, the same for every map it makes.
const std::string& natural_list() {
  static const scratch_dir dir;
  static const std::string list = [] {
    const std::string path = dir.file("natural.txt");
    generate_map(dir.file("one.sqlite"), 1, map_kind::packed,
                 {"--content", "--natural-list", path});
    return path;
  }();
  return list;
}

// The arguments that make the program of the test under way prune `map`.
std::vector<std::string> pruner_args(const std::string& map) {
  if (!program->content_rule) return {map, program->box};
  return {"--natural", natural_list(), map, program->box};
}

// The options with the program's way to cut forced where it is.
run_options cutting(run_options options) {
  if (program->forced) options.env.push_back(std::string("MAPPRUNE_CUT_PATH=") + program->cut);
  return options;
}

run_result run_pruner(const std::string& map, const run_options& options = {}) {
  return run_program(program->path, pruner_args(map), cutting(options));
}

// A suite that runs for each program and is the same on either layout.
class pruner_test : public testing::TestWithParam<pruner> {
 protected:
  void SetUp() override { program = &GetParam(); }
};

// A suite that runs for each program on maps of each layout.
using pruner_and_layout = std::tuple<pruner, map_kind>;
class pruner_layout_test : public testing::TestWithParam<pruner_and_layout> {
 protected:
  void SetUp() override {
    program = &std::get<0>(GetParam());
    layout = std::get<1>(GetParam());
  }
};

class ContentionTest : public pruner_layout_test {};
class CrashTest : public pruner_layout_test {};
class HostileFileTest : public pruner_layout_test {};
class HostilePathTest : public pruner_test {};
class WriteFaultTest : public pruner_layout_test {};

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

// A generated map of realistic shape, of the kind the program of the test under
// way prunes and in the layout of the test, with its expected outcomes.
struct map_fixture {
  explicit map_fixture(const scratch_dir& dir, int blocks) : path(dir.file("map.sqlite")) {
    generate_map(
        path, blocks, layout,
        program->content_rule ? std::vector<std::string>{"--content"} : std::vector<std::string>{});
    bytes = read_file(path);
    original = stored_positions(path);
    pruned = program->content_rule ? kept_by_content_rule(path) : kept_by_box(original);
  }

  static bool in_box(std::int64_t pos) {
    const block_coords c = decode_pos(pos);
    return block_in_limits(c.x, c.y, c.z, {-limit, -limit, -limit, limit, limit, limit});
  }

  static std::vector<std::int64_t> kept_by_box(const std::vector<std::int64_t>& positions) {
    std::vector<std::int64_t> kept;
    std::copy_if(positions.begin(), positions.end(), std::back_inserter(kept), in_box);
    return kept;
  }

  // The brute force of the content rule, one block after another: a block goes
  // when the box removes it and its data holds natural names only.
  static std::vector<std::int64_t> kept_by_content_rule(const std::string& map) {
    natural_names natural;
    EXPECT_EQ(natural.add_lines(read_file(natural_list()), natural_list()), "");
    block_scratch scratch;
    std::vector<std::int64_t> kept;
    std::size_t judged = 0, gone = 0;
    for (const stored_block& b : stored_blocks(map)) {
      if (!in_box(b.pos)) {
        ++judged;
        const auto* data = reinterpret_cast<const std::uint8_t*>(b.data.data());
        if (judge_block(data, b.data.size(), natural, scratch).kind == block_kind::natural) {
          ++gone;
          continue;
        }
      }
      kept.push_back(b.pos);
    }
    // Of what the box removes, some goes and some stays: the rule is neither the
    // box alone nor keeping everything.
    EXPECT_GT(gone, 0u);
    EXPECT_LT(gone, judged);
    std::sort(kept.begin(), kept.end());
    return kept;
  }

  void restore() const {
    unlink((path + "-journal").c_str());
    write_file(path, bytes);
  }

  // Opens the map as any SQLite program would, which rolls back a hot journal,
  // and says which of the allowed states it is in.
  map_state state() const { return state_of(path); }

  // The same of a copy of the map at `copy`.
  map_state state_of(const std::string& copy) const {
    if (query_ints(copy, "SELECT integrity_check = 'ok' FROM pragma_integrity_check") !=
        std::vector<std::int64_t>{1}) {
      return map_state::damaged;
    }
    const std::vector<std::int64_t> now = stored_positions(copy);
    if (now == original) return map_state::original;
    if (now != pruned) return map_state::damaged;
    return query_ints(copy, "PRAGMA freelist_count").at(0) == 0 ? map_state::pruned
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

// How many threads the process runs now: more than one only while the content
// rule's workers judge blocks.
std::size_t thread_count(int pid) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// Stops the child and says how many threads it was running, or 0 when it ended
// first. A stopped child goes no further, so a kill that follows lands in the
// moment counted; its exit is left to be collected as ever.
std::size_t stop_and_count_threads(int pid) {
  kill(pid, SIGSTOP);
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) != 0 ||
      info.si_code != CLD_STOPPED) {
    return 0;
  }
  return thread_count(pid);
}

TEST_P(CrashTest, KillAtAnyMomentLeavesTheMapOriginalOrPruned) {
  scratch_dir dir;
  const map_fixture map(dir, 20000);
  ASSERT_LT(map.pruned.size(), map.original.size() / 4);

  // The mean of two whole runs sets the moments.
  std::chrono::steady_clock::duration run_length{};
  for (int i = 0; i < 2; ++i) {
    map.restore();
    const std::string path_log = dir.file("cut");
    const auto t0 = std::chrono::steady_clock::now();
    const run_result whole = run_pruner(map.path, {"", {"MAPPRUNE_CUT_PATH_LOG=" + path_log}, {}});
    run_length += (std::chrono::steady_clock::now() - t0) / 2;
    ASSERT_EQ(whole.exit_status, 0) << whole.err;
    ASSERT_EQ(map.state(), map_state::pruned);
    ASSERT_EQ(read_file(path_log), std::string(program->cut) + "\n");
  }

  // Half the moments spread evenly over a whole run; the other half from 60% of it
  // to a little past its end, where the commit and VACUUM are (the deletions take
  // most of a run, or the reading and its judging do, with the content rule), so
  // that a run slower than the measured ones is still caught after its commit.
  constexpr int trials = 32;
  constexpr int late = trials / 2;
  const auto moment = [&](int i) {
    return i < late ? run_length * (2 * i + 1) / trials
                    : run_length * 3 / 5 + run_length * 9 * (i - late) / (20 * (late - 1));
  };
  std::map<map_state, int> seen;
  int finished_first = 0, kills = 0, kills_while_judging = 0;
  // A moment counts from the start of the run, or from when the content rule's
  // workers are first seen, at most a run later.
  const auto kill_at = [&](std::chrono::steady_clock::duration when, bool from_workers) {
    SCOPED_TRACE("kill " + std::to_string(kills++) + (from_workers ? " after the workers" : ""));
    map.restore();
    const running_program child = start_program(program->path, pruner_args(map.path), cutting({}));
    for (const auto give_up = std::chrono::steady_clock::now() + run_length;
         from_workers && thread_count(child.pid) <= 1 &&
         std::chrono::steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::this_thread::sleep_for(when);
    if (stop_and_count_threads(child.pid) > 1) ++kills_while_judging;
    kill(child.pid, SIGKILL);
    const run_result r = finish_program(child);
    if (r.signal != SIGKILL) {
      EXPECT_EQ(r.exit_status, 0) << r.err;  // Finished before the kill arrived.
      ++finished_first;
    }
    const map_state after_kill = map.state();
    ++seen[after_kill];
    EXPECT_NE(after_kill, map_state::damaged);

    const run_result again = run_pruner(map.path);
    EXPECT_EQ(again.exit_status, 0) << again.err;
    EXPECT_EQ(map.state(), map_state::pruned);
  };
  for (int i = 0; i < trials; ++i) kill_at(moment(i), false);
  // A machine busier than when the moments were set can make every run outlast
  // them all: then later moments, each a quarter later than the last, until one
  // finds a run past its commit.
  auto later = run_length;
  for (int i = 0; i < 12 && seen[map_state::pruned] + seen[map_state::pruned_uncompacted] == 0;
       ++i, later = later * 5 / 4) {
    kill_at(later, false);
  }
  // Whatever the machine's pace, some kills come while the workers judge.
  if (program->content_rule) {
    for (int i = 0; i < 3; ++i) kill_at(run_length * i / 8, true);
  }
  std::printf("after %d kills (%d runs finished first, %d while judging): %s\n", kills,
              finished_first, kills_while_judging, summary(seen, state_name).c_str());
  EXPECT_GT(seen[map_state::original], 0) << summary(seen, state_name);
  EXPECT_GT(seen[map_state::pruned] + seen[map_state::pruned_uncompacted], 0)
      << summary(seen, state_name);
  if (program->content_rule) {
    EXPECT_GT(kills_while_judging, 0);
  }
}

run_result run_with_faults(const std::string& path, const std::vector<std::string>& env) {
  return run_pruner(path, fault_library_options(env));
}

// What the fault library counted in a whole run (see its header).
struct fault_counts {
  long writes = 0, syncs = 0, early = 0, second = 0;
};

fault_counts read_counts(const std::string& file) {
  fault_counts c;
  EXPECT_EQ(std::sscanf(read_file(file).c_str(), "%ld %ld %ld %ld", &c.writes, &c.syncs, &c.early,
                        &c.second),
            4);
  return c;
}

fault_counts count_faultable_calls(const map_fixture& map, const scratch_dir& dir) {
  map.restore();
  const std::string counts = dir.file("counts");
  const run_result r = run_with_faults(map.path, {"MAPPRUNE_COUNT_FILE=" + counts});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return read_counts(counts);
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

TEST_P(WriteFaultTest, FailedWritesAndSyncsNeverLoseTheMap) {
  scratch_dir dir;
  // Large enough that a run carrying the kept rows over, which writes only the
  // pruned map and its journal, in large pieces, still makes a few dozen writes.
  const map_fixture map(dir, 20000);
  const fault_counts total = count_faultable_calls(map, dir);
  ASSERT_GT(total.writes, 20 / program->map_scale);
  ASSERT_GT(total.syncs, 2);

  // Failing points spread over all the writes of a run (the journal during the
  // deletions, the pages at commit, VACUUM's temporary copy and its copy back),
  // or each of them when there are fewer, then every single sync.
  const long write_points = std::min(40L, total.writes);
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
  if (std::string(program->cut) == "by_row") {
    // VACUUM runs after the deletions' commit, so a failure there leaves the map
    // pruned but not compacted.
    EXPECT_GT(seen[fault_outcome::pruned_uncompacted], 0) << outcomes;
  } else {
    // A carry compacts in its one transaction: every failure leaves the map as it
    // was, and some only once the journal is played back.
    EXPECT_EQ(seen[fault_outcome::pruned_uncompacted], 0) << outcomes;
    EXPECT_GT(seen[fault_outcome::rolled_back], 0) << outcomes;
  }
}

// A run whose page cache is far smaller than its changes: 8 MiB of memory
// presented, a 2 MiB cache, on a map of 40,000 blocks.
constexpr std::int64_t squeezed_memory = std::int64_t{8} << 20;
constexpr int squeezed_blocks = 40000;

// Makes the file at `path` hold `bytes`, writing only the 64 KiB pieces that
// differ.
void rewrite_differences(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  constexpr std::size_t piece = 65536;
  std::string now(piece, '\0');
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    const std::size_t n = std::min(piece, bytes.size() - at);
    const auto offset = static_cast<off_t>(at);
    if (::pread(fd, now.data(), n, offset) == static_cast<ssize_t>(n) &&
        std::memcmp(now.data(), bytes.data() + at, n) == 0) {
      continue;
    }
    EXPECT_EQ(::pwrite(fd, bytes.data() + at, n, offset), static_cast<ssize_t>(n));
  }
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes.size())), 0);
  ::close(fd);
}

// A map left as a crash during the cut of a squeezed run leaves it: the
// cache has spilled changed pages into the map, and the journal that undoes
// them is hot.
struct hot_journal_fixture {
  explicit hot_journal_fixture(const scratch_dir& dir)
      : map(dir, squeezed_blocks * program->map_scale) {
    const std::string counts = dir.file("counts");
    // The whole squeezed run, spilling as it deletes and reading back pages it
    // wrote moments before, ends pruned and whole.
    map.restore();
    const run_result whole = run_pruner(
        map.path, fault_library_options({"MAPPRUNE_COUNT_FILE=" + counts}, squeezed_memory));
    EXPECT_EQ(whole.exit_status, 0) << whole.err;
    const map_state squeezed_state = map.state();
    EXPECT_EQ(squeezed_state, map_state::pruned)
        << "the squeezed run left the map " << state_name(squeezed_state);
    const fault_counts squeezed = read_counts(counts);

    // Killed a sixth of the way through the writes after its first sync, which
    // came with the first spill.
    map.restore();
    const long kill_at = squeezed.early + (squeezed.writes - squeezed.early) / 6;
    const run_result killed = run_pruner(
        map.path, fault_library_options({"MAPPRUNE_KILL_AT_WRITE=" + std::to_string(kill_at)},
                                        squeezed_memory));
    EXPECT_EQ(killed.signal, SIGKILL) << killed.err;
    map_bytes = read_file(map.path);
    journal_bytes = read_file(map.path + "-journal");
    EXPECT_FALSE(map_bytes == map.bytes) << "nothing spilled into the map";
    EXPECT_GT(journal_bytes.size(), 0u);

    // The next run rolls the journal back before anything else: the writes
    // between the journal's sync and the map's are the playback's.
    restore_to(map.path);
    const run_result next = run_with_faults(map.path, {"MAPPRUNE_COUNT_FILE=" + counts});
    EXPECT_EQ(next.exit_status, 0) << next.err;
    EXPECT_EQ(map.state(), map_state::pruned);
    playback_writes = read_counts(counts).second;
  }

  // Puts the crashed map and its hot journal at `path`. Only the parts of the
  // map that differ are written: a copy is rewritten hundreds of times, and
  // each rollback then syncs all that was written to it.
  void restore_to(const std::string& path) const {
    rewrite_differences(path, map_bytes);
    write_file(path + "-journal", journal_bytes);
  }

  map_fixture map;
  std::string map_bytes, journal_bytes;
  long playback_writes = 0;
};

// The outcomes a run on a map with a hot journal may have, whatever fails.
enum class recovery_outcome { pruned, failed_whole, wrong };

const char* recovery_name(recovery_outcome o) {
  switch (o) {
    case recovery_outcome::pruned:
      return "pruned";
    case recovery_outcome::failed_whole:
      return "failed, map whole";
    case recovery_outcome::wrong:
      return "WRONG";
  }
  return "?";
}

// A run either prunes the map, or fails with the diagnostic and leaves a map
// that opens as the original, its journal rolled back. What else it did goes
// into `wrong`.
recovery_outcome recovery_of(const hot_journal_fixture& hot, const std::string& path,
                             const run_result& r, std::string& wrong) {
  const map_state s = hot.map.state_of(path);
  if (r.exit_status == 0 && s == map_state::pruned) return recovery_outcome::pruned;
  const bool diagnostic = is_diagnostic(r.err, "database or disk is full", 0, INT64_MAX) ||
                          is_diagnostic(r.err, "disk I/O error", 0, INT64_MAX);
  if (r.exit_status == 1 && r.out.empty() && diagnostic && s == map_state::original) {
    return recovery_outcome::failed_whole;
  }
  wrong = "exit " + std::to_string(r.exit_status) + ", map " + state_name(s) + ", out: " + r.out +
          "err: " + r.err;
  return recovery_outcome::wrong;
}

// A disk briefly full, or one I/O error, while a hot journal is rolled back,
// must cost no more than SQLite's own file layer lets it: the run fails, the
// journal stays, and the map opens whole. Each write of the playback fails in
// turn, once. Each trial (restoring the crashed map, the run, and the check,
// whose rollback syncs) runs in a copy of this process, several side by side.
TEST_P(WriteFaultTest, AnyOneFailedWriteOfAHotJournalsPlaybackLeavesTheMapWhole) {
  scratch_dir dir;
  const hot_journal_fixture hot(dir);
  ASSERT_GT(hot.playback_writes, 5);
  struct trial {
    std::string what, path;
    int pid = -1;
  };
  // A trial waits for the one before it in its slot, whose file it takes over.
  constexpr std::size_t side_by_side = 12;
  std::vector<trial> slots(side_by_side);
  std::map<recovery_outcome, int> seen;
  const auto finish = [&](trial& t) {
    if (t.pid < 0) return;
    int status = 0;
    waitpid(t.pid, &status, 0);
    t.pid = -1;
    const auto o = static_cast<recovery_outcome>(WIFEXITED(status) ? WEXITSTATUS(status) : 2);
    ++seen[o];
    if (o != recovery_outcome::pruned && o != recovery_outcome::failed_whole) {
      ADD_FAILURE() << t.what << ": " << read_file(t.path + ".wrong");
    }
  };
  std::size_t started = 0;
  for (const char* error : {"ENOSPC", "EIO"}) {
    for (long n = 1; n <= hot.playback_writes; ++n) {
      const std::size_t slot = started++ % side_by_side;
      trial& t = slots[slot];
      finish(t);
      t.path = dir.file("trial" + std::to_string(slot) + ".sqlite");
      t.what = std::string(error) + " at write " + std::to_string(n) + " of " +
               std::to_string(hot.playback_writes);
      const std::vector<std::string> env = {"MAPPRUNE_FAIL_WRITE_ONCE=" + std::to_string(n),
                                            std::string("MAPPRUNE_FAIL_ERRNO=") + error};
      t.pid = fork();
      if (t.pid == 0) {
        hot.restore_to(t.path);
        const run_result r = run_pruner(t.path, fault_library_options(env));
        std::string wrong;
        const recovery_outcome o = recovery_of(hot, t.path, r, wrong);
        write_file(t.path + ".wrong", wrong);
        _exit(static_cast<int>(o));
      }
    }
  }
  for (trial& t : slots) finish(t);
  std::printf("%ld playback writes failed in turn, twice: %s\n", hot.playback_writes,
              summary(seen, recovery_name).c_str());
  EXPECT_EQ(seen[recovery_outcome::wrong], 0);
  // Every failure lands in the playback, so no run gets past it unharmed.
  EXPECT_EQ(seen[recovery_outcome::failed_whole], 2 * hot.playback_writes);
}

TEST_P(WriteFaultTest, FileSizeLimitStopsTheJournalBeforeAnythingChanges) {
  scratch_dir dir;
  const map_fixture map(dir, 5000);
  map.restore();
  run_options o;
  // Half the pruned map: the journal outgrows it either way, deleting by row (up
  // to the map's size) or carrying the kept rows over (about the pruned map's).
  const rlim_t cap = map.bytes.size() * map.pruned.size() / map.original.size() / 2;
  o.in_child = [cap] {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{cap, cap};
    setrlimit(RLIMIT_FSIZE, &lim);
  };
  const run_result r = run_pruner(map.path, o);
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

TEST_P(ContentionTest, ReaderHoldingASnapshotMakesTheRunWaitOnceThenFail) {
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
    const map_fixture map(dir, c.blocks * program->map_scale);
    if (!c.env.empty()) {
      ASSERT_GT(map.bytes.size(), 2 * static_cast<std::size_t>(presented / 4));
    }
    lock_holder reader(map.path, "BEGIN; SELECT count(*) FROM blocks");
    run_options o;
    o.env = c.env;
    const auto t0 = std::chrono::steady_clock::now();
    const run_result r = finish_program_within(
        start_program(program->path, pruner_args(map.path), cutting(o)), std::chrono::seconds(40));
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

TEST_P(ContentionTest, WalMapIsPrunedBesideAReaderAndStaysWal) {
  scratch_dir dir;
  const map_fixture map(dir, 2000);
  run_sql(map.path, "PRAGMA journal_mode = WAL");
  lock_holder reader(map.path, "BEGIN; SELECT count(*) FROM blocks");
  const run_result r = run_pruner(map.path);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(reader.finish("SELECT count(*) FROM blocks; COMMIT"), SQLITE_OK);
  EXPECT_EQ(stored_positions(map.path), map.pruned);
  EXPECT_EQ(query_ints(map.path, "SELECT journal_mode = 'wal' FROM pragma_journal_mode"),
            std::vector<std::int64_t>{1});
}

struct hostile_case {
  const char* what;
  map_kind layout;  // The instance that runs the row: the layout the file is read as or meant as.
  std::function<void(const std::string& path)> make;
  std::string message;
};

// Makes the map by running `sql`.
std::function<void(const std::string&)> map_from_sql(const std::string& sql) {
  return [sql](const std::string& path) { run_sql(path, sql); };
}

// A map of the server's split table whose second row is `values`.
std::function<void(const std::string&)> split_map_with(const std::string& values) {
  return map_from_sql(blocks_schema(map_kind::split) +
                      "INSERT INTO blocks VALUES (1, 2, 3, x'00'), (" + values + ");");
}

std::function<void(const std::string&)> truncated_map(map_kind kind) {
  return [kind](const std::string& path) {
    generate_map(path, 2000, kind);
    const std::string bytes = read_file(path);
    write_file(path, bytes.substr(0, bytes.size() / 2));
  };
}

TEST_P(HostileFileTest, FailsWithTheLibraryTextAndChangesNothing) {
  const std::string scan = "sql: Scan error on column index ";
  const std::string not_integer = " to int64 is unsupported: a block coordinate is an integer";
  const hostile_case cases[] = {
      // A file without a table of x, y and z counts as packed, whatever it holds.
      {"empty file", map_kind::packed, [](const std::string& p) { write_file(p, ""); },
       "no such table: blocks"},
      {"random bytes", map_kind::packed,
       [](const std::string& p) {
         std::mt19937 rng(7);
         std::string bytes(65536, '\0');
         for (char& c : bytes) c = static_cast<char>(rng());
         write_file(p, bytes);
       },
       "file is not a database"},
      {"truncated map", map_kind::packed, truncated_map(map_kind::packed),
       "database disk image is malformed"},
      {"no pos column", map_kind::packed,
       map_from_sql("CREATE TABLE blocks (position INT PRIMARY KEY, data BLOB);"
                    "INSERT INTO blocks VALUES (1, x'00');"),
       "no such column: pos"},
      {"truncated map", map_kind::split, truncated_map(map_kind::split),
       "database disk image is malformed"},
      {"z missing", map_kind::split,
       map_from_sql("CREATE TABLE blocks (x INTEGER, y INTEGER, data BLOB NOT NULL,"
                    " PRIMARY KEY (x, y)); INSERT INTO blocks VALUES (1, 2, x'00');"),
       "no such column: pos"},
      {"x holds text", map_kind::split, split_map_with("'a', 0, 0, x'00'"),
       scan + R"(0: converting text "a" to int64: invalid syntax)"},
      {"x holds NULL", map_kind::split, split_map_with("NULL, 0, 0, x'00'"),
       scan + "0: converting NULL to int64 is unsupported"},
      {"x holds a fraction", map_kind::split, split_map_with("1.5, 0, 0, x'00'"),
       scan + "0: converting float 1.5" + not_integer},
      {"x holds a blob", map_kind::split, split_map_with("x'6162', 0, 0, x'00'"),
       scan + R"(0: converting blob "ab")" + not_integer},
      {"y holds text", map_kind::split, split_map_with("0, '12a', 0, x'00'"),
       scan + R"(1: converting text "12a" to int64: invalid syntax)"},
      // Integer affinity keeps a number past the 64-bit range as a real.
      {"z beyond the 64-bit range", map_kind::split, split_map_with("0, 0, 1e19, x'00'"),
       scan + "2: converting float 1e+19" + not_integer},
      {"z holds a decimal text past the 64-bit range", map_kind::split,
       map_from_sql("CREATE TABLE blocks (x, y, z, data); INSERT INTO blocks VALUES"
                    " (1, 2, 3, x'00'), (0, 0, '99999999999999999999', x'00');"),
       scan + R"(2: converting text "99999999999999999999" to int64: value out of range)"},
      // Read as pos, by its rules: x, y and z would have been fine.
      {"pos beside x, y and z", map_kind::split,
       map_from_sql("CREATE TABLE blocks (pos INT PRIMARY KEY, x INTEGER, y INTEGER, z INTEGER,"
                    " data BLOB); INSERT INTO blocks VALUES (0, 0, 0, 0, x'00'),"
                    " (2.5, 1, 2, 3, x'00');"),
       scan + "0: converting float 2.5 to int64: invalid syntax"},
  };
  int rows = 0;
  for (const auto& c : cases) {
    if (c.layout != layout) continue;
    ++rows;
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    const std::string path = dir.file("map.sqlite");
    c.make(path);
    const std::string before = read_file(path);
    const run_result r = run_pruner(path);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(is_diagnostic(r.err, c.message, 0, INT64_MAX)) << r.err;
    EXPECT_TRUE(read_file(path) == before);
    EXPECT_FALSE(file_exists(path + "-journal"));
  }
  EXPECT_GE(rows, 4);
}

TEST_P(HostilePathTest, DirectoryIsNotOpened) {
  scratch_dir dir;
  const std::string path = dir.file("maps");
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  const run_result r = run_pruner(path);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(is_diagnostic(r.err, "unable to open database file", 0, INT64_MAX)) << r.err;
  EXPECT_FALSE(file_exists(path + "-journal"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path),
                          std::filesystem::directory_iterator()),
            0);
}

std::string program_name(const testing::TestParamInfo<pruner>& p) { return p.param.name; }

// "mapprune_split", say.
std::string program_and_layout_name(const testing::TestParamInfo<pruner_and_layout>& p) {
  return std::string(std::get<0>(p.param).name) + "_" + map_kind_name(std::get<1>(p.param));
}

const auto programs_and_layouts = testing::Combine(
    testing::ValuesIn(pruners), testing::Values(map_kind::packed, map_kind::split));

INSTANTIATE_TEST_SUITE_P(Maps, ContentionTest, programs_and_layouts, program_and_layout_name);
INSTANTIATE_TEST_SUITE_P(Maps, CrashTest, programs_and_layouts, program_and_layout_name);
INSTANTIATE_TEST_SUITE_P(Maps, HostileFileTest, programs_and_layouts, program_and_layout_name);
INSTANTIATE_TEST_SUITE_P(Programs, HostilePathTest, testing::ValuesIn(pruners), program_name);
INSTANTIATE_TEST_SUITE_P(Maps, WriteFaultTest, programs_and_layouts, program_and_layout_name);

}  // namespace
