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
// --content makes every blob a stored block in the world's own format, for the
// rule "keep what players built": terrain the world generator would place (stone
// below, air above, a surface of dirt, grass, sand, water and trees between) with
// towns of players' builds scattered over it, mostly version 29 with some older
// versions, a few legacy blocks and a few broken ones. The blocks sit where they
// sit without it, and each one's content follows from the seed and its position
// alone, so that --threads changes nothing but the time taken.
// --natural-list FILE writes the names that terrain uses, one a line, for
// `--natural`.
//
//   mapprune_genmap [--blocks N] [--seed S] [--spread XZ] [--height Y] [--layout pos|split]
//                   [--content] [--natural-list FILE] [--threads N] OUT.sqlite

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bench/block_content.h"

namespace {

struct options {
  std::uint64_t blocks = 300000;
  std::uint64_t seed = 1;
  std::int64_t spread = 200;  // x and z block coordinates in -spread .. spread-1.
  std::int64_t height = 32;   // y block coordinates in -height .. height-1.
  bool split = false;
  bool content = false;
  const char* natural_list = nullptr;
  unsigned threads = 0;  // 0: as many as the machine has, up to max_default_threads.
  const char* out = nullptr;
};

constexpr double blob_mean_bytes = 700;
constexpr double blob_floor_bytes = 40;
constexpr unsigned max_default_threads = 8;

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
    } else if (a == "--content") {
      o.content = true;
    } else if (a == "--natural-list" && has_value) {
      o.natural_list = argv[++i];
    } else if (a == "--threads" && has_value) {
      o.threads = static_cast<unsigned>(number_arg(argv[++i], 256));
      if (o.threads == 0) die("--threads must be at least 1");
    } else if (o.out == nullptr && !a.empty() && a[0] != '-') {
      o.out = argv[i];
    } else {
      die("usage: mapprune_genmap [--blocks N] [--seed S] [--spread XZ] [--height Y]"
          " [--layout pos|split] [--content] [--natural-list FILE] [--threads N] OUT.sqlite");
    }
  }
  if (o.out == nullptr) die("no output file given");
  if (o.spread < 1 || o.height < 1) die("spread and height must be at least 1");
  const auto cells = static_cast<std::uint64_t>(4 * o.spread * o.spread * o.height * 2);
  if (o.blocks > cells / 2) die("too many blocks for the region: raise --spread or --height");
  if (o.threads == 0) {
    o.threads = std::clamp(std::thread::hardware_concurrency(), 1u, max_default_threads);
  }
  return o;
}

// ---------------------------------------------------------------------------
// The map file.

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

// The block coordinates of a packed position. Every coordinate drawn lies in
// -2048..2047, so the packed key unpacks exactly.
std::array<std::int64_t, 3> unpack(std::int64_t pos) {
  const std::int64_t u = pos + 0x800800800;
  return {u % 4096 - 2048, u / 4096 % 4096 - 2048, u / 16777216 - 2048};
}

// Binds the block at `pos` as the layout keys it; returns the next parameter's index.
int bind_position(sqlite3_stmt* insert, bool split, std::int64_t pos) {
  if (!split) {
    sqlite3_bind_int64(insert, 1, pos);
    return 2;
  }
  const std::array<std::int64_t, 3> c = unpack(pos);
  sqlite3_bind_int64(insert, 1, c[0]);
  sqlite3_bind_int64(insert, 2, c[1]);
  sqlite3_bind_int64(insert, 3, c[2]);
  return 4;
}

void check(sqlite3* db, int rc, int want) {
  if (rc != want) die(sqlite3_errmsg(db));
}

void insert_row(sqlite3* db, sqlite3_stmt* insert, bool split, std::int64_t pos, const void* data,
                std::size_t size) {
  const int data_index = bind_position(insert, split, pos);
  sqlite3_bind_blob(insert, data_index, data, static_cast<int>(size), SQLITE_STATIC);
  check(db, sqlite3_step(insert), SQLITE_DONE);
  sqlite3_reset(insert);
}

// Blocks whose blobs are painted together, while the previous batch is stored.
struct batch {
  std::vector<std::int64_t> positions;
  std::vector<std::string> blobs;
};
constexpr std::size_t batch_blocks = 4096;

