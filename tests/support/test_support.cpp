/*
 * Runs programs under test as child processes and builds, reads and compares the SQLite maps and
 * files they work on. Every map access opens its own connection and closes it before returning, so
 * no helper leaves a lock or handle behind in the test process. A child's output goes to temporary
 * files, which are read and deleted once the child has been reaped. Starting and finishing are
 * separate steps, and the plain run helpers simply chain them. Environment settings for preloaded
 * libraries travel in the run options and take effect when the child executes its program.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>

#include "gtest/gtest.h"

namespace {

using db_ptr = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;

db_ptr open_db(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // SQLite usually hands back a handle even when opening fails, and that handle must be closed
  // too, so it gets its owner before the result is checked.
  db_ptr db(raw, &sqlite3_close);
  EXPECT_EQ(rc, SQLITE_OK) << path << ": " << sqlite3_errmsg(raw);
  // Another process may still be closing the map (a WAL checkpoint on close).
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

}  // namespace

scratch_dir::scratch_dir() {
  // mkdtemp overwrites the six X characters in place, so the template has to be a writable string,
  // and it holds the real name afterwards.
  std::string templ = testing::TempDir() + "mapprune-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = templ;
}

scratch_dir::~scratch_dir() {
  // With an error code argument, remove_all reports a failed removal there instead of throwing out
  // of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void run_sql(const std::string& path, const std::string& sql) {
  const db_ptr db = open_db(path);
  char* error = nullptr;
  // sqlite3_exec runs every statement in the text and stops at the first that fails. The message
  // it allocates belongs to the caller, and freeing a null one does nothing.
  const int rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (error ? error : "");
  sqlite3_free(error);
}

namespace {

// Runs `sql` against `path` and hands each row to `row`; fails the test on error.
void for_each_row(const std::string& path, const std::string& sql,
                  const std::function<void(sqlite3_stmt*)>& row) {
  const db_ptr db = open_db(path);
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in the text is compiled. On failure the statement stays null, so the
  // early return has nothing to finalize.
  if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db.get());
    return;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) row(stmt);
  EXPECT_EQ(rc, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db.get());
  // This must come before the connection closes at scope end, because sqlite3_close refuses to
  // close while a statement is still open.
  sqlite3_finalize(stmt);
}

}  // namespace

std::vector<std::int64_t> query_ints(const std::string& path, const std::string& sql) {
  std::vector<std::int64_t> values;
  for_each_row(path, sql,
               [&values](sqlite3_stmt* stmt) { values.push_back(sqlite3_column_int64(stmt, 0)); });
  return values;
}

const char* map_kind_name(map_kind kind) { return kind == map_kind::packed ? "packed" : "split"; }

void PrintTo(map_kind kind, std::ostream* os) { *os << map_kind_name(kind); }

std::string blocks_schema(map_kind kind) {
  return kind == map_kind::packed
             ? "CREATE TABLE blocks (pos INT PRIMARY KEY, data BLOB);"
             : "CREATE TABLE `blocks` (`x` INTEGER, `y` INTEGER, `z` INTEGER, `data` BLOB NOT NULL, "
               "PRIMARY KEY (`x`, `z`, `y`));";
}

namespace {

// The query of every block's position, `columns` after it.
std::string positions_query(const std::string& path, const std::string& columns) {
  // The tool's own rule: `pos` when the table has it, else the coordinates.
  const bool split = query_ints(path,
                                "SELECT count(*) FROM pragma_table_info('blocks')"
                                " WHERE name = 'pos' COLLATE NOCASE") == std::vector<std::int64_t>{0};
  // Both forms yield one integer in column 0, so callers need not know the layout. The block at
  // (1, 2, 3) gives 1 + 8192 + 50331648 = 50339841.
  return std::string(split ? "SELECT x + 4096 * y + 16777216 * z" : "SELECT pos") + columns +
         " FROM blocks";
}

}  // namespace

std::vector<std::int64_t> stored_positions(const std::string& path) {
  std::vector<std::int64_t> values = query_ints(path, positions_query(path, ""));
  // Sorting removes the table's own row order, so maps of different layouts or insertion orders
  // can be compared directly.
  std::sort(values.begin(), values.end());
  return values;
}

std::vector<stored_block> stored_blocks(const std::string& path) {
  std::vector<stored_block> blocks;
  for_each_row(path, positions_query(path, ", data"), [&blocks](sqlite3_stmt* stmt) {
    // The pointer is null for NULL and for a zero-length blob, and it is valid only until the next
    // step, so the bytes are copied into the string at once.
    const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, 1));
    blocks.push_back(
        {sqlite3_column_int64(stmt, 0),
         std::string(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, 1)))});
  });
  return blocks;
}

void make_map(const std::string& path, const std::vector<std::int64_t>& positions, map_kind kind) {
  std::ostringstream sql;
  // The table is created before the transaction opens, and one transaction spares a commit per
  // block. A repeated position breaks the primary key: the test fails, COMMIT is never reached,
  // and closing the connection rolls back all the rows.
  sql << blocks_schema(kind) << "BEGIN;";
  for (const std::int64_t p : positions) {
    if (kind == map_kind::packed) {
      sql << "INSERT INTO blocks VALUES (" << p << ", randomblob(300));";
    } else {
      // The same unpacking as the tool's, written out: 12 bits a coordinate.
      const std::int64_t u = p + 0x800800800;
      // The constant added above is 2048 in each of the three 12-bit fields, which makes them
      // non-negative before they are split. For p = 4095 the low field is 2047, so x = -1, and the
      // next is 2049, so y = 1, with z = 0; indeed -1 + 4096 = 4095.
      sql << "INSERT INTO blocks VALUES (" << (u % 4096) - 2048 << ", " << (u / 4096) % 4096 - 2048
          << ", " << (u / 16777216) % 4096 - 2048 << ", randomblob(300));";
    }
  }
  sql << "COMMIT;";
  run_sql(path, sql.str());
}

void generate_map(const std::string& path, int blocks, map_kind kind,
                  const std::vector<std::string>& options) {
  std::vector<std::string> args = {"--blocks", std::to_string(blocks), "--layout",
                                   kind == map_kind::packed ? "pos" : "split"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(path);
  const run_result gen = run_program(GENMAP_PATH, args);
  EXPECT_EQ(gen.exit_status, 0) << gen.err;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Buffered bytes may reach the disk only here, so the stream is checked after closing to catch a
  // late write error.
  out.close();
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

bool file_exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link counts as existing even when its target does
  // not.
  return ::lstat(path.c_str(), &st) == 0;
}

running_program start_program(const std::string& program, const std::vector<std::string>& args,
                              const run_options& options) {
  running_program child;
  char out_name[] = "/tmp/mapprune-out-XXXXXX";
  char err_name[] = "/tmp/mapprune-err-XXXXXX";
  // Files rather than pipes take the output, so a child can write any amount without blocking
  // while nobody reads.
  const int out_fd = mkstemp(out_name);
  const int err_fd = mkstemp(err_name);
  if (out_fd < 0 || err_fd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return child;
  }
  child.out_path = out_name;
  child.err_path = err_name;
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken only once all the strings are in place, since growing the vector could
  // move them. The strings must live until execv.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    // The directory changes before execv, so a relative program path is resolved from the new one.
    // Status 126 marks a failed chdir and 127 a failed execv; _exit keeps the forked copy from
    // running the test's exit handlers or flushing its buffers.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // putenv keeps the pointer instead of copying, which works because the options outlive the
    // exec. A later entry replaces an earlier one of the same name.
    for (const auto& e : options.env) putenv(const_cast<char*>(e.c_str()));
    if (options.in_child) options.in_child();
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out_fd);
  close(err_fd);
  child.pid = pid;
  return child;
}

namespace {

// The outcome of a reaped child, with its output files read and removed.
run_result collect(const running_program& child, int status) {
  run_result result;
  // The two cases exclude each other, so the field that does not apply keeps its default: -1 for
  // the status or 0 for the signal.
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = read_file(child.out_path);
  result.err = read_file(child.err_path);
  unlink(child.out_path.c_str());
  unlink(child.err_path.c_str());
  return result;
}

}  // namespace

run_result finish_program(const running_program& child) {
  if (child.pid < 0) return {};
  int status = 0;
  waitpid(child.pid, &status, 0);
  return collect(child, status);
}

run_result finish_program_within(const running_program& child, std::chrono::milliseconds limit) {
  if (child.pid < 0) return {};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // With WNOHANG the call returns 0 while the child runs, and its pid once it has been reaped,
    // after which it must not be waited for again.
    if (waitpid(child.pid, &status, WNOHANG) == child.pid) return collect(child, status);
    usleep(20000);
  }
  // A child that ended just after the last poll is still unreaped, so its pid cannot have been
  // reused; the signal then changes nothing and its real status is collected.
  kill(child.pid, SIGKILL);
  return finish_program(child);
}

run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const run_options& options) {
  return finish_program(start_program(program, args, options));
}

run_result run_tool(const std::vector<std::string>& args, const run_options& options) {
  return run_program(TOOL_PATH, args, options);
}

run_result run_preview(const std::vector<std::string>& args, const run_options& options) {
  return run_program(PREVIEW_PATH, args, options);
}

run_result run_areas_tool(const std::vector<std::string>& args, const run_options& options) {
  return run_program(AREAS_PATH, args, options);
}

std::map<std::string, dir_entry> snapshot_dir(const std::string& dir) {
  std::map<std::string, dir_entry> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    struct stat st;
    // An entry that vanished between the listing and this call is left out of the snapshot.
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    entries[e.path().filename().string()] = {
        S_ISREG(st.st_mode) ? read_file(e.path().string()) : std::string(),
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return entries;
}

lock_holder::lock_holder(const std::string& path, const std::string& begin_sql) {
  // A separate process, because POSIX locks belong to the process: any other file
  // descriptor the test closes on the map would silently drop a lock held here.
  // Closed on exec, so that a program the test starts meanwhile does not hold
  // the holder's end open: the holder waits for the end of its input to finish.
  int down[2], up[2];
  if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // The holder must drop its own copy of the writing end, or its read loop would never see the
    // end of input.
    close(down[1]);
    close(up[0]);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, begin_sql.c_str(), nullptr, nullptr, nullptr);
    char code = static_cast<char>(rc);
    // This byte tells the constructor that the opening SQL has run, so the transaction is already
    // open when the constructor returns.
    if (write(up[1], &code, 1) != 1 || rc != SQLITE_OK) _exit(1);
    std::string end_sql;
    char c;
    while (read(down[0], &c, 1) == 1) end_sql += c;
    code = static_cast<char>(sqlite3_exec(db, end_sql.c_str(), nullptr, nullptr, nullptr));
    if (write(up[1], &code, 1) != 1) _exit(1);
    sqlite3_close(db);
    _exit(0);
  }
  // With the parent's copies of the child's ends closed, a holder that dies gives end of file on
  // the reply pipe instead of a read that blocks forever.
  close(down[0]);
  close(up[1]);
  pid_ = pid;
  to_child_ = down[1];
  from_child_ = up[0];
  char code = -1;
  EXPECT_EQ(read(from_child_, &code, 1), 1);
  EXPECT_EQ(code, SQLITE_OK) << "the holder could not run: " << begin_sql;
}

int lock_holder::finish(const std::string& end_sql) {
  if (to_child_ < 0) return -1;
  const ssize_t n = write(to_child_, end_sql.data(), end_sql.size());
  EXPECT_EQ(n, static_cast<ssize_t>(end_sql.size()));
  // Closing the pipe marks the end of the SQL, and only then does the holder run it. A second call
  // finds the descriptor at -1 and returns -1.
  close(to_child_);
  to_child_ = -1;
  char code = -1;
  if (read(from_child_, &code, 1) != 1) return -1;
  return code;
}

lock_holder::~lock_holder() {
  // This has to precede waitpid: a holder never told to finish is still reading, and waiting for
  // it with the pipe open would hang.
  if (to_child_ >= 0) close(to_child_);
  if (from_child_ >= 0) close(from_child_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

run_options fault_library_options(const std::vector<std::string>& env, std::int64_t presented) {
  run_options o;
  o.env = env;
  if (presented > 0) {
    o.env.push_back("MAPPRUNE_PHYS_BYTES=" + std::to_string(presented));
    // The loader reads this variable when a program starts, so it affects the executed tool and
    // not the forked test process that sets it.
    o.env.push_back("LD_PRELOAD=" WRITE_FAULT_PATH ":" MEMORY_SHIM_PATH);
  } else {
    o.env.push_back("LD_PRELOAD=" WRITE_FAULT_PATH);
  }
  // The sanitizer runtime insists on coming first; the fault library does not
  // replace anything it needs.
  o.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0");
  return o;
}

run_result run_tool_with_fault_library(const std::vector<std::string>& args,
                                       const std::vector<std::string>& env) {
  return run_tool(args, fault_library_options(env));
}

std::vector<std::string> presented_memory_env(std::int64_t bytes) {
  return {"MAPPRUNE_PHYS_BYTES=" + std::to_string(bytes), "LD_PRELOAD=" MEMORY_SHIM_PATH,
          "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"};
}

bool is_diagnostic(const std::string& line, const std::string& message, std::int64_t from,
                   std::int64_t to) {
  // The stamp is exactly 20 characters: "YYYY/MM/DD hh:mm:ss ".
  if (line.size() < 20 || line.compare(20, std::string::npos, message + "\n") != 0) return false;
  const std::string stamp = line.substr(0, 20);
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const char c = stamp[i];
    const char shape = "dddd/dd/dd dd:dd:dd "[i];
    // Checking every position first guarantees that the std::stoi calls below see only digits and
    // cannot throw.
    if (shape == 'd' ? (c < '0' || c > '9') : c != shape) return false;
  }
  std::tm when{};
  // std::tm counts years from 1900 and months from 0, so 2024/03 becomes 124 and 2.
  when.tm_year = std::stoi(stamp.substr(0, 4)) - 1900;
  when.tm_mon = std::stoi(stamp.substr(5, 2)) - 1;
  when.tm_mday = std::stoi(stamp.substr(8, 2));
  when.tm_hour = std::stoi(stamp.substr(11, 2));
  when.tm_min = std::stoi(stamp.substr(14, 2));
  when.tm_sec = std::stoi(stamp.substr(17, 2));
  // A negative value makes mktime work out for itself whether daylight saving time applied at that
  // moment.
  when.tm_isdst = -1;
  const std::int64_t t = static_cast<std::int64_t>(std::mktime(&when));
  return t >= from && t <= to;
}
