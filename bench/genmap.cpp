// Writes a sample map database that looks like a world explored over time: blocks
// scattered over a region a few hundred blocks wide and a few dozen high, rows
// inserted in an order unrelated to their position, and compressed-looking blobs
// whose sizes follow an exponential distribution (a few span more than one page).
// The same seed always gives the same file.
//
// --layout picks how the table keys its blocks: `pos` (the default) is the packed
// key of older maps, `split` the x, y, z columns that the world's server creates
// today. Both layouts get the same blocks, blobs and insertion order for the same
// seed and options, so that a test or a benchmark can set one against the other.
//
//   mapprune_genmap [--blocks N] [--seed S] [--spread XZ] [--height Y] [--layout pos|split]
//                   OUT.sqlite

#include <sqlite3.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

struct options {
  std::uint64_t blocks = 300000;
  std::uint64_t seed = 1;
  std::int64_t spread = 200;  // x and z block coordinates in -spread .. spread-1.
  std::int64_t height = 32;   // y block coordinates in -height .. height-1.
  bool split = false;
  const char* out = nullptr;
};

constexpr double blob_mean_bytes = 700;
constexpr double blob_floor_bytes = 40;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "mapprune_genmap: %s\n", message.c_str());
  std::exit(1);
}

std::uint64_t number_arg(const char* text, std::uint64_t max) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v > max) {
    die(std::string("bad number: ") + text);
  }
  return v;
}

options parse_options(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--blocks" && has_value) {
      o.blocks = number_arg(argv[++i], 100000000);
    } else if (a == "--seed" && has_value) {
      o.seed = number_arg(argv[++i], UINT64_MAX);
    } else if (a == "--spread" && has_value) {
      o.spread = static_cast<std::int64_t>(number_arg(argv[++i], 2048));
    } else if (a == "--height" && has_value) {
      o.height = static_cast<std::int64_t>(number_arg(argv[++i], 2048));
    } else if (a == "--layout" && has_value) {
      const std::string layout = argv[++i];
      if (layout != "pos" && layout != "split")
        die("unknown layout: " + layout + " (pos or split)");
      o.split = layout == "split";
    } else if (o.out == nullptr && !a.empty() && a[0] != '-') {
      o.out = argv[i];
    } else {
      die("usage: mapprune_genmap [--blocks N] [--seed S] [--spread XZ] [--height Y]"
          " [--layout pos|split] OUT.sqlite");
    }
  }
  if (o.out == nullptr) die("no output file given");
  if (o.spread < 1 || o.height < 1) die("spread and height must be at least 1");
  const auto cells = static_cast<std::uint64_t>(4 * o.spread * o.spread * o.height * 2);
  if (o.blocks > cells / 2) die("too many blocks for the region: raise --spread or --height");
  return o;
}

// The table of each layout as the world's server creates it, the split one to the byte.
const char* create_sql(bool split) {
  return split ? "CREATE TABLE `blocks` (`x` INTEGER, `y` INTEGER, `z` INTEGER,"
                 " `data` BLOB NOT NULL, PRIMARY KEY (`x`, `z`, `y`))"
               : "CREATE TABLE blocks (pos INT PRIMARY KEY, data BLOB)";
}

const char* insert_sql(bool split) {
  return split ? "INSERT INTO blocks (x, y, z, data) VALUES (?, ?, ?, ?)"
               : "INSERT INTO blocks (pos, data) VALUES (?, ?)";
}

// Binds the block at `pos` as the layout keys it; returns the next parameter's index.
int bind_position(sqlite3_stmt* insert, bool split, std::int64_t pos) {
  if (!split) {
    sqlite3_bind_int64(insert, 1, pos);
    return 2;
  }
  // Every coordinate drawn lies in -2048..2047, so the packed key unpacks exactly.
  const std::int64_t u = pos + 0x800800800;
  sqlite3_bind_int64(insert, 1, u % 4096 - 2048);
  sqlite3_bind_int64(insert, 2, u / 4096 % 4096 - 2048);
  sqlite3_bind_int64(insert, 3, u / 16777216 - 2048);
  return 4;
}

void check(sqlite3* db, int rc, int want) {
  if (rc != want) die(sqlite3_errmsg(db));
}

}  // namespace

int main(int argc, char** argv) {
  const options o = parse_options(argc, argv);

  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(o.out, &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  check(db.get(), rc, SQLITE_OK);
  // Speed over safety is right for a scratch file that is rebuilt on failure; none
  // of these settings is stored in the file.
  const std::string setup = std::string("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;") +
                            create_sql(o.split) + "; BEGIN";
  check(db.get(), sqlite3_exec(db.get(), setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);

  sqlite3_stmt* raw_insert = nullptr;
  check(db.get(), sqlite3_prepare_v2(db.get(), insert_sql(o.split), -1, &raw_insert, nullptr),
        SQLITE_OK);
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> insert(raw_insert, &sqlite3_finalize);

  std::mt19937_64 rng(o.seed);
  // Blobs are slices of one random pool: incompressible like real block data, and
  // cheap to produce for a million rows.
  std::vector<unsigned char> pool(1 << 20);
  for (auto& b : pool) b = static_cast<unsigned char>(rng());
  std::exponential_distribution<double> extra(1.0 / (blob_mean_bytes - blob_floor_bytes));
  std::uniform_int_distribution<std::int64_t> xz(-o.spread, o.spread - 1);
  std::uniform_int_distribution<std::int64_t> y(-o.height, o.height - 1);

  std::unordered_set<std::int64_t> used;
  used.reserve(o.blocks);
  while (used.size() < o.blocks) {
    // The draws stay in this one expression, in whatever order it evaluates them:
    // every map generated so far was made by it, and the layouts share it.
    const std::int64_t pos = xz(rng) + 4096 * y(rng) + 16777216 * xz(rng);
    if (!used.insert(pos).second) continue;
    const double wanted = blob_floor_bytes + extra(rng);
    const std::size_t size = wanted < 60000 ? static_cast<std::size_t>(wanted) : 60000;
    const std::size_t offset = static_cast<std::size_t>(rng() % (pool.size() - size));
    const int data_index = bind_position(insert.get(), o.split, pos);
    sqlite3_bind_blob(insert.get(), data_index, pool.data() + offset, static_cast<int>(size),
                      SQLITE_STATIC);
    check(db.get(), sqlite3_step(insert.get()), SQLITE_DONE);
    sqlite3_reset(insert.get());
  }
  insert.reset();
  check(db.get(), sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  return 0;
}
