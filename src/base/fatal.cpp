#include "base/fatal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

void (*before_fatal)() noexcept = nullptr;

// Local time, or UTC when the zone cannot be determined.
std::tm current_time() {
  const std::time_t now = std::time(nullptr);
  std::tm when{};
  if (localtime_r(&now, &when) == nullptr) gmtime_r(&now, &when);
  return when;
}

void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // Nowhere left to report to.
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string diagnostic_line(const std::tm& when, std::string_view message) {
  char stamp[64];
  // The year is widened before adding so that no tm value can overflow an int.
  const long long year = static_cast<long long>(when.tm_year) + 1900;
  const int n =
      std::snprintf(stamp, sizeof stamp, "%04lld/%02d/%02d %02d:%02d:%02d ", year, when.tm_mon + 1,
                    when.tm_mday, when.tm_hour, when.tm_min, when.tm_sec);
  std::string line(stamp, n > 0 ? static_cast<std::size_t>(n) : 0);
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void set_before_fatal(void (*hook)() noexcept) { before_fatal = hook; }

void fatal(std::string_view message) {
  if (before_fatal != nullptr) before_fatal();
  write_all(STDERR_FILENO, diagnostic_line(current_time(), message));
  std::_Exit(1);
}
