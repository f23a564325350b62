/*
 * Checks the timestamped line written for a fatal error and the way the process ends after it. The
 * layout is tested on diagnostic_line with fixed times, while fatal itself stamps the current time
 * and so is matched by pattern in a child process.
 */
#include "base/fatal.h"

#include <unistd.h>

#include "gtest/gtest.h"

namespace {

// std::tm counts years from 1900 and months from 0, so 2026/12 is stored as 126 and 11.
std::tm at(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

struct line_case {
  std::tm when;
  std::string message;
  std::string line;
};

// A newline is added only when the message lacks one at its end; existing ones are kept, even two.
// Years are padded to four digits but not cut.
TEST(DiagnosticLineTest, StampsAndEndsEachLineOnce) {
  const line_case cases[] = {
      {at(2026, 12, 22, 3, 4, 5), "database is locked", "2026/12/22 03:04:05 database is locked\n"},
      {at(2026, 1, 2, 23, 59, 59), "ends already\n", "2026/01/02 23:59:59 ends already\n"},
      {at(2026, 1, 2, 0, 0, 0), "", "2026/01/02 00:00:00 \n"},
      {at(2026, 1, 2, 0, 0, 0), "two\n\n", "2026/01/02 00:00:00 two\n\n"},
      {at(987, 6, 7, 8, 9, 10), "old", "0987/06/07 08:09:10 old\n"},
      {at(12345, 6, 7, 8, 9, 10), "far", "12345/06/07 08:09:10 far\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diagnostic_line(c.when, c.message), c.line) << c.message;
  }
}

TEST(FatalDeathTest, WritesTheLineAndExitsWithStatusOne) {
  EXPECT_EXIT(fatal("boom"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} boom\n$");
}

void write_mark() noexcept {
  // Writes the 8 bytes straight to the descriptor, with no buffer that could change their order
  // against the line.
  [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, "<erased>", 8);
}

TEST(FatalDeathTest, RunsTheHookFirstAndKeepsTheLineWhole) {
  set_before_fatal(&write_mark);
  EXPECT_EXIT(fatal("boom"), testing::ExitedWithCode(1),
              "^<erased>[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} boom\n$");
  // The hook is process-wide state, so it is cleared for later tests, and the next check shows
  // that null turns it off.
  set_before_fatal(nullptr);
  EXPECT_EXIT(fatal("boom"), testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} boom\n$");
}

}  // namespace
