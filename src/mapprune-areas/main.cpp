#include <exception>

#include "base/fatal.h"
#include "mapprune-areas/areas_command_line.h"
#include "mapprune-areas/areas_run.h"

int main(int argc, char** argv) {
  // Nothing here is meant to throw; should the library run out of memory, the
  // failure is still one diagnostic line.
  try {
    run_areas(read_areas_request(argc, argv));
  } catch (const std::exception& e) {
    fatal(e.what());
  }
  return 0;
}
