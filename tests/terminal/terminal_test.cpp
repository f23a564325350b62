// The built tool as a person at a terminal sees it: run in a tmux pane with
// standard error on the terminal and standard output sent to a file, the screen
// is read while the run works and after it ends.
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/block_geometry.h"
#include "gtest/gtest.h"
#include "support/test_support.h"

namespace {

using std::chrono::steady_clock;

// A tmux server of the test's own, on a socket in the scratch directory, with
// one detached pane of a fixed size that runs `script` with sh. The server, and
// with it the pane, ends at scope end.
class tmux_pane {
 public:
  tmux_pane(const scratch_dir& dir, int width, const std::string& script)
      : socket_(dir.file("tmux.sock")) {
    const std::string script_path = dir.file("pane.sh");
    write_file(script_path, script);
    const run_result r = tmux({"-f", "/dev/null", "new-session", "-d", "-x",
                               std::to_string(width), "-y", "12", "sh " + script_path});
    EXPECT_EQ(r.exit_status, 0) << r.err;
  }
  ~tmux_pane() { tmux({"kill-server"}); }
  tmux_pane(const tmux_pane&) = delete;
  tmux_pane& operator=(const tmux_pane&) = delete;

  // The rows of the pane as shown, without the empty rows below the last text.
  std::vector<std::string> screen() const {
    const run_result r = tmux({"capture-pane", "-p"});
    std::vector<std::string> rows;
    std::string row;
    for (const char c : r.out) {
      if (c != '\n') {
        row += c;
        continue;
      }
      rows.push_back(row);
      row.clear();
    }
    while (!rows.empty() && rows.back().find_first_not_of(' ') == std::string::npos) rows.pop_back();
    return rows;
  }

  // Reads the screen until it is one row matching `row`, for at most `limit`;
  // the last screen read.
  std::vector<std::string> screen_when_one(const std::regex& row, std::chrono::seconds limit) const {
    const auto deadline = steady_clock::now() + limit;
    std::vector<std::string> rows = screen();
    while (!is_one_row(rows, row) && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      rows = screen();
    }
    return rows;
  }

  static bool is_one_row(const std::vector<std::string>& rows, const std::regex& row) {
    return rows.size() == 1 && std::regex_match(rows[0], row);
  }

 private:
  run_result tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"-S", socket_});
    run_options o;
    // Fixed, so that no setting of the machine running the tests matters.
    o.env = {"TERM=xterm", "LANG=C.UTF-8"};
    // The server lives on after this call: it must not keep the test's other
    // descriptors open, such as the pipes a lock holder waits on for its end.
    o.in_child = [] { closefrom(STDERR_FILENO + 1); };
    return run_program(TMUX_PATH, args, o);
  }

  std::string socket_;
};

std::string joined(const std::vector<std::string>& rows) {
  std::string s;
  for (const std::string& r : rows) s += "[" + r + "]\n";
  return s;
}

// The sh script the pane runs: the tool with `env` on the map and `after_map`,
// its standard output to a file, then its exit status to another; the pane
// stays open after.
std::string pane_script(const scratch_dir& dir, const std::vector<std::string>& env,
                        const std::string& map, bool stdout_on_pane = false,
                        const char* program = TOOL_PATH, const std::string& after_map = "1000") {
  std::string script = "env";
  for (const std::string& e : env) script += " '" + e + "'";
  script += std::string(" ") + program + " '" + map + "' " + after_map;
  script += stdout_on_pane ? "\n" : " > '" + dir.file("out") + "'\n";
  script += "echo $? > '" + dir.file("status.tmp") + "'\n";
  script += "mv '" + dir.file("status.tmp") + "' '" + dir.file("status") + "'\n";
  script += "exec sleep 600\n";
  return script;
}

