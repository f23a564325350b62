// What a sample map's blocks hold, for the rule "keep what players built":
// terrain the world generator would place (stone below, air above, a surface of
// dirt, grass, sand, water and trees between) with towns of players' builds
// scattered over it, stored in the world's own format, mostly version 29 with
// some older versions, a few legacy blocks and a few broken ones. Each block's
// content follows from the seed and its position alone, so blocks may be painted
// on any number of threads in any order.
#ifndef MAPPRUNE_BENCH_BLOCK_CONTENT_H_
#define MAPPRUNE_BENCH_BLOCK_CONTENT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The painting itself, kept out of sight in the source file.
namespace genmap_content {
class world;
class block_painter;
}  // namespace genmap_content

// The seed's world over a region of block columns: its ground and its towns.
// Shared read-only by every painter.
class content_world {
 public:
  // x and z block coordinates in -spread .. spread-1, y in -height .. height-1.
  content_world(std::uint64_t seed, std::int64_t spread, std::int64_t height);
  ~content_world();
  content_world(const content_world&) = delete;
  content_world& operator=(const content_world&) = delete;

 private:
  friend class content_painter;
  std::unique_ptr<genmap_content::world> world_;
};

// Paints and encodes one block at a time; each thread owns one.
class content_painter {
 public:
  explicit content_painter(const content_world& w);
  ~content_painter();
  content_painter(const content_painter&) = delete;
  content_painter& operator=(const content_painter&) = delete;

  // Sets `blob` to the stored blob of the block at x, y, z (block coordinates).
  void paint(std::int64_t x, std::int64_t y, std::int64_t z, std::string& blob);

 private:
  std::unique_ptr<genmap_content::block_painter> painter_;
};

// The node names the terrain uses, which a natural list holds.
std::vector<std::string> natural_node_names();

#endif  // MAPPRUNE_BENCH_BLOCK_CONTENT_H_
