#include "base/command_line.h"
#include "prune/prune.h"

int main(int argc, char** argv) {
  const prune_request request = read_limits(argc, argv);
  prune_map(request.sqlite_file, request.limits);
  return 0;
}
