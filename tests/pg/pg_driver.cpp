// Drives the PostgreSQL run and survey from the command line, for the tests and
// the benchmark, until the program that will call them is built:
//
//   pg_driver [--dry-run] [--remove] [--allow-other-clients] [--rows-here]
//             [--check] [--boxes FILE] MAP_TEXT [LIMIT]
//
// LIMIT keeps the box -LIMIT..LIMIT on every axis, decided by block_removed;
// --boxes keeps every block that touches one of the FILE's boxes (a line of six
// world coordinates each, min x y z then max x y z), and --remove turns that
// round. The boxes go to the run as its areas too, so that the server may test
// a few of them itself; --rows-here keeps them from it. The run prints
// "SHOWN: removed R of T blocks (BEFORE -> AFTER bytes)" and how it decided,
// the dry run "SHOWN: would remove R of T blocks" and its figures. --check has
// late_check take a second look at the blocks removed, so that the data crosses
// the connection. Both say how many bytes their reading of the rows took.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/block_geometry.h"
#include "pg/pg_prune.h"
#include "pg/pg_survey.h"
#include "pg/pg_target.h"
#include "support/late_check.h"

namespace {

[[noreturn]] void usage() {
  std::fputs(
      "usage: pg_driver [--dry-run] [--remove] [--allow-other-clients] [--rows-here] [--check] "
      "[--boxes FILE] MAP_TEXT [LIMIT]\n",
      stderr);
  std::exit(2);
}

// The boxes in buckets of 4 x 4 block columns, so that a block is tested only
// against the few boxes near it; a box over many buckets is tested for every
// block. The buckets cover x and z in -2048..2047, where the generated maps
// lie; a block beyond them is tested against every box. The answer is
// block_in_limits on every box that could touch, so the buckets only save time.
// A stand-in for the area index of mapprune-areas.
class box_set {
 public:
  explicit box_set(std::vector<limit_box> boxes) : boxes_(std::move(boxes)) {
    // Two passes, counting then filling, keep the buckets in one array.
    std::vector<std::uint32_t> count(cells * cells + 1, 0);
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t i = 0; i < boxes_.size(); ++i) {
        const limit_box& b = boxes_[i];
        const int x0 = cell(b.min_x), x1 = cell(b.max_x), z0 = cell(b.min_z), z1 = cell(b.max_z);
        if (pass == 0 && (x1 - x0 + 1) * (z1 - z0 + 1) > 256) large_.push_back(i);
        if (std::find(large_.begin(), large_.end(), i) != large_.end()) continue;
        for (int cx = x0; cx <= x1; ++cx) {
          for (int cz = z0; cz <= z1; ++cz) {
            const std::size_t c = static_cast<std::size_t>(cz * cells + cx);
            if (pass == 0) {
              ++count[c + 1];
            } else {
              ids_[start_[c] + fill_[c]++] = static_cast<std::uint32_t>(i);
            }
          }
        }
      }
      if (pass == 0) {
        for (std::size_t c = 1; c < count.size(); ++c) count[c] += count[c - 1];
        start_ = count;
        fill_.assign(count.size(), 0);
        ids_.resize(count.back());
      }
    }
  }

  bool touches(const block_coords& c) const {
    const auto in_grid = [](std::int64_t b) { return b >= -2048 && b <= 2047; };
    if (!in_grid(c.x) || !in_grid(c.z)) {
      // Beyond the buckets: every box, one by one.
      for (const limit_box& b : boxes_) {
        if (block_in_limits(c.x, c.y, c.z, b)) return true;
      }
      return false;
    }
    for (const std::size_t i : large_) {
      if (block_in_limits(c.x, c.y, c.z, boxes_[i])) return true;
    }
    const std::size_t k =
        static_cast<std::size_t>(((c.z + 2048) >> 2) * cells + ((c.x + 2048) >> 2));
    for (std::uint32_t j = start_[k]; j < start_[k + 1]; ++j) {
      if (block_in_limits(c.x, c.y, c.z, boxes_[ids_[j]])) return true;
    }
    return false;
  }

 private:
  static constexpr int cells = 1024;  // Per axis: 4096 block coordinates / 4.

  // The bucket of the block column holding world coordinate `v`, clamped.
  static int cell(std::int64_t v) {
    const std::int64_t block = v >= 0 ? v / 16 : -((-(v + 1)) / 16) - 1;
    const std::int64_t clamped = block < -2048 ? -2048 : block > 2047 ? 2047 : block;
    return static_cast<int>((clamped + 2048) >> 2);
  }

  std::vector<limit_box> boxes_;
  std::vector<std::size_t> large_;
  std::vector<std::uint32_t> start_, fill_, ids_;
};

