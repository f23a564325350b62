#include "block_data/natural_names.h"

#include <algorithm>
#include <utility>

#include "base/quote.h"

namespace {

// A carriage return counts as a blank so that a list saved with CRLF line ends
// reads the same as one saved with LF.
constexpr char blanks[] = " \t\r";
constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
// A refused line is quoted no longer than this, so that a binary file given by
// mistake does not fill the terminal with one "line".
constexpr std::size_t max_quoted_bytes = 80;

bool control_character(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b < 0x20 && c != '\t' && c != '\r') || b == 0x7F;
}

std::string quoted_line(std::string_view line) {
  if (line.size() <= max_quoted_bytes) return quote_text(line);
  return quote_text(line.substr(0, max_quoted_bytes)) + "...";
}

bool starts_with(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

natural_names::natural_names() {
  add("air");
  add("ignore");
}

std::string natural_names::add_lines(std::string_view text, std::string_view label) {
  if (starts_with(text, byte_order_mark)) text.remove_prefix(byte_order_mark.size());
  std::size_t line_number = 0;
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    ++line_number;
    if (std::any_of(line.begin(), line.end(), control_character)) {
      return std::string(label) + ":" + std::to_string(line_number) + ": " + quoted_line(line) +
             ": a control character, which no list of node names holds";
    }
    const std::size_t first = line.find_first_not_of(blanks);
    if (first == std::string_view::npos || line[first] == '#') continue;
    const std::string_view rest = line.substr(first);
    add(rest.substr(0, rest.find_first_of(blanks)));
  }
  return {};
}

void natural_names::add(std::string_view line) {
  const std::size_t first_star = line.find('*');
  if (first_star == std::string_view::npos) {
    exact_.insert(line);
    return;
  }
  if (!pattern_texts_.insert(line).second) return;
  pattern p;
  const std::size_t last_star = line.rfind('*');
  p.prefix = std::string(line.substr(0, first_star));
  p.suffix = std::string(line.substr(last_star + 1));
  p.min_length = p.prefix.size() + p.suffix.size();
  std::string_view middle = line.substr(first_star + 1, last_star - first_star);
  while (!middle.empty()) {
    const std::size_t star = middle.find('*');
    const std::string_view piece = middle.substr(0, star);
    middle.remove_prefix(star + 1);
    if (piece.empty()) continue;
    infix in{std::string(piece), std::vector<std::size_t>(piece.size(), 0)};
    for (std::size_t i = 1, k = 0; i < piece.size(); ++i) {
      while (k > 0 && piece[i] != piece[k]) k = in.fallback[k - 1];
      if (piece[i] == piece[k]) ++k;
      in.fallback[i] = k;
    }
    p.min_length += piece.size();
    p.infixes.push_back(std::move(in));
  }
  if (p.min_length == 0) everything_ = true;
  patterns_.push_back(std::move(p));
}

// The prefix and suffix are anchored, so each infix is taken at its leftmost
// place in what lies between them: any later place leaves less room for the
// infixes after it, so the leftmost never loses a match and nothing backtracks.
bool natural_names::matches(const pattern& p, std::string_view name) {
  if (name.size() < p.min_length || !starts_with(name, p.prefix) || !ends_with(name, p.suffix)) {
    return false;
  }
  std::string_view rest =
      name.substr(p.prefix.size(), name.size() - p.prefix.size() - p.suffix.size());
  for (const infix& in : p.infixes) {
    std::size_t k = 0;  // Characters of the infix matched so far.
    std::size_t i = 0;
    for (; i < rest.size() && k < in.text.size(); ++i) {
      while (k > 0 && rest[i] != in.text[k]) k = in.fallback[k - 1];
      if (rest[i] == in.text[k]) ++k;
    }
    if (k < in.text.size()) return false;
    rest.remove_prefix(i);
  }
  return true;
}

bool natural_names::is_natural(std::string_view name) const {
  if (everything_ || exact_.find(name) != nullptr) return true;
  for (const pattern& p : patterns_) {
    if (matches(p, name)) return true;
  }
  return false;
}
