// The options in front of a program's operands, read alike by every program:
// each word that starts with '-' is an option, until "--" or the first operand,
// and a lone "-" is an operand (a path, or standard input).
#ifndef MAPPRUNE_OPTION_SCAN_H_
#define MAPPRUNE_OPTION_SCAN_H_

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

// What a program does with one option: `value` is the word after it for the
// options named as taking one, else empty. Returns "" to go on, or the text of
// what is wrong (unknown_option for a name it does not know).
using option_taker = std::function<std::string(std::string_view name, std::string_view value)>;

// Hands each option of argv[1..] to `take` in order; an option named in
// `with_value` takes the next word, which must be a non-empty file name.
// Returns the index of the first operand (argc when there is none), or -1 with
// `error` set to the first misuse. Pure but for what `take` does.
int scan_options(int argc, const char* const* argv,
                 std::initializer_list<std::string_view> with_value, const option_taker& take,
                 std::string& error);

// "unknown option "NAME"", the name quoted as every message quotes.
std::string unknown_option(std::string_view name);

// Writes `usage` to standard output and ends the process with status 0, as
// --help does.
[[noreturn]] void exit_with_usage(const std::string& usage);

#endif  // MAPPRUNE_OPTION_SCAN_H_
