// Preloaded into mapprune to present the machine as having less memory than it
// has, so that the page cache budget (a quarter of the memory) can be made smaller
// than a map without a machine that small:
//
//   MAPPRUNE_PHYS_BYTES=N   sysconf(_SC_PHYS_PAGES) answers N bytes' worth of pages
//
// Every other sysconf question, and everything else, goes to the C library.
#include <dlfcn.h>
#include <unistd.h>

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
