#include <exception>

#include "base/fatal.h"
#include "mapprune-preview/preview_command_line.h"
#include "preview/preview.h"

int main(int argc, char** argv) {
  // Nothing here is meant to throw; should the library run out of memory, the
  // failure is still one diagnostic line.
  try {
    run_preview(read_preview_request(argc, argv));
  } catch (const std::exception& e) {
    fatal(e.what());
  }
  return 0;
}
