#include "base/command_line.h"

#include <string_view>

#include "base/fatal.h"
#include "base/number_text.h"
#include "base/quote.h"

namespace {

constexpr char usage_message[] =
    "Not enough arguments: sqlite_file max_x [max_y [max_z [min_x min_y min_z]]]";
constexpr char count_message[] =
    "Argument count must be 4 or 7, if you specify one min limit, you must specify them all";
constexpr char positive_message[] =
    "Limits should be positive when passing max_x max_y max_z values";
constexpr char order_message[] = "Limits should be max_x max_y max_z BEFORE min_x min_y min_z";

bool some_max_below_min(const limit_box& b) {
  return b.max_x < b.min_x || b.max_y < b.min_y || b.max_z < b.min_z;
}

}  // namespace

std::int64_t parse_arg(const char* const* argv, int index) {
  const std::string_view text = argv[index];
  const parse_result r = parse_int64(text);
  if (r.status == parse_status::ok) return r.value;
  std::string message = "Error parsing argument: ";
  message += std::to_string(index);
  message += ": parse_int64: parsing ";
  message += quote_text(text);
  message += ": ";
  message += parse_status_text(r.status);
  fatal(message);
}

prune_request read_limits(int argc, const char* const* argv) {
  if (argc < 3) fatal(usage_message);
  if (argc == 6 || argc == 7) fatal(count_message);

  prune_request request{argv[1], {}};
  limit_box& b = request.limits;
  b.max_x = parse_arg(argv, 2);
  b.max_y = argc >= 4 ? parse_arg(argv, 3) : b.max_x;
  b.max_z = argc >= 5 ? parse_arg(argv, 4) : b.max_x;

  if (argc == 8) {
    b.min_x = parse_arg(argv, 5);
    b.min_y = parse_arg(argv, 6);
    b.min_z = parse_arg(argv, 7);
    // A box with a maximum below its minimum keeps no block at all, so running it
    // would delete the whole world; that is almost always the minima typed first.
    // A maximum equal to its minimum, a slab one unit thick, stays allowed.
    if (some_max_below_min(b)) fatal(order_message);
    return request;
  }

  if (b.max_x < 0 || b.max_y < 0 || b.max_z < 0) fatal(positive_message);
  // Negating a non-negative int64 cannot overflow.
  b.min_x = -b.max_x;
  b.min_y = -b.max_y;
  b.min_z = -b.max_z;
  if (!(b.max_x > b.min_x && b.max_y > b.min_y && b.max_z > b.min_z)) fatal(order_message);
  return request;
}
