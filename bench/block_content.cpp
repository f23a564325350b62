#include "bench/block_content.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/block_encoder.h"

namespace genmap_content {

// The nodes the terrain uses, then those only players place.
enum node_kind : std::uint8_t {
  air,
  stone,
  stone_with_coal,
  stone_with_iron,
  gravel,
  dirt,
  dirt_with_grass,
  sand,
  water_source,
  tree,
  leaves,
  apple,
  grass_1,
  grass_2,
  grass_3,
  natural_kinds,
  cobble = natural_kinds,
  brick,
  stonebrick,  // Starts as stone does: a name's start does not make it natural.
  wood,
  glass,
  torch,
  door_wood,
  chest,
  furnace,
  fence_wood,
  node_kinds,
};

constexpr std::array<const char*, node_kinds> node_name = {
    "air",
    "default:stone",
    "default:stone_with_coal",
    "default:stone_with_iron",
    "default:gravel",
    "default:dirt",
    "default:dirt_with_grass",
    "default:sand",
    "default:water_source",
    "default:tree",
    "default:leaves",
    "default:apple",
    "default:grass_1",
    "default:grass_2",
    "default:grass_3",
    "default:cobble",
    "default:brick",
    "default:stonebrick",
    "default:wood",
    "default:glass",
    "default:torch",
    "doors:door_wood_a",
    "default:chest",
    "default:furnace",
    "default:fence_wood",
};

// The finaliser of splitmix64: unsigned arithmetic throughout, so it wraps by
// definition.
std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

constexpr std::uint64_t golden = 0x9E3779B97F4A7C15u;

// Salts that keep the draws of different purposes apart for one place.
enum salt : std::uint64_t {
  salt_lattice = 1,
  salt_tree,
  salt_town,
  salt_built,
  salt_version,
  salt_block,
};

std::uint64_t hash_of(std::uint64_t seed, std::uint64_t purpose, std::int64_t x, std::int64_t y,
                      std::int64_t z) {
  std::uint64_t h = mix(seed + golden * purpose);
  h = mix(h + golden + static_cast<std::uint64_t>(x));
  h = mix(h + golden + static_cast<std::uint64_t>(y));
  return mix(h + golden + static_cast<std::uint64_t>(z));
}

// A stream of draws (splitmix64) of its own, so that no standard library's
// distribution decides what a block holds.
class draws {
 public:
  explicit draws(std::uint64_t start) : state_(start) {}
  std::uint64_t next() { return mix(state_ += golden); }
  // A number in 0 .. n-1. REQUIRES: n > 0.
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  // True `per_mille` times in a thousand.
  bool chance(int per_mille) { return below(1000) < per_mille; }

 private:
  std::uint64_t state_;
};

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The height of the ground in nodes at a column: a few octaves of smoothed value
// noise around a sea level of 0, between min_ground and max_ground. It keeps the
// corners of the cells last used, since a block's 256 columns share them.
class height_field {
 public:
  static constexpr std::int64_t min_ground = -34;
  static constexpr std::int64_t max_ground = 46;

  explicit height_field(std::uint64_t seed) : seed_(seed) {}

  std::int64_t at(std::int64_t x, std::int64_t z) {
    double h = 6;
    for (octave& o : octaves_) h += o.amplitude * value(o, x, z);
    return static_cast<std::int64_t>(std::floor(h));
  }

 private:
  struct octave {
    std::int64_t cell;
    double amplitude;
    std::int64_t i = INT64_MIN, j = INT64_MIN;  // The cell whose corners are kept.
    double c00 = 0, c10 = 0, c01 = 0, c11 = 0;
  };

  double corner(const octave& o, std::int64_t i, std::int64_t j) const {
    const std::uint64_t h = hash_of(seed_, salt_lattice, i, o.cell, j);
    return static_cast<double>(h >> 11) * (2.0 / 9007199254740992.0) - 1.0;
  }

