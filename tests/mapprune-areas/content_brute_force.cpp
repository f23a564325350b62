/*
 * Turns map files and natural lists into plain rows and patterns for tests to compare with.
 * read_map opens a map read-only, has SQLite bring both layouts to the same x, y, z columns and
 * hands each blob that holds data to read_block_names. natural_set collects list lines and matches
 * a row's names against them one after another, with no index. generated_pair runs the generator
 * once for each layout and reads each finished map back through read_map.
 */
#include "mapprune-areas/content_brute_force.h"

#include <sqlite3.h>

#include <algorithm>
#include <sstream>
#include <string_view>
#include <utility>

#include "gtest/gtest.h"

namespace {

// Whether `name` matches `line`, where each `*` stands for any run of
// characters, the empty one too: greedy, going back to the last `*` on a miss.
bool wildcard_match(std::string_view line, std::string_view name) {
  // Only the last star need be retried. With line a*c and name abcbc, the star first takes
  // nothing, then b; c matches, but the line is used up with bc left, so the star takes more until
  // the final c ends both.
  std::size_t l = 0, n = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (l < line.size() && line[l] == '*') {
      star = l++;
      resume = n;
    } else if (l < line.size() && line[l] == name[n]) {
      ++l, ++n;
    } else if (star != std::string_view::npos) {
      l = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (l < line.size() && line[l] == '*') ++l;
  return l == line.size();
}

}  // namespace

std::vector<map_row> read_map(const std::string& path, map_kind kind) {
  // The offset is 2048 on each axis, 2048 + 2048 * 4096 + 2048 * 16777216, which keeps the sum
  // from being negative for division and remainder. Position 4095 gives x -1, y 1, z 0.
  const char* sql = kind == map_kind::packed
                        ? "SELECT (pos + 34368129024) % 4096 - 2048,"
                          " (pos + 34368129024) / 4096 % 4096 - 2048,"
                          " (pos + 34368129024) / 16777216 - 2048, data FROM blocks ORDER BY rowid"
                        : "SELECT x, y, z, data FROM blocks ORDER BY rowid";
  std::vector<map_row> blocks;
  sqlite3* db = nullptr;
  const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  if (opened != SQLITE_OK || sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << path << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return blocks;
  }
  block_scratch scratch;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    map_row b{};
    for (int axis = 0; axis < 3; ++axis) b.at[axis] = sqlite3_column_int64(stmt, axis);
    b.pos = b.at[0] + 4096 * b.at[1] + 16777216 * b.at[2];
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 3));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, 3));
    b.data_bytes = static_cast<std::int64_t>(size);
    // A row without data stores no block: nothing in it is built, and it uses no name.
    if (size > 0) {
      const block_names_result r = read_block_names(data, size, scratch);
      b.fault = r.fault;
      // The names are views that own nothing, so they are copied before the next step replaces the
      // row.
      for (const std::string_view name : r.names) b.names.emplace_back(name);
    }
    blocks.push_back(std::move(b));
  }
  EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return blocks;
}

void natural_set::add_text(const std::string& text) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    const std::size_t end = line.find_first_of(" \t\r", first);
    lines_.push_back(line.substr(first, end == std::string::npos ? end : end - first));
  }
}

bool natural_set::natural(const std::string& name) const {
  if (name == "air" || name == "ignore") return true;
  return std::any_of(lines_.begin(), lines_.end(),
                     [&name](const std::string& l) { return wildcard_match(l, name); });
}

bool natural_set::all_natural(const map_row& row) const {
  // True for a faulted row as well, since it has no names; its fault has to be looked at
  // separately.
  return std::all_of(row.names.begin(), row.names.end(),
                     [this](const std::string& n) { return natural(n); });
}

generated_pair::generated_pair(const scratch_dir& dir, const std::string& seed)
    : list(dir.file("natural.txt")) {
  for (const map_kind kind : {map_kind::packed, map_kind::split}) {
    const std::string path = dir.file(std::string(map_kind_name(kind)) + ".sqlite");
    const run_result gen = run_program(
        GENMAP_PATH,
        {"--blocks", "4000", "--seed", seed, "--spread", "24", "--height", "8", "--content",
         "--layout", kind == map_kind::packed ? "pos" : "split", "--natural-list", list, path});
    // Not ASSERT_EQ, which returns from the function and so cannot stand in a constructor.
    EXPECT_EQ(gen.exit_status, 0) << gen.err;
    maps.push_back({kind, path, read_file(path), read_map(path, kind)});
  }
}