// Waits for the pane's run to end; its exit status, or -1 after `limit`.
int wait_for_status(const scratch_dir& dir, std::chrono::seconds limit) {
  const auto deadline = steady_clock::now() + limit;
  while (!file_exists(dir.file("status"))) {
    if (steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::stoi(read_file(dir.file("status")));
}

// A generated map of either layout and what pruning it to 1000 must report.
struct terminal_map {
  explicit terminal_map(const scratch_dir& dir, map_kind layout = map_kind::packed)
      : path(dir.file("map.sqlite")) {
    generate_map(path, 20000, layout);
    bytes = read_file(path);
    const limit_box box{-1000, -1000, -1000, 1000, 1000, 1000};
    const std::vector<std::int64_t> all = stored_positions(path);
    total = all.size();
    for (const std::int64_t p : all) {
      const block_coords c = decode_pos(p);
      if (!block_in_limits(c.x, c.y, c.z, box)) ++outside;
    }
    report = "map.sqlite: removed " + std::to_string(outside) + " of " + std::to_string(all.size()) +
             " blocks (limits: [-1000, -1000, -1000]-[1000, 1000, 1000])\n";
  }
  std::string path, bytes, report;
  std::uint64_t total = 0, outside = 0;
};

std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The writes to a regular file that a whole run on a fresh copy of the map makes
// before its first sync: those of the deletions, as the cache holds them all.
long count_deletion_writes(const scratch_dir& dir, const terminal_map& map,
                           std::vector<std::string> env = {}, std::int64_t presented = 0) {
  const std::string counts = dir.file("counts");
  env.push_back("MAPPRUNE_COUNT_FILE=" + counts);
  const run_result r = run_tool({map.path, "1000"}, fault_library_options(env, presented));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  long writes = 0, syncs = 0, early = 0;
  EXPECT_EQ(std::sscanf(read_file(counts).c_str(), "%ld %ld %ld", &writes, &syncs, &early), 3);
  write_file(map.path, map.bytes);
  return early;
}

std::vector<std::string> fault_library_env(const scratch_dir& dir) {
  return {"LD_PRELOAD=" WRITE_FAULT_PATH, "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
          "MAPPRUNE_HOLD_UNTIL=" + dir.file("go"), "MAPPRUNE_CONSOLE_LOG=" + dir.file("console")};
}

// The writes the run made to standard error, by size, from the console log.
std::vector<std::size_t> stderr_writes(const scratch_dir& dir) {
  std::vector<std::size_t> sizes;
  int fd = 0;
  std::size_t n = 0;
  const std::string log = read_file(dir.file("console"));
  for (std::size_t at = 0; at < log.size(); at = log.find('\n', at) + 1) {
    if (std::sscanf(log.c_str() + at, "%d %zu", &fd, &n) == 2 && fd == 2) sizes.push_back(n);
    if (log.find('\n', at) == std::string::npos) break;
  }
  return sizes;
}

struct pane_case {
  int width;
  bool stdout_on_pane;
  // mapprune-areas with one area of mapprune's box of 1000, the same engine on
  // the same blocks, and so the same status line and counts.
  bool areas = false;
  // The same blocks in the other layout: the same words again.
  map_kind layout = map_kind::packed;
  // The kept rows carried over rather than the others deleted: the line says so.
  bool carried = false;
};

// Memory presented to a run so that its page cache is 2 MiB.
constexpr std::int64_t small_memory = std::int64_t{8} << 20;

constexpr char area_of_1000[] = "town=-1000,-1000,-1000,1000,1000,1000";

TEST(TerminalTest, StatusShowsWhileDeletingAndLeavesOnlyTheReport) {
  for (const pane_case c :
       {pane_case{100, false}, pane_case{30, false}, pane_case{100, true},
        pane_case{100, false, true}, pane_case{100, true, false, map_kind::split},
        pane_case{100, false, false, map_kind::split, true}}) {
    const int width = c.width;
    SCOPED_TRACE("pane width " + std::to_string(width) +
                 (c.stdout_on_pane ? ", report on it" : "") + (c.areas ? ", mapprune-areas" : "") +
                 ", " + map_kind_name(c.layout) + " map" + (c.carried ? ", carried" : ""));
    scratch_dir dir;
    const terminal_map map(dir, c.layout);
    const std::vector<std::string> path_env = {std::string("MAPPRUNE_CUT_PATH=") +
                                                (c.carried ? "carry" : "by_row")};
    // A carry's writes before its first sync are those of the copy it builds, in
    // a temporary file once the memory is small, and of the journal; deletions
    // write only the journal until the commit.
    const std::int64_t presented = c.carried ? small_memory : 0;
    const long writes = count_deletion_writes(dir, map, path_env, presented);
    ASSERT_GT(writes, 10);
    std::vector<std::string> env = fault_library_env(dir);
    env.insert(env.end(), path_env.begin(), path_env.end());
    if (presented > 0) {
      env.push_back("LD_PRELOAD=" WRITE_FAULT_PATH ":" MEMORY_SHIM_PATH);
      env.push_back("MAPPRUNE_PHYS_BYTES=" + std::to_string(presented));
    }
    env.push_back("MAPPRUNE_HOLD_WRITE=" + std::to_string(writes / 2));
    const tmux_pane pane(
        dir, width,
        pane_script(dir, env, map.path, c.stdout_on_pane, c.areas ? AREAS_PATH : TOOL_PATH,
                    c.areas ? area_of_1000 : "1000"));
    const std::string report = c.areas ? map.path + ": removed " + std::to_string(map.outside) +
                                             " of " + std::to_string(map.total) +
                                             " blocks (kept what touches 1 area)\n"
                                       : map.report;

    const std::regex deleting(
        c.carried ? "carrying over(: " + grouped(map.total - map.outside) + " kept blocks.*)?"
                  : "deleting [0-9]+%(: [0-9,]+ of " + grouped(map.outside) + " blocks.*)?");
    const std::vector<std::string> during = pane.screen_when_one(deleting, std::chrono::seconds(60));
    ASSERT_TRUE(tmux_pane::is_one_row(during, deleting)) << joined(during);
    EXPECT_LT(during[0].size(), static_cast<std::size_t>(width)) << "the line may wrap";
    if (width >= 100) {
      EXPECT_NE(during[0].find(" blocks"), std::string::npos) << "a wide pane shows the counts";
    }

    write_file(dir.file("go"), "");
    EXPECT_EQ(wait_for_status(dir, std::chrono::seconds(120)), 0);
    const std::vector<std::string> after = pane.screen();
    if (c.stdout_on_pane) {
      EXPECT_EQ(after, std::vector<std::string>{report.substr(0, report.size() - 1)});
    } else {
      EXPECT_TRUE(after.empty()) << "left on the screen:\n" << joined(after);
      EXPECT_EQ(read_file(dir.file("out")), report);
    }
    EXPECT_EQ(stored_positions(map.path).size(), map.total - map.outside);
    EXPECT_EQ(query_ints(map.path, "PRAGMA freelist_count"), std::vector<std::int64_t>{0});
  }
}

TEST(TerminalTest, CompactionShowsTheTemporaryCopyGrowing) {
  scratch_dir dir;
  const terminal_map map(dir);
  // A page cache of 2 MiB, half of it VACUUM's, so that the copy of the kept
  // blocks spills to a temporary file; that file's writes are slowed so that the
  // copy lasts long enough to be watched. Only a cut row by row compacts after
  // its commit (a carry builds the compacted map as it cuts), so it is forced.
  const std::vector<std::string> env = {
      "LD_PRELOAD=" WRITE_FAULT_PATH " " MEMORY_SHIM_PATH,
      "MAPPRUNE_PHYS_BYTES=" + std::to_string(8 << 20),
      "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
      "MAPPRUNE_SLOW_UNLINKED_WRITE_MS=20", "MAPPRUNE_CUT_PATH=by_row"};
  const tmux_pane pane(dir, 100, pane_script(dir, env, map.path));
  const std::regex copying(
      "compacting [0-9]+%: [0-9]+:[0-9]{2}, copy [0-9]+ (B|KiB|MiB) of about [0-9]+ (KiB|MiB)");
  const std::vector<std::string> during = pane.screen_when_one(copying, std::chrono::seconds(120));
  ASSERT_TRUE(tmux_pane::is_one_row(during, copying)) << joined(during);
  std::printf("seen while compacting: %s\n", during[0].c_str());
  EXPECT_EQ(wait_for_status(dir, std::chrono::seconds(120)), 0);
  EXPECT_TRUE(pane.screen().empty()) << joined(pane.screen());
  EXPECT_EQ(read_file(dir.file("out")), map.report);
}

struct failing_case {
  const char* what;
  std::string message;
  bool held_by_reader;  // Otherwise a write fails half way through the cut.
};

TEST(TerminalTest, FailedRunLeavesTheDiagnosticAlone) {
  const failing_case cases[] = {
      {"a write fails while the copy is built", "database or disk is full", false},
      {"a reader keeps the write lock from the run", "database is locked", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    const terminal_map map(dir);
    std::vector<std::string> env = fault_library_env(dir);
    std::unique_ptr<lock_holder> reader;
    if (c.held_by_reader) {
      reader = std::make_unique<lock_holder>(map.path, "BEGIN; SELECT count(*) FROM blocks");
    } else {
      // Held and failed while the copy is built, in a file (see above).
      const long half = count_deletion_writes(dir, map, {}, small_memory) / 2;
      env.push_back("LD_PRELOAD=" WRITE_FAULT_PATH ":" MEMORY_SHIM_PATH);
      env.push_back("MAPPRUNE_PHYS_BYTES=" + std::to_string(small_memory));
      env.push_back("MAPPRUNE_HOLD_WRITE=" + std::to_string(half));
      env.push_back("MAPPRUNE_FAIL_WRITE=" + std::to_string(half + 1));
    }
    const tmux_pane pane(dir, 100, pane_script(dir, env, map.path));

    // Held at a write, or waiting five seconds for the lock: time enough to look.
    // The map loses most of its blocks, so its kept rows are carried over.
    const std::regex deleting("carrying over: " + grouped(map.total - map.outside) +
                              " kept blocks.*");
    const std::vector<std::string> during = pane.screen_when_one(deleting, std::chrono::seconds(60));
    ASSERT_TRUE(tmux_pane::is_one_row(during, deleting)) << joined(during);

    write_file(dir.file("go"), "");
    EXPECT_EQ(wait_for_status(dir, std::chrono::seconds(120)), 1);
    const std::vector<std::string> after = pane.screen();
    ASSERT_EQ(after.size(), 1u) << joined(after);
    EXPECT_TRUE(is_diagnostic(after[0] + "\n", c.message, 0, INT64_MAX)) << joined(after);
    EXPECT_EQ(read_file(dir.file("out")), "");
    // The erase and the diagnostic went out as two writes, the diagnostic whole.
    const std::vector<std::size_t> err = stderr_writes(dir);
    ASSERT_GE(err.size(), 2u);
    EXPECT_EQ(err.back(), after[0].size() + 1);
    EXPECT_TRUE(read_file(map.path) == map.bytes) << "the map changed";
    if (reader) {
      EXPECT_EQ(reader->finish("COMMIT"), SQLITE_OK);
    }
  }
}

// The preview shows the same status while it reads. A writer holding the map
// makes it wait for the lock, long enough to look; the writer then either lets
// go in time, and the preview's own lines follow, or stays, and the diagnostic
// stands alone.
TEST(TerminalTest, PreviewShowsItsReadingThenOnlyItsOutcome) {
  for (const bool writer_lets_go : {true, false}) {
    SCOPED_TRACE(writer_lets_go ? "the writer lets go" : "the writer stays");
    scratch_dir dir;
    const terminal_map map(dir);
    auto writer = std::make_unique<lock_holder>(map.path, "BEGIN EXCLUSIVE");
    const tmux_pane pane(dir, 100,
                         pane_script(dir, fault_library_env(dir), map.path, false, PREVIEW_PATH));

    const std::regex reading("reading positions: 0.*");
    const std::vector<std::string> during = pane.screen_when_one(reading, std::chrono::seconds(4));
    ASSERT_TRUE(tmux_pane::is_one_row(during, reading)) << joined(during);
    if (writer_lets_go) {
      EXPECT_EQ(writer->finish("COMMIT"), SQLITE_OK);
    }

    EXPECT_EQ(wait_for_status(dir, std::chrono::seconds(60)), writer_lets_go ? 0 : 1);
    const std::vector<std::string> after = pane.screen();
    const std::string out = read_file(dir.file("out"));
    if (writer_lets_go) {
      EXPECT_TRUE(after.empty()) << "left on the screen:\n" << joined(after);
      const std::string first = map.path + ": would remove " + std::to_string(map.outside) + " of " +
                                std::to_string(map.total) + " blocks";
      EXPECT_EQ(out.compare(0, first.size(), first), 0) << out;
    } else {
      ASSERT_EQ(after.size(), 1u) << joined(after);
      EXPECT_TRUE(is_diagnostic(after[0] + "\n", "database is locked", 0, INT64_MAX)) << joined(after);
      EXPECT_EQ(out, "");
      EXPECT_EQ(writer->finish("COMMIT"), SQLITE_OK);
    }
    EXPECT_TRUE(read_file(map.path) == map.bytes) << "the map changed";
  }
}

}  // namespace