  double value(octave& o, std::int64_t x, std::int64_t z) {
    const std::int64_t i = floor_div(x, o.cell), j = floor_div(z, o.cell);
    if (i != o.i || j != o.j) {
      o.i = i;
      o.j = j;
      o.c00 = corner(o, i, j);
      o.c10 = corner(o, i + 1, j);
      o.c01 = corner(o, i, j + 1);
      o.c11 = corner(o, i + 1, j + 1);
    }
    const auto smooth = [&](std::int64_t offset) {
      const double t = static_cast<double>(offset) / static_cast<double>(o.cell);
      return t * t * (3 - 2 * t);
    };
    const double u = smooth(x - i * o.cell), v = smooth(z - j * o.cell);
    return (o.c00 * (1 - u) + o.c10 * u) * (1 - v) + (o.c01 * (1 - u) + o.c11 * u) * v;
  }

  std::uint64_t seed_;
  // Amplitudes add up to the distance from 6 to either bound.
  std::array<octave, 3> octaves_ = {octave{512, 24.0}, octave{128, 12.0}, octave{32, 4.0}};
};

// Where players settled: a disc of columns around a centre, from mines below the
// ground to towers above it, in block coordinates.
struct town {
  std::int64_t x, z;
  std::int64_t radius;
  std::int64_t surface;  // The block level of the ground at the centre.
  std::int64_t low, high;
};

// Out of a thousand blocks at this level of a town, how many a player changed
// at the town's centre (fewer towards its rim).
int town_level_chance(const town& t, std::int64_t y) {
  if (y < t.low || y > t.high) return 0;
  if (y >= t.surface - 1 && y <= t.surface + 1) return 900;
  return y < t.surface ? 600 : 500;
}

// Blocks outside every town that a wanderer changed, out of a thousand.
constexpr int lone_build_chance = 3;
// The share of the region's cells, out of a thousand, that towns are drawn to fill.
constexpr std::int64_t town_cells_per_mille = 25;
constexpr std::size_t max_towns = 50000;
// Towns are kept in square buckets this many blocks wide, at least the largest
// radius, so that the towns around a block lie in the 3 x 3 buckets about it.
constexpr std::int64_t town_bucket = 16;

// The seed's world: its ground and its towns, shared read-only by every thread.
class world {
 public:
  world(std::uint64_t seed, std::int64_t spread, std::int64_t height)
      : seed_(seed), spread_(spread), height_(height) {
    draw_towns();
  }

  std::uint64_t seed() const { return seed_; }

  // Out of a thousand, how likely a player changed the block at x, y, z.
  int built_chance(std::int64_t x, std::int64_t y, std::int64_t z) const {
    int best = lone_build_chance;
    const std::int64_t bx = floor_div(x, town_bucket), bz = floor_div(z, town_bucket);
    for (std::int64_t i = bx - 1; i <= bx + 1; ++i) {
      for (std::int64_t j = bz - 1; j <= bz + 1; ++j) {
        const auto it = buckets_.find(bucket_key(i, j));
        if (it == buckets_.end()) continue;
        for (const std::uint32_t t : it->second) {
          best = std::max(best, chance_in(towns_[t], x - towns_[t].x, y, z - towns_[t].z));
        }
      }
    }
    return best;
  }

 private:
  static std::int64_t bucket_key(std::int64_t i, std::int64_t j) { return i * 4096 + j; }

  static int chance_in(const town& t, std::int64_t dx, std::int64_t y, std::int64_t dz) {
    const std::int64_t d2 = dx * dx + dz * dz, r2 = t.radius * t.radius;
    if (d2 > r2) return 0;
    return static_cast<int>(town_level_chance(t, y) * (1000 - 500 * d2 / r2) / 1000);
  }

