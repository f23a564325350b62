#include "terminal/status_line.h"

#include <cmath>
#include <vector>

namespace {

// Whole seconds of a non-negative time, capped far beyond any run so the
// conversion to an integer is always defined.
std::uint64_t whole_seconds(double seconds) {
  if (!(seconds > 0)) return 0;
  constexpr double cap = 1e12;
  return static_cast<std::uint64_t>(seconds < cap ? seconds : cap);
}

// `done` of `total` in whole percent, rounded down, and 100 only when all is done:
// a run that shows 100% must have nothing left to do.
std::uint64_t percent(std::uint64_t done, std::uint64_t total) {
  if (done >= total) return 100;
  const double p = std::floor(static_cast<double>(done) / static_cast<double>(total) * 100);
  return p < 99 ? static_cast<std::uint64_t>(p) : 99;
}

// The head, then as many of the parts, in order, as fit in `room` characters.
std::string fit(std::string head, const std::vector<std::string>& parts, std::size_t room) {
  if (head.size() > room) return head.substr(0, room);
  const char* separator = ": ";
  for (const std::string& part : parts) {
    const std::size_t grown = head.size() + 2 + part.size();
    if (grown > room) break;
    head += separator;
    head += part;
    separator = ", ";
  }
  return head;
}

std::string deleting_line(const status_snapshot& s, std::size_t room) {
  std::string head = "deleting";
  if (s.total > 0) head += " " + std::to_string(percent(s.done, s.total)) + "%";
  std::vector<std::string> parts{grouped_count(s.done) + " of " + grouped_count(s.total) +
                                 " blocks"};
  if (s.rate > 0 && s.done < s.total) {
    parts.push_back(duration_text(static_cast<double>(s.total - s.done) / s.rate) + " left");
    parts.push_back(grouped_count(whole_seconds(s.rate)) + " blocks/s");
  }
  return fit(head, parts, room);
}

std::string compacting_line(const status_snapshot& s, std::size_t room) {
  std::string head = "compacting";
  std::vector<std::string> parts{duration_text(s.seconds)};
  if (s.copy_bytes >= 0) {
    const auto copy = static_cast<std::uint64_t>(s.copy_bytes);
    std::string part = "copy " + bytes_text(copy);
    if (s.kept_bytes > 0) {
      const auto kept = static_cast<std::uint64_t>(s.kept_bytes);
      // The copy may end a little smaller than the estimate, or pass it: the
      // phase is not done until VACUUM returns, so it never shows 100%.
      const std::uint64_t p = percent(copy, kept);
      head += " " + std::to_string(p < 99 ? p : 99) + "%";
      part += " of about " + bytes_text(kept);
    }
    parts.push_back(part);
  }
  return fit(head, parts, room);
}

}  // namespace

std::string status_line(const status_snapshot& s, std::uint64_t width) {
  if (width < 2) return {};
  constexpr std::uint64_t longest = 4096;  // No terminal line is wider; bounds the work.
  const auto room = static_cast<std::size_t>((width < longest ? width : longest) - 1);
  switch (s.phase) {
    case run_phase::reading:
      return fit("reading positions", {grouped_count(s.done)}, room);
    case run_phase::deleting:
      return deleting_line(s, room);
    case run_phase::carrying:
      // The carry is a few statements over the whole table, with no count of its
      // own to show, so the time it has taken stands in for one.
      return fit("carrying over", {grouped_count(s.total) + " kept blocks", duration_text(s.seconds)},
                 room);
    case run_phase::committing:
      return fit("committing", {}, room);
    case run_phase::compacting:
      return compacting_line(s, room);
  }
  return {};
}

std::string duration_text(double seconds) {
  const std::uint64_t t = whole_seconds(seconds);
  const std::uint64_t h = t / 3600, m = t / 60 % 60, sec = t % 60;
  auto two = [](std::uint64_t v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  if (h == 0) return std::to_string(m) + ":" + two(sec);
  return std::to_string(h) + ":" + two(m) + ":" + two(sec);
}

std::string grouped_count(std::uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string bytes_text(std::uint64_t bytes) {
  constexpr std::uint64_t kib = 1024, mib = kib * 1024, gib = mib * 1024;
  if (bytes < kib) return std::to_string(bytes) + " B";
  if (bytes < mib) return std::to_string(bytes / kib) + " KiB";
  if (bytes < gib) return std::to_string(bytes / mib) + " MiB";
  // The remainder is below 2^30, so ten times it cannot overflow.
  return std::to_string(bytes / gib) + "." + std::to_string(bytes % gib * 10 / gib) + " GiB";
}
