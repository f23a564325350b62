// Black-box tests of the built mapprune-preview: it counts what mapprune would
// do, refuses what mapprune refuses in the same words, and leaves the map, its
// directory and its side files exactly as they were, also for a user who may not
// write there and beside a writer in the middle of a transaction.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "gtest/gtest.h"
#include "support/test_support.h"

namespace {

// Positions around the -100..100 box, each pair straddling one of its faces.
const std::vector<std::int64_t> edge_positions = {
    0,  6,  7,  -7, -8, 6 * 4096, 7 * 4096, -8 * 4096, 6 * 16777216, -7 * 16777216, -8 * 16777216,
    34351347711, -34368129024,
};

// The message of a diagnostic line, without its time stamp.
std::string message_of(const std::string& line) { return line.size() < 20 ? line : line.substr(20); }

std::vector<std::string> with(std::vector<std::string> front, const std::vector<std::string>& back) {
  front.insert(front.end(), back.begin(), back.end());
  return front;
}

// The line keeps its newline. Without one, npos + 1 wraps to 0 and the result is empty, so a
// cut-off report cannot pass for a whole line.
std::string first_line(const std::string& out) { return out.substr(0, out.find('\n') + 1); }

// Limits that both programs must accept, between one and seven of them. 0x64 and 0144 are both
// 100, and the seven-argument shape passes although its last four are no numbers. 112 is the first
// node of block 7, where 111 would still be in block 6. The last shape writes the lowest 64-bit
// value in three bases.
const std::vector<std::vector<std::string>> argument_shapes = {
    {"100"},
    {"0x64", "0144", "+100"},
    {"100", "50"},
    {"100", "100", "100", "-100", "-100", "-100"},
    {"100", "100", "100", "not", "a", "number", "!"},
    {"112", "1"},
    {"5", "5", "5", "5", "5", "5"},
    {"9223372036854775807"},
    {"1", "1", "1", "-0x8000000000000000", "-9223372036854775808", "-01000000000000000000000"},
};

// Every argument shape on a map of either layout.
std::vector<std::pair<map_kind, std::vector<std::string>>> kinds_and_shapes() {
  std::vector<std::pair<map_kind, std::vector<std::string>>> all;
  for (const map_kind kind : {map_kind::packed, map_kind::split}) {
    for (const auto& limits : argument_shapes) all.emplace_back(kind, limits);
  }
  return all;
}

TEST(PreviewCliTest, CountsWhatMapprunesReportSaysForEveryArgumentShape) {
  for (const auto& [kind, limits] : kinds_and_shapes()) {
    SCOPED_TRACE(std::string(map_kind_name(kind)) + ": " + limits[0] + " and " +
                 std::to_string(limits.size() - 1) + " more");
    scratch_dir dir;
    const std::string map = dir.file("world.sqlite");
    make_map(map, edge_positions, kind);
    // Both previews run before mapprune, which removes the blocks from the same map; the other way
    // round they would find nothing left to remove.
    const run_result preview = run_preview(with({map}, limits));
    const run_result as_json = run_preview(with({"--json", map}, limits));
    const run_result prune = run_tool(with({map}, limits));
    ASSERT_EQ(prune.exit_status, 0) << prune.err;
    ASSERT_EQ(preview.exit_status, 0) << preview.err;
    // mapprune's report says map.sqlite here although the file is world.sqlite, so only the text
    // after this prefix can be compared with the preview, which prints the path it was given.
    const std::string report_prefix = "map.sqlite: removed ";
    ASSERT_EQ(prune.out.rfind(report_prefix, 0), 0u);
    EXPECT_EQ(first_line(preview.out), map + ": would remove " + prune.out.substr(report_prefix.size()));
    const nlohmann::json j = nlohmann::json::parse(as_json.out);
    const std::string counts = std::to_string(j["removed"].get<std::uint64_t>()) + " of " +
                               std::to_string(j["total"].get<std::uint64_t>()) + " blocks";
    // The counts must follow the prefix at once: with limit 100 that is 7 of 13 blocks at offset
    // 20.
    EXPECT_EQ(prune.out.find(counts), report_prefix.size()) << as_json.out;
  }
}

TEST(PreviewCliTest, MisuseIsRefusedInMapprunesWords) {
  // Four and five limits are refused, unlike the counts in argument_shapes. 9223372036854775808 is
  // one past the largest 64-bit value, and the argument with a tab, quote, backslash and lone 0xff
  // byte shows that both programs word odd bytes alike. The last three are plain integers that
  // still must be refused, such as minimums of 20 over maximums of 10.
  const std::vector<std::vector<std::string>> misuse = {
      {},
      {"1", "2", "3", "4"},
      {"a", "b", "c", "d", "e"},
      {"abc"},
      {"5", "x"},
      {"1", "1", "1", "-1", "-1", "1e3"},
      {"9223372036854775808"},
      {"\t1\"\\\xff"},
      {"0"},
      {"-5", "10", "10"},
      {"10", "10", "10", "20", "20", "20"},
  };
  scratch_dir dir;
  const std::string map = dir.file("world.sqlite");
  make_map(map, edge_positions);
  const std::string before = read_file(map);
  for (const auto& limits : misuse) {
    const run_result prune = run_tool(with({map}, limits));
    ASSERT_EQ(prune.exit_status, 1);
    // The options must not change the refusal, and -o must not leave a picture behind; that is
    // checked after the loop.
    for (const auto& options : {std::vector<std::string>{}, {"--json", "-o", dir.file("p.png")}, {"--"}}) {
      const run_result preview = run_preview(with(with(options, {map}), limits));
      EXPECT_EQ(preview.exit_status, 1) << prune.err;
      EXPECT_EQ(preview.out, "");
      const std::string message = message_of(prune.err);  // Ends in its newline.
      EXPECT_TRUE(is_diagnostic(preview.err, message.substr(0, message.size() - 1), 0, INT64_MAX))
          << preview.err << " instead of " << prune.err;
    }
  }
  EXPECT_TRUE(read_file(map) == before);
  EXPECT_FALSE(file_exists(dir.file("p.png")));
}

TEST(PreviewCliTest, BadOptionsGetTheUsage) {
  scratch_dir dir;
  const run_result bad = run_preview({"--verbose", dir.file("m.sqlite"), "100"});
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(is_diagnostic(bad.err,
                            "unknown option \"--verbose\"; usage: mapprune-preview [--json] [-o "
                            "PICTURE.png] [--] sqlite_file max_x [max_y [max_z [min_x min_y min_z]]]",
                            0, INT64_MAX))
      << bad.err;
  const run_result help = run_preview({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.out.rfind("usage: mapprune-preview ", 0), 0u) << help.out;
}

struct bad_map_case {
  const char* what;
  std::string sql;  // Empty: no file at all.
};

TEST(PreviewCliTest, UnreadableMapsFailAsMapprunesDo) {
  // The null case has a good row first, position 7, which lies outside the box: the failure comes
  // from a later row, and no removal of the first may remain. The text case relies on a column
  // without a type, where SQLite keeps ' 5' as text instead of turning it into a number.
  const bad_map_case cases[] = {
      {"missing file", ""},
      {"no table", "CREATE TABLE other (pos INT);"},
      {"no pos column", "CREATE TABLE blocks (x INT, data BLOB);"},
      {"null pos", "CREATE TABLE blocks (pos, data); INSERT INTO blocks VALUES (7, 1), (NULL, 2);"},
      {"text pos", "CREATE TABLE blocks (pos, data); INSERT INTO blocks VALUES (' 5', 2);"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    const std::string map = dir.file("bad.sqlite");
    if (!c.sql.empty()) run_sql(map, c.sql);
    const auto before = snapshot_dir(dir.path());
    const run_result preview = run_preview({map, "100"});
    EXPECT_EQ(preview.exit_status, 1);
    EXPECT_EQ(preview.out, "");
    const run_result prune = run_tool({map, "100"});
    EXPECT_EQ(message_of(preview.err), message_of(prune.err));
    // Compared after both programs have run, so neither may change the file, and for the missing
    // file neither may create it.
    EXPECT_TRUE(snapshot_dir(dir.path()) == before);
  }
}

TEST(PreviewReadOnlyTest, LeavesStaleSideFilesOfAnEmptyFileAlone) {
  scratch_dir dir;
  const std::string map = dir.file("empty.sqlite");
  // SQLite takes a file of no bytes as an empty database, hence the missing table rather than a
  // damaged file. An ordinary connection that may write would delete such side files.
  write_file(map, "");
  write_file(map + "-wal", "left behind");
  write_file(map + "-journal", "left behind too");
  const auto before = snapshot_dir(dir.path());
  const run_result r = run_preview({map, "100"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(is_diagnostic(r.err, "no such table: blocks", 0, INT64_MAX)) << r.err;
  EXPECT_TRUE(snapshot_dir(dir.path()) == before);
}

TEST(PreviewCliTest, NamesThatMeanSomethingInAUriOpenTheFileOfThatName) {
  // In a URI, ? would start the parameters, # the fragment, and %41 would become A. The second
  // name starts like a URI itself, and the third like an option, which is why -- comes before the
  // name.
  for (const std::string name : {"a b?mode=rw#x%41.sqlite", "file:map.sqlite?mode=ro", "-map"}) {
    SCOPED_TRACE(name);
    scratch_dir dir;
    make_map(dir.file(name), edge_positions);
    run_options in_dir;
    // Run from inside the directory, so that the program gets the bare name; an absolute path
    // would begin with a slash and hide the file: and - cases.
    in_dir.cwd = dir.path();
    const auto before = snapshot_dir(dir.path());
    const run_result r = run_preview({"--", name, "100"}, in_dir);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(first_line(r.out), name + ": would remove 7 of 13 blocks (limits: [-100, -100, -100]-[100, 100, 100])\n");
    EXPECT_TRUE(snapshot_dir(dir.path()) == before);
  }
}

TEST(PreviewCliTest, MapWithoutDataColumnIsCountedToo) {
  scratch_dir dir;
  const std::string map = dir.file("bare.sqlite");
  run_sql(map, "CREATE TABLE blocks (pos INT PRIMARY KEY); INSERT INTO blocks VALUES (0), (7), (-8);");
  const run_result r = run_preview({"--json", map, "100"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["total"], 3);
  EXPECT_EQ(j["removed"], 2);
  EXPECT_EQ(j["data_bytes_kept"], 0);
}

// Makes `dir` and everything in it readable by all and writable by nobody.
void make_read_only(const std::string& dir) {
  for (const auto& [name, entry] : snapshot_dir(dir)) chmod((dir + "/" + name).c_str(), 0444);
  chmod(dir.c_str(), 0555);
}

struct journal_kind {
  const char* what;
  bool wal;
};

TEST(PreviewReadOnlyTest, LeavesTheMapAndItsDirectoryAsTheyWere) {
  for (const journal_kind kind :
       {journal_kind{"rollback journal", false}, journal_kind{"WAL", true}}) {
    SCOPED_TRACE(kind.what);
    scratch_dir dir, out;
    const std::string map = dir.file("world.sqlite");
    make_map(map, edge_positions);
    // WAL mode is recorded in the database file, so it outlasts this connection and the preview
    // meets it.
    if (kind.wal) run_sql(map, "PRAGMA journal_mode = WAL");
    const auto before = snapshot_dir(dir.path());
    ASSERT_EQ(before.size(), 1u);  // No -wal or -shm once the last connection closed.
    const run_result r = run_preview({"-o", out.file("p.png"), map, "100"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(first_line(r.out), map + ": would remove 7 of 13 blocks (limits: [-100, -100, -100]-[100, 100, 100])\n");
    EXPECT_TRUE(snapshot_dir(dir.path()) == before);
    // A PNG file opens with the byte 0x89, then these three letters.
    EXPECT_EQ(read_file(out.file("p.png")).substr(1, 3), "PNG");
  }
}

TEST(PreviewReadOnlyTest, WorksForAUserWhoMayNotWriteTheFileNorItsDirectory) {
  // Root passes over permission bits, so the test must become another user, and it takes root to
  // do that.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  for (const journal_kind kind :
       {journal_kind{"rollback journal", false}, journal_kind{"WAL", true}}) {
    SCOPED_TRACE(kind.what);
    scratch_dir dir;
    chmod(dir.path().c_str(), 0755);
    const std::string maps = dir.file("maps");
    ASSERT_EQ(mkdir(maps.c_str(), 0755), 0);
    const std::string map = maps + "/world.sqlite";
    make_map(map, edge_positions);
    // Reading a WAL map ordinarily needs a -shm file beside it, which this user cannot create;
    // hence the case of its own.
    if (kind.wal) run_sql(map, "PRAGMA journal_mode = WAL");
    make_read_only(maps);
    const auto before = snapshot_dir(maps);
    const run_result r = run_program("/usr/bin/setpriv",
                                     {"--reuid=nobody", "--regid=nogroup", "--clear-groups",
                                      PREVIEW_PATH, "--json", map, "100"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // With exceptions off, bad JSON comes back as a discarded value, so the test can show the
    // output instead of ending in a throw.
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["total"], 13);
    EXPECT_EQ(j["removed"], 7);
    EXPECT_TRUE(snapshot_dir(maps) == before);
    chmod(maps.c_str(), 0755);  // So that the scratch directory can be removed.
  }
}

TEST(PreviewReadOnlyTest, ReadsAWalMapWhileAWriterHoldsATransaction) {
  scratch_dir dir;
  chmod(dir.path().c_str(), 0755);
  const std::string map = dir.file("world.sqlite");
  make_map(map, edge_positions);
  run_sql(map, "PRAGMA journal_mode = WAL");
  // The writer commits one deletion into the WAL, then holds a second one open.
  lock_holder writer(map, "DELETE FROM blocks WHERE pos = 7; BEGIN IMMEDIATE; DELETE FROM blocks WHERE pos = 0");
  // The first deletion is still in the -wal file, so a reader that looked at the main file alone
  // would count 13 blocks.
  ASSERT_TRUE(file_exists(map + "-wal"));
  const auto before = snapshot_dir(dir.path());
  std::vector<std::vector<std::string>> runs = {{PREVIEW_PATH, "--json", map, "100"}};
  if (geteuid() == 0) {
    runs.push_back({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", PREVIEW_PATH,
                    "--json", map, "100"});
  }
  for (const auto& run : runs) {
    SCOPED_TRACE(run[0]);
    const auto t0 = std::chrono::steady_clock::now();
    const run_result r = run_program(run[0], std::vector<std::string>(run.begin() + 1, run.end()));
    // WAL readers do not wait for a writer. Three seconds is below the wait for a locked map in
    // the test after this one, so falling into the busy timeout would show.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << "it waited for the writer";
    EXPECT_EQ(r.exit_status, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    // The committed deletion counts, the pending one does not.
    EXPECT_EQ(j["total"], 12);
    // Block 7 was one of the seven outside the box, so 13 and 7 become 12 and 6. Block 0 lies
    // inside: counting its pending deletion would give 11 and 6.
    EXPECT_EQ(j["removed"], 6);
    EXPECT_TRUE(snapshot_dir(dir.path()) == before);
  }
  // The preview must not have disturbed the writer: its commit succeeds, and with both deletions
  // 11 of the 13 blocks remain.
  EXPECT_EQ(writer.finish("COMMIT"), SQLITE_OK);
  EXPECT_EQ(stored_positions(map).size(), edge_positions.size() - 2);
}

TEST(PreviewReadOnlyTest, WaitsForALockedMapThenGivesUpLikeMapprune) {
  scratch_dir dir;
  const std::string map = dir.file("busy.sqlite");
  make_map(map, edge_positions);
  lock_holder writer(map, "BEGIN EXCLUSIVE");
  const auto before = snapshot_dir(dir.path());
  // The two times bracket the run, and the stamp of the message must lie between them.
  const std::int64_t from = static_cast<std::int64_t>(std::time(nullptr));
  const run_result r = run_preview({map, "100"});
  const std::int64_t to = static_cast<std::int64_t>(std::time(nullptr));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(is_diagnostic(r.err, "database is locked", from, to)) << r.err;
  // Both times are whole seconds, so the difference can be off by almost one: a wait of five
  // seconds shows at least 4, one of three seconds does not.
  EXPECT_GE(to - from, 4) << "the busy timeout was not waited for";
  EXPECT_TRUE(snapshot_dir(dir.path()) == before);
  EXPECT_EQ(writer.finish("COMMIT"), SQLITE_OK);
}

TEST(PreviewReadOnlyTest, RefusesToDrawOverTheMap) {
  scratch_dir dir;
  const std::string map = dir.file("world.sqlite");
  make_map(map, edge_positions);
  const auto before = snapshot_dir(dir.path());
  // The same path, another spelling of it that comparing strings would miss, and a side file that
  // does not exist yet but that SQLite would take for the map's log. The snapshot shows that the
  // last is not created either.
  for (const std::string& picture : {map, dir.path() + "/./world.sqlite", map + "-wal"}) {
    const run_result r = run_preview({"-o", picture, map, "100"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("would overwrite the map"), std::string::npos) << r.err;
    EXPECT_TRUE(snapshot_dir(dir.path()) == before);
  }
}

// Blocks no packed map can hold, each outside the -100..100 box: past the packed
// range on some axis, and at the ends of the 64-bit range.
const char* const far_rows =
    "INSERT INTO blocks VALUES (3000, 0, -100000, randomblob(300)),"
    " (-2049, 2048, 5, randomblob(300)), (576460752303423487, 0, -1, randomblob(300)),"
    " (-9223372036854775808, -9223372036854775808, -9223372036854775808, randomblob(300)),"
    " (9223372036854775807, 9223372036854775807, 9223372036854775807, randomblob(300));";
// Must equal the number of rows in far_rows, as the total expected of the wide map adds it to 13.
constexpr int far_count = 5;

TEST(PreviewCliTest, SplitMapsGetThePackedOnesFiguresAndPictureBeyondThePackedRangeToo) {
  scratch_dir dir, out;
  const std::string packed = dir.file("packed.sqlite"), split = dir.file("split.sqlite"),
                    wide = dir.file("wide.sqlite");
  make_map(packed, edge_positions);
  make_map(split, edge_positions, map_kind::split);
  make_map(wide, edge_positions, map_kind::split);
  run_sql(wide, far_rows);
  const auto keys_of = [](const nlohmann::ordered_json& j) {
    std::vector<std::string> keys;
    for (const auto& item : j.items()) keys.push_back(item.key());
    return keys;
  };
  std::vector<std::string> packed_keys;
  // The packed map comes first, because its keys become the model for the other two. The wide map
  // holds 13 + 5 = 18 blocks.
  const std::pair<std::string, int> maps[] = {{packed, 13}, {split, 13}, {wide, 13 + far_count}};
  for (const auto& [map, total] : maps) {
    SCOPED_TRACE(map);
    const std::string picture = out.file("p.png");
    // An earlier round's picture must not satisfy the PNG check below.
    std::remove(picture.c_str());
    const run_result r = run_preview({"--json", "-o", picture, map, "100"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(r.out);
    if (packed_keys.empty()) packed_keys = keys_of(j);
    EXPECT_EQ(keys_of(j), packed_keys);
    // Every far block counts, and lies outside the box.
    EXPECT_EQ(j["total"], total);
    // Six edge blocks are inside the box: 0, 6, -7, 6 * 4096, 6 * 16777216 and -7 * 16777216. So 7
    // go from the first two maps and 12 from the wide one.
    EXPECT_EQ(j["removed"], total - 6);
    EXPECT_EQ(j["kept"], 6);
    EXPECT_EQ(j["file_bytes"], static_cast<std::int64_t>(read_file(map).size()));
    EXPECT_GT(j["file_bytes_after"].get<std::int64_t>(), 0);
    EXPECT_EQ(read_file(picture).substr(1, 3), "PNG");
    // The text's first line is mapprune's report.
    const run_result text = run_preview({map, "100"});
    ASSERT_EQ(text.exit_status, 0) << text.err;
    // mapprune runs last since it changes the map: file_bytes and both previews need it whole, and
    // the six positions below are what it left.
    const run_result prune = run_tool({map, "100"});
    ASSERT_EQ(prune.exit_status, 0) << prune.err;
    const std::string report_prefix = "map.sqlite: removed ";
    ASSERT_EQ(prune.out.rfind(report_prefix, 0), 0u) << prune.out;
    EXPECT_EQ(first_line(text.out),
              map + ": would remove " + prune.out.substr(report_prefix.size()));
    EXPECT_EQ(stored_positions(map).size(), 6u);
  }
}

TEST(PreviewCliTest, JsonNamesThePathAndTheTemporaryDirectory) {
  scratch_dir dir, tmp;
  // 0xff is never valid in UTF-8, so the JSON must put U+FFFD, bytes ef bf bd, in its place, while
  // the control character 0x01 comes back from the parser unchanged.
  const std::string map = dir.file("w\xff\x01.sqlite");
  make_map(map, edge_positions);
  run_options o;
  o.env = {"SQLITE_TMPDIR=" + tmp.path()};
  const run_result r = run_preview({"--json", map, "100"}, o);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["path"], dir.file("w\xef\xbf\xbd\x01.sqlite"));
  EXPECT_EQ(j["temp_dir"], tmp.path());
  EXPECT_GT(j["free_bytes_temp"].get<std::int64_t>(), 0);
  EXPECT_GT(j["free_bytes_beside_map"].get<std::int64_t>(), 0);
  EXPECT_EQ(j["file_bytes"], static_cast<std::int64_t>(read_file(map).size()));
  // The text names the same directory, and the first line the path's own bytes.
  const run_result text = run_preview({map, "100"}, o);
  EXPECT_EQ(text.out.rfind(map + ": would remove 7 of 13 blocks", 0), 0u);
  EXPECT_NE(text.out.find(" in " + tmp.path() + ", free "), std::string::npos) << text.out;
}

}  // namespace