  // Draws towns until the cells they are expected to change fill their share of
  // the region, counting only what lies inside it.
  void draw_towns() {
    height_field ground(seed_);
    draws d(hash_of(seed_, salt_town, 0, 0, 0));
    const std::int64_t side = 2 * spread_;
    const std::int64_t target = side * side * 2 * height_ * town_cells_per_mille;  // x1000
    std::int64_t expected = 0;                                                     // x1000
    while (expected < target && towns_.size() < max_towns) {
      town t{};
      t.x = d.below(static_cast<int>(side)) - spread_;
      t.z = d.below(static_cast<int>(side)) - spread_;
      t.radius = 2 + d.below(7);
      t.surface = floor_div(ground.at(t.x * 16 + 8, t.z * 16 + 8), 16);
      t.low = t.surface - 4 - d.below(9);
      t.high = t.surface + d.below(5);
      for (std::int64_t x = t.x - t.radius; x <= t.x + t.radius; ++x) {
        for (std::int64_t z = t.z - t.radius; z <= t.z + t.radius; ++z) {
          if (x < -spread_ || x >= spread_ || z < -spread_ || z >= spread_) continue;
          const std::int64_t lo = std::max(t.low, -height_), hi = std::min(t.high, height_ - 1);
          for (std::int64_t y = lo; y <= hi; ++y) expected += chance_in(t, x - t.x, y, z - t.z);
        }
      }
      const auto index = static_cast<std::uint32_t>(towns_.size());
      towns_.push_back(t);
      buckets_[bucket_key(floor_div(t.x, town_bucket), floor_div(t.z, town_bucket))].push_back(
          index);
    }
  }

  std::uint64_t seed_;
  std::int64_t spread_, height_;
  std::vector<town> towns_;
  std::unordered_map<std::int64_t, std::vector<std::uint32_t>> buckets_;
};

// How a block is stored, out of 100000 blocks: mostly the current version, the
// older ones as long-lived maps keep them, a few below the versions with names
// and a few broken beyond reading.
struct version_share {
  int version;  // 0: broken on purpose.
  int per_100000;
};
constexpr std::array<version_share, 9> version_shares = {{
    {0, 200},
    {20, 100},
    {22, 1000},
    {23, 300},
    {24, 200},
    {25, 3000},
    {27, 2000},
    {28, 8000},
    {29, 85200},
}};

// The ways a broken block fails to read.
enum class breakage { cut_frame, bad_zlib_header, unnamed_id, newer_version, bad_width, kinds };

constexpr int zstd_level = 3;

std::size_t node_at(int x, int y, int z) { return static_cast<std::size_t>(z * 256 + y * 16 + x); }
bool inside(int x, int y, int z) {
  return x >= 0 && x <= 15 && y >= 0 && y <= 15 && z >= 0 && z <= 15;
}

// Paints and encodes one block at a time; each thread owns one.
class block_painter {
 public:
  explicit block_painter(const world& w) : world_(w), ground_(w.seed()) {}

  // Sets `blob` to the stored blob of the block at x, y, z (block coordinates).
  void paint(std::int64_t x, std::int64_t y, std::int64_t z, std::string& blob) {
    draws d(hash_of(world_.seed(), salt_block, x, y, z));
    origin_ = {x * 16, y * 16, z * 16};
    chest_at_ = -1;
    furnace_at_ = -1;
    objects_.clear();
    const bool surface = fill_terrain(d);
    const std::uint64_t built = hash_of(world_.seed(), salt_built, x, y, z) % 1000;
    if (built < static_cast<std::uint64_t>(world_.built_chance(x, y, z))) build(d);
    if (surface && d.chance(20)) drop_item(d);
    encode(d, hash_of(world_.seed(), salt_version, x, y, z) % 100000, blob);
  }

 private:
  void set(int x, int y, int z, node_kind k, std::uint8_t p1 = 0, std::uint8_t p2 = 0) {
    if (!inside(x, y, z)) return;
    const std::size_t i = node_at(x, y, z);
    kinds_[i] = k;
    param1_[i] = p1;
    param2_[i] = p2;
  }
  node_kind kind(int x, int y, int z) const { return kinds_[node_at(x, y, z)]; }
  static bool diggable(node_kind k) {
    return k == stone || k == stone_with_coal || k == stone_with_iron || k == gravel || k == dirt;
  }

