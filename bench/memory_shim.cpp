// Preloaded into mapprune to present the machine as having less memory than it
// has, so that the page cache budget (a quarter of the memory) can be made smaller
// than a map without a machine that small:
//
//   MAPPRUNE_PHYS_BYTES=N   sysconf(_SC_PHYS_PAGES) answers N bytes' worth of pages
//   MAPPRUNE_PEAK_LOG=P     at a normal exit, the largest resident set the process
//                           has had since it started (VmHWM), in bytes, is written
//                           to P; unlike the ru_maxrss its parent sees, it leaves
//                           out what a large parent's fork held before the exec
//
// Every other sysconf question, and everything else, goes to the C library.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern "C" long sysconf(int name) {
  using sysconf_fn = long (*)(int);
  static const sysconf_fn next = reinterpret_cast<sysconf_fn>(dlsym(RTLD_NEXT, "sysconf"));
  const char* bytes = std::getenv("MAPPRUNE_PHYS_BYTES");
  if (name == _SC_PHYS_PAGES && bytes != nullptr) {
    const long page = next(_SC_PAGE_SIZE);
    return page > 0 ? std::atol(bytes) / page : -1;
  }
  return next(name);
}

__attribute__((destructor)) static void write_peak() {
  const char* path = std::getenv("MAPPRUNE_PEAK_LOG");
  if (path == nullptr) return;
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return;
  char line[256];
  long long kib = -1;
  while (kib < 0 && std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %lld kB", &kib) != 1) kib = -1;
  }
  std::fclose(status);
  if (std::FILE* out = std::fopen(path, "w")) {
    std::fprintf(out, "%lld\n", kib * 1024);
    std::fclose(out);
  }
}
