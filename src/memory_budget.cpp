/*
 * Works out how much memory a cache may take. The physical memory is lowered to the smallest
 * cgroup limit that can be read, and the budget is the map's size, capped at a quarter of such a
 * figure but never below a fixed floor.
 */
#include "memory_budget.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "number_text.h"

namespace {

constexpr std::int64_t min_budget = std::int64_t{2000} * 1024;

// A limit file holds a byte count, or "max" when there is no limit.
std::int64_t read_limit(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text)) return 0;
  const parse_result r = parse_decimal_int64(text);
  // A missing file, "max" and a count of 0 or less all come out as 0, no limit.
  return r.status == parse_status::ok && r.value > 0 ? r.value : 0;
}

}  // namespace

std::int64_t cache_budget_bytes(std::int64_t map_size, std::int64_t usable_memory) {
  std::int64_t budget = map_size;
  // Unknown memory (0) sets no cap. A 10 GiB map with 8 GiB usable gets 2 GiB; the floor, applied
  // last, wins even over the quarter.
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
    // Just the first two colons separate fields, so a path may itself contain colons.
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
      // The added commas make "memory" match as a whole name: "4:cpu,memory:/a" gives
      // /sys/fs/cgroup/memory/a/memory.limit_in_bytes, then the root's file.
      files.push_back("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes");
      files.push_back("/sys/fs/cgroup/memory/memory.limit_in_bytes");
    }
  }
  return files;
}

std::int64_t usable_memory() {
  std::int64_t usable = static_cast<std::int64_t>(sysconf(_SC_PHYS_PAGES)) *
                        static_cast<std::int64_t>(sysconf(_SC_PAGE_SIZE));
  // sysconf returns -1 on failure, which makes the product negative; 0 then stands for unknown,
  // and any limit found replaces it.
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
