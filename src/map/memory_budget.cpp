#include "map/memory_budget.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>

#include "base/number_text.h"
#include "map/page_arena.h"

namespace {

constexpr std::int64_t min_budget = std::int64_t{2000} * 1024;

// The page size SQLite gives new files, taken when a map names none.
constexpr std::int64_t default_page_size = 4096;

// A limit file holds a byte count, or "max" when there is no limit.
std::int64_t read_limit(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text)) return 0;
  const parse_result r = parse_decimal_int64(text);
  return r.status == parse_status::ok && r.value > 0 ? r.value : 0;
}

}  // namespace

std::int64_t cache_budget_bytes(std::int64_t map_size, std::int64_t usable_memory) {
  std::int64_t budget = map_size;
  if (usable_memory > 0 && budget > usable_memory / 4) budget = usable_memory / 4;
  return budget > min_budget ? budget : min_budget;
}

std::vector<std::string> cgroup_limit_files(std::string_view proc_self_cgroup) {
  std::vector<std::string> files;
  std::istringstream lines{std::string(proc_self_cgroup)};
  std::string line;
  while (std::getline(lines, line)) {
    // "hierarchy-ID:controller-list:cgroup-path"
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (path == "/") path.clear();
    // Inside a container the named path may not exist in its own view of the
    // hierarchy, whose root then carries the limit.
    if (controllers.empty()) {
      files.push_back("/sys/fs/cgroup" + path + "/memory.max");
      files.push_back("/sys/fs/cgroup/memory.max");
    } else if (("," + controllers + ",").find(",memory,") != std::string::npos) {
      files.push_back("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes");
      files.push_back("/sys/fs/cgroup/memory/memory.limit_in_bytes");
    }
  }
  return files;
}

std::int64_t usable_memory() {
  std::int64_t usable = static_cast<std::int64_t>(sysconf(_SC_PHYS_PAGES)) *
                        static_cast<std::int64_t>(sysconf(_SC_PAGE_SIZE));
  if (usable < 0) usable = 0;
  std::ifstream in("/proc/self/cgroup");
  std::ostringstream text;
  text << in.rdbuf();
  for (const std::string& file : cgroup_limit_files(text.str())) {
    const std::int64_t limit = read_limit(file);
    if (limit > 0 && (usable == 0 || limit < usable)) usable = limit;
  }
  return usable;
}

std::int64_t header_page_size(std::string_view head) {
  constexpr std::string_view magic("SQLite format 3\0", 16);
  if (head.size() < 18 || head.substr(0, 16) != magic) return 0;
  // Big-endian at offset 16; 1 stands for 65536, which two bytes cannot hold.
  const auto high = static_cast<unsigned char>(head[16]);
  const auto low = static_cast<unsigned char>(head[17]);
  const std::int64_t size = high == 0 && low == 1 ? 65536 : high * 256 + low;
  const bool power_of_two = (size & (size - 1)) == 0;
  return size >= 512 && size <= 65536 && power_of_two ? size : 0;
}

std::int64_t map_page_size(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  char head[18];
  in.read(head, sizeof head);
  const std::int64_t size =
      header_page_size(std::string_view(head, static_cast<std::size_t>(in.gcount())));
  return size != 0 ? size : default_page_size;
}

std::int64_t clean_cache_pages(std::int64_t page_size) {
  return std::int64_t{2000} * 4096 / page_size;
}

// Every page the deletions change stays in the cache until the commit, so that
// nothing reaches the map before it and a failure leaves the file as it was; with
// SQLite's default 2 MB cache changed pages would be written, read and written
// again many times over, with a journal sync for each round. The budget for them
// is therefore the map's size, capped at a quarter of the usable memory (see
// cache_budget_bytes). The cache counts pages of the map's own size, and asks
// for blocks of that size with its header, so both come from the file's header.
page_cache_size run_page_cache(const std::string& name) {
  struct stat st;
  const std::int64_t budget =
      cache_budget_bytes(::stat(name.c_str(), &st) == 0 ? st.st_size : 0, usable_memory());
  int header = 0;
  if (sqlite3_config(SQLITE_CONFIG_PCACHE_HDRSZ, &header) != SQLITE_OK) header = 256;
  const std::int64_t page_size = map_page_size(name);
  const std::int64_t slot = (page_size + header + 7) / 8 * 8;
  return {budget / slot, clean_cache_pages(page_size), slot};
}

// The cache's pages come from one region backed by huge pages where the kernel
// allows: random visits to a gigabyte of cache otherwise spend much of their time
// in page faults and TLB misses, and the cost per block would grow with the map.
// The region takes address space only as the cache fills it.
page_cache_size reserve_page_cache(const std::string& name) {
  const page_cache_size cache = run_page_cache(name);
  serve_pages_from_arena(cache.pages, cache.slot_bytes);  // Else SQLite's malloc serves.
  return cache;
}

vacuum_plan plan_vacuum(std::int64_t cache_pages, std::int64_t kept_pages) {
  if (kept_pages >= 0 && kept_pages <= cache_pages / 2) {
    return {true, cache_pages - kept_pages};
  }
  return {false, cache_pages / 2};
}

carry_plan plan_carry(std::int64_t cache_pages, std::int64_t kept_pages, std::int64_t page_size) {
  const vacuum_plan vacuum = plan_vacuum(cache_pages, kept_pages);
  if (vacuum.copy_in_memory) return {true, 0, vacuum.map_cache_pages};
  const std::int64_t copy_pages =
      std::min(cache_pages / 2, copy_file_cache_bytes / std::max<std::int64_t>(1, page_size));
  return {false, copy_pages, std::min(cache_pages, clean_cache_pages(page_size))};
}
