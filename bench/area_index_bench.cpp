// Times the area index alone, on the kind of areas and map the benchmark uses: a
// cube around spawn plus random boxes of 16 to 300 units anywhere on a map of
// 400 x 64 x 400 blocks centred at 0, and 1,200,000 positions drawn as
// mapprune_genmap draws them. Prints, per area count, the time to read the area
// texts and build the index, the index's bytes per area, and the time per block
// of the run's test and of the dry run's listing.
//
//     area_index_bench [SEED]
//
// Built as mapprune_area_index_bench; by hand, from the top of the tree, on one line:
//     g++ -std=c++17 -O3 -DNDEBUG -Isrc bench/area_index_bench.cpp src/base/area_list.cpp
//         src/base/area_index.cpp src/base/number_text.cpp src/base/quote.cpp
//         src/base/block_geometry.cpp -licuuc -o area_index_bench
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/area_index.h"
#include "base/area_list.h"

namespace {

constexpr int spread = 200;  // x and z block coordinates in -spread .. spread-1.
constexpr int height = 32;   // y block coordinates in -height .. height-1.
constexpr std::size_t queries = 1200000;
// The index's fixed part: one 32-bit start per cell of its eight levels, and one more.
constexpr std::size_t cell_starts = (87380 + 1) * sizeof(std::uint32_t);

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The texts a user's areas file would hold: the spawn cube, then random boxes,
// and then `huge` boxes that overlap each other and cover much of the map.
std::vector<std::string> area_texts(std::mt19937_64& rng, std::size_t count, std::size_t huge) {
  std::vector<std::string> texts{"spawn=0,0,0:1000"};
  std::uniform_int_distribution<int> size(16, 300);
  std::uniform_int_distribution<int> xz(-16 * spread - 300, 16 * spread - 1);
  std::uniform_int_distribution<int> y(-16 * height - 300, 16 * height - 1);
  while (texts.size() < count) {
    const int x = xz(rng), yy = y(rng), z = xz(rng);
    texts.push_back(std::to_string(x) + "," + std::to_string(yy) + "," + std::to_string(z) + "," +
                    std::to_string(x + size(rng) - 1) + "," + std::to_string(yy + size(rng) - 1) +
                    "," + std::to_string(z + size(rng) - 1));
  }
  for (std::size_t i = 0; i < huge; ++i) {
    const int shift = static_cast<int>(i) * 200;
    texts.push_back("huge" + std::to_string(i) + "=" + std::to_string(-3000 + shift) + ",-100000," +
                    std::to_string(-3000 + shift) + ",2000,100000,2000");
  }
  return texts;
}

void run(const char* what, const std::vector<std::string>& texts,
         const std::vector<std::int64_t>& positions) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<area> areas;
  areas.reserve(texts.size());
  for (const std::string& t : texts) {
    area_parse p = parse_area(t, areas.size() + 1, "bench");
    if (!p.error.empty()) {
      std::fprintf(stderr, "%s\n", p.error.c_str());
      std::exit(1);
    }
    areas.push_back(std::move(p.value));
  }
  const area_index index(areas);
  const double build = seconds_since(start);

  const auto query_start = std::chrono::steady_clock::now();
  std::size_t kept = 0;
  for (const std::int64_t pos : positions) kept += index.touches(decode_pos(pos)) ? 1u : 0u;
  const double query = seconds_since(query_start);

  // The run asks in table order, which visits the cells row after row.
  std::vector<std::int64_t> sorted = positions;
  std::sort(sorted.begin(), sorted.end());
  const auto sorted_start = std::chrono::steady_clock::now();
  std::size_t sorted_kept = 0;
  for (const std::int64_t pos : sorted) sorted_kept += index.touches(decode_pos(pos)) ? 1u : 0u;
  const double sorted_query = seconds_since(sorted_start);
  if (sorted_kept != kept) std::exit(1);

  const auto list_start = std::chrono::steady_clock::now();
  std::vector<std::uint32_t> found;
  std::size_t listed = 0;
  for (const std::int64_t pos : positions) {
    index.touched_areas(decode_pos(pos), found);
    listed += found.size();
  }
  const double list = seconds_since(list_start);

  std::printf(
      "%-16s %6zu areas: read+index %5.1f ms, index %6.0f KiB (%4.1f B/area beyond the cell "
      "starts); touches %5.1f ns/block at random, "
      "%5.1f in table order (%4.1f%% kept); listing %6.1f ns/block (%.1f areas/block)\n",
      what, areas.size(), build * 1e3, static_cast<double>(index.memory_bytes()) / 1024,
      static_cast<double>(index.memory_bytes() - cell_starts) / static_cast<double>(areas.size()),
      query * 1e9 / static_cast<double>(positions.size()),
      sorted_query * 1e9 / static_cast<double>(positions.size()),
      100.0 * static_cast<double>(kept) / static_cast<double>(positions.size()),
      list * 1e9 / static_cast<double>(positions.size()),
      static_cast<double>(listed) / static_cast<double>(positions.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::mt19937_64 rng(argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1);
  std::uniform_int_distribution<std::int64_t> xz(-spread, spread - 1);
  std::uniform_int_distribution<std::int64_t> y(-height, height - 1);
  std::vector<std::int64_t> positions(queries);
  for (std::int64_t& pos : positions) pos = xz(rng) + 4096 * y(rng) + 16777216 * xz(rng);

  run("one cube", area_texts(rng, 1, 0), positions);
  run("random boxes", area_texts(rng, 1000, 0), positions);
  run("random boxes", area_texts(rng, 10000, 0), positions);
  run("random boxes", area_texts(rng, 100000, 0), positions);
  run("random + 8 huge", area_texts(rng, 10000, 8), positions);
  run("random + 8 huge", area_texts(rng, 100000, 8), positions);
  return 0;
}