// Paints the blobs of one batch on a few threads, each with a painter of its own
// taking every n-th block, while the caller stores the batch before.
class painting_crew {
 public:
  painting_crew(const content_world& w, unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) painters_.push_back(std::make_unique<content_painter>(w));
    failures_.resize(threads);
  }
  ~painting_crew() { wait(); }
  painting_crew(const painting_crew&) = delete;
  painting_crew& operator=(const painting_crew&) = delete;

  // Starts painting `b`, which must stay in place until wait() returns.
  void start(batch& b) {
    b.blobs.resize(b.positions.size());
    const std::size_t n = painters_.size();
    for (std::size_t t = 0; t < n; ++t) {
      threads_.emplace_back([this, &b, t, n] {
        try {
          for (std::size_t i = t; i < b.positions.size(); i += n) {
            const std::array<std::int64_t, 3> c = unpack(b.positions[i]);
            painters_[t]->paint(c[0], c[1], c[2], b.blobs[i]);
          }
        } catch (const std::exception& e) {
          failures_[t] = e.what();
        }
      });
    }
  }

  // Waits for the batch last started; returns "" or what went wrong.
  std::string wait() {
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    for (const std::string& f : failures_) {
      if (!f.empty()) return f;
    }
    return "";
  }

 private:
  std::vector<std::unique_ptr<content_painter>> painters_;
  std::vector<std::string> failures_;
  std::vector<std::thread> threads_;
};

void write_natural_list(const char* path) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(path, "w"), &std::fclose);
  if (!f) die(std::string(path) + ": " + std::strerror(errno));
  for (const std::string& name : natural_node_names()) std::fprintf(f.get(), "%s\n", name.c_str());
  if (std::fflush(f.get()) != 0 || std::ferror(f.get()))
    die(std::string(path) + ": " + std::strerror(errno));
}

int run(const options& o) {
  if (o.natural_list != nullptr) write_natural_list(o.natural_list);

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

  std::unique_ptr<content_world> world_of_content;
  std::unique_ptr<painting_crew> crew;
  if (o.content) {
    world_of_content = std::make_unique<content_world>(o.seed, o.spread, o.height);
    crew = std::make_unique<painting_crew>(*world_of_content, o.threads);
  }
  batch drawn, painted;  // Positions being drawn; blobs painted and not yet stored.
  const auto store_painted = [&] {
    for (std::size_t i = 0; i < painted.positions.size(); ++i) {
      insert_row(db.get(), insert.get(), o.split, painted.positions[i], painted.blobs[i].data(),
                 painted.blobs[i].size());
    }
    painted.positions.clear();
  };
  // Paints the positions drawn so far while the batch before is stored.
  const auto hand_over = [&] {
    crew->start(drawn);
    store_painted();
    const std::string failure = crew->wait();
    if (!failure.empty()) die(failure);
    std::swap(drawn, painted);
  };

  std::unordered_set<std::int64_t> used;
  used.reserve(o.blocks);
  while (used.size() < o.blocks) {
    // The draws stay in this one expression, in whatever order it evaluates them:
    // every map generated so far was made by it, and the layouts share it.
    const std::int64_t pos = xz(rng) + 4096 * y(rng) + 16777216 * xz(rng);
    if (!used.insert(pos).second) continue;
    // Drawn with content too, so that the blocks land where they land without it.
    const double wanted = blob_floor_bytes + extra(rng);
    const std::size_t size = wanted < 60000 ? static_cast<std::size_t>(wanted) : 60000;
    const std::size_t offset = static_cast<std::size_t>(rng() % (pool.size() - size));
    if (!o.content) {
      insert_row(db.get(), insert.get(), o.split, pos, pool.data() + offset, size);
      continue;
    }
    drawn.positions.push_back(pos);
    if (drawn.positions.size() == batch_blocks) hand_over();
  }
  if (o.content) {
    hand_over();
    store_painted();
  }
  insert.reset();
  check(db.get(), sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const options o = parse_options(argc, argv);
  try {
    return run(o);
  } catch (const std::exception& e) {
    die(e.what());
  }
}
