// Double-quoted, escaped rendering of untrusted text for diagnostics, so that an
// argument or a stored value can never inject control characters into a message.
#ifndef MAPPRUNE_QUOTE_H_
#define MAPPRUNE_QUOTE_H_

#include <string>
#include <string_view>

// Returns the text between double quotes. `"` and `\` get a backslash; printable
// characters (Unicode letters, marks, numbers, punctuation, symbols and the ASCII
// blank) stand unchanged; 07..0D become \a \b \t \n \v \f \r; other characters are
// \xHH below 0x20, \uHHHH below 0x10000 and \UHHHHHHHH above; every byte that does
// not begin well-formed UTF-8 is \xHH on its own.
std::string quote_text(std::string_view text);

#endif  // MAPPRUNE_QUOTE_H_