  // Fills the block with the world generator's nodes; true when the ground's
  // surface passes through it.
  bool fill_terrain(draws& d) {
    const std::int64_t bottom = origin_[1], top = origin_[1] + 15;
    if (bottom > height_field::max_ground + 7) {
      fill(air, 0x0F);
      underground_ = false;
      return false;
    }
    std::array<std::int64_t, 256> heights{};
    std::int64_t lowest = INT64_MAX;
    for (int z = 0; z < 16; ++z) {
      for (int x = 0; x < 16; ++x) {
        const std::int64_t h = ground_.at(origin_[0] + x, origin_[2] + z);
        heights[static_cast<std::size_t>(z * 16 + x)] = h;
        lowest = std::min(lowest, h);
      }
    }
    underground_ = top < lowest;
    bool surface = false;
    if (top < lowest - 3) {
      fill(stone, 0);
    } else {
      for (int z = 0; z < 16; ++z) {
        for (int x = 0; x < 16; ++x) {
          const std::int64_t h = heights[static_cast<std::size_t>(z * 16 + x)];
          surface = surface || (h >= bottom && h <= top);
          fill_column(x, z, h);
        }
      }
      grow_plants(d, heights);
    }
    dig_underground(d);
    return surface;
  }

  void fill(node_kind k, std::uint8_t p1) {
    kinds_.fill(k);
    param1_.fill(p1);
    param2_.fill(0);
  }

  // One column of nodes over ground at height h: stone, then a few nodes of dirt
  // (sand or gravel by the sea), the top, then water up to sea level and air.
  void fill_column(int x, int z, std::int64_t h) {
    const bool shore = h <= 2;
    const bool gravel_bed =
        hash_of(world_.seed(), salt_tree, origin_[0] + x, -1, origin_[2] + z) % 3 == 0;
    const node_kind filler = !shore ? dirt : (h <= -2 && gravel_bed ? gravel : sand);
    const node_kind top = !shore ? dirt_with_grass : filler;
    for (int y = 0; y < 16; ++y) {
      const std::int64_t ny = origin_[1] + y;
      if (ny < h - 3) {
        set(x, y, z, stone);
      } else if (ny < h) {
        set(x, y, z, filler);
      } else if (ny == h) {
        set(x, y, z, top);
      } else if (ny <= 0) {
        set(x, y, z, water_source);
      } else {
        set(x, y, z, air, 0x0F);
      }
    }
  }

  // Trees and grass on the grassy columns: a trunk with a crown of leaves, the
  // crown cut at the block's edges.
  void grow_plants(draws& d, const std::array<std::int64_t, 256>& heights) {
    for (int z = 0; z < 16; ++z) {
      for (int x = 0; x < 16; ++x) {
        const std::int64_t h = heights[static_cast<std::size_t>(z * 16 + x)];
        if (h <= 2 || h + 7 < origin_[1] || h + 1 > origin_[1] + 15) continue;
        const std::uint64_t roll =
            hash_of(world_.seed(), salt_tree, origin_[0] + x, 0, origin_[2] + z) % 64;
        const int base = static_cast<int>(h - origin_[1]);  // Local y of the ground.
        if (roll == 0) {
          for (int y = base + 3; y <= base + 6; ++y) {
            for (int dz = -2; dz <= 2; ++dz) {
              for (int dx = -2; dx <= 2; ++dx) {
                if ((dx == -2 || dx == 2) && (dz == -2 || dz == 2)) continue;
                if (inside(x + dx, y, z + dz) && kind(x + dx, y, z + dz) == air) {
                  set(x + dx, y, z + dz, d.chance(60) ? apple : leaves, 0x0D);
                }
              }
            }
          }
          for (int y = base + 1; y <= base + 4; ++y) set(x, y, z, tree);
        } else if (roll < 8 && base + 1 <= 15 && base + 1 >= 0) {
          set(x, base + 1, z, static_cast<node_kind>(grass_1 + roll % 3), 0x0F);
        }
      }
    }
  }

