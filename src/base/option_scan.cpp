/*
 * Walks argv by index and hands each option to the caller's callback, stopping at the first error,
 * so options before it have already taken effect.
 */
#include "base/option_scan.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/quote.h"

int scan_options(int argc, const char* const* argv,
                 std::initializer_list<std::string_view> with_value, const option_taker& take,
                 std::string& error) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name == "--") return i + 1;
    // The size test also makes an empty word an operand and keeps name[0] in range.
    if (name.size() < 2 || name[0] != '-') break;
    std::string_view value;
    if (std::find(with_value.begin(), with_value.end(), name) != with_value.end()) {
      // Only a missing or empty word is refused: "--" or another option here is taken as the
      // value.
      if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        error = "option " + std::string(name) + " needs a file name";
        return -1;
      }
      value = argv[++i];
    }
    error = take(name, value);
    if (!error.empty()) return -1;
  }
  return i;
}

std::string unknown_option(std::string_view name) { return "unknown option " + quote_text(name); }

void exit_with_usage(const std::string& usage) {
  [[maybe_unused]] const ssize_t written = ::write(STDOUT_FILENO, usage.data(), usage.size());
  // Unlike fatal(), this still runs atexit handlers and static destructors.
  std::exit(0);
}
