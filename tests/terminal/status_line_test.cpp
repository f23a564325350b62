/*
 * Checks the text of the status line against exact strings: which words and numbers each phase
 * shows, what is dropped as the width shrinks, and how durations, counts and sizes are written.
 * Small builders fill a snapshot for one phase each, and tables pair snapshots with a width and
 * the expected line. Nothing here needs a terminal or a clock, since elapsed time and rate are
 * passed in as plain numbers.
 */
#include "terminal/status_line.h"

#include <cstdint>
#include <limits>
#include <string>

#include "gtest/gtest.h"

namespace {

status_snapshot reading(std::uint64_t done) { return {run_phase::reading, done}; }

// The 0 before the rate fills the elapsed seconds, which the expected deleting lines never show.
status_snapshot deleting(std::uint64_t done, std::uint64_t total, double rate) {
  return {run_phase::deleting, done, total, 0, rate};
}

// A copy or kept size of -1 means not known: the percentage needs both sizes, while the copy size
// can be shown alone.
status_snapshot compacting(double seconds, std::int64_t copy, std::int64_t kept) {
  return {run_phase::compacting, 0, 0, seconds, 0, copy, kept};
}

// The kept count travels in the slot that holds the total for a deletion, with done left at 0.
status_snapshot carrying(std::uint64_t kept, double seconds) {
  return {run_phase::carrying, 0, kept, seconds};
}

status_snapshot committing() { return {run_phase::committing}; }

struct line_case {
  status_snapshot snapshot;
  std::uint64_t width;
  std::string line;
};

// Numbers are cut, not rounded: 540,123 of 1,080,761 is 49.98% and shows as 49%, and the 540,638
// blocks left at 98,000.7 a second take 5.5 s, shown as 0:05. A rate of 1e30 is shown as 1e12.
TEST(StatusLineTest, NamesThePhaseAndWhatIsKnown) {
  const line_case cases[] = {
      {reading(0), 80, "reading positions: 0"},
      {reading(1234567), 80, "reading positions: 1,234,567"},
      {deleting(0, 1080761, 0), 80, "deleting 0%: 0 of 1,080,761 blocks"},
      // The rate is not known yet: no estimate either.
      {deleting(540123, 1080761, 0), 80, "deleting 49%: 540,123 of 1,080,761 blocks"},
      {deleting(540123, 1080761, 98000.7), 80,
       "deleting 49%: 540,123 of 1,080,761 blocks, 0:05 left, 98,000 blocks/s"},
      {deleting(1, 360001, 1), 80, "deleting 0%: 1 of 360,001 blocks, 100:00:00 left, 1 blocks/s"},
      // Nearly done is not done: 100% only when nothing is left.
      {deleting(999999, 1000000, 10), 80,
       "deleting 99%: 999,999 of 1,000,000 blocks, 0:00 left, 10 blocks/s"},
      {deleting(1000000, 1000000, 10), 80, "deleting 100%: 1,000,000 of 1,000,000 blocks"},
      {deleting(0, 0, 0), 80, "deleting: 0 of 0 blocks"},
      {deleting(UINT64_MAX - 1, UINT64_MAX, 1e30), 200,
       "deleting 99%: 18,446,744,073,709,551,614 of 18,446,744,073,709,551,615 blocks, 0:00 "
       "left, 1,000,000,000,000 blocks/s"},
      {carrying(119239, 3.7), 80, "carrying over: 119,239 kept blocks, 0:03"},
      {carrying(0, 0), 80, "carrying over: 0 kept blocks, 0:00"},
      {committing(), 80, "committing"},
      {compacting(0, -1, -1), 80, "compacting: 0:00"},
      {compacting(3725.9, -1, 5 << 20), 80, "compacting: 1:02:05"},
      {compacting(12, 120 << 20, 240 << 20), 80, "compacting 50%: 0:12, copy 120 MiB of about 240 MiB"},
      // The copy may outgrow the estimate; the phase is not over until VACUUM is.
      {compacting(12, 250 << 20, 240 << 20), 80, "compacting 99%: 0:12, copy 250 MiB of about 240 MiB"},
      {compacting(12, 4096, -1), 80, "compacting: 0:12, copy 4 KiB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_line(c.snapshot, c.width), c.line) << c.line;
  }
}

// A line must be shorter than the width, not equal to it. The text up to "blocks" has 41
// characters, so it fits at 42 but at 41 falls back to "deleting 49%". Once only that is left, it
// is cut by characters: width 12 keeps 11.
TEST(StatusLineTest, FitsTheWidthByLeavingOutTheLeastFirst) {
  const status_snapshot d = deleting(540123, 1080761, 98000);
  const std::string full = "deleting 49%: 540,123 of 1,080,761 blocks, 0:05 left, 98,000 blocks/s";
  const line_case cases[] = {
      {d, full.size() + 1, full},
      {d, full.size(), "deleting 49%: 540,123 of 1,080,761 blocks, 0:05 left"},
      {d, 50, "deleting 49%: 540,123 of 1,080,761 blocks"},
      {d, 42, "deleting 49%: 540,123 of 1,080,761 blocks"},
      {d, 41, "deleting 49%"},
      {d, 13, "deleting 49%"},
      {d, 12, "deleting 49"},
      {d, 2, "d"},
      {d, 1, ""},
      {d, 0, ""},
      {compacting(12, 120 << 20, 240 << 20), 30, "compacting 50%: 0:12"},
      {reading(1234567), 20, "reading positions"},
      {carrying(119239, 3.7), 35, "carrying over: 119,239 kept blocks"},
      {carrying(119239, 3.7), 20, "carrying over"},
  };
  for (const auto& c : cases) {
    const std::string line = status_line(c.snapshot, c.width);
    EXPECT_EQ(line, c.line) << "width " << c.width;
    // Width 0 is compared with 1, as no size is below 0; the line must then be empty.
    EXPECT_LT(line.size(), c.width == 0 ? 1 : c.width) << "width " << c.width;
  }
  // A terminal as wide as an integer allows still gets a line of sane length.
  EXPECT_EQ(status_line(d, UINT64_MAX), full);
}

struct duration_case {
  double seconds;
  const char* text;
};

// Fractions of a second are dropped, and negative or NaN input gives 0:00. Huge input stops at
// 1e12 seconds, which is 277777777:46:40.
TEST(StatusLineTest, DurationsInMinutesThenHours) {
  const duration_case cases[] = {
      {0, "0:00"},      {0.99, "0:00"},      {59.5, "0:59"},       {60, "1:00"},
      {3599, "59:59"},  {3600, "1:00:00"},   {36000 + 61, "10:01:01"},
      {-5, "0:00"},     {std::numeric_limits<double>::quiet_NaN(), "0:00"}, {1e300, "277777777:46:40"},
  };
  for (const auto& c : cases) EXPECT_EQ(duration_text(c.seconds), c.text) << c.seconds;
}

// Sizes are cut as well: 67 GiB / 10 loses its fraction in the integer division, lands just under
// 6.7 GiB and so reads 6.6.
TEST(StatusLineTest, CountsAndSizes) {
  EXPECT_EQ(grouped_count(0), "0");
  EXPECT_EQ(grouped_count(999), "999");
  EXPECT_EQ(grouped_count(1000), "1,000");
  EXPECT_EQ(grouped_count(123456), "123,456");
  EXPECT_EQ(grouped_count(UINT64_MAX), "18,446,744,073,709,551,615");
  EXPECT_EQ(bytes_text(0), "0 B");
  EXPECT_EQ(bytes_text(1023), "1023 B");
  EXPECT_EQ(bytes_text(1024), "1 KiB");
  EXPECT_EQ(bytes_text((1 << 20) - 1), "1023 KiB");
  EXPECT_EQ(bytes_text(std::uint64_t{345} << 20), "345 MiB");
  EXPECT_EQ(bytes_text((std::uint64_t{67} << 30) / 10), "6.6 GiB");
  EXPECT_EQ(bytes_text(std::uint64_t{7} << 30), "7.0 GiB");
  EXPECT_EQ(bytes_text(UINT64_MAX), "17179869183.9 GiB");
}

}  // namespace