  // Ores, pockets of gravel and dirt, and now and then a cave.
  void dig_underground(draws& d) {
    const auto replace = [&](int x, int y, int z, node_kind k) {
      if (inside(x, y, z) && diggable(kind(x, y, z))) set(x, y, z, k);
    };
    for (int n = d.below(10); n > 0; --n) {
      const int x = d.below(16), y = d.below(16), z = d.below(16);
      if (kind(x, y, z) != stone) continue;
      set(x, y, z, stone_with_coal);
      if (d.chance(500)) replace(x + 1, y, z, stone_with_coal);
    }
    if (origin_[1] < -48) {
      for (int n = d.below(4); n > 0; --n) {
        const int x = d.below(16), y = d.below(16), z = d.below(16);
        if (kind(x, y, z) == stone) set(x, y, z, stone_with_iron);
      }
    }
    if (d.chance(120)) {
      const node_kind k = d.chance(333) ? dirt : gravel;
      const int cx = d.below(16), cy = d.below(16), cz = d.below(16), r = 1 + d.below(3);
      for (int z = cz - r; z <= cz + r; ++z)
        for (int y = cy - r; y <= cy + r; ++y)
          for (int x = cx - r; x <= cx + r; ++x)
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) + (z - cz) * (z - cz) <= r * r)
              replace(x, y, z, k);
    }
    if (underground_ && d.chance(80)) {
      int x = d.below(16), y = d.below(16), z = d.below(16);
      const int dx = d.below(3) - 1, dz = d.below(3) - 1;
      for (int step = 0; step < 20; ++step) {
        for (int k = -1; k <= 1; ++k) {
          replace(x + k, y, z, air);
          replace(x, y + k, z, air);
          replace(x, y, z + k, air);
        }
        x += dx == 0 && dz == 0 ? 1 : dx;
        z += dz;
        y += d.below(3) - 1;
      }
    }
  }

  // What a player changed here: a house where the ground is, a mine below it, a
  // tower above it; and sometimes no more than one node.
  void build(draws& d) {
    static constexpr std::array<node_kind, 4> walls = {brick, cobble, wood, stonebrick};
    const node_kind wall = walls[static_cast<std::size_t>(d.below(4))];
    if (d.chance(150)) {
      const int x = d.below(16), y = d.below(16), z = d.below(16);
      set(x, y, z, d.chance(500) ? torch : cobble, 0x0E, 1);
      return;
    }
    const std::int64_t ground = ground_.at(origin_[0] + 8, origin_[2] + 8);
    const int level = static_cast<int>(std::clamp<std::int64_t>(ground - origin_[1], -16, 32));
    if (level >= 0 && level <= 15) {
      build_house(d, wall, level);
    } else if (level > 15) {
      dig_mine(d, wall);
    } else {
      raise_tower(d, wall);
    }
  }

  void build_house(draws& d, node_kind wall, int base) {
    const int x0 = d.below(7), z0 = d.below(7);
    const int x1 = std::min(15, x0 + 4 + d.below(5)), z1 = std::min(15, z0 + 4 + d.below(5));
    const int roof = base + 5;
    for (int z = z0; z <= z1; ++z) {
      for (int x = x0; x <= x1; ++x) {
        const bool edge = x == x0 || x == x1 || z == z0 || z == z1;
        set(x, base, z, wall == wood ? wood : cobble);
        set(x, roof, z, wood);
        for (int y = base + 1; y < roof; ++y) {
          if (!edge) {
            set(x, y, z, air, 0x0E);
          } else if (y == base + 2 && (x + z) % 3 == 1) {
            set(x, y, z, glass, 0x0E);
          } else {
            set(x, y, z, wall);
          }
        }
      }
    }
    const int door = (x0 + x1) / 2;
    set(door, base + 1, z0, door_wood, 0x0E, static_cast<std::uint8_t>(d.below(4)));
    set(door, base + 2, z0, air, 0x0E);
    set(x0 + 1, base + 3, z0 + 1, torch, 0x0E, 2);
    if (base + 1 <= 15 && d.chance(400)) {
      set(x1 - 1, base + 1, z1 - 1, chest, 0x0E, static_cast<std::uint8_t>(d.below(4)));
      chest_at_ = static_cast<int>(node_at(x1 - 1, base + 1, z1 - 1));
    }
    if (base + 1 <= 15 && d.chance(250)) {
      set(x0 + 1, base + 1, z1 - 1, furnace, 0x0E, static_cast<std::uint8_t>(d.below(4)));
      furnace_at_ = static_cast<int>(node_at(x0 + 1, base + 1, z1 - 1));
    }
  }

  void dig_mine(draws& d, node_kind wall) {
    const bool along_x = d.chance(500);
    const int level = 1 + d.below(12), side = d.below(14);
    for (int run = 0; run < 16; ++run) {
      const int x = along_x ? run : side, z = along_x ? side : run;
      for (int y = level; y < level + 3; ++y) {
        set(x, y, z, air);
        set(along_x ? x : x + 1, y, along_x ? z + 1 : z, air);
      }
      if (run % 5 == 2) {
        set(x, level + 3, z, wall == brick ? wood : wall);
        set(x, level + 1, z, torch, 0x0E, 1);
      }
    }
    if (d.chance(200)) {
      set(along_x ? 8 : side, level, along_x ? side : 8, chest);
      chest_at_ = static_cast<int>(node_at(along_x ? 8 : side, level, along_x ? side : 8));
    }
  }

  void raise_tower(draws& d, node_kind wall) {
    const node_kind body = d.chance(300) ? glass : wall;
    const int cx = 1 + d.below(13), cz = 1 + d.below(13);
    for (int y = 0; y < 16; ++y) {
      for (int dz = -1; dz <= 1; ++dz)
        for (int dx = -1; dx <= 1; ++dx) set(cx + dx, y, cz + dz, body);
      if (y % 4 == 0) set(cx + 2, y, cz, fence_wood, 0x0F);
    }
    set(cx, 15, cz, torch, 0x0F, 1);
  }

  // An item lying on the ground, saved with the block as a scripted entity.
  void drop_item(draws& d) {
    test_static_object o;
    o.x = static_cast<std::int32_t>((origin_[0] + d.below(16)) * 10000 + 5000);
    o.y = static_cast<std::int32_t>((origin_[1] + d.below(16)) * 10000);
    o.z = static_cast<std::int32_t>((origin_[2] + d.below(16)) * 10000 + 5000);
    o.data =
        entity_data("__builtin:item", "return {age = " + std::to_string(d.below(900)) +
                                          ", itemstring = \"default:apple\", dropped_by = \"\"}");
    objects_.push_back(std::move(o));
  }

  // Picks the block's version, turns its nodes into ids and a mapping as the
  // engine writes them (dense ids in node order), and encodes it.
  void encode(draws& d, std::uint64_t version_roll, std::string& blob) {
    int version = 29;
    auto rest = static_cast<int>(version_roll);
    for (const version_share& s : version_shares) {
      if (rest < s.per_100000) {
        version = s.version;
        break;
      }
      rest -= s.per_100000;
    }
    const auto broken = version == 0
                            ? static_cast<breakage>(d.below(static_cast<int>(breakage::kinds)))
                            : breakage::kinds;
    if (version == 0) {
      version = broken == breakage::bad_zlib_header ? 28 : broken == breakage::bad_width ? 25 : 29;
    }

    test_block& b = block_;
    b.version = static_cast<std::uint8_t>(version);
    b.content_width = version <= 23 ? 1 : 2;
    if (broken == breakage::bad_width) b.content_width = 3;
    b.timestamp = static_cast<std::uint32_t>(100000 + d.below(5000000));
    b.zstd_level = zstd_level;

    std::array<std::uint16_t, node_kinds> local{};
    local.fill(UINT16_MAX);
    b.mapping.clear();
    bool only_air = true;
    for (std::size_t i = 0; i < 4096; ++i) {
      const node_kind k = kinds_[i];
      only_air = only_air && k == air;
      if (version < 22) {
        // Before per-block ids: the node's global number, air at its old place.
        b.ids[i] = static_cast<std::uint16_t>(k == air ? 126 : k);
      } else {
        if (local[k] == UINT16_MAX) {
          local[k] = static_cast<std::uint16_t>(b.mapping.size());
          b.mapping.emplace_back(local[k], node_name[k]);
        }
        b.ids[i] = local[k];
      }
      b.param1[i] = param1_[i];
      b.param2[i] = param2_[i];
    }
    b.flags = static_cast<std::uint8_t>((underground_ ? 0x01 : 0) | (only_air ? 0 : 0x02));
    if (version >= 22) {
      const auto used_ids = static_cast<std::uint16_t>(b.mapping.size());
      if (broken == breakage::unnamed_id) b.mapping.pop_back();
      if (d.chance(40)) {
        // Older writers left names in the mapping that no node used any more.
        const auto k = static_cast<node_kind>(d.below(node_kinds));
        if (local[k] == UINT16_MAX) b.mapping.emplace_back(used_ids, node_name[k]);
      }
      // The engine writes its mapping in hash-table order.
      for (std::size_t i = b.mapping.size(); i > 1; --i) {
        std::swap(b.mapping[i - 1],
                  b.mapping[static_cast<std::size_t>(d.below(static_cast<int>(i)))]);
      }
    }
    b.metadata = chest_at_ >= 0 ? chest_metadata(b.version, static_cast<std::uint16_t>(chest_at_))
                                : std::string();
    b.timers.clear();
    if (furnace_at_ >= 0 && version >= 24) {
      b.timers.push_back({static_cast<std::uint16_t>(furnace_at_), 1000, d.below(1000)});
    }
    b.objects = objects_;

    blob = encoder_.encode(b);
    if (broken == breakage::cut_frame) blob.resize(blob.size() / 2);
    if (broken == breakage::bad_zlib_header) blob[6] = '\0';  // After the widths.
    if (broken == breakage::newer_version) blob[0] = 30;
  }

  const world& world_;
  height_field ground_;
  block_encoder encoder_;
  test_block block_;
  std::array<std::int64_t, 3> origin_{};  // Of the block's first node.
  bool underground_ = false;
  std::array<node_kind, 4096> kinds_{};
  std::array<std::uint8_t, 4096> param1_{}, param2_{};
  int chest_at_ = -1, furnace_at_ = -1;  // Node indexes; -1: none.
  std::vector<test_static_object> objects_;
};

}  // namespace genmap_content

content_world::content_world(std::uint64_t seed, std::int64_t spread, std::int64_t height)
    : world_(std::make_unique<genmap_content::world>(seed, spread, height)) {}

content_world::~content_world() = default;

content_painter::content_painter(const content_world& w)
    : painter_(std::make_unique<genmap_content::block_painter>(*w.world_)) {}

content_painter::~content_painter() = default;

void content_painter::paint(std::int64_t x, std::int64_t y, std::int64_t z, std::string& blob) {
  painter_->paint(x, y, z, blob);
}

std::vector<std::string> natural_node_names() {
  using namespace genmap_content;
  return std::vector<std::string>(node_name.begin(), node_name.begin() + natural_kinds);
}
