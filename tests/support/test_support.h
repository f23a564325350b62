// Helpers shared by the tests: scratch directories, fixture maps made with SQLite,
// and running the built tool as a child process.
#ifndef MAPPRUNE_TESTS_TEST_SUPPORT_H_
#define MAPPRUNE_TESTS_TEST_SUPPORT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

// A fresh directory under the test temp dir, removed with its contents at scope end.
class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs SQL against the database at `path`, creating it; fails the test on error.
void run_sql(const std::string& path, const std::string& sql);

// The integer rows of the first column of `sql` run against `path`, in query order.
std::vector<std::int64_t> query_ints(const std::string& path, const std::string& sql);

// The two ways a map file keys its blocks, as the world's server writes them.
enum class map_kind {
  packed,  // CREATE TABLE blocks (pos INT PRIMARY KEY, data BLOB)
  split,   // CREATE TABLE `blocks` (`x` INTEGER, `y` INTEGER, `z` INTEGER,
           //   `data` BLOB NOT NULL, PRIMARY KEY (`x`, `z`, `y`))
};

// "packed" or "split", for test names and messages.
const char* map_kind_name(map_kind kind);

// Names the kind in a test's log rather than printing its number.
void PrintTo(map_kind kind, std::ostream* os);

// The server's CREATE TABLE statement for the kind, ending in ";".
std::string blocks_schema(map_kind kind);

// Every block of the map as its packed position x + 4096 y + 16777216 z, sorted:
// `pos` itself, or the position a split map's coordinates pack to (exact for
// coordinates in -2048..2047).
std::vector<std::int64_t> stored_positions(const std::string& path);

// A block as the map holds it: its position as stored_positions gives it, and
// its data (NULL data reads as empty).
struct stored_block {
  std::int64_t pos = 0;
  std::string data;
};

// Every block of the map with its data, in table order.
std::vector<stored_block> stored_blocks(const std::string& path);

// Creates a map with the usual schema of `kind` holding the blocks the given
// positions decode to, in the given order, each with 300 random bytes of data.
void make_map(const std::string& path, const std::vector<std::int64_t>& positions,
              map_kind kind = map_kind::packed);

// A map of `blocks` blocks from the sample-map generator (its default seed and
// region), in the layout of `kind`: a split map holds the same blocks with the
// same data, its rows in the same order. `options` go to the generator as well
// (--content, say). Fails the test when it cannot.
void generate_map(const std::string& path, int blocks, map_kind kind = map_kind::packed,
                  const std::vector<std::string>& options = {});

// The whole content of a file; empty when it cannot be read.
std::string read_file(const std::string& path);

// Replaces the file's content; fails the test when it cannot.
void write_file(const std::string& path, const std::string& content);

bool file_exists(const std::string& path);

struct run_result {
  int exit_status = -1;  // -1 when the child did not exit normally.
  int signal = 0;        // The terminating signal, if any.
  std::string out;
  std::string err;
};

struct run_options {
  std::string cwd;                 // Empty: the test's own.
  std::vector<std::string> env;    // Extra NAME=VALUE entries.
  std::function<void()> in_child;  // Runs in the child before exec.
};

// Runs the executable with the given arguments (argv[0] is `program`) and
// collects its exit status and both output streams.
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const run_options& options = {});

// A started child whose outcome is collected later, so a test can act while it runs.
struct running_program {
  int pid = -1;
  std::string out_path, err_path;
};
running_program start_program(const std::string& program, const std::vector<std::string>& args,
                              const run_options& options = {});
run_result finish_program(const running_program& child);

// finish_program, but a child still running after `limit` is killed with SIGKILL
// first (its result then has signal SIGKILL), so a hang fails a test instead of
// stalling it.
run_result finish_program_within(const running_program& child, std::chrono::milliseconds limit);

// run_program on the built mapprune.
run_result run_tool(const std::vector<std::string>& args, const run_options& options = {});

// run_program on the built mapprune-preview.
run_result run_preview(const std::vector<std::string>& args, const run_options& options = {});

// run_program on the built mapprune-areas.
run_result run_areas_tool(const std::vector<std::string>& args, const run_options& options = {});

// Each entry of a directory with its content and modification time, to show that
// nothing in it changed, appeared or went away.
struct dir_entry {
  std::string content;
  std::int64_t mtime_ns = 0;
  bool operator==(const dir_entry& o) const {
    return content == o.content && mtime_ns == o.mtime_ns;
  }
};
std::map<std::string, dir_entry> snapshot_dir(const std::string& dir);

// Another process holding the map: it opens `path`, runs `begin_sql` and keeps the
// resulting transaction open until finish() runs `end_sql` in it.
class lock_holder {
 public:
  lock_holder(const std::string& path, const std::string& begin_sql);
  ~lock_holder();
  lock_holder(const lock_holder&) = delete;
  lock_holder& operator=(const lock_holder&) = delete;

  // The SQLite result code of `end_sql` in the holder process.
  int finish(const std::string& end_sql);

 private:
  int pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

// Options that preload the write-fault library into the tool with `env` (its
// settings) added; with `presented` above 0 the memory shim too, so that the
// tool sees that many bytes of physical memory.
run_options fault_library_options(const std::vector<std::string>& env, std::int64_t presented = 0);

// run_tool with the write-fault library preloaded and `env` (its settings) added.
run_result run_tool_with_fault_library(const std::vector<std::string>& args,
                                       const std::vector<std::string>& env);

// Environment entries that preload the memory shim into the tool so that it sees
// `bytes` of physical memory (its page cache budget is then a quarter of that).
std::vector<std::string> presented_memory_env(std::int64_t bytes);

// True when `line` is "YYYY/MM/DD hh:mm:ss " + message + "\n" with the stamp within
// [from, to] in the time zone of the test process.
bool is_diagnostic(const std::string& line, const std::string& message, std::int64_t from,
                   std::int64_t to);

#endif  // MAPPRUNE_TESTS_TEST_SUPPORT_H_