std::vector<limit_box> read_boxes(const char* path) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "pg_driver: cannot read %s\n", path);
    std::exit(2);
  }
  std::vector<limit_box> boxes;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    limit_box b{};
    if (words >> b.min_x >> b.min_y >> b.min_z >> b.max_x >> b.max_y >> b.max_z) boxes.push_back(b);
  }
  return boxes;
}

}  // namespace

int main(int argc, char** argv) {
  bool dry_run = false, remove = false, allow_others = false, server_areas = true;
  bool second_look = false;
  const char* boxes_file = nullptr;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
    const std::string a = argv[i];
    if (a == "--dry-run") {
      dry_run = true;
    } else if (a == "--remove") {
      remove = true;
    } else if (a == "--allow-other-clients") {
      allow_others = true;
    } else if (a == "--rows-here") {
      server_areas = false;
    } else if (a == "--check") {
      second_look = true;
    } else if (a == "--boxes" && i + 1 < argc) {
      boxes_file = argv[++i];
    } else {
      usage();
    }
  }
  if (i >= argc || !names_server(argv[i])) usage();
  const std::string map_text = argv[i++];
  std::vector<limit_box> boxes;
  if (boxes_file != nullptr) boxes = read_boxes(boxes_file);
  if (i < argc) {
    const std::int64_t l = std::strtoll(argv[i++], nullptr, 0);
    boxes.push_back({-l, -l, -l, l, l, l});
  }
  if (boxes.empty() || i != argc) usage();

  const pg_areas areas{boxes, remove};
  removal_test removed;
  if (boxes.size() == 1 && !remove) {
    const limit_box box = boxes.front();
    removed = [range = block_range_of(box)](const block_coords& b) {
      return block_removed(b, range);
    };
  } else {
    auto set = std::make_shared<box_set>(std::move(boxes));
    removed = [set, remove](const block_coords& b) { return set->touches(b) == remove; };
  }

  const std::string shown = shown_map_text(map_text);
  late_check check;
  data_check* const given = second_look ? &check : nullptr;
  const pg_areas* const given_areas = server_areas ? &areas : nullptr;
  if (dry_run) {
    const pg_survey_result s = pg_survey_map(map_text, removed, {}, given, given_areas);
    std::printf("%s: would remove %" PRIu64 " of %" PRIu64 " blocks\n", shown.c_str(), s.removed,
                s.total);
    std::printf("data bytes kept %" PRId64 " removed %" PRId64 "\n", s.data_bytes_kept,
                s.data_bytes_removed);
    std::printf("table bytes %" PRId64 " heap %" PRId64 " after about %" PRId64
                " vacuum needs %" PRId64 " and %" PRId64 " of WAL\n",
                s.table_bytes, s.heap_bytes, s.table_bytes_after, s.vacuum_bytes,
                s.vacuum_wal_bytes);
    if (!s.compact_refusal.empty()) std::printf("refused: %s\n", s.compact_refusal.c_str());
    if (!s.other_clients.empty()) {
      std::printf("other clients: %s\n", sessions_text(s.other_clients).c_str());
    }
    std::printf("copy bytes %" PRIu64 "\n", s.copy_bytes);
  } else {
    const pg_prune_outcome o = pg_prune_map(map_text, removed, allow_others, given_areas, given);
    std::printf("%s: removed %" PRIu64 " of %" PRIu64 " blocks (%" PRId64 " -> %" PRId64
                " bytes)%s\ndecided %s\n",
                shown.c_str(), o.removed, o.total, o.table_bytes_before, o.table_bytes_after,
                o.space_held_back ? " (space held back by older transactions)" : "",
                o.tested_on_server ? "on the server" : "here");
    std::printf("copy bytes %" PRIu64 "\n", o.copy_bytes);
  }
  return 0;
}
