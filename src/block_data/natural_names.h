// The node names the world generator places, read from natural lists: one name a
// line, where `*` stands for any run of characters. Built once, then only read, so
// that every worker thread may match against one list at the same time.
#ifndef MAPPRUNE_NATURAL_NAMES_H_
#define MAPPRUNE_NATURAL_NAMES_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "block_data/name_table.h"

class natural_names {
 public:
  // A list of air and ignore alone, which any block may hold without being built.
  natural_names();

  // Reads the text of one natural list and adds its names; `label` (the file's
  // name) places refusals. A line is read from its first non-blank up to the next
  // blank (space, tab or carriage return), so that a census line `NAME COUNT`
  // reads as NAME; a line that is blank or whose first non-blank is `#` is
  // skipped, and a leading UTF-8 byte order mark is dropped. Returns "" or the one
  // refusal, `LABEL:LINE: "TEXT": PROBLEM`: a control character anywhere in a line,
  // which no text file of names holds. The lines before a refusal stay added.
  std::string add_lines(std::string_view text, std::string_view label);

  // Whether `name` is air, ignore or matches a line. An exact line costs one hash
  // lookup; each line with a `*` costs at most time linear in the name's length.
  bool is_natural(std::string_view name) const;

  // How many distinct lines without a `*` (air and ignore included) and with one
  // the list holds.
  std::size_t exact_count() const { return exact_.size(); }
  std::size_t pattern_count() const { return patterns_.size(); }

 private:
  // A run of literal characters between two `*`, found in a name by
  // Knuth-Morris-Pratt so that no text makes the search quadratic.
  struct infix {
    std::string text;
    std::vector<std::size_t> fallback;  // Longest proper border of text[0..i].
  };
  // A line with at least one `*`: the literal text before the first, after the
  // last, and the pieces between, which must appear in order without overlapping.
  struct pattern {
    std::string prefix, suffix;
    std::vector<infix> infixes;
    std::size_t min_length = 0;  // Of every literal piece together.
  };

  void add(std::string_view line);
  static bool matches(const pattern& p, std::string_view name);

  name_table<bool> exact_;
  name_table<bool> pattern_texts_;  // Each pattern's line, so a repeat adds nothing.
  std::vector<pattern> patterns_;
  bool everything_ = false;  // A line of `*` alone: every name is natural.
};

#endif  // MAPPRUNE_NATURAL_NAMES_H_
