// Strict text-to-integer parsing for command-line limits and for positions stored
// as text, and plain decimal formatting of integers.
#ifndef MAPPRUNE_NUMBER_TEXT_H_
#define MAPPRUNE_NUMBER_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

enum class parse_status { ok, invalid_syntax, out_of_range };

struct parse_result {
  parse_status status;
  std::int64_t value;  // Meaningful only when status is ok.
};

// The reason word for a failed parse: "invalid syntax" or "value out of range".
// REQUIRES: status != parse_status::ok.
const char* parse_status_text(parse_status status);

// Reads the whole text as a signed 64-bit integer: one optional sign, then `0x`/`0X`
// for hexadecimal, a leading `0` for octal, or decimal. Nothing is trimmed. The first
// problem met from left to right decides the status.
parse_result parse_int64(std::string_view text);

// Reads the whole text as a base-10 signed 64-bit integer: one optional sign, then
// decimal digits only (leading zeros allowed).
parse_result parse_decimal_int64(std::string_view text);

// Plain signed decimal: a `-` for negatives, no `+`, no padding, no grouping.
std::string decimal_text(std::int64_t value);

#endif  // MAPPRUNE_NUMBER_TEXT_H_
