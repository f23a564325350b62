// The text of the live status line a long run shows on a terminal: what is known
// about each phase, fitted to the terminal's width. Pure; nothing here writes.
#ifndef MAPPRUNE_STATUS_LINE_H_
#define MAPPRUNE_STATUS_LINE_H_

#include <cstdint>
#include <string>

enum class run_phase { reading, deleting, carrying, committing, compacting };

// What is known at one moment of a run. Fields a phase does not use are ignored.
struct status_snapshot {
  run_phase phase = run_phase::reading;
  std::uint64_t done = 0;        // reading: positions read; deleting: blocks deleted
  std::uint64_t total = 0;       // deleting: blocks to delete; carrying: blocks kept
  double seconds = 0;            // carrying, compacting: time since the phase began
  double rate = 0;               // deleting: blocks a second; 0 or less: not known yet
  std::int64_t copy_bytes = -1;  // compacting: the temporary copy's size; -1: not known
  std::int64_t kept_bytes = -1;  // compacting: the size the copy is expected to reach
};

// The status line for `s`, at most `width` - 1 characters of printable ASCII, so
// that it never reaches the terminal's last column and so never wraps. The parts
// that matter least (the rate, then the time left, then the counts) are left out
// first when the line is too long; the phase and its percent are cut only when
// nothing else fits. An empty string when `width` is below 2.
std::string status_line(const status_snapshot& s, std::uint64_t width);

// "m:ss", or "h:mm:ss" from an hour on; negative or not-a-number times read as 0.
std::string duration_text(double seconds);

// Digits grouped by thousands with commas: "1,234,567".
std::string grouped_count(std::uint64_t n);

// A byte count for people: "512 B", "12 KiB", "345 MiB", "6.7 GiB" (rounded down).
std::string bytes_text(std::uint64_t bytes);

#endif  // MAPPRUNE_STATUS_LINE_H_
